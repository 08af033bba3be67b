// The camera catalogue build of the import: cleaning what exists, grouping
// new images by their camera data, and the small path and group helpers.

#include "gui/project_camera_catalog_adapter.h"
#include "gui/photo_import_preflight.h"

#include "import_test_images.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <stop_token>

namespace kestrivan::gui {
namespace {

using Exif = io::ExifMetadataForIntrinsics;

domain::ImageRecord image(const std::string& id, std::uint32_t ordinal, const std::string& path = {},
                          std::uint32_t width = 4000, std::uint32_t height = 3000)
{
    domain::ImageRecord record;
    record.id = id;
    record.ordinal = ordinal;
    record.originalPath = path.empty() ? "/photos/" + id + ".jpg" : path;
    record.width = width;
    record.height = height;
    return record;
}

domain::MediaCatalog media(std::vector<domain::ImageRecord> images)
{
    domain::MediaCatalog catalog;
    catalog.images = std::move(images);
    return catalog;
}

Exif camera(const std::string& make, const std::string& model, std::optional<double> focal,
            std::optional<double> focal35 = std::nullopt, const std::string& lens = {})
{
    Exif exif;
    exif.make = make;
    exif.model = model;
    exif.focal_length_mm = focal;
    exif.focal_length_35mm = focal35;
    exif.lens_model = lens;
    return exif;
}

// A reader that serves metadata by path and counts the reads.
struct FakeReader {
    std::map<std::string, std::optional<Exif>> byPath;
    std::set<std::string> throwing;
    std::mutex mutex;
    std::map<std::string, int> reads;

