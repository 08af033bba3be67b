// The workspace's screens and its drop zone, driven by object name.

#include "gui/workspace.h"

#include "gui/photo_gallery_widget.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QListWidget>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include <gtest/gtest.h>

#include <vector>

namespace kestrivan::gui {
namespace {

std::vector<QWidget*> visibleChildren(const Workspace& workspace)
{
    std::vector<QWidget*> visible;
    for (QObject* child : workspace.children()) {
        auto* widget = qobject_cast<QWidget*>(child);
        if (widget != nullptr && !widget->isHidden()) {
            visible.push_back(widget);
        }
    }
    return visible;
}

QLabel* label(const Workspace& workspace, const char* role, const QString& text = {})
{
    for (QLabel* found : workspace.dropZone()->findChildren<QLabel*>()) {
        if (found->property("role").toString() == QLatin1String(role) && (text.isEmpty() || found->text() == text)) {
            return found;
        }
    }
    return nullptr;
}

TEST(Workspace, StartsOnTheWelcomeOverview)
{
    Workspace workspace;
    EXPECT_EQ(workspace.currentScreen(), WorkspaceScreen::Welcome);
    const auto visible = visibleChildren(workspace);
    ASSERT_EQ(visible.size(), 1U);
    EXPECT_EQ(visible.front()->objectName(), QStringLiteral("kestrivan.workspace.drop_zone"));
    EXPECT_EQ(workspace.dropZoneTitle(), QStringLiteral("Welcome to Kestrivan 3DGS"));
    EXPECT_NE(label(workspace, "heroSubtitle", QStringLiteral("Your project is empty")), nullptr);
    EXPECT_FALSE(workspace.findChild<QPushButton*>(QStringLiteral("kestrivan.workspace.add_media"))->isHidden());
}

TEST(Workspace, EachScreenShowsExactlyOneWidget)
{
    struct Case {
        int screen;
        const char* shown;
        const char* title;       // drop zone pages only
        const char* subtitle;
    };
    const std::vector<Case> cases = {
        {1, "kestrivan.photos.gallery", nullptr, nullptr},
        {2, "kestrivan.workspace.photo_viewer", nullptr, nullptr},
        {3, "kestrivan.workspace.drop_zone", "Videos gallery", "Video import and gallery placeholder"},
        {4, "kestrivan.workspace.video_player", nullptr, nullptr},
        {5, "kestrivan.workspace.drop_zone", "Video frames browser", "Extracted frame browser placeholder"},
        {6, "kestrivan.workspace.alignment_view", nullptr, nullptr},
        {7, "kestrivan.workspace.depth_maps", nullptr, nullptr},
        {8, "kestrivan.workspace.point_cloud", nullptr, nullptr},
        {9, "kestrivan.workspace.match_matrix", nullptr, nullptr},
        {10, "kestrivan.workspace.drop_zone", "Gaussian splats overview",
         "Splat versions and training overview placeholder"},
        {11, "kestrivan.workspace.gaussian_splats", nullptr, nullptr},
        {42, "kestrivan.workspace.drop_zone", "Unknown workspace", "Placeholder"},
        {-1, "kestrivan.workspace.drop_zone", "Unknown workspace", "Placeholder"},
        {0, "kestrivan.workspace.drop_zone", "Welcome to Kestrivan 3DGS", "Your project is empty"},
    };
    Workspace workspace;
    for (const Case& c : cases) {
        workspace.setCurrentScreen(static_cast<WorkspaceScreen>(c.screen));
        EXPECT_EQ(static_cast<int>(workspace.currentScreen()), c.screen);
        const auto visible = visibleChildren(workspace);
        ASSERT_EQ(visible.size(), 1U) << c.screen;
        EXPECT_EQ(visible.front()->objectName(), QString::fromLatin1(c.shown)) << c.screen;
        if (c.title != nullptr) {
            EXPECT_EQ(workspace.dropZoneTitle(), QString::fromLatin1(c.title)) << c.screen;
            EXPECT_NE(label(workspace, "heroSubtitle", QString::fromLatin1(c.subtitle)), nullptr) << c.screen;
            const bool overview = c.screen == 0;
            EXPECT_EQ(!workspace.findChild<QPushButton*>(QStringLiteral("kestrivan.workspace.open_project"))->isHidden(),
                      overview)
                << c.screen;
        }
    }
    EXPECT_EQ(screenTitle(WorkspaceScreen::MatchMatrix, MatchMatrixMode::Coarse), QStringLiteral("Coarse match matrix"));
    EXPECT_EQ(screenTitle(WorkspaceScreen::MatchMatrix, static_cast<MatchMatrixMode>(7)),
              QStringLiteral("Unknown match matrix"));
}

TEST(Workspace, RecordingLockDropsScreenRequests)
{
    Workspace workspace;
    workspace.setVideoRecordingLocked(true);
    workspace.setCurrentScreen(WorkspaceScreen::PhotosGallery);
    EXPECT_EQ(workspace.currentScreen(), WorkspaceScreen::Welcome);
    EXPECT_TRUE(workspace.photoGallery()->isHidden());
    workspace.setVideoRecordingLocked(false);
    workspace.setCurrentScreen(WorkspaceScreen::PhotosGallery);
    EXPECT_FALSE(workspace.photoGallery()->isHidden());
}

TEST(Workspace, MomentLoadingStripFollowsTheScreen)
{
    Workspace workspace;
    workspace.resize(640, 480);
    auto* strip = workspace.findChild<QProgressBar*>(QStringLiteral("kestrivan.workspace.alignment_loading"));
    ASSERT_NE(strip, nullptr);
    workspace.setCurrentScreen(WorkspaceScreen::Alignment3D);
    workspace.setMomentLoading(true);
    EXPECT_FALSE(strip->isHidden());
    EXPECT_EQ(strip->geometry(), QRect(0, 477, 640, 3));
    workspace.setCurrentScreen(WorkspaceScreen::DepthMaps);
    EXPECT_TRUE(strip->isHidden());
    workspace.setCurrentScreen(WorkspaceScreen::PointCloud);
    EXPECT_FALSE(strip->isHidden());
    workspace.resize(640, 2);
    QTest::qWait(0);
    workspace.setMomentLoading(true);
    EXPECT_EQ(strip->geometry().y(), 0);
}

TEST(Workspace, ClearContentEmptiesTheGalleryAndKeepsTheScreen)
{
    Workspace workspace;
    workspace.setCurrentScreen(WorkspaceScreen::PhotosGallery);
    PhotoGalleryContent content;
    content.title = QStringLiteral("Photos");
    PhotoGallerySection section;
    section.groupId = QStringLiteral("g");
    content.sections.push_back(section);
    workspace.setPhotoGalleryContent(content);
    ASSERT_NE(workspace.findChild<QWidget*>(QStringLiteral("kestrivan.photos.gallery.group.g")), nullptr);

    QSignalSpy contract(&workspace, &Workspace::gaussianAlignmentContractChanged);
    workspace.clearContent();
    EXPECT_EQ(workspace.findChild<QWidget*>(QStringLiteral("kestrivan.photos.gallery.group.g")), nullptr);
    ASSERT_EQ(contract.count(), 1);
    EXPECT_FALSE(contract.at(0).at(0).toBool());
    EXPECT_EQ(workspace.currentScreen(), WorkspaceScreen::PhotosGallery);
}

TEST(Workspace, ForwardsGallerySignals)
{
    Workspace workspace;
    workspace.resize(800, 600);
    PhotoGalleryContent content;
    PhotoGallerySection section;
    section.groupId = QStringLiteral("g");
    PhotoGalleryItem missing;
    missing.imageId = QStringLiteral("img-1");
    missing.label = QStringLiteral("gone.jpg");
    missing.imagePath = QStringLiteral("/nonexistent/gone.jpg");
    section.items.push_back(missing);
    content.sections.push_back(section);
    QSignalSpy failed(&workspace, &Workspace::photoGalleryThumbnailLoadFailed);
    QSignalSpy opened(&workspace, &Workspace::galleryImageOpenRequested);
    workspace.setPhotoGalleryContent(content);
    workspace.setCurrentScreen(WorkspaceScreen::PhotosGallery);
    workspace.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&workspace));
    ASSERT_TRUE(QTest::qWaitFor([&] { return failed.count() == 1; }, 30000));
    EXPECT_EQ(failed.at(0).at(0).toString(), QStringLiteral("img-1"));
    auto* list = workspace.findChild<QListWidget*>(QStringLiteral("kestrivan.photos.gallery.list.g"));
    ASSERT_NE(list, nullptr);
    const QPoint centre = list->visualItemRect(list->item(0)).center();
    // A user's double click starts with a press on the same item.
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, centre);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, centre);
    ASSERT_EQ(opened.count(), 1);
    EXPECT_EQ(opened.at(0).at(0).toString(), QStringLiteral("img-1"));
}

