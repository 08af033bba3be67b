#include "project_service_edit_test_support.h"

#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_fs/sha256.h"
#include "project/project_service/length_prefixed_sha256.h"

#include <cerrno>
#include <cmath>
#include <functional>
#include <numbers>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::VideoExtractionFrameInput;

struct FaultScope {
    explicit FaultScope(fs::DurableWriteFaultInjector injector)
    {
        fs::setThreadDurableWriteFaultInjector(std::move(injector));
    }
    ~FaultScope() { fs::setThreadDurableWriteFaultInjector({}); }
};

std::vector<sfs::path> filesUnder(const sfs::path& folder)
{
    std::vector<sfs::path> found;
    if (!sfs::exists(folder)) {
        return found;
    }
    for (const auto& entry : sfs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            found.push_back(entry.path());
        }
    }
    return found;
}

class ProjectServiceVideoExtractionTest : public EditServiceFixture {
public:
    void SetUp() override
    {
        EditServiceFixture::SetUp();
        source_ = base() / "media" / "walk.mp4";
        writeBytes(source_, 5000, 'w');
    }

    // One frame per stream and capture; frames are JPEG stand-ins written
    // into `staging` (made ready for adoption when asked).
    std::vector<VideoExtractionFrameInput> frames(const domain::VideoRecord& video, std::uint32_t captures,
                                                  const sfs::path& staging, bool ready)
    {
        std::vector<VideoExtractionFrameInput> list;
        for (std::uint32_t capture = 0; capture < captures; ++capture) {
            for (const auto& stream : video.streams) {
                VideoExtractionFrameInput frame;
                auto& image = frame.image;
                image.kind = domain::ImageKind::VideoFrame;
                image.sourceVideoId = video.id;
                image.extractionId = video.extractionId;
                image.sourceViewRole = stream.role;
                image.sourceVideoStreamIndex = stream.streamIndex;
                image.width = stream.width;
                image.height = stream.height;
                image.sourceTimeBaseNumerator = stream.timeBaseNumerator;
                image.sourceTimeBaseDenominator = stream.timeBaseDenominator;
                image.sourceCaptureOrdinal = capture;
                image.sourceFrameNumber = 10 * (capture + 1);
                image.sourcePts = 1000 * capture;
                const std::string content = stream.role + "-" + std::to_string(capture);
                frame.stagedFile = staging / (stream.role + "_" + std::to_string(capture) + ".jpg");
                sfs::create_directories(staging);
                std::ofstream(frame.stagedFile, std::ios::binary) << content;
                if (ready) {
                    frame.readyForAdoption = true;
                    image.fileSizeBytes = content.size();
                    image.contentHash = fs::Sha256::hash(content.data(), content.size());
                }
                list.push_back(frame);
            }
        }
        return list;
    }

    domain::VideoRecord registered(std::size_t streams)
    {
        std::vector<domain::VideoRecord> videos = {videoRecord(source_, streams)};
        std::error_code ec;
        EXPECT_TRUE(service().addVideos(videos, ec)) << ec.message();
        return videos.empty() ? domain::VideoRecord{} : videos[0];
    }

    sfs::path stagingFolder() const { return filesDir() / "assets" / ".v-abc123"; }
    sfs::path publishedFolder(const domain::VideoRecord& video) const
    {
        return filesDir() / "assets" / "v" / gui::sha256OfLengthPrefixedParts({video.id, video.extractionId});
    }

    sfs::path source_;
};