    ProjectCameraMetadataReader callable()
    {
        return [this](const std::string& path) -> std::optional<Exif> {
            {
                std::lock_guard<std::mutex> lock(mutex);
                ++reads[path];
            }
            if (throwing.count(path) != 0U) {
                throw std::runtime_error("unreadable");
            }
            const auto found = byPath.find(path);
            return found == byPath.end() ? std::nullopt : found->second;
        };
    }
};

domain::CameraGroup existingGroup(const std::string& id, const std::string& name = "Existing")
{
    domain::CameraGroup group;
    group.id = id;
    group.name = name;
    group.lineageId = id;
    group.lineageBaseName = name;
    group.width = 4000;
    group.height = 3000;
    group.fx = group.fy = 3000.0;
    group.cx = 2000.0;
    group.cy = 1500.0;
    return group;
}

TEST(ProjectCameraCatalogBuild, NothingPendingReadsNothing)
{
    FakeReader reader;
    const ProjectCameraCatalogBuildResult empty = buildProjectCameraCatalog({}, std::nullopt, reader.callable(), {});
    ASSERT_TRUE(empty.ok);
    EXPECT_EQ(empty.catalog.formatVersion, 3U);
    EXPECT_EQ(empty.catalog.nextGroupOrdinal, 1U);
    EXPECT_EQ(empty.metadataWorkerCount, 0U);
    EXPECT_EQ(empty.metadataReadSeconds, 0.0);
    EXPECT_EQ(empty.groupingSeconds, 0.0);

    domain::CameraCatalog existing;
    existing.formatVersion = 2;
    existing.cameraGroups = {existingGroup("g1")};
    existing.imageAssignments = {{"a", 99, "g1", false}, {"gone", 5, "g1", true}};
    const ProjectCameraCatalogBuildResult kept =
        buildProjectCameraCatalog(media({image("a", 1)}), existing, reader.callable(), {});
    ASSERT_TRUE(kept.ok) << kept.error;
    EXPECT_TRUE(reader.reads.empty());
    EXPECT_EQ(kept.catalog.formatVersion, 3U);
    EXPECT_EQ(kept.preservedAssignments, 1U);
    ASSERT_EQ(kept.catalog.imageAssignments.size(), 1U);
    // The ordinal comes from the media catalogue; the enabled flag is kept.
    EXPECT_EQ(kept.catalog.imageAssignments[0].imageOrdinal, 1U);
    EXPECT_FALSE(kept.catalog.imageAssignments[0].enabled);
}

TEST(ProjectCameraCatalogBuild, DataErrors)
{
    FakeReader reader;
    domain::CameraCatalog unknownGroup;
    unknownGroup.cameraGroups = {existingGroup("g1")};
    unknownGroup.imageAssignments = {{"a", 0, "nope", true}};
    domain::CameraCatalog twice = unknownGroup;
    twice.imageAssignments = {{"a", 0, "g1", true}, {"a", 0, "g1", true}};
    domain::CameraCatalog duplicateGroup;
    duplicateGroup.cameraGroups = {existingGroup("g1"), existingGroup("g1")};
    domain::CameraCatalog unnamedGroup;
    unnamedGroup.cameraGroups = {existingGroup("")};
    domain::CameraCatalog invalid;
    invalid.cameraGroups = {existingGroup("g1")};
    invalid.cameraGroups[0].fx = 0.0;

    domain::MediaCatalog temporal = media({image("t", 0)});
    temporal.images[0].temporalGridId = "grid";
    temporal.images[0].timeMomentId = "moment-0";
    temporal.images[0].temporalCameraId = "camera-0";
    domain::MediaCatalog wrongCamera = temporal;
    wrongCamera.temporalCaptureGrids.push_back({"grid", "/root", {}, {{"moment-0", "t0", 0}}, {{"camera-9", "x.jpg", 0}}});

    const struct {
        const char* name;
        domain::MediaCatalog media;
        std::optional<domain::CameraCatalog> existing;
        const char* error;
    } cases[] = {
        {"empty image id", media({image("", 0)}), std::nullopt, "EMPTY_MEDIA_IMAGE_ID"},
        {"duplicate image id", media({image("a", 0), image("a", 1)}), std::nullopt, "DUPLICATE_MEDIA_IMAGE_ID:a"},
        {"duplicate ordinal", media({image("a", 3), image("b", 3)}), std::nullopt, "DUPLICATE_MEDIA_IMAGE_ORDINAL:3"},
        {"zero width", media({image("a", 0, {}, 0, 10)}), std::nullopt, "MEDIA_IMAGE_DIMENSIONS_INVALID:a"},
        {"width beyond int", media({image("a", 0, {}, 0x80000000U, 10)}), std::nullopt,
         "MEDIA_IMAGE_DIMENSIONS_INVALID:a"},
        {"unknown group", media({image("a", 0)}), unknownGroup, "ASSIGNMENT_GROUP_MISSING:nope"},
        {"assigned twice", media({image("a", 0)}), twice, "DUPLICATE_CAMERA_ASSIGNMENT:a"},
        {"duplicate group", media({image("a", 0)}), duplicateGroup, "DUPLICATE_CAMERA_GROUP_ID:g1"},
        {"group without id", media({image("a", 0)}), unnamedGroup, "EMPTY_CAMERA_GROUP_ID"},
        {"invalid existing catalogue", media({image("a", 0)}), invalid, "CAMERA_GROUP_VALUES_INVALID:g1"},
        {"temporal grid missing", temporal, std::nullopt, "TEMPORAL_IMAGE_GRID_MISSING:t"},
        {"temporal camera missing", wrongCamera, std::nullopt, "TEMPORAL_CAMERA_ID_MISSING:t"},
    };
    for (const auto& c : cases) {
        const ProjectCameraCatalogBuildResult result =
            buildProjectCameraCatalog(c.media, c.existing, reader.callable(), {});
        EXPECT_FALSE(result.ok) << c.name;
        EXPECT_EQ(result.error, c.error) << c.name;
    }
}

TEST(ProjectCameraCatalogBuild, OlderGroupsAreCleaned)
{
    domain::CameraCatalog existing;
    existing.nextGroupOrdinal = 0;
    domain::CameraGroup old = existingGroup("g1", "Old camera");
    old.lineageId.clear();
    old.lineageBaseName.clear();
    old.splitIndex = 0;
    old.cameraModel = "brown-conrady";
    existing.cameraGroups = {old};
    existing.imageAssignments = {{"a", 0, "g1", true}};
    FakeReader reader;
    const ProjectCameraCatalogBuildResult result =
        buildProjectCameraCatalog(media({image("a", 0)}), existing, reader.callable(), {});
    ASSERT_TRUE(result.ok) << result.error;
    const domain::CameraGroup& group = result.catalog.cameraGroups.at(0);
    EXPECT_EQ(group.lineageId, "g1");
    EXPECT_EQ(group.lineageBaseName, "Old camera");
    EXPECT_EQ(group.splitIndex, 1U);
    EXPECT_EQ(group.cameraModel, "frame");
    EXPECT_EQ(result.catalog.nextGroupOrdinal, 1U);
}

TEST(ProjectCameraCatalogBuild, NewImagesAreGroupedByCamera)
{
    FakeReader reader;
    // Two photos of one camera (one file listed twice), one of another
    // camera with a lens, one without metadata.
    reader.byPath["/photos/a.jpg"] = camera("Canon", "EOS R5", 24.0, 36.0);
    reader.byPath["/photos/b.jpg"] = camera("Canon", "EOS R5", 24.0, 36.0);
    reader.byPath["/photos/c.jpg"] = camera("Sony", "ILCE-7M3", 35.0, std::nullopt, "FE 35mm F1.8");
    domain::ImageRecord twin = image("twin", 4, "/photos/a.jpg");
    std::atomic<int> inProgress{0};
    std::vector<std::size_t> progress;
    ProjectCameraCatalogBuildOptions options;
    options.progress = [&](std::size_t completed, std::size_t total) {
        EXPECT_EQ(inProgress.fetch_add(1), 0);
        EXPECT_EQ(total, 4U + 5U);
        progress.push_back(completed);
        inProgress.fetch_sub(1);
    };
    const ProjectCameraCatalogBuildResult result = buildProjectCameraCatalog(
        media({image("a", 0), image("b", 1), image("c", 2), image("d", 3, {}, 1920, 1080), twin}), std::nullopt,
        reader.callable(), options);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(reader.reads["/photos/a.jpg"], 1);
    EXPECT_EQ(result.metadataFileReads, 4U);
    EXPECT_EQ(result.metadataWorkerCount, 4U);
    EXPECT_EQ(result.metadataRead, 4U);
    EXPECT_EQ(result.metadataMissing, 1U);
    EXPECT_EQ(result.physicalIdentityImages, 4U);
    EXPECT_EQ(result.missingPhysicalIdentityImages, 1U);
    EXPECT_EQ(result.createdGroups, 3U);
    EXPECT_EQ(result.createdAssignments, 5U);
    EXPECT_EQ(result.resolutionOnlyFallbackGroups, 1U);
    EXPECT_EQ(result.resolutionOnlyFallbackImages, 1U);
    EXPECT_EQ(result.fallbackIntrinsicsImages, 2U);
    EXPECT_EQ(progress.front(), 0U);
    EXPECT_EQ(progress.back(), 9U);
    EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));

