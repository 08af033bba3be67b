#include "project_service_edit_test_support.h"

#include "project/project_fs/durable_write_faults.h"
#include "project/project_service/video_source_fingerprint.h"
#include "project/project_store/catalog_reads.h"

#include <cerrno>
#include <functional>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;

struct FaultScope {
    explicit FaultScope(fs::DurableWriteFaultInjector injector)
    {
        fs::setThreadDurableWriteFaultInjector(std::move(injector));
    }
    ~FaultScope() { fs::setThreadDurableWriteFaultInjector({}); }
};

struct Batch {
    std::vector<domain::ImageRecord> images;
    std::vector<domain::VideoRecord> videos;
    std::vector<domain::TemporalCaptureGrid> grids;
    std::optional<domain::CameraCatalog> cameras;
    std::vector<service::ImageIgnoredMaskPngUpdate> masks;
};

service::ImageIgnoredMaskPngUpdate maskFor(const std::string& imageId, std::uint32_t width, std::uint32_t height,
                                           std::uint64_t ignored, std::uint8_t salt = 0)
{
    service::ImageIgnoredMaskPngUpdate update;
    update.imageId = imageId;
    update.pngBytes = grayPng(width, height, salt);
    update.width = width;
    update.height = height;
    update.ignoredPixels = ignored;
    return update;
}

domain::TemporalCaptureGrid twoMomentGrid()
{
    domain::TemporalCaptureGrid grid;
    grid.id = "grid-a";
    grid.moments = {{"m0", "Moment 0", 0}, {"m1", "Moment 1", 1}};
    grid.cameras = {{"cam0", "cam0.jpg", 0}};
    return grid;
}

std::vector<domain::ImageRecord> gridImages()
{
    std::vector<domain::ImageRecord> images;
    for (const char* moment : {"m0", "m1"}) {
        auto image = photo(std::string("/capture/") + moment + "/cam0.jpg");
        image.temporalGridId = "grid-a";
        image.timeMomentId = moment;
        image.temporalCameraId = "cam0";
        images.push_back(image);
    }
    return images;
}

class ProjectServiceMediaBatchTest : public EditServiceFixture {
public:
    bool add(Batch batch, std::error_code& ec)
    {
        return service().addMediaBatch(std::move(batch.images), batch.videos, ec, std::move(batch.grids),
                                       std::move(batch.cameras), batch.masks);
    }

    sfs::path videoFile(const std::string& name, std::size_t size = 1000, char fill = 'v')
    {
        const auto path = base() / "media" / name;
        writeBytes(path, size, fill);
        return path;
    }

    std::string lastFailReason()
    {
        const auto lines = events("service.mutation.add_media_batch.fail");
        return lines.empty() ? std::string() : fieldValue(lines.back(), "reason").value_or("");
    }
};

TEST_F(ProjectServiceMediaBatchTest, FirstBatchCreatesTheMixedCatalogueAndKeepsProducts)
{
    Batch batch;
    batch.images = {photo("/photos/a.jpg"), photo("/photos/b.jpg")};
    std::error_code ec;
    ASSERT_TRUE(add(std::move(batch), ec)) << ec.message();
    EXPECT_EQ(ec.value(), 0);

    const auto media = currentMedia();
    EXPECT_EQ(media.assetId, "media_catalog_mixed_import");
    EXPECT_EQ(media.formatVersion, 7u);
    ASSERT_EQ(media.images.size(), 2u);
    EXPECT_EQ(media.images[0].id, "img_0000000000");
    EXPECT_EQ(media.images[1].ordinal, 1u);

    const auto results = events("service.mutation.add_media_batch.result");
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(fieldValue(results[0], "total_images"), fieldValue(results[0], "added_images"));
    EXPECT_EQ(fieldValue(results[0], "existing_processing_results"), "preserved");
    EXPECT_EQ(events("service.mutation.add_media_batch.success").size(), 1u);

    // A second batch continues the ordinals and keeps the earlier images.
    Batch more;
    more.images = {photo("/photos/c.jpg")};
    ASSERT_TRUE(add(std::move(more), ec)) << ec.message();
    const auto grown = currentMedia();
    ASSERT_EQ(grown.images.size(), 3u);
    EXPECT_EQ(grown.images[2].ordinal, 2u);
    EXPECT_EQ(grown.images[0].originalPath, "/photos/a.jpg");
}