TEST_F(ProjectServiceVideoExtractionTest, SingleStreamCopiesFramesIntoOneFrameGroup)
{
    auto video = registered(1);
    video.streams[0].width = 4000;
    video.streams[0].height = 3000;
    video.streams[0].focalLength35mmEquivalent = 27;
    const auto staging = base() / "elsewhere";
    auto list = frames(video, 2, staging, false);
    std::error_code ec;
    const auto result = service().publishVideoExtraction(video, list, ec);
    ASSERT_TRUE(result.published) << result.reason << " " << ec.message();
    EXPECT_EQ(ec.value(), 0);
    EXPECT_EQ(result.captureCount, 2u);
    EXPECT_EQ(result.imageCount, 2u);
    EXPECT_EQ(result.adoptedReadyFrames, 0u);
    EXPECT_EQ(result.copiedFrameBytes, std::string("main-0main-1").size());
    EXPECT_EQ(result.calibrationGroupCount, 1u);
    EXPECT_FALSE(result.explicitRig);
    // Copies leave the extractor's files where they were.
    EXPECT_TRUE(sfs::exists(list[0].stagedFile));

    const auto media = currentMedia();
    ASSERT_EQ(media.videos.size(), 1u);
    EXPECT_EQ(media.videos[0].id, video.id);
    EXPECT_EQ(media.videos[0].contentHash.size(), 64u);
    ASSERT_EQ(media.images.size(), 2u);
    const auto& first = media.images[0];
    EXPECT_EQ(first.displayName, "frame10.jpg");
    EXPECT_EQ(media.images[1].displayName, "frame20.jpg");
    const auto digest = gui::sha256OfLengthPrefixedParts({video.id, video.extractionId});
    EXPECT_EQ(first.projectRelativePath, "assets/v/" + digest + "/0_10.jpg");
    EXPECT_EQ(readText(filesDir() / first.projectRelativePath), "main-0");
    EXPECT_EQ(first.contentHash, fs::Sha256::hash("main-0", 6));

    const auto cameras = currentCameras();
    ASSERT_TRUE(cameras);
    ASSERT_EQ(cameras->cameraGroups.size(), 1u);
    const auto& group = cameras->cameraGroups[0];
    EXPECT_EQ(group.cameraModel, "frame");
    EXPECT_EQ(group.name, "Walk / main");
    EXPECT_EQ(group.source, "video-35mm-equivalent");
    EXPECT_DOUBLE_EQ(group.fy, 3000.0);
    EXPECT_DOUBLE_EQ(group.cx, 2000.0);
    EXPECT_TRUE(cameras->cameraRigs.empty());
    ASSERT_EQ(cameras->imageAssignments.size(), 2u);
    EXPECT_EQ(cameras->imageAssignments[1].imageId, media.images[1].id);
    EXPECT_EQ(cameras->imageAssignments[1].cameraGroupId, group.id);

    const auto resultEvents = events("service.mutation.video_extraction.result");
    ASSERT_EQ(resultEvents.size(), 1u);
    EXPECT_EQ(fieldValue(resultEvents[0], "typed_frame_focal_group_count"), "1");
    EXPECT_EQ(events("service.mutation.video_extraction.success").size(), 1u);

    // A published video is never published again.
    const auto rootAfter = service().root();
    const auto again = service().publishVideoExtraction(video, frames(video, 2, staging, false), ec);
    EXPECT_FALSE(again.published);
    EXPECT_EQ(again.reason, "VIDEO_SOURCE_ALREADY_PUBLISHED");
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_EQ(service().root(), rootAfter);
}

TEST_F(ProjectServiceVideoExtractionTest, TwoStreamsAdoptReadyFramesIntoEquidistantGroupsAndARig)
{
    const auto video = registered(2);
    auto list = frames(video, 3, stagingFolder(), true);
    std::error_code ec;
    const auto result = service().publishVideoExtraction(video, list, ec);
    ASSERT_TRUE(result.published) << result.reason << " " << ec.message();
    EXPECT_EQ(result.adoptedReadyFrames, 6u);
    EXPECT_EQ(result.copiedFrameBytes, 0u);
    EXPECT_TRUE(result.explicitRig);
    EXPECT_EQ(result.calibrationGroupCount, 2u);
    for (const auto& frame : list) {
        EXPECT_FALSE(sfs::exists(frame.stagedFile)); // moved, not copied
    }
    EXPECT_EQ(filesUnder(publishedFolder(video)).size(), 6u);

    const auto media = currentMedia();
    ASSERT_EQ(media.videos.size(), 1u); // the registered record was replaced
    EXPECT_EQ(media.images[1].displayName, "stream1_frame10.jpg");

    const auto cameras = currentCameras();
    ASSERT_TRUE(cameras);
    ASSERT_EQ(cameras->cameraGroups.size(), 2u);
    for (const auto& group : cameras->cameraGroups) {
        EXPECT_EQ(group.cameraModel, "equidistant");
        EXPECT_DOUBLE_EQ(group.fx, 64.0 / std::numbers::pi);
        EXPECT_EQ(group.detectedFisheyeRadiusPixels, 24u);
    }
    EXPECT_EQ(cameras->cameraGroups[1].name, "Walk / lens1");
    ASSERT_EQ(cameras->cameraRigs.size(), 1u);
    EXPECT_EQ(cameras->cameraRigs[0].name, "Walk");
    EXPECT_EQ(cameras->cameraRigs[0].groupIds,
              (std::vector<std::string>{cameras->cameraGroups[0].id, cameras->cameraGroups[1].id}));
    EXPECT_EQ(cameras->imageAssignments.size(), 6u);
}

