// The main window end to end, driven as a user drives it: New Project, Add
// Photos with generated photos of two cameras and a short video, Save As,
// closing the window, and Open Recent in a new window, which shows the same
// photos, camera groups and project tree. Dialogs are driven by object name.
//
// KESTRIVAN_E2E_SCREENSHOT=<file.png> saves a picture of the window showing
// the gallery after the import.

#include "gui/main_window.h"

#include "gui/gui_app_state.h"
#include "gui/log_panel.h"
#include "gui/main_window_controller.h"
#include "gui/media_import_dialog_presenter.h"
#include "gui/photo_gallery_widget.h"
#include "gui/processing_dialog.h"
#include "gui/project_tree_panel.h"
#include "gui/workspace.h"
#include "import_test_images.h"
#include "io/video_test_support.h"
#include "named_dialog_driver.h"
#include "project/project_service/application_paths.h"
#include "project/project_service/project_service.h"
#include "project_tree_test_support.h"

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QSettings>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <utility>
#include <vector>

namespace kestrivan::gui {
namespace {

constexpr int kCameraAPhotos = 12;
constexpr int kCameraBPhotos = 8;

// Chooses `names` (in `folder`) in the application's file dialog and accepts.
std::function<void(QWidget*)> chooseFiles(const QString& folder, const QString& names)
{
    return [folder, names](QWidget* widget) {
        auto* dialog = qobject_cast<QFileDialog*>(widget);
        ASSERT_NE(dialog, nullptr);
        dialog->setDirectory(folder);
        dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"))->setText(names);
        QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
    };
}

QAction* actionNamed(const MainWindow& window, const char* objectName)
{
    return window.findChild<QAction*>(QString::fromLatin1(objectName));
}

// The gallery's groups and, per group, the photo captions in order.
std::map<QString, QStringList> galleryCaptions(Workspace* workspace)
{
    std::map<QString, QStringList> groups;
    const QString prefix = QStringLiteral("kestrivan.photos.gallery.list.");
    for (QListWidget* list : workspace->photoGallery()->findChildren<QListWidget*>()) {
        if (!list->objectName().startsWith(prefix)) {
            continue;
        }
        QStringList captions;
        for (int row = 0; row < list->count(); ++row) {
            captions << list->item(row)->text();
        }
        groups[list->objectName().mid(prefix.size())] = captions;
    }
    return groups;
}

// Runs the event loop until `condition` holds or `timeoutMs` passed.
bool waitUntil(const std::function<bool()>& condition, int timeoutMs)
{
    QElapsedTimer waited;
    waited.start();
    while (!condition()) {
        if (waited.elapsed() > timeoutMs) {
            return false;
        }
        QTest::qWait(10);
    }
    return true;
}

qsizetype captionCount(const std::map<QString, QStringList>& groups)
{
    qsizetype count = 0;
    for (const auto& [key, captions] : groups) {
        count += captions.size();
    }
    return count;
}

// Every node id of the project tree, depth first.
QStringList treeNodeIds(ProjectTreePanel* panel)
{
    return test::treeNodeIds(*panel->treeModel());
}

using test::countWithPrefix;

TEST(MainWindowEndToEnd, NewProjectImportSaveAsCloseAndOpenRecent)
{
    QElapsedTimer clock;
    clock.start();
    QSettings().remove(QStringLiteral("recentProjects"));

    QTemporaryDir media;
    QTemporaryDir work;
    ASSERT_TRUE(media.isValid() && work.isValid());
    const test::TestCamera cameraA{"Kestrel", "K1", 4.5, 28.0};
    const test::TestCamera cameraB{"Falcon", "F2", 6.0, 35.0};
    QString names;
    for (int i = 0; i < kCameraAPhotos + kCameraBPhotos; ++i) {
        const QString name = QStringLiteral("shot_%1.jpg").arg(i, 2, 10, QLatin1Char('0'));
        test::writeTestJpeg(media.filePath(name).toStdString(), 96, 64, i < kCameraAPhotos ? cameraA : cameraB,
                            static_cast<std::uint8_t>(i * 9));
        names += QStringLiteral("\"%1\" ").arg(name);
    }
    io::testing::makeTestMedia("videotestsrc num-buffers=10 ! video/x-raw,width=80,height=60,framerate=10/1 ! "
                               "x264enc speed-preset=ultrafast ! mp4mux ! filesink name=out",
                               media.filePath(QStringLiteral("clip.mp4")).toStdString());
    names += QStringLiteral("\"clip.mp4\"");

    ApplicationPaths paths;
    paths.processingTempRoot = (work.path() + QStringLiteral("/temp")).toStdString();
    paths.recoveryRoot = (work.path() + QStringLiteral("/recovery")).toStdString();
    paths.projectCacheRoot = (work.path() + QStringLiteral("/cache")).toStdString();
    service::ProjectService projectService(paths);
    const QString savedPath = work.filePath(QStringLiteral("saved/scene.kvx"));
    ASSERT_TRUE(QDir().mkpath(work.filePath(QStringLiteral("saved"))));

    std::map<QString, QStringList> importedGallery;
    {
        MainWindow window(nullptr, &projectService);
        window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
        LogPanel* log = window.logPanel();
        GuiAppState* state = window.appState();
        EXPECT_FALSE(window.recentProjectsMenu()->isEnabled());

        actionNamed(window, "kestrivan.file.new_project")->trigger();
        EXPECT_TRUE(log->plainText().contains(QStringLiteral("New empty project started.")));

        // Add Photos: the import runs inside the action and has finished
        // when it returns.
        test::NamedDialogDriver addDriver({{QStringLiteral("appFileDialog"), chooseFiles(media.path(), names)}});
        actionNamed(window, "fileImportMediaAction")->trigger();
        ASSERT_EQ(addDriver.stepsRun(), 1U);
        ASSERT_TRUE(log->plainText().contains(QStringLiteral("Local media import succeeded. images=20 videos=1")))
            << log->plainText().toStdString();
        EXPECT_FALSE(window.controller()->mediaImportActive());
        ProcessingDialog* progress = window.mediaImportDialogPresenter()->mediaImportDialog();
        ASSERT_NE(progress, nullptr);
        EXPECT_FALSE(progress->isActive());

        EXPECT_EQ(state->photoCount(), 20);
        EXPECT_EQ(state->videoCount(), 1);
        EXPECT_EQ(window.workspace()->currentScreen(), WorkspaceScreen::PhotosGallery);
        importedGallery = galleryCaptions(window.workspace());
        EXPECT_EQ(importedGallery.size(), 2U);  // one group per camera
        EXPECT_EQ(captionCount(importedGallery), 20);
        // The tree shows the new media at once, not only after a reopen.
        const QStringList importedNodes = treeNodeIds(window.projectTreePanel());
        EXPECT_TRUE(importedNodes.contains(QStringLiteral("photos")));
        EXPECT_EQ(countWithPrefix(importedNodes, "calibration-group:"), 2);
        EXPECT_EQ(countWithPrefix(importedNodes, "image:"), 20);
        EXPECT_EQ(countWithPrefix(importedNodes, "video:"), 1);
        // The video is registered; its frames come with frame extraction,
        // which is not part of the import.
        EXPECT_TRUE(projectService.hasUnsavedChanges());

        PhotoGalleryWidget* gallery = window.workspace()->photoGallery();
        EXPECT_TRUE(waitUntil([gallery] { return gallery->pendingThumbnailCount() == 0; }, 20000));
        if (const QString shot = qEnvironmentVariable("KESTRIVAN_E2E_SCREENSHOT"); !shot.isEmpty()) {
            progress->close();
            QTest::qWait(100);
            EXPECT_TRUE(window.grab().save(shot)) << shot.toStdString();
        }

        test::NamedDialogDriver saveDriver(
            {{QStringLiteral("appFileDialog"), chooseFiles(work.filePath(QStringLiteral("saved")),
                                                           QStringLiteral("scene.kvx"))}});
        actionNamed(window, "kestrivan.file.save_project_as")->trigger();
        ASSERT_EQ(saveDriver.stepsRun(), 1U);
        ASSERT_TRUE(log->plainText().contains(QStringLiteral("Project saved as. path=%1").arg(savedPath)))
            << log->plainText().toStdString();
        EXPECT_TRUE(QFileInfo::exists(savedPath));
        EXPECT_FALSE(projectService.hasUnsavedChanges());
        EXPECT_EQ(MainWindow::readRecentProjectPaths(), QStringList{savedPath});

        // Nothing unsaved: the window closes and the project with it.
        EXPECT_TRUE(window.close());
        EXPECT_FALSE(window.isVisible());
        EXPECT_FALSE(projectService.isOpen());
    }

    // A new window, as after a restart, offers the saved project in Open
    // Recent.
    MainWindow window(nullptr, &projectService);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    ASSERT_TRUE(window.recentProjectsMenu()->isEnabled());
    QAction* recent = actionNamed(window, "kestrivan.file.open_recent.0");
    ASSERT_NE(recent, nullptr);
    EXPECT_EQ(recent->text(), savedPath);
    recent->trigger();
    ASSERT_TRUE(projectService.isOpen()) << window.logPanel()->plainText().toStdString();
    EXPECT_EQ(window.appState()->photoCount(), 20);
    EXPECT_EQ(window.appState()->videoCount(), 1);

    const QStringList nodes = treeNodeIds(window.projectTreePanel());
    EXPECT_TRUE(nodes.contains(QStringLiteral("photos")));
    EXPECT_EQ(countWithPrefix(nodes, "calibration-group:"), 2);
    EXPECT_EQ(countWithPrefix(nodes, "image:"), 20);
    EXPECT_EQ(countWithPrefix(nodes, "video:"), 1);

    // Double-clicking Photos in the tree opens the same gallery.
    ProjectTreePanel* tree = window.projectTreePanel();
    const QModelIndex photos = tree->indexForNodeId(u"photos");
    ASSERT_TRUE(photos.isValid());
    QTreeView* view = tree->treeView();
    view->scrollTo(photos);
    const QPoint centre = view->visualRect(photos).center();
    // The first click selects the row; the double click that follows opens it.
    QTest::mouseClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
    QTest::mouseDClick(view->viewport(), Qt::LeftButton, Qt::NoModifier, centre);
    ASSERT_TRUE(waitUntil([&window] { return window.workspace()->currentScreen() == WorkspaceScreen::PhotosGallery; },
                          10000))
        << window.logPanel()->plainText().toStdString();
    EXPECT_EQ(galleryCaptions(window.workspace()), importedGallery);

    EXPECT_LT(clock.elapsed(), 60000);
}

} // namespace
} // namespace kestrivan::gui
