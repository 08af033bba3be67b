#include "gui/deferred_project_intents.h"

#include "gui/log_panel.h"
#include "gui/main_window.h"

#include <QApplication>
#include <QFileOpenEvent>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>

namespace kestrivan::gui {
namespace {

QStringList numberedPaths(int count)
{
    QStringList paths;
    for (int i = 0; i < count; ++i) {
        paths << QStringLiteral("/projects/p%1.kvx").arg(i);
    }
    return paths;
}

// The intents as the start-up installs them: child and event filter of the
// application object.
struct InstalledIntents {
    DeferredProjectIntents* intents = new DeferredProjectIntents(qApp);
    QStringList delivered;

    InstalledIntents() { qApp->installEventFilter(intents); }
    ~InstalledIntents() { delete intents; }

    void collect() { intents->setDeliveryHandler([this](const QString& path) { delivered << path; }); }

    bool sendFileOpen(const QString& path)
    {
        QFileOpenEvent event(path);
        return intents->eventFilter(qApp, &event);
    }
};

TEST(DeferredProjectIntents, KeepsTheFirstSixteenNonEmptyPathsInArrivalOrder)
{
    InstalledIntents fixture;
    const QStringList paths = numberedPaths(20);
    fixture.intents->enqueue(QString());
    for (const QString& path : paths) {
        fixture.intents->enqueue(path);
        fixture.intents->enqueue(QString());
    }
    fixture.collect();
    fixture.intents->deliverPending();
    EXPECT_EQ(fixture.delivered, paths.mid(0, 16));

    // The queue was handed over as a whole; a second call finds nothing.
    fixture.intents->deliverPending();
    EXPECT_EQ(fixture.delivered.size(), 16);

    // With room again, new paths are queued and delivered.
    fixture.intents->enqueue(QStringLiteral("/late.kvx"));
    fixture.intents->deliverPending();
    EXPECT_EQ(fixture.delivered.last(), QStringLiteral("/late.kvx"));
}

TEST(DeferredProjectIntents, HoldsPathsUntilAHandlerExists)
{
    InstalledIntents fixture;
    fixture.intents->enqueue(QStringLiteral("/a.kvx"));
    fixture.intents->deliverPending();
    ASSERT_TRUE(fixture.sendFileOpen(QStringLiteral("/b.kvx")));
    // The zero-delay timer of the file-open event fires without a handler.
    QTest::qWait(20);
    EXPECT_TRUE(fixture.delivered.isEmpty());

    fixture.collect();
    fixture.intents->deliverPending();
    EXPECT_EQ(fixture.delivered, (QStringList{QStringLiteral("/a.kvx"), QStringLiteral("/b.kvx")}));
}

TEST(DeferredProjectIntents, ConsumesEveryFileOpenEventAndDeliversFromTheEventLoop)
{
    InstalledIntents fixture;
    const QStringList paths = numberedPaths(17);
    for (const QString& path : paths) {
        QFileOpenEvent event(path);
        // Through the application's real dispatch, as the platform sends it.
        EXPECT_TRUE(QCoreApplication::sendEvent(qApp, &event));
    }
    {
        QFileOpenEvent empty(QString{});
        EXPECT_TRUE(fixture.intents->eventFilter(qApp, &empty));
    }
    fixture.collect();
    EXPECT_TRUE(fixture.delivered.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(fixture.delivered.size(), 16, 120000);
    EXPECT_EQ(fixture.delivered, paths.mid(0, 16));
}

TEST(DeferredProjectIntents, LetsOtherEventsPass)
{
    InstalledIntents fixture;
    fixture.collect();
    for (const QEvent::Type type : {QEvent::User, QEvent::Timer, QEvent::Close, QEvent::Show}) {
        QEvent event(type);
        EXPECT_FALSE(fixture.intents->eventFilter(qApp, &event)) << type;
        EXPECT_FALSE(fixture.intents->eventFilter(nullptr, &event)) << type;
    }
    QTest::qWait(10);
    EXPECT_TRUE(fixture.delivered.isEmpty());
}

TEST(DeferredProjectIntents, PathsArrivingDuringADeliveryFollowInALaterTurn)
{
    InstalledIntents fixture;
    QStringList delivered;
    bool nestedDone = false;
    fixture.intents->setDeliveryHandler([&](const QString& path) {
        delivered << path;
        if (!nestedDone) {
            nestedDone = true;
            // A file-open event in a nested loop of the handler, and a direct
            // nested call: neither delivers while this delivery runs.
            fixture.sendFileOpen(QStringLiteral("/c.kvx"));
            fixture.intents->deliverPending();
            QTest::qWait(10);
            EXPECT_EQ(delivered, QStringList{QStringLiteral("/a.kvx")});
        }
    });
    fixture.intents->enqueue(QStringLiteral("/a.kvx"));
    fixture.intents->enqueue(QStringLiteral("/b.kvx"));
    fixture.intents->deliverPending();
    EXPECT_EQ(delivered, (QStringList{QStringLiteral("/a.kvx"), QStringLiteral("/b.kvx")}));
    QTRY_COMPARE_WITH_TIMEOUT(delivered.size(), 3, 120000);
    EXPECT_EQ(delivered.last(), QStringLiteral("/c.kvx"));
}

TEST(DeferredProjectIntents, AThrowingHandlerDropsTheRestAndLeavesTheQueueUsable)
{
    InstalledIntents fixture;
    QStringList delivered;
    fixture.intents->setDeliveryHandler([&](const QString& path) {
        delivered << path;
        if (path == QStringLiteral("/b.kvx")) {
            throw std::runtime_error("open failed");
        }
    });
    for (const char* path : {"/a.kvx", "/b.kvx", "/c.kvx"}) {
        fixture.intents->enqueue(QString::fromLatin1(path));
    }
    EXPECT_THROW(fixture.intents->deliverPending(), std::runtime_error);
    EXPECT_EQ(delivered, (QStringList{QStringLiteral("/a.kvx"), QStringLiteral("/b.kvx")}));

    // Not stuck in the delivering state; "/c.kvx" was dropped with the batch.
    fixture.intents->enqueue(QStringLiteral("/d.kvx"));
    fixture.intents->deliverPending();
    EXPECT_EQ(delivered.last(), QStringLiteral("/d.kvx"));
    EXPECT_EQ(delivered.size(), 3);
}

TEST(DeferredProjectIntents, AHandlerEmptiedDuringADeliveryRaisesBadFunctionCall)
{
    InstalledIntents fixture;
    int calls = 0;
    fixture.intents->setDeliveryHandler([&](const QString&) {
        ++calls;
        // Replaces the running callable: must not pull it from under itself.
        fixture.intents->setDeliveryHandler({});
    });
    fixture.intents->enqueue(QStringLiteral("/a.kvx"));
    fixture.intents->enqueue(QStringLiteral("/b.kvx"));
    EXPECT_THROW(fixture.intents->deliverPending(), std::bad_function_call);
    EXPECT_EQ(calls, 1);
}

// Clicks the default button of the next modal box after recording its title
// and text.
struct ModalBoxCloser {
    QString title;
    QString text;
    int seen = 0;

    void arm()
    {
        QTimer::singleShot(0, qApp, [this] { poll(); });
    }

    void poll()
    {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            QTimer::singleShot(10, qApp, [this] { poll(); });
            return;
        }
        ++seen;
        title = box->windowTitle();
        text = box->text();
        QAbstractButton* ok = box->button(QMessageBox::Ok);
        ASSERT_NE(ok, nullptr);
        EXPECT_EQ(box->buttons().size(), 1);
        QTest::mouseClick(ok, Qt::LeftButton);
    }
};

TEST(OpenStartupProjectRequest, OpensProjectFilesAndWarnsAboutAnythingElse)
{
    // Without a project service the controller reports its refusal in the
    // log: that line shows the open was attempted.
    MainWindow window(nullptr, nullptr);
    const QString refusal = QStringLiteral("Cannot open project: project service unavailable.");

    struct Case {
        QString path;
        bool opens;
    };
    const Case cases[] = {
        {QStringLiteral("/data/scene.kvx"), true},
        {QStringLiteral("/data/SCENE.KVX"), true},
        {QStringLiteral("relative/Mixed.KvX"), true},
        {QStringLiteral("/data/scene.kvx.bak"), false},
        {QStringLiteral("/data/scene.kvx/"), false},
        {QStringLiteral("/data/photo.jpg"), false},
        {QStringLiteral("kvx"), false},
    };
    for (const Case& c : cases) {
        window.logPanel()->textView()->clear();
        ModalBoxCloser closer;
        if (!c.opens) {
            closer.arm();
        }
        openStartupProjectRequest(window, c.path);
        const QString log = window.logPanel()->plainText();
        if (c.opens) {
            EXPECT_TRUE(log.contains(refusal)) << c.path.toStdString();
            EXPECT_EQ(closer.seen, 0) << c.path.toStdString();
        } else {
            EXPECT_FALSE(log.contains(refusal)) << c.path.toStdString();
            EXPECT_EQ(closer.seen, 1) << c.path.toStdString();
            EXPECT_EQ(closer.title, QStringLiteral("Open project"));
            EXPECT_EQ(closer.text, QStringLiteral("Startup file requests must name a Kestrivan .kvx project."));
        }
    }
}

} // namespace
} // namespace kestrivan::gui
