// Gallery content built from the catalogues: one section per calibration
// group of the scope, crumbs for video and rig origins, and no content (never
// a crash) for scopes that name nothing any more.

#include "gui/photo_gallery_content.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace kestrivan::gui {
namespace {

domain::ImageRecord photo(const std::string& id, std::uint32_t ordinal, const std::string& path)
{
    domain::ImageRecord image;
    image.id = id;
    image.ordinal = ordinal;
    image.displayName = std::filesystem::path(path).filename().string();
    image.originalPath = path;
    image.width = 400;
    image.height = 300;
    return image;
}

domain::CameraGroup group(const std::string& id, std::uint32_t width, std::uint32_t height,
                          const std::string& sourceVideoId = {})
{
    domain::CameraGroup result;
    result.id = id;
    result.name = id;
    result.width = width;
    result.height = height;
    result.sourceVideoId = sourceVideoId;
    return result;
}

struct Fixture {
    domain::MediaCatalog media;
    domain::CameraCatalog cameras;
    std::filesystem::path filesRoot = "/projects/demo/files";

    Fixture()
    {
        media.images.push_back(photo("img-1", 0, "/photos/a.jpg"));
        media.images.push_back(photo("img-2", 1, "/photos/b.jpg"));
        media.images.push_back(photo("img-3", 2, "/photos/c.jpg"));
        media.images[1].ignoredMaskPath = "masks/img-2.png";
        media.images[1].ignoredMaskIgnoredPixels = 42;
        domain::VideoRecord video;
        video.id = "video-1";
        video.displayName = "walk.mp4";
        media.videos.push_back(video);

        cameras.cameraGroups.push_back(group("g-a", 400, 300));
        cameras.cameraGroups.push_back(group("g-b", 400, 300, "video-1"));
        cameras.cameraGroups.push_back(group("g-empty", 640, 480, "video-unknown"));
        cameras.imageAssignments.push_back({"img-1", 0, "g-a", true});
        cameras.imageAssignments.push_back({"img-2", 1, "g-b", true});
        cameras.imageAssignments.push_back({"img-3", 2, "g-a", false});
        domain::CameraRig rig;
        rig.id = "rig-1";
        rig.name = "Front pair";
        rig.groupIds = {"g-b", "g-a"};
        cameras.cameraRigs.push_back(rig);
    }