    // Groups in the order of their first image.
    const auto& groups = result.catalog.cameraGroups;
    ASSERT_EQ(groups.size(), 3U);
    EXPECT_EQ(groups[0].id, "camgroup_0000000001");
    EXPECT_EQ(groups[0].name, "Canon EOS R5 / 24 mm");
    EXPECT_EQ(groups[0].lineageBaseName, groups[0].name);
    EXPECT_EQ(groups[0].source, "exif-bootstrap");
    EXPECT_EQ(groups[0].cameraModel, "frame");
    EXPECT_EQ(groups[0].automaticGroupingPolicyVersion, 2U);
    EXPECT_EQ(groups[0].automaticGroupingEvidence, "exact_physical_identity");
    EXPECT_EQ(groups[0].automaticGroupingKey.rfind("calibration-group-key-v2|w=4000|h=3000|focal_mm=24|", 0), 0U);
    // 36 mm equivalent on the 4000 px side.
    EXPECT_DOUBLE_EQ(groups[0].fx, 4000.0);
    EXPECT_DOUBLE_EQ(groups[0].fy, 4000.0);
    EXPECT_DOUBLE_EQ(groups[0].cx, 2000.0);
    EXPECT_DOUBLE_EQ(groups[0].cy, 1500.0);
    EXPECT_EQ(groups[1].name, "Sony ILCE-7M3 / FE 35mm F1.8");
    EXPECT_EQ(groups[1].source, "max-dimension-bootstrap");
    EXPECT_DOUBLE_EQ(groups[1].fx, 4000.0);
    EXPECT_EQ(groups[2].name, "Calibration group (1920 x 1080)");
    EXPECT_EQ(groups[2].automaticGroupingEvidence, "resolution_only");
    EXPECT_EQ(groups[2].width, 1920U);
    EXPECT_EQ(result.catalog.nextGroupOrdinal, 4U);

