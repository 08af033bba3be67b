// The assembled main window: layout, menus, recent projects, the close with
// unsaved changes, error boxes, processing-log routing and the reader drain.

#include "gui/main_window.h"
#include "gui/processing_dialog.h"

#include "gui/log_panel.h"
#include "gui/main_window_controller.h"
#include "gui/project_tree_panel.h"
#include "gui/workspace.h"
#include "import_test_images.h"
#include "project/project_service/application_paths.h"
#include "project/project_service/project_service.h"
#include "named_dialog_driver.h"
#include "recovery_modal_driver.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QSettings>
#include <QSplitter>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace kestrivan::gui {
namespace {

void storeRecentPaths(const QStringList& paths)
{
    QSettings settings;
    settings.remove(QStringLiteral("recentProjects"));
    if (!paths.isEmpty()) {
        settings.setValue(QStringLiteral("recentProjects/paths"), paths);
    }
    settings.sync();
}

QStringList storedRecentPaths()
{
    return QSettings().value(QStringLiteral("recentProjects/paths")).toStringList();
}

QStringList recentMenuTexts(const MainWindow& window)
{
    QStringList texts;
    const QList<QAction*> actions = window.recentProjectsMenu()->actions();
    for (qsizetype i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(actions[i]->objectName(), QStringLiteral("kestrivan.file.open_recent.%1").arg(i));
        texts << actions[i]->text();
    }
    return texts;
}

// A project service on temporary folders.
struct ServiceFixture {
    QTemporaryDir work;
    std::unique_ptr<service::ProjectService> service;