// Drops are reported as local paths, unjudged; any non-local URL refuses the
// whole drag.
TEST(WorkspaceDropZone, AcceptsOnlyDragsOfLocalFiles)
{
    struct Case {
        const char* name;
        QList<QUrl> urls;
        const char* text;
        bool accepted;
    };
    const std::vector<Case> cases = {
        {"two files and a folder",
         {QUrl::fromLocalFile("/tmp/a.jpg"), QUrl::fromLocalFile("/tmp/b.tif"), QUrl::fromLocalFile("/tmp/folder")},
         nullptr, true},
        {"local file and a web link", {QUrl::fromLocalFile("/tmp/a.jpg"), QUrl("https://example.com/b.jpg")}, nullptr,
         false},
        {"text only", {}, "hello", false},
    };
    Workspace workspace;
    workspace.resize(800, 600);
    WorkspaceDropZone* zone = workspace.dropZone();
    QSignalSpy dropped(&workspace, &Workspace::localSourcesDropped);
    for (const Case& c : cases) {
        dropped.clear();
        QMimeData mime;
        if (!c.urls.isEmpty()) {
            mime.setUrls(c.urls);
        }
        if (c.text != nullptr) {
            mime.setText(QString::fromLatin1(c.text));
        }
        QDragEnterEvent enter(QPoint(400, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(zone, &enter);
        EXPECT_EQ(enter.isAccepted(), c.accepted) << c.name;
        EXPECT_EQ(zone->property("attention").toBool(), c.accepted) << c.name;
        QDropEvent drop(QPointF(400, 300), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(zone, &drop);
        EXPECT_FALSE(zone->property("attention").toBool()) << c.name;
        if (c.accepted) {
            ASSERT_EQ(dropped.count(), 1) << c.name;
            EXPECT_EQ(dropped.at(0).at(0).toStringList(),
                      QStringList({QStringLiteral("/tmp/a.jpg"), QStringLiteral("/tmp/b.tif"),
                                   QStringLiteral("/tmp/folder")}));
        } else {
            EXPECT_EQ(dropped.count(), 0) << c.name;
        }
    }
}

TEST(WorkspaceDropZone, ButtonsAskForMediaOrAProject)
{
    Workspace workspace;
    QSignalSpy addMedia(&workspace, &Workspace::addMediaRequested);
    QSignalSpy openProject(&workspace, &Workspace::openProjectRequested);
    auto* add = workspace.findChild<QPushButton*>(QStringLiteral("kestrivan.workspace.add_media"));
    ASSERT_NE(add, nullptr);
    EXPECT_EQ(add->text(), QStringLiteral("Add Photos and Videos..."));
    add->click();
    workspace.findChild<QPushButton*>(QStringLiteral("kestrivan.workspace.open_project"))->click();
    EXPECT_EQ(addMedia.count(), 1);
    EXPECT_EQ(openProject.count(), 1);
}

}  // namespace
}  // namespace kestrivan::gui