TEST_F(ProjectServiceVideoExtractionTest, InputChecksRefuseBeforeAnyFileIsTouched)
{
    using Edit = std::function<void(domain::VideoRecord&, std::vector<VideoExtractionFrameInput>&)>;
    struct Case {
        const char* name;
        Edit edit;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"no frames", [](auto&, auto& f) { f.clear(); }, "INVALID_VIDEO_EXTRACTION_PUBLISH_INPUT"},
        {"no extraction id", [](auto& v, auto&) { v.extractionId.clear(); }, "INVALID_VIDEO_EXTRACTION_PUBLISH_INPUT"},
        {"no streams", [](auto& v, auto&) { v.streams.clear(); }, "EMPTY_VIDEO_STREAM_CONTRACT"},
        {"shared role", [](auto& v, auto&) { v.streams[1].role = v.streams[0].role; },
         "INVALID_OR_DUPLICATE_VIDEO_STREAM_CONTRACT"},
        {"zero time base", [](auto& v, auto&) { v.streams[0].timeBaseNumerator = 0; },
         "INVALID_OR_DUPLICATE_VIDEO_STREAM_CONTRACT"},
        {"unnumbered frame", [](auto&, auto& f) { f[0].image.sourceFrameNumber = 0; },
         "VIDEO_FRAME_PROVENANCE_MISMATCH"},
        {"other video", [](auto&, auto& f) { f[2].image.sourceVideoId = "vid_other"; },
         "VIDEO_FRAME_PROVENANCE_MISMATCH"},
        {"already placed", [](auto&, auto& f) { f[0].image.projectRelativePath = "assets/v/x.jpg"; },
         "VIDEO_FRAME_PROVENANCE_MISMATCH"},
        {"frame number twice", [](auto&, auto& f) { f[2].image.sourceFrameNumber = f[0].image.sourceFrameNumber; },
         "DUPLICATE_VIDEO_SOURCE_FRAME_NUMBER"},
        {"desynchronised capture", [](auto&, auto& f) { f[1].image.sourcePts += 1; },
         "DUPLICATE_OR_DESYNCHRONIZED_VIDEO_CAPTURE_ROLE"},
        {"five frames", [](auto&, auto& f) { f.pop_back(); }, "INCOMPLETE_SYNCHRONIZED_CAPTURE_SET"},
    };
    const auto base = registered(2);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto video = base;
        auto list = frames(video, 3, stagingFolder(), true);
        c.edit(video, list);
        const auto rootBefore = service().root();
        std::error_code ec;
        const auto result = service().publishVideoExtraction(video, list, ec);
        EXPECT_FALSE(result.published);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_EQ(ec, std::errc::invalid_argument);
        EXPECT_EQ(service().root(), rootBefore);
        for (const auto& frame : list) {
            EXPECT_TRUE(sfs::exists(frame.stagedFile));
        }
    }
    EXPECT_TRUE(events("service.video_extraction_source_validation.start").empty());
}