    std::map<std::string, std::string> owner;
    for (const auto& assignment : result.catalog.imageAssignments) {
        owner[assignment.imageId] = assignment.cameraGroupId;
    }
    EXPECT_EQ(owner["a"], owner["b"]);
    EXPECT_EQ(owner["twin"], owner["a"]);
    EXPECT_NE(owner["c"], owner["a"]);
    EXPECT_EQ(owner["d"], groups[2].id);
}

TEST(ProjectCameraCatalogBuild, ExistingAutomaticGroupsAreJoinedUnlessAmbiguous)
{
    FakeReader reader;
    reader.byPath["/photos/new.jpg"] = camera("Canon", "EOS R5", 24.0, 36.0);
    const domain::MediaCatalog first = media({image("old", 0), image("new", 1)});

    // The key of "new" as a fresh build writes it.
    const ProjectCameraCatalogBuildResult fresh =
        buildProjectCameraCatalog(media({image("new", 1)}), std::nullopt, reader.callable(), {});
    ASSERT_TRUE(fresh.ok);
    const std::string key = fresh.catalog.cameraGroups.at(0).automaticGroupingKey;

    domain::CameraCatalog existing;
    existing.nextGroupOrdinal = 5;
    domain::CameraGroup automatic = existingGroup("camgroup_0000000005", "Earlier");
    automatic.automaticGroupingPolicyVersion = 2;
    automatic.automaticGroupingKey = key;
    automatic.automaticGroupingEvidence = "exact_physical_identity";
    existing.cameraGroups = {automatic};
    existing.imageAssignments = {{"old", 0, "camgroup_0000000005", true}};
    const ProjectCameraCatalogBuildResult joined = buildProjectCameraCatalog(first, existing, reader.callable(), {});
    ASSERT_TRUE(joined.ok) << joined.error;
    EXPECT_EQ(joined.reusedAutomaticGroups, 1U);
    EXPECT_EQ(joined.createdGroups, 0U);
    EXPECT_EQ(joined.catalog.imageAssignments.back().cameraGroupId, "camgroup_0000000005");

    // Two groups with that key: a new group without automatic key.
    domain::CameraGroup second = automatic;
    second.id = "other";
    existing.cameraGroups.push_back(second);
    const ProjectCameraCatalogBuildResult ambiguous = buildProjectCameraCatalog(first, existing, reader.callable(), {});
    ASSERT_TRUE(ambiguous.ok) << ambiguous.error;
    EXPECT_EQ(ambiguous.ambiguousAutomaticGroupKeys, 1U);
    ASSERT_EQ(ambiguous.createdGroups, 1U);
    const domain::CameraGroup& created = ambiguous.catalog.cameraGroups.back();
    // camgroup_0000000005 is taken: the next free id follows.
    EXPECT_EQ(created.id, "camgroup_0000000006");
    EXPECT_EQ(ambiguous.catalog.nextGroupOrdinal, 7U);
    EXPECT_EQ(created.automaticGroupingPolicyVersion, 0U);
    EXPECT_TRUE(created.automaticGroupingKey.empty());
    EXPECT_TRUE(created.automaticGroupingEvidence.empty());
}

