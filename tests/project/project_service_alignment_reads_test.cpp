#include "reads_test_support.h"

#include "project/project_format/documents/depth_maps_xml.h"
#include "project/project_store/alignment_store.h"

#include <cmath>
#include <limits>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;
using service::ProjectService;

// A version 2 alignment of three posed images: img-a (ordinal 3) and img-b
// (ordinal 8) aligned, img-c (ordinal 5) not.
domain::Alignment baseAlignment(std::uint64_t pointCount)
{
    domain::Alignment a;
    a.id = "alignment_test";
    a.formatVersion = 2;
    a.algorithm = "incremental";
    a.totalImages = 3;
    a.alignedImages = 2;
    a.points3d = pointCount;
    a.inputPreparationElapsedMs = 1;
    a.totalElapsedMs = 1;
    domain::AlignmentCalibrationGroup group;
    group.id = "g1";
    group.projection = "frame";
    group.width = 640;
    group.height = 480;
    group.f = 500.0;
    group.principalX = 320.0;
    group.principalY = 240.0;
    a.calibrationGroups.push_back(group);
    for (const auto& [id, ordinal, aligned] :
         {std::tuple<const char*, std::uint32_t, bool>{"img-a", 3, true}, {"img-b", 8, true}, {"img-c", 5, false}}) {
        a.calibrationOwners.push_back({id, ordinal, "g1"});
        domain::CameraPose pose;
        pose.imageId = id;
        pose.imageOrdinal = ordinal;
        pose.aligned = aligned;
        pose.cameraGroupId = "g1";
        pose.qw = 1.0F;
        a.cameraPoses.push_back(pose);
    }
    a.colorSourceType = "rgb";
    return a;
}

std::vector<domain::Point3D> points(std::size_t count)
{
    std::vector<domain::Point3D> result(count);
    for (std::size_t i = 0; i < count; ++i) {
        result[i].x = static_cast<float>(i);
        result[i].z = 2.0F;
    }
    return result;
}

class AlignmentReadsTest : public ReadsFixture {
protected:
    // img-a observes points 0, 1, 2 and 2 again; img-b observes 1, 4 and 5.
    void putAlignment()
    {
        auto catalog = photoCatalog({});
        catalog.images = {photoRecord("img-a", 3), photoRecord("img-b", 8), photoRecord("img-c", 5)};
        store::SaveAlignmentInput input;
        input.alignment = baseAlignment(6);
        input.points = points(6);
        input.tracks.push_back({"img-a", 3, {{0, 0}, {1, 1}, {2, 2}, {2, 3}}});
        input.tracks.push_back({"img-b", 8, {{1, 0}, {4, 1}, {5, 2}}});
        std::error_code ec;
        const auto ref = store::AlignmentStore(filesDir()).saveAlignmentAssets(input, ec);
        ASSERT_FALSE(ref.id.empty()) << ec.message();
        commitRefs({putMediaCatalog(catalog), ref});
        std::error_code loadError;
        alignment_ = *store::loadCurrentAlignment(service_->root(), service_->assetReadContext(), loadError);
    }

    std::optional<service::AlignmentVisibilitySummary> summarize(const domain::Alignment& alignment,
                                                                const std::vector<domain::Point3D>& pts,
                                                                std::error_code& ec, std::stop_token stop = {})
    {
        return ProjectService::summarizeAlignmentVisibility(alignment, pts, service_->assetReadContext(),
                                                            domain::AssetLocationKind::ProjectFiles, ec, stop,
                                                            filesDir());
    }

    void putDepthMaps(const std::string& id, const std::string& fingerprint)
    {
        domain::DepthMaps depthMaps;
        depthMaps.id = id;
        depthMaps.name = id;
        depthMaps.sourceAlignmentId = alignment_.id;
        depthMaps.sourceAlignmentFingerprint = fingerprint;
        depthMaps.algorithm = "stereo";
        domain::DepthMapCamera camera;
        camera.id = "img-a";
        camera.name = "img-a";
        camera.rotation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        camera.packPath = "assets/d/img-a.qddepth";
        camera.packSha256 = std::string(64, 'c');
        camera.packSizeBytes = 100;
        camera.levels.push_back({0, 1, 1, 1.0, 1.0, 0.5, 0.5, 1});
        depthMaps.cameras.push_back(camera);
        const auto ref =
            putFile(id + ".descriptor", "depth-maps", "assets/d/" + id + ".xml", format::toXml(depthMaps), 4);
        auto next = service_->root();
        service::upsertAssetRef(next, ref);
        next.depthMaps.push_back({id, ref.id});
        std::error_code ec;
        ASSERT_TRUE(service_->commitMutation(next, "test_setup", "test_setup", ec, nullptr)) << ec.message();
    }