TEST_F(ProjectServiceVideoExtractionTest, SourceMustStillBeTheRegisteredFile)
{
    const auto video = registered(1);
    writeBytes(source_, 5001, 'w');
    std::error_code ec;
    auto result = service().publishVideoExtraction(video, frames(video, 1, stagingFolder(), true), ec);
    EXPECT_EQ(result.reason, "VIDEO_SOURCE_CHANGED_SINCE_REGISTRATION");
    EXPECT_EQ(ec, std::errc::state_not_recoverable);

    // A registered record with the same id and another path is another video.
    auto moved = video;
    moved.originalPath = (base() / "media" / "other.mp4").string();
    result = service().publishVideoExtraction(moved, frames(moved, 1, stagingFolder(), true), ec);
    EXPECT_EQ(result.reason, "VIDEO_SOURCE_ALREADY_PUBLISHED");
}

TEST_F(ProjectServiceVideoExtractionTest, ReadyFramesAreProvedBeforeTheyBecomeAssets)
{
    const auto video = registered(1);
    struct Case {
        const char* name;
        std::function<void(VideoExtractionFrameInput&, ProjectServiceVideoExtractionTest&)> edit;
        std::string reasonPrefix;
        int error;
    };
    const std::vector<Case> cases = {
        {"short digest", [](auto& f, auto&) { f.image.contentHash.pop_back(); },
         "INVALID_READY_VIDEO_FRAME:path=", EINVAL},
        {"outside the staging folders",
         [](auto& f, auto& t) {
             const auto outside = t.base() / "outside.jpg";
             sfs::copy_file(f.stagedFile, outside, sfs::copy_options::overwrite_existing);
             f.stagedFile = outside;
         },
         "INVALID_READY_VIDEO_FRAME:path=", EINVAL},
        {"link leading elsewhere",
         [](auto& f, auto& t) {
             const auto outside = t.base() / "target.jpg";
             sfs::copy_file(f.stagedFile, outside, sfs::copy_options::overwrite_existing);
             sfs::remove(f.stagedFile);
             sfs::create_symlink(outside, f.stagedFile);
         },
         "INVALID_READY_VIDEO_FRAME:path=", EINVAL},
        {"recorded digest of other bytes",
         [](auto& f, auto&) { f.image.contentHash = fs::Sha256::hash("other", 5); },
         "READY_VIDEO_FRAME_DIGEST_MISMATCH:", EBADMSG},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sfs::remove_all(stagingFolder());
        auto list = frames(video, 1, stagingFolder(), true);
        c.edit(list[0], *this);
        std::error_code ec;
        const auto result = service().publishVideoExtraction(video, list, ec);
        EXPECT_FALSE(result.published);
        EXPECT_EQ(result.reason.rfind(c.reasonPrefix, 0), 0u) << result.reason;
        EXPECT_EQ(ec, std::error_code(c.error, std::generic_category()));
        EXPECT_TRUE(sfs::exists(list[0].stagedFile));
        EXPECT_TRUE(filesUnder(publishedFolder(video)).empty());
    }
    sfs::remove_all(stagingFolder());
    auto list = frames(video, 1, stagingFolder(), true);
    list[0].image.contentHash.pop_back();
    std::error_code ec;
    EXPECT_NE(service().publishVideoExtraction(video, list, ec).reason.find(" valid_sha256=0 "), std::string::npos);
}

TEST_F(ProjectServiceVideoExtractionTest, FailedCommitMovesAdoptedFramesBackAndLeavesNoAsset)
{
    const auto video = registered(2);
    auto list = frames(video, 2, stagingFolder(), true);
    list[1].readyForAdoption = false; // one copied frame among adopted ones
    const auto rootBefore = service().root();
    std::error_code ec;
    service::VideoExtractionPublishResult result;
    {
        FaultScope faults([](std::string_view step, const sfs::path& path) {
            return step == "open" && path.filename().string().rfind("recovery_session_", 0) == 0 ? EIO : 0;
        });
        result = service().publishVideoExtraction(video, list, ec);
    }
    EXPECT_FALSE(result.published);
    EXPECT_EQ(result.reason.rfind("COMMIT_VIDEO_EXTRACTION_FAILED:", 0), 0u) << result.reason;
    EXPECT_TRUE(ec);
    EXPECT_EQ(service().root(), rootBefore);
    EXPECT_TRUE(filesUnder(filesDir() / "assets" / "v").empty());
    for (const auto& frame : list) {
        EXPECT_TRUE(sfs::exists(frame.stagedFile)) << frame.stagedFile;
    }
    EXPECT_EQ(readText(list[0].stagedFile), "lens0-0");

    // The same frames publish once the fault is gone.
    result = service().publishVideoExtraction(video, list, ec);
    EXPECT_TRUE(result.published) << result.reason;
}