    ServiceFixture()
    {
        ApplicationPaths paths;
        paths.processingTempRoot = (work.path() + QStringLiteral("/temp")).toStdString();
        paths.recoveryRoot = (work.path() + QStringLiteral("/recovery")).toStdString();
        paths.projectCacheRoot = (work.path() + QStringLiteral("/cache")).toStdString();
        service = std::make_unique<service::ProjectService>(paths);
    }
    ~ServiceFixture()
    {
        if (service->isOpen()) {
            service->closeProject(true);
        }
    }
    // Two photos imported into a new temporary project: open and unsaved.
    void importPhotos(MainWindow& window)
    {
        for (int i = 0; i < 2; ++i) {
            const QString path = work.filePath(QStringLiteral("p%1.jpg").arg(i));
            test::writeTestJpeg(path.toStdString(), 48, 32, test::TestCamera{"Kestrel", "K1", 4.5, 28.0},
                                static_cast<std::uint8_t>(i));
            paths << path;
        }
        ASSERT_TRUE(window.controller()->importLocalPhotoPaths(paths)) << window.logPanel()->plainText().toStdString();
        ASSERT_TRUE(service->isOpen());
        ASSERT_TRUE(service->hasUnsavedChanges());
    }
    QStringList paths;
};

TEST(MainWindowAssembly, LayoutMenusAndTheStateWithoutAProject)
{
    storeRecentPaths({});
    MainWindow window(nullptr, nullptr);
    EXPECT_EQ(window.size(), QSize(1360, 820));
    auto* horizontal = window.findChild<QSplitter*>(QStringLiteral("kestrivan.main.horizontal_splitter"));
    auto* vertical = window.findChild<QSplitter*>(QStringLiteral("kestrivan.main.vertical_splitter"));
    ASSERT_NE(horizontal, nullptr);
    ASSERT_NE(vertical, nullptr);
    EXPECT_EQ(horizontal->property("role").toString(), QStringLiteral("contentArea"));
    EXPECT_EQ(horizontal->count(), 3);
    EXPECT_TRUE(horizontal->widget(0)->isAncestorOf(window.projectTreePanel()));
    EXPECT_EQ(vertical->widget(0), static_cast<QWidget*>(window.workspace()));
    EXPECT_EQ(vertical->widget(1), static_cast<QWidget*>(window.logPanel()));
    EXPECT_TRUE(window.logPanel()->plainText().endsWith(QStringLiteral(" Welcome to Kestrivan. Project created.")));

    // Menu bar: only File, Tools and Help show.
    auto* bar = window.findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    QStringList shown;
    for (QAction* action : bar->actions()) {
        if (action->isVisible()) {
            shown << action->objectName();
        }
    }
    EXPECT_EQ(shown, (QStringList{QStringLiteral("kestrivan.menu.file"), QStringLiteral("kestrivan.menu.tools"),
                                  QStringLiteral("kestrivan.menu.help")}));
    ASSERT_NE(window.findChild<QAction*>(QStringLiteral("kestrivan.videos.extract_frames.action")), nullptr);

    // Import and Export: hidden entries stay hidden; without a project only
    // "Photos and Videos..." is enabled.
    struct Entry {
        const char* name;
        bool visible;
    };
    const Entry entries[] = {
        {"fileImportMediaAction", true},
        {"kestrivan.file.import_bundler_alignment", false},
        {"kestrivan.file.import_colmap_alignment", true},
        {"kestrivan.file.import.agisoft", true},
        {"kestrivan.file.import.cloudSeries", false},
        {"kestrivan.file.import.splatSeries", true},
        {"fileExportSplatAction", true},
        {"fileExportCloudAction", false},
        {"kestrivan.file.export_bundler_alignment", false},
        {"kestrivan.file.export_colmap_alignment_text", true},
        {"kestrivan.file.export_colmap_alignment_binary", true},
        {"kestrivan.file.export.agisoft", false},
        {"kestrivan.file.export.cloudSeries", false},
        {"kestrivan.file.export.splatSeries", true},
    };
    for (const Entry& entry : entries) {
        QAction* action = window.findChild<QAction*>(QString::fromLatin1(entry.name));
        ASSERT_NE(action, nullptr) << entry.name;
        EXPECT_EQ(action->isVisible(), entry.visible) << entry.name;
        EXPECT_EQ(action->isEnabled(), QLatin1String(entry.name) == QLatin1String("fileImportMediaAction"))
            << entry.name;
    }
    // An empty recent list leaves Open Recent disabled.
    EXPECT_FALSE(window.recentProjectsMenu()->isEnabled());
    EXPECT_FALSE(window.recentProjectsMenu()->menuAction()->isEnabled());

    // An entry whose operation is not built says so and starts nothing.
    window.findChild<QAction*>(QStringLiteral("kestrivan.preferences.action"))->trigger();
    EXPECT_TRUE(window.logPanel()->plainText().endsWith(
        QStringLiteral(" Preferences... is not available in this build. tasks_started=0")));
}

TEST(MainWindowAssembly, RecentProjectsKeepTwentyDistinctPathsMostRecentFirst)
{
    QStringList many;
    for (int i = 0; i < 25; ++i) {
        many << QStringLiteral("/p/%1.kvx").arg(i);
    }
    {
        storeRecentPaths(many);
        MainWindow window(nullptr, nullptr);
        EXPECT_EQ(recentMenuTexts(window), many.mid(0, 20));
        EXPECT_TRUE(window.recentProjectsMenu()->isEnabled());
    }
    {
        // Duplicates show once, where they first occur; nothing is rewritten.
        const QStringList stored = {QStringLiteral("/a.kvx"), QStringLiteral("/b.kvx"), QStringLiteral("/a.kvx"),
                                    QStringLiteral("/c.kvx")};
        storeRecentPaths(stored);
        MainWindow window(nullptr, nullptr);
        EXPECT_EQ(recentMenuTexts(window),
                  (QStringList{QStringLiteral("/a.kvx"), QStringLiteral("/b.kvx"), QStringLiteral("/c.kvx")}));
        EXPECT_EQ(storedRecentPaths(), stored);

        // The third moves to the front; an empty path changes nothing.
        window.rememberRecentProject(QStringLiteral("/c.kvx"));
        const QStringList expected = {QStringLiteral("/c.kvx"), QStringLiteral("/a.kvx"), QStringLiteral("/b.kvx")};
        EXPECT_EQ(storedRecentPaths(), expected);
        EXPECT_EQ(recentMenuTexts(window), expected);
        window.rememberRecentProject(QString());
        EXPECT_EQ(storedRecentPaths(), expected);

        // A path the controller reports as used is remembered too.
        emit window.controller()->projectPathUsed(QStringLiteral("/d.kvx"));
        EXPECT_EQ(recentMenuTexts(window).value(0), QStringLiteral("/d.kvx"));
    }
    {
        // Twenty stored, one new: the oldest goes.
        storeRecentPaths(many.mid(0, 20));
        MainWindow window(nullptr, nullptr);
        window.rememberRecentProject(QStringLiteral("/new.kvx"));
        const QStringList stored = storedRecentPaths();
        ASSERT_EQ(stored.size(), 20);
        EXPECT_EQ(stored.front(), QStringLiteral("/new.kvx"));
        EXPECT_EQ(stored.back(), many[18]);
    }
    storeRecentPaths({});
}

TEST(MainWindowAssembly, AFailedRecentOpenShowsTheNamedErrorBox)
{
    ServiceFixture fixture;
    const QString missing = fixture.work.filePath(QStringLiteral("gone/scene.kvx"));
    storeRecentPaths({missing});
    MainWindow window(nullptr, fixture.service.get());
    QString title;
    test::NamedDialogDriver driver({{QStringLiteral("kestrivan.error.dialog"), [&title](QWidget* modal) {
        title = modal->windowTitle();
        auto* ok = modal->findChild<QAbstractButton*>(QStringLiteral("kestrivan.error.ok"));
        ASSERT_NE(ok, nullptr);
        ok->click();
    }}});
    window.findChild<QAction*>(QStringLiteral("kestrivan.file.open_recent.0"))->trigger();
    EXPECT_EQ(driver.stepsRun(), 1U);
    EXPECT_EQ(title, QStringLiteral("Project Open Failed"));
    EXPECT_FALSE(fixture.service->isOpen());
    storeRecentPaths({});
}

TEST(MainWindowAssembly, ClosingWithUnsavedChangesAsksAndCancelKeepsEverything)
{
    ServiceFixture fixture;
    MainWindow window(nullptr, fixture.service.get());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    fixture.importPhotos(window);

    const auto answer = [](const char* button) {
        return [button](QWidget* modal) {
            EXPECT_EQ(modal->objectName(), QStringLiteral("kestrivan.unsaved_changes.dialog"));
            modal->findChild<QAbstractButton*>(QString::fromLatin1(button))->click();
        };
    };
    test::ModalDriver driver({answer("kestrivan.unsaved_changes.cancel"), answer("kestrivan.unsaved_changes.discard")});
    EXPECT_FALSE(window.close());
    EXPECT_EQ(driver.stepsRun(), 1U);
    EXPECT_TRUE(window.isVisible());
    EXPECT_TRUE(fixture.service->isOpen());
    EXPECT_TRUE(fixture.service->hasUnsavedChanges());

    EXPECT_TRUE(window.close());
    EXPECT_EQ(driver.stepsRun(), 2U);
    EXPECT_FALSE(window.isVisible());
    EXPECT_FALSE(fixture.service->isOpen());
    EXPECT_TRUE(window.logPanel()->plainText().contains(QStringLiteral("Unsaved project changes discarded.")));
}

TEST(MainWindowAssembly, ShownLinesReachTheProcessingLogAfterAnyProjectOperation)
{
    ServiceFixture fixture;
    MainWindow window(nullptr, fixture.service.get());
    fixture.importPhotos(window);
    const QString logPath = QString::fromStdString(fixture.service->processingLogPath().string());
    const auto logText = [&logPath] {
        QFile file(logPath);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };

    window.logPanel()->appendMessage(QStringLiteral("line-while-open"));
    EXPECT_TRUE(logText().contains(QStringLiteral(" line-while-open\n")));

    // Held back during a project operation, written afterwards to the log of
    // the project open when it began.
    window.onProjectIoStarted();
    window.logPanel()->appendMessage(QStringLiteral("line-during-io"));
    EXPECT_FALSE(logText().contains(QStringLiteral("line-during-io")));
    window.onProjectIoFinished();
    EXPECT_TRUE(logText().contains(QStringLiteral(" line-during-io\n")));

    // Lines of the console capture are stored by the capture itself.
    window.onLogMessageAppended(QStringLiteral("captured-line"), false, nullptr, true);
    EXPECT_FALSE(logText().contains(QStringLiteral("captured-line")));
}

TEST(MainWindowAssembly, ReaderDrainWaitsForTrackedWorkersWithTheInterfaceResponsive)
{
    MainWindow window(nullptr, nullptr);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<bool> finished{false};
    window.trackGaussianSplatIoWorker(QThread::create([open, &finished] {
        open.wait();
        finished = true;
    }));
    // The gate opens from the interface thread's event loop: only a drain
    // that keeps the loop running gets there.
    bool timerRan = false;
    QTimer::singleShot(100, &window, [&gate, &timerRan] {
        timerRan = true;
        gate.set_value();
    });
    window.waitForViewerResourceRelease(true);
    EXPECT_TRUE(timerRan);
    EXPECT_TRUE(finished.load());
}

// A catalogue the project tree refuses (one photo assigned twice) fails its
// refresh with a logged reason and the error box; the previous tree stays.
TEST(MainWindowAssembly, ACatalogTheTreeRefusesIsReportedNotPropagated)
{
    MainWindow window(nullptr, nullptr);
    domain::MediaCatalog media;
    domain::ImageRecord image;
    image.id = "img_1";
    image.displayName = "one.jpg";
    media.images.push_back(image);
    domain::CameraCatalog cameras;
    domain::CameraGroup group;
    group.id = "g1";
    group.name = "Group";
    cameras.cameraGroups.push_back(group);
    cameras.imageAssignments.push_back(domain::ImageCamera{"img_1", 0, "g1", true});
    cameras.imageAssignments.push_back(domain::ImageCamera{"img_1", 0, "g1", true});

    test::NamedDialogDriver driver({{QStringLiteral("kestrivan.error.dialog"), [](QWidget* box) {
                                         box->findChild<QAbstractButton*>(QStringLiteral("kestrivan.error.ok"))
                                             ->click();
                                     }}});
    emit window.controller()->projectCatalogsChanged(media, cameras, domain::Alignment{}, false, {}, QString());
    EXPECT_EQ(driver.stepsRun(), 1U);
    EXPECT_TRUE(window.logPanel()->plainText().contains(QStringLiteral("Project catalog refresh failed. error=")))
        << window.logPanel()->plainText().toStdString();
    EXPECT_FALSE(window.projectTreePanel()->treeModel()->containsNode(u"image:img_1"));
}

// A window built over a project that is already open (read-only here: another
// service holds its writer lock) presents it at once.
TEST(MainWindowAssembly, AProjectOpenAtConstructionIsPresented)
{
    ServiceFixture writer;
    const QString path = writer.work.filePath(QStringLiteral("scene.kvx"));
    {
        MainWindow window(nullptr, writer.service.get());
        ASSERT_TRUE(window.controller()->createProjectAtPath(path));
        writer.importPhotos(window);
        ASSERT_TRUE(window.controller()->saveProject());
    }
    ASSERT_TRUE(writer.service->isOpen());

    ServiceFixture reader;
    std::error_code ec;
    ASSERT_TRUE(reader.service->openProject(path.toStdString(), false, ec)) << ec.message();
    ASSERT_EQ(reader.service->accessMode(), service::kAccessReadOnly);
    MainWindow window(nullptr, reader.service.get());
    ProjectTreeModel* model = window.projectTreePanel()->treeModel();
    EXPECT_TRUE(model->containsNode(u"image:img_0000000000"));
    EXPECT_TRUE(model->containsNode(u"image:img_0000000001"));
    QStringList headers;
    for (QToolButton* button : window.projectTreePanel()->findChildren<QToolButton*>()) {
        headers << button->text();
    }
    EXPECT_TRUE(headers.contains(QStringLiteral("Project \u2014 Read-only"))) << headers.join('|').toStdString();
    EXPECT_TRUE(window.logPanel()->plainText().endsWith(QStringLiteral(" Welcome to Kestrivan. Project created.")));
}

// A close requested while an import runs is refused without a question; the
// import completes.
TEST(MainWindowAssembly, ClosingDuringAnImportIsRefusedSilently)
{
    ServiceFixture fixture;
    MainWindow window(nullptr, fixture.service.get());
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    bool closed = true;
    QObject::connect(window.controller(), &MainWindowController::mediaImportSubstepStarted, &window,
                     [&window, &closed](int substep, const QString&) {
                         if (substep == 1) {
                             closed = window.close();
                         }
                     });
    test::NamedDialogDriver driver({{QStringLiteral("kestrivan.unsaved_changes.dialog"), [](QWidget* box) {
                                         box->findChild<QAbstractButton*>(
                                                QStringLiteral("kestrivan.unsaved_changes.cancel"))
                                             ->click();
                                     }}});
    fixture.importPhotos(window);
    EXPECT_FALSE(closed);
    EXPECT_EQ(driver.stepsRun(), 0U);
    EXPECT_TRUE(window.isVisible());
}

// Repeated render failures of the splat viewer add to one dialog; a log-only
// dialog starts with the log's text and its message.
TEST(MainWindowAssembly, RenderFailuresShareOneDialogAndTheLogDialogShowsTheLog)
{
    MainWindow window(nullptr, nullptr);
    window.onSplatSceneRenderFailed(QStringLiteral("first failure"));
    window.onSplatSceneRenderFailed(QStringLiteral("second failure"));
    const QList<ProcessingDialog*> dialogs =
        window.findChildren<ProcessingDialog*>(QStringLiteral("kestrivan.viewer.render_error"));
    ASSERT_EQ(dialogs.size(), 1);
    EXPECT_TRUE(dialogs.front()->logText().contains(QStringLiteral("first failure")));
    EXPECT_TRUE(dialogs.front()->logText().contains(QStringLiteral("second failure")));
    dialogs.front()->close();

    const int before = window.findChildren<ProcessingDialog*>().size();
    window.showProcessingDialog(QStringLiteral("just the log"));
    const QList<ProcessingDialog*> all = window.findChildren<ProcessingDialog*>();
    ASSERT_EQ(all.size(), before + 1);
    EXPECT_TRUE(all.back()->logText().contains(window.logPanel()->plainText()));
    EXPECT_TRUE(all.back()->logText().contains(QStringLiteral("just the log")));
}

} // namespace
} // namespace kestrivan::gui