// A display name that ends like the next attribute of the image once made
// the catalogue read back a wrong original path.
TEST_F(ProjectServiceMediaBatchTest, DisplayNamesEndingLikeAnAttributeReadBackUnchanged)
{
    Batch batch;
    batch.images = {photo("/photos/holiday.jpg"), photo("/photos/b \"quoted\" & <odd>.jpg")};
    batch.images[0].displayName = "holiday originalPath=";
    batch.images[1].displayName = "b\" kind=\"video-frame";
    std::error_code ec;
    ASSERT_TRUE(add(std::move(batch), ec)) << ec.message();

    const auto loaded = service().loadMediaCatalog(ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(loaded.catalog.images.size(), 2u);
    const auto& holiday = loaded.catalog.images[0];
    EXPECT_EQ(holiday.displayName, "holiday originalPath=");
    EXPECT_EQ(holiday.originalPath, "/photos/holiday.jpg");
    const auto& odd = loaded.catalog.images[1];
    EXPECT_EQ(odd.displayName, "b\" kind=\"video-frame");
    EXPECT_EQ(odd.kind, domain::ImageKind::Photo);
    EXPECT_EQ(odd.originalPath, "/photos/b \"quoted\" & <odd>.jpg");
}

TEST_F(ProjectServiceMediaBatchTest, RefusedBatchesLeaveTheRootAsItWas)
{
    struct Case {
        const char* name;
        std::function<Batch(ProjectServiceMediaBatchTest&)> make;
        std::string reason; // a reason ending in ":" is a prefix
        int error;
    };
    const std::vector<Case> cases = {
        {"empty batch", [](auto&) { return Batch{}; }, "invalid_project_or_empty_batch", EINVAL},
        {"two grids",
         [](auto&) {
             Batch b;
             b.images = gridImages();
             b.grids = {twoMomentGrid(), twoMomentGrid()};
             return b;
         },
         "temporal_grid_requires_empty_media_catalog", EINVAL},
        {"grid with a broken cell",
         [](auto&) {
             Batch b;
             b.images = gridImages();
             b.images[1].timeMomentId = "m0";
             b.grids = {twoMomentGrid()};
             return b;
         },
         "invalid_temporal_grid_contract:", EINVAL},
        {"image without path",
         [](auto&) {
             Batch b;
             b.images = {photo("")};
             return b;
         },
         "invalid_or_duplicate_image", EINVAL},
        {"image path twice",
         [](auto&) {
             Batch b;
             b.images = {photo("/p/a.jpg"), photo("/p/a.jpg")};
             return b;
         },
         "invalid_or_duplicate_image", EEXIST},
        {"video frame as photo",
         [](auto&) {
             Batch b;
             b.images = {photo("/p/a.jpg")};
             b.images[0].kind = domain::ImageKind::VideoFrame;
             return b;
         },
         "invalid_or_duplicate_image", EEXIST},
        {"video without streams",
         [](auto& t) {
             Batch b;
             b.videos = {videoRecord(t.videoFile("a.mp4"), 0)};
             return b;
         },
         "invalid_or_duplicate_video_path", EINVAL},
        {"same video file twice",
         [](auto& t) {
             Batch b;
             b.videos = {videoRecord(t.videoFile("a.mp4")), videoRecord(t.videoFile("a.mp4"))};
             return b;
         },
         "invalid_or_duplicate_video_path", EEXIST},
        {"video with a content hash",
         [](auto& t) {
             Batch b;
             b.videos = {videoRecord(t.videoFile("a.mp4"))};
             b.videos[0].contentHash = std::string(64, 'a');
             return b;
         },
         "registration_content_hash_must_be_empty", EINVAL},
        {"video file missing",
         [](auto& t) {
             Batch b;
             b.videos = {videoRecord(t.base() / "media" / "gone.mp4")};
             return b;
         },
         "video_sampled_fingerprint_failed", ENOENT},
        {"video with another fingerprint",
         [](auto& t) {
             Batch b;
             b.videos = {videoRecord(t.videoFile("a.mp4"))};
             b.videos[0].sourceFingerprintAlgorithm = "sampled-sha256-v1";
             b.videos[0].sourceFingerprintSha256 = std::string(64, '0');
             return b;
         },
         "video_sampled_fingerprint_mismatch", EINVAL},
        {"video with a made-up id",
         [](auto& t) {
             Batch b;
             b.videos = {videoRecord(t.videoFile("a.mp4"))};
             b.videos[0].id = "vid_000000000000000000000000";
             return b;
         },
         "invalid_or_duplicate_video_id", EEXIST},
        {"invalid prepared catalogue",
         [](auto&) {
             Batch b;
             b.images = {photo("/p/a.jpg")};
             b.cameras = domain::CameraCatalog{};
             b.cameras->imageAssignments.push_back({"img_0000000000", 0, "camgroup_missing", true});
             return b;
         },
         "invalid_prepared_camera_catalog:", EINVAL},
        {"mask ignores more pixels than it has",
         [](auto&) {
             Batch b;
             b.images = {photo("/p/a.jpg", 4, 3)};
             b.masks = {maskFor("img_0000000000", 4, 3, 13)};
             return b;
         },
         "invalid_initial_mask_update", EINVAL},
        {"mask of another size",
         [](auto&) {
             Batch b;
             b.images = {photo("/p/a.jpg", 4, 3)};
             b.masks = {maskFor("img_0000000000", 4, 4, 1)};
             return b;
         },
         "invalid_initial_mask_update", EINVAL},
        {"mask for an unknown image",
         [](auto&) {
             Batch b;
             b.images = {photo("/p/a.jpg", 4, 3)};
             b.masks = {maskFor("img_0000000009", 4, 3, 1)};
             return b;
         },
         "invalid_initial_mask_update", EINVAL},
        {"two masks for one image",
         [](auto&) {
             Batch b;
             b.images = {photo("/p/a.jpg", 4, 3)};
             b.masks = {maskFor("img_0000000000", 4, 3, 1), maskFor("img_0000000000", 4, 3, 2, 1)};
             return b;
         },
         "invalid_initial_mask_update", EINVAL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto rootBefore = service().root();
        std::error_code ec;
        EXPECT_FALSE(add(c.make(*this), ec));
        EXPECT_EQ(ec, std::error_code(c.error, std::generic_category()));
        const auto reason = lastFailReason();
        if (c.reason.back() == ':') {
            EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << reason;
        } else {
            EXPECT_EQ(reason, c.reason);
        }
        EXPECT_EQ(service().root(), rootBefore);
    }
    // Nothing was written for masks that failed their checks.
    EXPECT_FALSE(sfs::exists(service().workingSession()->sessionDir / "assets" / "im"));
}

TEST_F(ProjectServiceMediaBatchTest, VideosGetTheirFingerprintIdentityOnce)
{
    const auto source = videoFile("walk.mp4", 700000);
    std::vector<domain::VideoRecord> videos = {videoRecord(source)};
    std::error_code ec;
    ASSERT_TRUE(service().addVideos(videos, ec)) << ec.message();
    ASSERT_EQ(videos.size(), 1u);
    const auto& video = videos[0];
    EXPECT_EQ(video.id.size(), 28u);
    EXPECT_EQ(video.id.substr(0, 4), "vid_");
    EXPECT_EQ(video.id.substr(4), video.sourceFingerprintSha256.substr(0, 24));
    EXPECT_EQ(video.sourceFingerprintAlgorithm, "sampled-sha256-v1");
    EXPECT_EQ(video.sourceFingerprintTotalSourceBytes, 700000u);
    EXPECT_EQ(video.sourceFingerprintSampledBytes, 9u * 65536u);
    EXPECT_EQ(video.contentHash, "");
    EXPECT_EQ(currentMedia().videos, videos);
    const auto fingerprintEvents = events("service.video_sampled_fingerprint.result");
    ASSERT_EQ(fingerprintEvents.size(), 1u);
    EXPECT_EQ(fieldValue(fingerprintEvents[0], "exact_content_sha256"), "deferred_until_extraction");

    // The same identity again (a copy elsewhere with the record's id) is refused.
    const auto copy = videoFile("walk-copy.mp4", 700000);
    std::vector<domain::VideoRecord> again = {videoRecord(copy)};
    again[0].id = video.id;
    EXPECT_FALSE(service().addVideos(again, ec));
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(again[0].sourceFingerprintAlgorithm, "");
}

TEST_F(ProjectServiceMediaBatchTest, ChangedVideoBytesChangeTheSampledFingerprint)
{
    const auto source = videoFile("big.mp4", 2'000'000, 'a');
    const auto video = videoRecord(source);
    std::error_code ec;
    const auto before = domain::computeSampledVideoFingerprint(video, ec);
    ASSERT_FALSE(ec);
    const auto keepTime = sfs::last_write_time(source);
    {
        // One byte inside the last window.
        std::fstream file(source, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(2'000'000 - 10);
        file.put('b');
    }
    sfs::last_write_time(source, keepTime);
    const auto after = domain::computeSampledVideoFingerprint(video, ec);
    ASSERT_FALSE(ec);
    EXPECT_NE(before.sha256, after.sha256);
    EXPECT_EQ(before.totalSourceBytes, after.totalSourceBytes);
}

TEST_F(ProjectServiceMediaBatchTest, TemporalGridOnlyStartsAnEmptyCatalogue)
{
    Batch gridBatch;
    gridBatch.images = gridImages();
    gridBatch.grids = {twoMomentGrid()};
    std::error_code ec;
    ASSERT_TRUE(add(std::move(gridBatch), ec)) << ec.message();
    ASSERT_EQ(currentMedia().temporalCaptureGrids.size(), 1u);

    Batch videos;
    videos.videos = {videoRecord(videoFile("a.mp4"))};
    EXPECT_FALSE(add(std::move(videos), ec));
    EXPECT_EQ(ec, std::errc::operation_not_supported);
    EXPECT_EQ(lastFailReason(), "ordinary_media_append_to_temporal_grid_not_supported");

    Batch secondGrid;
    secondGrid.images = {photo("/other.jpg")};
    secondGrid.grids = {twoMomentGrid()};
    EXPECT_FALSE(add(std::move(secondGrid), ec));
    EXPECT_EQ(lastFailReason(), "temporal_grid_requires_empty_media_catalog");
}

TEST_F(ProjectServiceMediaBatchTest, IdenticalMasksShareOneAssetAndMaskedImagesRefuseAnother)
{
    Batch batch;
    batch.images = {photo("/p/a.jpg", 4, 3), photo("/p/b.jpg", 4, 3)};
    batch.masks = {maskFor("img_0000000000", 4, 3, 12), maskFor("img_0000000001", 4, 3, 5)};
    std::error_code ec;
    ASSERT_TRUE(add(std::move(batch), ec)) << ec.message();
    const auto media = currentMedia();
    ASSERT_EQ(media.images.size(), 2u);
    EXPECT_FALSE(media.images[0].ignoredMaskPath.empty());
    EXPECT_EQ(media.images[0].ignoredMaskPath, media.images[1].ignoredMaskPath);
    EXPECT_EQ(media.images[0].ignoredMaskSha256, media.images[1].ignoredMaskSha256);
    EXPECT_EQ(media.images[0].ignoredMaskIgnoredPixels, 12u);
    EXPECT_EQ(media.images[1].ignoredMaskIgnoredPixels, 5u);
    EXPECT_TRUE(sfs::is_regular_file(service().workingSession()->sessionDir / media.images[0].ignoredMaskPath));

    Batch again;
    again.images = {photo("/p/c.jpg", 4, 3)};
    again.masks = {maskFor("img_0000000000", 4, 3, 1, 7)};
    EXPECT_FALSE(add(std::move(again), ec));
    EXPECT_EQ(lastFailReason(), "invalid_initial_mask_update");
}

TEST_F(ProjectServiceMediaBatchTest, PreparedCameraCatalogueMustOwnEveryImage)
{
    const auto catalogueFor = [](std::uint32_t images) {
        domain::CameraCatalog cameras;
        domain::CameraGroup group;
        group.id = "camgroup_0000000001";
        group.name = "Camera";
        group.lineageId = group.id;
        group.lineageBaseName = group.name;
        group.width = 40;
        group.height = 30;
        group.fx = group.fy = 40;
        group.cx = 20;
        group.cy = 15;
        cameras.cameraGroups.push_back(group);
        cameras.nextGroupOrdinal = 2;
        for (std::uint32_t i = 0; i < images; ++i) {
            char id[32];
            std::snprintf(id, sizeof id, "img_%010u", i);
            cameras.imageAssignments.push_back({id, i, group.id, true});
        }
        return cameras;
    };
    Batch first;
    first.images = {photo("/p/a.jpg")};
    first.cameras = catalogueFor(1);
    ASSERT_TRUE(domain::validateCameraCatalog(*first.cameras).empty()) << domain::validateCameraCatalog(*first.cameras);
    std::error_code ec;
    ASSERT_TRUE(add(std::move(first), ec)) << ec.message();
    ASSERT_TRUE(currentCameras().has_value());
    EXPECT_EQ(currentCameras()->imageAssignments.size(), 1u);

    // Covering only the new image while the project already had one.
    Batch partial;
    partial.images = {photo("/p/b.jpg")};
    partial.cameras = catalogueFor(0);
    partial.cameras->imageAssignments.push_back({"img_0000000001", 1, "camgroup_0000000001", true});
    EXPECT_FALSE(add(std::move(partial), ec));
    EXPECT_EQ(lastFailReason(), "prepared_camera_catalog_media_ownership_mismatch");

    Batch whole;
    whole.images = {photo("/p/b.jpg")};
    whole.cameras = catalogueFor(2);
    ASSERT_TRUE(add(std::move(whole), ec)) << ec.message();
    EXPECT_EQ(currentCameras()->imageAssignments.size(), 2u);
}

TEST_F(ProjectServiceMediaBatchTest, WorkingSessionAssetsAreMarkedAsLivingThere)
{
    Batch batch;
    batch.images = {photo("/p/a.jpg", 4, 3)};
    batch.masks = {maskFor("img_0000000000", 4, 3, 1)};
    std::error_code ec;
    ASSERT_TRUE(add(std::move(batch), ec)) << ec.message();
    const auto* ref = service::findAssetRefById(service().root(), "media.catalog.current");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->location, domain::AssetLocationKind::TempWorkingSession);
    EXPECT_TRUE(sfs::is_regular_file(service().workingSession()->sessionDir / ref->path));
}

class ProjectServiceMediaBatchFilesFolderTest : public ProjectServiceMediaBatchTest {
protected:
    void SetUp() override
    {
        withWorkingSession_ = false;
        ProjectServiceMediaBatchTest::SetUp();
    }
};

TEST_F(ProjectServiceMediaBatchFilesFolderTest, WithoutWorkingSessionAssetsGoToTheFilesFolder)
{
    ASSERT_FALSE(service().workingSession().has_value());
    Batch batch;
    batch.images = {photo("/p/a.jpg")};
    std::error_code ec;
    ASSERT_TRUE(add(std::move(batch), ec)) << ec.message();
    const auto* ref = service::findAssetRefById(service().root(), "media.catalog.current");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->location, domain::AssetLocationKind::ProjectFiles);
    EXPECT_TRUE(sfs::is_regular_file(filesDir() / ref->path));
}

TEST_F(ProjectServiceMediaBatchTest, FailedCommitKeepsRootAndCallerVideos)
{
    const auto source = videoFile("a.mp4");
    std::vector<domain::VideoRecord> videos = {videoRecord(source)};
    const auto passed = videos;
    const auto rootBefore = service().root();
    std::error_code ec;
    {
        FaultScope faults([](std::string_view step, const sfs::path& path) {
            return step == "open" && path.filename().string().rfind("recovery_session_", 0) == 0 ? EIO : 0;
        });
        EXPECT_FALSE(service().addMediaBatch({}, videos, ec));
    }
    EXPECT_TRUE(ec);
    EXPECT_EQ(lastFailReason(), "commit_recovery_root");
    EXPECT_EQ(videos, passed);
    EXPECT_EQ(service().root(), rootBefore);
}

TEST_F(ProjectServiceMediaBatchTest, ReadOnlyProjectsAddNothing)
{
    service().closeProject(false);
    std::error_code ec;
    ASSERT_TRUE(service().openProjectReadOnly(kvx(), ec)) << ec.message();
    Batch batch;
    batch.images = {photo("/p/a.jpg")};
    EXPECT_FALSE(add(std::move(batch), ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    // A read-only session logs into its own state folder.
    const auto lines = eventLines(service().eventLogFilesDir(), "service.mutation.add_media_batch.fail");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(fieldValue(lines.back(), "reason"), "invalid_project_or_empty_batch");
}

} // namespace