TEST_F(ProjectServiceVideoExtractionTest, ExistingIdenticalAssetsAreReusedAndOthersCollide)
{
    const auto video = registered(1);
    auto list = frames(video, 1, stagingFolder(), false);
    const auto destination = publishedFolder(video) / "0_10.jpg";
    writeBytes(destination, 3, 'x');
    std::error_code ec;
    auto result = service().publishVideoExtraction(video, list, ec);
    EXPECT_EQ(result.reason, "IMMUTABLE_VIDEO_FRAME_COLLISION");
    EXPECT_EQ(ec, std::errc::file_exists);
    EXPECT_TRUE(sfs::exists(destination)); // not ours to remove

    std::ofstream(destination, std::ios::binary | std::ios::trunc) << "main-0";
    result = service().publishVideoExtraction(video, list, ec);
    ASSERT_TRUE(result.published) << result.reason;
    EXPECT_EQ(result.copiedFrameBytes, 0u);
    EXPECT_EQ(result.adoptedReadyFrames, 0u);
}

TEST_F(ProjectServiceVideoExtractionTest, GroupIdsSkipTakenOnesAndTaskJournalsAreJoined)
{
    // A project whose catalogue already used ordinal 3.
    std::vector<domain::ImageRecord> images = {photo("/p/a.jpg")};
    domain::CameraCatalog cameras;
    domain::CameraGroup group;
    group.id = "camgroup_0000000003";
    group.name = group.lineageBaseName = "Phone";
    group.lineageId = group.id;
    group.width = 40;
    group.height = 30;
    group.fx = group.fy = 40;
    cameras.cameraGroups.push_back(group);
    cameras.nextGroupOrdinal = 3;
    cameras.imageAssignments.push_back({"img_0000000000", 0, group.id, true});
    std::vector<domain::VideoRecord> videos = {videoRecord(source_)};
    std::error_code ec;
    ASSERT_TRUE(service().addMediaBatch(std::move(images), videos, ec, {}, cameras)) << ec.message();

    // The extraction runs inside a task whose journal is already active.
    fs::AssetWriteJournal task({filesDir() / "assets"});
    const auto result = service().publishVideoExtraction(videos[0], frames(videos[0], 1, stagingFolder(), true), ec,
                                                         &task);
    ASSERT_TRUE(result.published) << result.reason;
    const auto after = currentCameras();
    ASSERT_TRUE(after);
    ASSERT_EQ(after->cameraGroups.size(), 2u);
    EXPECT_EQ(after->cameraGroups[1].id, "camgroup_0000000004");
    EXPECT_EQ(after->nextGroupOrdinal, 5u);
    EXPECT_EQ(after->cameraGroups[1].source, "video"); // no 35 mm equivalent: the larger side
    EXPECT_DOUBLE_EQ(after->cameraGroups[1].fx, 64.0);
    EXPECT_EQ(currentMedia().images[1].displayName, "frame10.jpg");
}

TEST(VideoFrameAssetName, NamesOnlyWhatIsAmbiguous)
{
    struct Case {
        service::VideoFrameNamingContext context;
        const char* name;
    };
    for (const auto& c : {Case{{1, 0, 1, 0, 7, 7}, "frame7.jpg"}, Case{{1, 0, 1, 0, 7, 1200}, "frame0007.jpg"},
                          Case{{3, 2, 1, 0, 45, 100}, "vid2_frame045.jpg"},
                          Case{{2, 0, 2, 1, 100, 100}, "vid0_stream1_frame100.jpg"}}) {
        EXPECT_EQ(service::videoFrameAssetName(c.context), c.name);
    }
}

} // namespace