TEST(ProjectCameraCatalogBuild, MetadataOffThrowingReadersAndPartialMetadata)
{
    FakeReader reader;
    ProjectCameraCatalogBuildOptions off;
    off.useExifForNewGroups = false;
    const ProjectCameraCatalogBuildResult disabled =
        buildProjectCameraCatalog(media({image("a", 0), image("b", 1)}), std::nullopt, reader.callable(), off);
    ASSERT_TRUE(disabled.ok) << disabled.error;
    EXPECT_TRUE(reader.reads.empty());
    EXPECT_EQ(disabled.metadataWorkerCount, 0U);
    EXPECT_EQ(disabled.metadataDisabled, 2U);
    EXPECT_EQ(disabled.missingPhysicalIdentityImages, 2U);
    ASSERT_EQ(disabled.catalog.cameraGroups.size(), 1U);
    EXPECT_EQ(disabled.catalog.cameraGroups[0].name, "Calibration group (4000 x 3000)");
    EXPECT_EQ(disabled.catalog.cameraGroups[0].source, "max-dimension-bootstrap");

    // One file fails for both images that share it; a make alone is partial metadata.
    reader.throwing.insert("/photos/shared.jpg");
    reader.byPath["/photos/c.jpg"] = camera("Maker", "", std::nullopt);
    const ProjectCameraCatalogBuildResult partial = buildProjectCameraCatalog(
        media({image("a", 0, "/photos/shared.jpg"), image("b", 1, "/photos/shared.jpg"), image("c", 2)}),
        std::nullopt, reader.callable(), {});
    ASSERT_TRUE(partial.ok) << partial.error;
    EXPECT_EQ(partial.metadataExceptions, 2U);
    EXPECT_EQ(partial.metadataMissing, 2U);
    EXPECT_EQ(partial.metadataRead, 1U);
    EXPECT_EQ(partial.partialMetadataFallbackGroups, 1U);
    EXPECT_EQ(partial.partialMetadataFallbackImages, 1U);
    EXPECT_EQ(partial.resolutionOnlyFallbackImages, 2U);
    ASSERT_EQ(partial.catalog.cameraGroups.size(), 2U);
    EXPECT_EQ(partial.catalog.cameraGroups[1].name, "Maker");
    EXPECT_EQ(partial.catalog.cameraGroups[1].automaticGroupingEvidence, "partial_metadata");
}

TEST(ProjectCameraCatalogBuild, StopRequestsEndTheBuild)
{
    FakeReader reader;
    std::stop_source stop;
    ProjectCameraCatalogBuildOptions options;
    options.stopToken = stop.get_token();
    // A stop requested while the metadata is read ends the build.
    options.progress = [&stop](std::size_t completed, std::size_t) {
        if (completed == 2U) {
            stop.request_stop();
        }
    };
    const ProjectCameraCatalogBuildResult result =
        buildProjectCameraCatalog(media({image("a", 0), image("b", 1)}), std::nullopt, reader.callable(), options);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "CAMERA_CATALOG_BUILD_CANCELED");

    std::stop_source before;
    before.request_stop();
    options.stopToken = before.get_token();
    options.progress = {};
    reader.reads.clear();
    EXPECT_EQ(buildProjectCameraCatalog(media({image("a", 0)}), std::nullopt, reader.callable(), options).error,
              "CAMERA_CATALOG_BUILD_CANCELED");
    EXPECT_TRUE(reader.reads.empty());
}