    std::string alignmentSha() const
    {
        return service::findAssetRefById(service_->root(), "alignment.current")->sha256;
    }

    domain::Alignment alignment_;
};

TEST_F(AlignmentReadsTest, MetadataAndTracksOfTheCurrentAlignment)
{
    openProject();
    std::error_code ec;
    EXPECT_FALSE(service_->readAlignmentMetadata(ec).has_value());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_EQ(fieldValue(events("service.read_alignment_metadata.fail").back(), "reason"), "load_alignment");

    putAlignment();
    const auto metadata = service_->readAlignmentMetadata(ec);
    ASSERT_TRUE(metadata.has_value()) << ec.message();
    EXPECT_EQ(metadata->id, "alignment_test");
    const auto success = events("service.read_alignment_metadata.success").back();
    EXPECT_EQ(fieldValue(success, "camera_pose_count"), "3");
    EXPECT_EQ(fieldValue(success, "points_payload_read"), "false");

    const auto tracks = service_->readTracks("img-b", ec);
    ASSERT_TRUE(tracks.has_value()) << ec.message();
    EXPECT_EQ(tracks->size(), 3U);
    EXPECT_EQ((*tracks)[1].point3dIndex, 4U);
    EXPECT_EQ(fieldValue(events("service.read_tracks.success").back(), "ordinal"), "8");

    struct Case {
        const char* imageId;
        std::errc code;
        const char* reason;
        const char* level;
    };
    for (const Case& c : {Case{"img-x", std::errc::no_such_file_or_directory, "image_not_found", "error"},
                          Case{"img-c", std::errc::no_such_file_or_directory, "read_tracks_failed", "warn"}}) {
        SCOPED_TRACE(c.imageId);
        EXPECT_FALSE(service_->readTracks(c.imageId, ec).has_value());
        EXPECT_EQ(ec, c.code);
        const auto fail = events("service.read_tracks.fail").back();
        EXPECT_EQ(fieldValue(fail, "reason"), c.reason);
        EXPECT_NE(fail.find(std::string("level=\"") + c.level + "\""), std::string::npos);
    }
}

TEST_F(AlignmentReadsTest, VisibilitySummaryCountsDistinctFinalPointsPerAlignedCamera)
{
    openProject();
    putAlignment();
    std::error_code ec;
    // img-a sees 0, 1, 2 (2 twice) and img-b 1, 4, 5: a tie the first camera
    // keeps.
    auto summary = summarize(alignment_, points(6), ec);
    ASSERT_TRUE(summary.has_value()) << ec.message();
    EXPECT_EQ(summary->finalVisiblePointCount, 6U);
    EXPECT_EQ(summary->alignedCameraCount, 2U);
    EXPECT_EQ(summary->maximumCameraImageId, "img-a");
    EXPECT_EQ(summary->maximumCameraImageOrdinal, 3U);
    EXPECT_EQ(summary->maximumCameraVisiblePointCount, 3U);
    EXPECT_DOUBLE_EQ(summary->maximumCameraVisibleFraction, 0.5);
    const auto success = events("service.summarize_alignment_visibility.success").back();
    EXPECT_EQ(fieldValue(success, "track_observation_count"), "7");
    EXPECT_EQ(fieldValue(success, "track_observation_bytes"), "56");

    // Points that are deleted, unverified or not finite are not final.
    auto filtered = points(6);
    filtered[0].deleted = 1;
    filtered[1].valid = false;
    filtered[2].z = std::numeric_limits<float>::infinity();
    summary = summarize(alignment_, filtered, ec);
    ASSERT_TRUE(summary.has_value()) << ec.message();
    EXPECT_EQ(summary->finalVisiblePointCount, 3U);
    EXPECT_EQ(summary->maximumCameraImageId, "img-b");
    EXPECT_EQ(summary->maximumCameraVisiblePointCount, 2U);
}