    PhotoGalleryContentBuild build(const QString& scope) const
    {
        return buildPhotoGalleryContent(scope, media, cameras, filesRoot);
    }
};

TEST(PhotoGalleryContent, PhotosScopeHasOneSectionPerGroupWithCrumbs)
{
    const Fixture fixture;
    const PhotoGalleryContentBuild build = fixture.build(QStringLiteral("photos"));
    ASSERT_TRUE(build.content.has_value());
    EXPECT_TRUE(build.failure.isEmpty());
    const PhotoGalleryContent& content = *build.content;
    EXPECT_EQ(content.scope, QStringLiteral("photos"));
    EXPECT_EQ(content.title, QStringLiteral("Photos"));
    ASSERT_EQ(content.sections.size(), 3);

    EXPECT_EQ(content.sections[0].groupId, QStringLiteral("g-a"));
    EXPECT_EQ(content.sections[0].title, QStringLiteral("Calibration group (400 x 300)"));
    EXPECT_EQ(content.sections[0].context, QStringLiteral("Camera rig \u2014 Front pair"));
    ASSERT_EQ(content.sections[0].items.size(), 2);
    EXPECT_EQ(content.sections[0].items[0].imageId, QStringLiteral("img-1"));
    EXPECT_EQ(content.sections[0].items[1].imageId, QStringLiteral("img-3"));  // disabled still listed
    EXPECT_EQ(content.sections[0].items[0].imagePath, QStringLiteral("/photos/a.jpg"));
    EXPECT_EQ(content.sections[0].items[0].label, QStringLiteral("a.jpg"));
    EXPECT_TRUE(content.sections[0].items[0].maskPath.isEmpty());

    EXPECT_EQ(content.sections[1].context,
              QStringLiteral("Video \u2014 walk.mp4  \u203A  Camera rig \u2014 Front pair"));
    ASSERT_EQ(content.sections[1].items.size(), 1);
    EXPECT_EQ(content.sections[1].items[0].maskPath, QStringLiteral("/projects/demo/files/masks/img-2.png"));
    EXPECT_EQ(content.sections[1].items[0].ignoredPixels, 42U);
    EXPECT_EQ(content.sections[1].items[0].width, 400U);

    EXPECT_EQ(content.sections[2].context, QStringLiteral("Video \u2014 video-unknown"));
    EXPECT_TRUE(content.sections[2].items.isEmpty());
}

TEST(PhotoGalleryContent, RigAndGroupScopes)
{
    const Fixture fixture;
    const PhotoGalleryContentBuild rig = fixture.build(QStringLiteral("camera-rig:rig-1"));
    ASSERT_TRUE(rig.content.has_value());
    EXPECT_EQ(rig.content->title, QStringLiteral("Camera rig \u2014 Front pair"));
    ASSERT_EQ(rig.content->sections.size(), 2);
    EXPECT_EQ(rig.content->sections[0].groupId, QStringLiteral("g-b"));
    EXPECT_EQ(rig.content->sections[0].context, QStringLiteral("Video \u2014 walk.mp4"));

    const PhotoGalleryContentBuild single = fixture.build(QStringLiteral("calibration-group:g-empty"));
    ASSERT_TRUE(single.content.has_value());
    EXPECT_EQ(single.content->title, QStringLiteral("Calibration group (640 x 480)"));
    ASSERT_EQ(single.content->sections.size(), 1);
    EXPECT_TRUE(single.content->sections[0].items.isEmpty());
}

// Tree nodes can outlive a merge or a deletion of the group they name.
TEST(PhotoGalleryContent, ScopesNamingNothingGiveNoContentWithoutFailure)
{
    const Fixture fixture;
    for (const char* scope : {"calibration-group:gone", "camera-rig:gone", "marker:m-1", ""}) {
        const PhotoGalleryContentBuild build = fixture.build(QString::fromLatin1(scope));
        EXPECT_FALSE(build.content.has_value()) << scope;
        EXPECT_TRUE(build.failure.isEmpty()) << scope;
    }
}

TEST(PhotoGalleryContent, AssignmentsNotCoveringTheCatalogueGiveAFailureLine)
{
    struct Case {
        const char* name;
        void (*breakIt)(Fixture&);
        const char* error;
    };
    const std::vector<Case> cases = {
        {"image without assignment", [](Fixture& f) { f.cameras.imageAssignments.pop_back(); },
         "assignment_count_mismatch"},
        {"assignment of a removed image",
         [](Fixture& f) { f.cameras.imageAssignments.push_back({"img-gone", 9, "g-a", true}); },
         "assignment_count_mismatch"},
        {"assignments for another image",
         [](Fixture& f) { f.cameras.imageAssignments.back().imageId = "img-other"; }, "image_without_assignment"},
    };
    for (const Case& c : cases) {
        Fixture fixture;
        c.breakIt(fixture);
        const PhotoGalleryContentBuild build = fixture.build(QStringLiteral("photos"));
        EXPECT_FALSE(build.content.has_value()) << c.name;
        EXPECT_TRUE(build.failure.startsWith(
            QStringLiteral("Photo gallery load failed. scope=photos stage=camera_catalog error=")))
            << c.name << ": " << build.failure.toStdString();
        EXPECT_TRUE(build.failure.contains(QString::fromLatin1(c.error))) << c.name;
    }
}

TEST(PhotoGalleryContent, TravelsThroughQueuedSignals)
{
    registerPhotoGalleryContentMetaType();
    const QMetaType type = QMetaType::fromName("kestrivan::gui::PhotoGalleryContent");
    EXPECT_TRUE(type.isValid());
    EXPECT_EQ(type, QMetaType::fromType<PhotoGalleryContent>());
}

}  // namespace
}  // namespace kestrivan::gui