TEST(ProjectCameraCatalogBuild, TemporalCamerasAndVideoFrames)
{
    domain::MediaCatalog catalog;
    catalog.temporalCaptureGrids.push_back({"grid", "/root", {}, {{"m0", "t0", 0}, {"m1", "t1", 1}},
                                            {{"c0", "left/0001.jpg", 0}, {"c1", "right/0001.jpg", 1}}});
    for (std::uint32_t i = 0; i < 4; ++i) {
        domain::ImageRecord record = image("t" + std::to_string(i), i);
        record.temporalGridId = "grid";
        record.timeMomentId = i < 2 ? "m0" : "m1";
        record.temporalCameraId = i % 2 == 0 ? "c0" : "c1";
        catalog.images.push_back(record);
    }
    for (std::uint32_t i = 0; i < 2; ++i) {
        domain::ImageRecord frame = image("f" + std::to_string(i), 10 + i, {}, 1920, 1080);
        frame.kind = domain::ImageKind::VideoFrame;
        frame.sourceVideoId = "video_1";
        catalog.images.push_back(frame);
    }
    FakeReader reader;
    // EXIF that would split the temporal camera is ignored.
    reader.byPath["/photos/t2.jpg"] = camera("Other", "Camera", 10.0);
    const ProjectCameraCatalogBuildResult result =
        buildProjectCameraCatalog(catalog, std::nullopt, reader.callable(), {});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.physicalIdentityImages, 4U);
    EXPECT_EQ(result.sourceVideoHintImages, 2U);
    const auto& groups = result.catalog.cameraGroups;
    ASSERT_EQ(groups.size(), 3U);
    EXPECT_EQ(groups[0].name, "left/0001.jpg");
    EXPECT_EQ(groups[1].name, "right/0001.jpg");
    EXPECT_EQ(groups[0].automaticGroupingPolicyVersion, 2U);
    EXPECT_NE(groups[0].automaticGroupingKey.find("physical_hint#16:temporal:grid:c0"), std::string::npos)
        << groups[0].automaticGroupingKey;
    // A video's frames get a group of their own without an automatic key.
    EXPECT_EQ(groups[2].sourceVideoId, "video_1");
    EXPECT_EQ(groups[2].automaticGroupingPolicyVersion, 0U);
    EXPECT_EQ(groups[2].name, "Calibration group (1920 x 1080)");

    // Rebuilt over its own result: a group holding only one video's frames
    // keeps (or regains) that video.
    domain::CameraCatalog again = result.catalog;
    again.cameraGroups[2].sourceVideoId.clear();
    const ProjectCameraCatalogBuildResult rebuilt = buildProjectCameraCatalog(catalog, again, reader.callable(), {});
    ASSERT_TRUE(rebuilt.ok) << rebuilt.error;
    EXPECT_EQ(rebuilt.catalog.cameraGroups[2].sourceVideoId, "video_1");
    EXPECT_TRUE(rebuilt.catalog.cameraGroups[0].sourceVideoId.empty());
}

TEST(ProjectCameraCatalogBuild, RealPhotosThroughTheWholeImportPreparation)
{
    // Generated JPEGs of two cameras and two sizes, read by the header
    // preflight and grouped with the default EXIF reader.
    QTemporaryDir dir;
    const test::TestCamera phone{"Pixel", "Phone 7", 4.4, 26.0};
    const test::TestCamera dslr{"Nikon", "D750", 50.0, 50.0};
    QStringList paths;
    for (int i = 0; i < 6; ++i) {
        const bool isPhone = i % 2 == 0;
        const QString path = dir.filePath(QStringLiteral("IMG_%1.jpg").arg(i));
        test::writeTestJpeg(path.toStdString(), isPhone ? 80 : 96, isPhone ? 60 : 64, isPhone ? phone : dslr,
                            static_cast<std::uint8_t>(i));
        paths.push_back(path);
    }
    const PhotoImportPreflightResult preflight = preparePhotoImportRecords(paths, nullptr, {});
    ASSERT_TRUE(preflight.ok);
    domain::MediaCatalog catalog;
    catalog.images = preflight.records;
    for (std::uint32_t i = 0; i < catalog.images.size(); ++i) {
        catalog.images[i].id = "img_" + std::to_string(i);
        catalog.images[i].ordinal = i;
    }
    const ProjectCameraCatalogBuildResult result = buildProjectCameraCatalog(catalog, std::nullopt, {}, {});
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(result.metadataRead, 6U);
    ASSERT_EQ(result.catalog.cameraGroups.size(), 2U);
    EXPECT_EQ(result.catalog.cameraGroups[0].name, "Pixel Phone 7 / 4.4 mm");
    EXPECT_NEAR(result.catalog.cameraGroups[0].fx, 26.0 * 80.0 / 36.0, 1e-9);
    EXPECT_EQ(result.catalog.cameraGroups[1].name, "Nikon D750 / 50 mm");
    EXPECT_EQ(result.catalog.cameraGroups[1].width, 96U);
    for (const auto& assignment : result.catalog.imageAssignments) {
        EXPECT_EQ(assignment.cameraGroupId,
                  result.catalog.cameraGroups[assignment.imageOrdinal % 2].id);
    }
}