TEST_F(AlignmentReadsTest, VisibilitySummaryFailures)
{
    openProject();
    putAlignment();
    auto nonFinite = points(6);
    for (auto& point : nonFinite) {
        point.x = std::nanf("");
    }
    auto unaligned = alignment_;
    for (auto& pose : unaligned.cameraPoses) {
        pose.aligned = false;
    }
    auto unnamed = alignment_;
    unnamed.id.clear();
    struct Case {
        const char* name;
        domain::Alignment alignment;
        std::vector<domain::Point3D> points;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"no alignment id", unnamed, points(6), "missing_open_alignment_or_points"},
        {"no points", alignment_, {}, "missing_open_alignment_or_points"},
        {"nothing finite", alignment_, nonFinite, "no_final_visible_points"},
        {"index equal to the point count", alignment_, points(5), "track_point_index_out_of_bounds"},
        {"no aligned camera", unaligned, points(6), "no_aligned_camera_tracks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        EXPECT_FALSE(summarize(c.alignment, c.points, ec).has_value());
        EXPECT_EQ(ec, std::errc::invalid_argument);
        const auto fail = events("service.summarize_alignment_visibility.fail").back();
        EXPECT_EQ(fieldValue(fail, "reason"), c.reason);
        EXPECT_NE(fail.find("level=\"warn\""), std::string::npos);
    }
    EXPECT_EQ(fieldValue(events("service.summarize_alignment_visibility.fail")[3], "point_index"), "5");

    const auto failsBefore = events("service.summarize_alignment_visibility.fail").size();
    std::stop_source stop;
    stop.request_stop();
    std::error_code ec;
    EXPECT_FALSE(summarize(alignment_, points(6), ec, stop.get_token()).has_value());
    EXPECT_EQ(ec, std::errc::operation_canceled);
    EXPECT_EQ(events("service.summarize_alignment_visibility.fail").size(), failsBefore);

    service::ProjectService closed(paths());
    EXPECT_FALSE(closed.summarizeAlignmentVisibility(alignment_, points(6), ec).has_value());
    EXPECT_EQ(ec, std::errc::invalid_argument);
}

TEST_F(AlignmentReadsTest, SnapshotSummaryReadsThePointsItself)
{
    openProject();
    std::error_code ec = std::make_error_code(std::errc::io_error);
    EXPECT_FALSE(ProjectService::summarizeReadSnapshotAlignmentVisibility(*service_->captureReadSnapshot(), ec, {})
                     .has_value());
    EXPECT_FALSE(ec);

    putAlignment();
    StderrFdCapture capture;  // the snapshot form logs to the no-project output
    const auto summary =
        ProjectService::summarizeReadSnapshotAlignmentVisibility(*service_->captureReadSnapshot(), ec, {});
    ASSERT_TRUE(summary.has_value()) << ec.message();
    EXPECT_EQ(summary->finalVisiblePointCount, 6U);
    EXPECT_EQ(summary->maximumCameraImageId, "img-a");
}

TEST_F(AlignmentReadsTest, DepthMapDescriptorsMustBelongToTheCurrentAlignment)
{
    openProject();
    putAlignment();
    std::error_code ec;
    EXPECT_TRUE(service_->readCurrentDepthMapSetDescriptors(ec).empty());
    EXPECT_FALSE(ec);

    putDepthMaps("dm_current", alignmentSha());
    const auto current = service_->readDepthMapSetDescriptor("dm_current", ec);
    ASSERT_TRUE(current.has_value()) << ec.message();
    EXPECT_EQ(current->id, "dm_current");
    EXPECT_EQ(service_->readCurrentDepthMapSetDescriptors(ec).size(), 1U);
    EXPECT_FALSE(ec);

    EXPECT_FALSE(service_->readDepthMapSetDescriptor("dm_none", ec).has_value());
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);

    putDepthMaps("dm_stale", std::string(64, 'e'));
    EXPECT_FALSE(service_->readDepthMapSetDescriptor("dm_stale", ec).has_value());
    EXPECT_EQ(ec, std::errc::state_not_recoverable);
    EXPECT_TRUE(service_->readCurrentDepthMapSetDescriptors(ec).empty());
    EXPECT_EQ(ec, std::errc::state_not_recoverable);
}

} // namespace
