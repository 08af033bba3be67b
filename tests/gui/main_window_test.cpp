#include "gui/main_window.h"

#include "base/rassert/rassert.h"
#include "gui/log_panel.h"
#include "gui/main_window_controller.h"
#include "project/project_service/project_service.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSettings>
#include <QSplitter>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

namespace kestrivan::gui {
namespace {

// Points the global log settings at `path` for the lifetime of the scope; the
// window reads them when it is built.
class GlobalLogSettingsScope {
public:
    GlobalLogSettingsScope(const QString& path, int maxSizeMb)
    {
        QSettings settings;
        settings.beginGroup(QStringLiteral("paths"));
        settings.setValue(QStringLiteral("globalLogPath"), path);
        settings.setValue(QStringLiteral("globalLogMaxSizeMB"), maxSizeMb);
        settings.endGroup();
        settings.sync();
    }
    ~GlobalLogSettingsScope()
    {
        QSettings settings;
        settings.remove(QStringLiteral("paths/globalLogPath"));
        settings.remove(QStringLiteral("paths/globalLogMaxSizeMB"));
        settings.sync();
    }
    GlobalLogSettingsScope(const GlobalLogSettingsScope&) = delete;
    GlobalLogSettingsScope& operator=(const GlobalLogSettingsScope&) = delete;
};

QString readFile(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

TEST(MainWindow, IsBuiltHiddenWithItsControllerAndLogPanel)
{
    MainWindow window(nullptr, nullptr);
    EXPECT_EQ(window.objectName(), QStringLiteral("kestrivan.main_window"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Kestrivan 3DGS"));
    EXPECT_FALSE(window.isVisible());
    ASSERT_NE(window.controller(), nullptr);
    ASSERT_NE(window.logPanel(), nullptr);
    EXPECT_TRUE(window.isAncestorOf(window.logPanel()));
    EXPECT_NE(window.findChild<QSplitter*>(QStringLiteral("kestrivan.main.vertical_splitter")), nullptr);
}

TEST(MainWindow, StoresEachLineInTheGlobalLogUnlessAlreadyStored)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QString logPath = folder.filePath(QStringLiteral("logs/global.log"));
    GlobalLogSettingsScope settings(logPath, 100);
    MainWindow window(nullptr, nullptr);

    struct Case {
        const char* line;
        bool globalWritten;
        bool captureHandled;
        bool expectStored;
    };
    const Case cases[] = {
        {"line-plain", false, false, true},
        {"line-already-global", true, false, false},
        {"line-captured", false, true, false},
        {"line-captured-and-global", true, true, false},
    };
    for (const Case& c : cases) {
        window.onLogMessageAppended(QString::fromLatin1(c.line), c.globalWritten, nullptr, c.captureHandled);
    }
    // The same rules through the panel's own signal.
    window.logPanel()->appendMessage(QStringLiteral("panel-message"));
    window.logPanel()->appendCapturedMessage(QStringLiteral("2026-01-01 00:00:00 panel-captured"), false);

    const QString stored = readFile(logPath);
    for (const Case& c : cases) {
        EXPECT_EQ(stored.contains(QString::fromLatin1(c.line) + QLatin1Char('\n')), c.expectStored) << c.line;
    }
    EXPECT_TRUE(stored.contains(QStringLiteral(" panel-message\n")));
    EXPECT_FALSE(stored.contains(QStringLiteral("panel-captured")));
    // The window's welcome line, the plain line and the panel's line.
    EXPECT_TRUE(stored.contains(QStringLiteral(" Welcome to Kestrivan. Project created.\n")));
    EXPECT_EQ(stored.count(QLatin1Char('\n')), 3);
    EXPECT_FALSE(window.logPanel()->plainText().contains(QStringLiteral("Global log write failed")));
}

TEST(MainWindow, ReportsTheFirstGlobalLogFailureOnce)
{
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    // A regular file where the log's folder should be: the folder cannot be
    // created, whoever runs the test.
    const QString blocker = folder.filePath(QStringLiteral("not-a-folder"));
    {
        QFile file(blocker);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    const QString logPath = blocker + QStringLiteral("/global.log");
    GlobalLogSettingsScope settings(logPath, 7);
    MainWindow window(nullptr, nullptr);
    LogPanel* panel = window.logPanel();
    const QString report =
        QStringLiteral("Global log write failed. path=%1 max_size_mb=7 fallback=gui_and_project_logs").arg(logPath);

    // The window's welcome line is the first write that fails; lines someone
    // else stored never try the global log and add nothing.
    window.onLogMessageAppended(QStringLiteral("already-global"), true, nullptr, false);
    window.onLogMessageAppended(QStringLiteral("captured"), false, nullptr, true);
    panel->appendMessage(QStringLiteral("first"));
    panel->appendMessage(QStringLiteral("second"));
    window.onLogMessageAppended(QStringLiteral("third"), false, nullptr, false);

    const QString shown = panel->plainText();
    EXPECT_EQ(shown.count(report), 1) << shown.toStdString();
    EXPECT_EQ(shown.count(QStringLiteral("Global log write failed")), 1);
    // The report follows the line whose write failed first.
    EXPECT_LT(shown.indexOf(QStringLiteral(" Welcome to Kestrivan.")), shown.indexOf(report));
    EXPECT_LT(shown.indexOf(report), shown.indexOf(QStringLiteral(" first")));
    EXPECT_FALSE(QFile::exists(logPath));
}

TEST(MainWindow, DestructionWaitsForEveryTrackedWorker)
{
    std::atomic<int> finished{0};
    QPointer<QThread> slowWorker;
    QPointer<QThread> quickWorker;
    // The slow workers finish only once the gate opens; it opens 300 ms after
    // the window starts closing, so a destructor that did not wait would
    // leave them unfinished.
    std::promise<void> closing;
    std::promise<void> gate;
    const std::shared_future<void> gateOpen = gate.get_future().share();
    std::thread opener([&closing, &gate] {
        closing.get_future().wait();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        gate.set_value();
    });
    {
        MainWindow window(nullptr, nullptr);
        auto* quick = QThread::create([&finished] { finished.fetch_add(1); });
        quickWorker = quick;
        window.trackGaussianSplatIoWorker(quick);
        EXPECT_EQ(quick->parent(), &window);
        // Lets the quick one finish and be removed and deleted on this thread.
        QTRY_VERIFY_WITH_TIMEOUT(quickWorker.isNull(), 120000);

        for (int i = 0; i < 2; ++i) {
            auto* slow = QThread::create([&finished, gateOpen] {
                gateOpen.wait();
                finished.fetch_add(1);
            });
            slowWorker = slow;
            window.trackGaussianSplatIoWorker(slow);
            EXPECT_TRUE(slow->isRunning() || slow->isFinished());
        }
        EXPECT_EQ(finished.load(), 1);
        closing.set_value();
    }
    EXPECT_EQ(finished.load(), 3);
    EXPECT_TRUE(slowWorker.isNull());
    opener.join();
}

TEST(MainWindow, TrackingANullWorkerFailsTheRuntimeCheck)
{
    MainWindow window(nullptr, nullptr);
    try {
        window.trackGaussianSplatIoWorker(nullptr);
        FAIL() << "no runtime check failure";
    } catch (const base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "worker != nullptr");
        EXPECT_EQ(error.function(), "trackGaussianSplatIoWorker");
        EXPECT_EQ(error.message(), "0");
    }
}

// Records and closes the next modal message box.
struct ModalBoxRecorder {
    QString title;
    QString text;
    int seen = 0;

    void arm() { QTimer::singleShot(0, qApp, [this] { poll(); }); }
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
        box->accept();
    }
};

TEST(MainWindowController, OpenWithoutAProjectServiceIsRefusedInTheLog)
{
    MainWindow window(nullptr, nullptr);
    EXPECT_FALSE(window.controller()->openProjectAtPath(QStringLiteral("/data/scene.kvx")));
    EXPECT_TRUE(window.logPanel()->plainText().endsWith(
        QStringLiteral(" Cannot open project: project service unavailable.")));
}

TEST(MainWindowController, AMissingProjectFileIsReportedAsAFailedOpen)
{
    QTemporaryDir roots;
    service::ProjectService projectService(ApplicationPaths{std::filesystem::path(roots.path().toStdString()) / "work",
                                                            std::filesystem::path(roots.path().toStdString()) / "rec",
                                                            std::filesystem::path(roots.path().toStdString()) / "cache"});
    MainWindow window(nullptr, &projectService);
    ModalBoxRecorder recorder;
    recorder.arm();
    EXPECT_FALSE(window.controller()->openProjectAtPath(QStringLiteral("relative/scene.kvx")));
    const QString absolute = QDir::current().absoluteFilePath(QStringLiteral("relative/scene.kvx"));
    EXPECT_TRUE(window.logPanel()->plainText().contains(
        QStringLiteral("Project open failed. path=%1 operation=open_project error_code=").arg(absolute)));
    EXPECT_TRUE(window.logPanel()->plainText().contains(QStringLiteral("likely_lock_contention=false")));
    EXPECT_EQ(recorder.seen, 1);
    EXPECT_EQ(recorder.title, QStringLiteral("Project Open Failed"));
    EXPECT_TRUE(recorder.text.contains(absolute));
    EXPECT_FALSE(projectService.isOpen());
}

TEST(MainWindowController, OpenFailureReportRecognisesLockContention)
{
    MainWindowController controller(nullptr, nullptr);
    QStringList lines;
    QStringList boxes;
    QObject::connect(&controller, &MainWindowController::logMessageRequested,
                     [&lines](const QString& line) { lines << line; });
    QObject::connect(&controller, &MainWindowController::userFacingErrorRequested,
                     [&boxes](const QString& title, const QString& text) { boxes << title + QLatin1Char('|') + text; });

    struct Case {
        std::error_code error;
        QString userMessage;
        const char* lockFlag;
        const char* textPiece;
    };
    const Case cases[] = {
        {std::make_error_code(std::errc::device_or_resource_busy), {}, "true", "Another Kestrivan process"},
        {std::error_code(EAGAIN, std::system_category()), {}, "true", "Another Kestrivan process"},
        {std::make_error_code(std::errc::no_such_file_or_directory), {}, "false", "may be missing, damaged"},
        {std::error_code(), {}, "false", "The project service returned no system error detail."},
        {std::make_error_code(std::errc::io_error), QStringLiteral("custom text"), "false", "custom text"},
    };
    for (const Case& c : cases) {
        lines.clear();
        boxes.clear();
        controller.reportProjectOpenFailure(QStringLiteral("/p/x.kvx"), QStringLiteral("open_project"), c.error,
                                            c.userMessage);
        ASSERT_EQ(lines.size(), 1);
        ASSERT_EQ(boxes.size(), 1);
        EXPECT_TRUE(lines[0].endsWith(QStringLiteral("likely_lock_contention=") + QLatin1String(c.lockFlag)))
            << lines[0].toStdString();
        EXPECT_TRUE(boxes[0].startsWith(QStringLiteral("Project Open Failed|")));
        EXPECT_TRUE(boxes[0].contains(QLatin1String(c.textPiece))) << boxes[0].toStdString();
    }
}

} // namespace
} // namespace kestrivan::gui