TEST(ProjectCameraCatalogHelpers, CameraLabels)
{
    const struct {
        const char* make;
        const char* model;
        const char* lens;
        std::optional<double> focal;
        const char* label;
    } cases[] = {
        {"Canon", "EOS R5", "", 24.0, "Canon EOS R5 / 24 mm"},
        {"Canon", "EOS R5", "RF 50", 50.0, "Canon EOS R5 / RF 50"},
        {"", "X100", "", 4.25, "X100 / 4.25 mm"},
        {"Maker", "", "", std::nullopt, "Maker"},
        {"", "", "", 35.0, "35 mm"},
        {"", "", "", std::nullopt, ""},
        {"", "", "", 1.0 / 3.0, "0.333333 mm"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cameraLabel(c.make, c.model, c.lens, c.focal), c.label);
    }
}

TEST(ProjectCameraCatalogHelpers, ProvisionalFrameGroups)
{
    const struct {
        const char* model;
        const char* source;
        bool locked;
        bool provisional;
    } cases[] = {
        {"frame", "max-dimension-bootstrap", false, true},
        {"frame", "projection-default-max-dimension", false, true},
        {"frame", "video", false, true},
        {"frame", "max-dimension-bootstrap", true, false},
        {"frame", "exif-bootstrap", false, false},
        {"equidistant", "max-dimension-bootstrap", false, false},
    };
    for (const auto& c : cases) {
        domain::CameraGroup group;
        group.cameraModel = c.model;
        group.source = c.source;
        group.locked = c.locked;
        EXPECT_EQ(isProvisionalFrameGroup(group), c.provisional) << c.model << " " << c.source;
    }
}

TEST(ProjectCameraCatalogHelpers, ImageSourcePaths)
{
    domain::ImageRecord frame = image("f", 0, "/videos/clip.mp4");
    frame.kind = domain::ImageKind::VideoFrame;
    frame.projectRelativePath = "frames/x/0_0_1.jpg";
    domain::ImageRecord photo = image("p", 1, "/photos/p.jpg");
    photo.projectRelativePath = "frames/not/used.jpg";
    domain::ImageRecord escaping = frame;
    escaping.projectRelativePath = "../../etc/passwd";
    domain::ImageRecord rooted = frame;
    rooted.projectRelativePath = "/etc/passwd";
    const struct {
        const char* name;
        std::filesystem::path root;
        domain::ImageRecord record;
        std::filesystem::path expected;
    } cases[] = {
        {"frame under root", "/projects/p_files", frame, "/projects/p_files/frames/x/0_0_1.jpg"},
        {"frame without root", "", frame, "/videos/clip.mp4"},
        {"photo", "/projects/p_files", photo, "/photos/p.jpg"},
        {"escaping", "/projects/p_files", escaping, "/videos/clip.mp4"},
        {"rooted", "/projects/p_files", rooted, "/videos/clip.mp4"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(resolveImageSourcePath(c.root, c.record), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace kestrivan::gui
