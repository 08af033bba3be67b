#include "project_service_edit_test_support.h"

#include "project/project_fs/sha256.h"
#include "project/project_service/alignment_point_rows.h"
#include "project/project_store/alignment_store.h"

#include <stdexcept>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;

// An alignment of `points` points seen by the posed images `ordinals`, each
// seeing every point.
store::SaveAlignmentInput alignmentInput(std::uint64_t points, const std::vector<std::uint32_t>& ordinals)
{
    store::SaveAlignmentInput input;
    input.alignment.id = "alignment-1";
    input.alignment.alignedImages = static_cast<std::uint32_t>(ordinals.size());
    input.alignment.totalImages = static_cast<std::uint32_t>(ordinals.size());
    for (std::uint64_t i = 0; i < points; ++i) {
        domain::Point3D point;
        point.x = static_cast<float>(i);
        point.y = 1.0F;
        point.z = 2.0F;
        input.points.push_back(point);
    }
    input.alignment.points3d = points;
    for (const auto ordinal : ordinals) {
        domain::CameraPose pose;
        pose.imageId = "img_" + std::to_string(ordinal);
        pose.imageOrdinal = ordinal;
        pose.aligned = true;
        input.alignment.cameraPoses.push_back(pose);
        domain::ImageTracks tracks{pose.imageId, ordinal, {}};
        for (std::uint32_t p = 0; p < points; ++p) {
            tracks.observations.push_back({p, p + ordinal});
        }
        input.tracks.push_back(tracks);
    }
    return input;
}

class ProjectServiceAlignmentReadTest : public EditServiceFixture {
protected:
    // Writes the alignment's assets and commits a root that names them.
    domain::AssetRef publish(const store::SaveAlignmentInput& input)
    {
        const auto folder = service().workingSession()->sessionDir;
        std::error_code ec;
        auto ref = store::AlignmentStore(folder).saveAlignmentAssets(input, ec);
        EXPECT_FALSE(ec) << ec.message();
        ref.location = domain::AssetLocationKind::TempWorkingSession;
        auto root = service().root();
        service::upsertAssetRef(root, ref);
        EXPECT_TRUE(service().commitMutation(root, "test_alignment", "test", ec, nullptr)) << ec.message();
        return ref;
    }

    std::vector<std::string> readEvents(const std::string& suffix)
    {
        return events("service.read_alignment." + suffix);
    }
};

TEST_F(ProjectServiceAlignmentReadTest, ReadsPointsAndOnRequestTracksInPoseOrder)
{
    publish(alignmentInput(5, {3, 1}));
    std::error_code ec;
    const auto data = service().readAlignment(ec, true);
    ASSERT_TRUE(data.has_value()) << ec.message();
    EXPECT_EQ(ec.value(), 0);
    ASSERT_EQ(data->points.size(), 5u);
    EXPECT_EQ(data->points[4].x, 4.0F);
    ASSERT_EQ(data->tracks.size(), 2u);
    EXPECT_EQ(data->tracks[0].imageOrdinal, 3u);
    EXPECT_EQ(data->tracks[0].imageId, "img_3");
    EXPECT_EQ(data->tracks[0].observations[2], (domain::TrackObservation{2, 5}));
    EXPECT_EQ(data->tracks[1].imageOrdinal, 1u);

    const auto success = readEvents("success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "point_count"), "5");
    EXPECT_EQ(fieldValue(success[0], "camera_pose_count"), "2");
    EXPECT_EQ(fieldValue(success[0], "tracks_loaded"), "true");
}

TEST_F(ProjectServiceAlignmentReadTest, WithoutTracksTheTrackPackIsNeverOpened)
{
    const auto ref = publish(alignmentInput(3, {0}));
    std::error_code ec;
    const auto loaded = service().readAlignment(ec, true);
    ASSERT_TRUE(loaded);
    sfs::remove(service().workingSession()->sessionDir / loaded->alignment.tracksPack.path);

    const auto data = service().readAlignment(ec, false);
    ASSERT_TRUE(data.has_value()) << ec.message();
    EXPECT_TRUE(data->tracks.empty());
    EXPECT_EQ(data->points.size(), 3u);

    EXPECT_FALSE(service().readAlignment(ec, true));
    EXPECT_EQ(ec, std::errc::io_error);
}

TEST_F(ProjectServiceAlignmentReadTest, PosesWithoutBlocksOrWithoutPosesGiveNoTrackEntries)
{
    auto input = alignmentInput(2, {0, 1});
    input.tracks.pop_back(); // image 1 is posed but sees nothing
    publish(input);
    std::error_code ec;
    auto data = service().readAlignment(ec, true);
    ASSERT_TRUE(data) << ec.message();
    ASSERT_EQ(data->tracks.size(), 1u);
    EXPECT_EQ(data->tracks[0].imageOrdinal, 0u);

    publish(alignmentInput(0, {}));
    data = service().readAlignment(ec, true);
    ASSERT_TRUE(data) << ec.message();
    EXPECT_TRUE(data->tracks.empty());
    EXPECT_EQ(fieldValue(readEvents("success").back(), "tracks_loaded"), "true");
}

TEST_F(ProjectServiceAlignmentReadTest, RepeatedPoseOrdinalFailsOnlyTheTrackRead)
{
    auto input = alignmentInput(2, {4});
    auto pose = input.alignment.cameraPoses[0];
    pose.imageId = "img_again";
    input.alignment.cameraPoses.push_back(pose);
    publish(input);
    std::error_code ec;
    EXPECT_FALSE(service().readAlignment(ec, true));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_TRUE(readEvents("fail").empty());
    EXPECT_TRUE(service().readAlignment(ec, false).has_value()) << ec.message();
}

TEST_F(ProjectServiceAlignmentReadTest, FailuresNameTheirStage)
{
    std::error_code ec;
    EXPECT_FALSE(service().readAlignment(ec, false));
    EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
    EXPECT_EQ(fieldValue(readEvents("fail").back(), "reason"), "load_alignment");

    publish(alignmentInput(3, {0}));
    const auto data = service().readAlignment(ec, false);
    ASSERT_TRUE(data);
    sfs::remove(service().workingSession()->sessionDir / data->alignment.pointsPack.path);
    EXPECT_FALSE(service().readAlignment(ec, false));
    EXPECT_EQ(ec, std::errc::io_error);
    EXPECT_EQ(fieldValue(readEvents("fail").back(), "reason"), "read_points");
    EXPECT_EQ(fieldValue(readEvents("fail").back(), "alignment_id"), "alignment-1");

    service().closeProject(false);
    EXPECT_FALSE(service().readAlignment(ec, false));
    EXPECT_EQ(ec, std::errc::invalid_seek);
}

TEST(MarkDeletedPointRows, CopiesTheMaskBothWaysOrRefusesTheRange)
{
    domain::Alignment alignment;
    alignment.points3d = 10;
    std::vector<domain::Point3D> rows(4);
    for (auto& row : rows) {
        row.deleted = 1;
    }
    // No mask: nothing changes, whatever the range.
    service::markDeletedPointRows(alignment, 100, rows.data(), 4);
    EXPECT_EQ(rows[0].deleted, 1);

    std::vector<std::uint8_t> mask(10, 0);
    mask[8] = 1;
    alignment.pointDeletions = std::make_shared<const std::vector<std::uint8_t>>(mask);
    service::markDeletedPointRows(alignment, 7, rows.data(), 3);
    EXPECT_EQ(rows[0].deleted, 0);
    EXPECT_EQ(rows[1].deleted, 1);
    EXPECT_EQ(rows[2].deleted, 0);
    EXPECT_NO_THROW(service::markDeletedPointRows(alignment, 10, rows.data(), 0));

    struct Case {
        std::size_t maskLength;
        std::uint64_t first;
        std::uint64_t count;
    };
    for (const Case c : {Case{10, 8, 3}, Case{10, 11, 0}, Case{9, 0, 1}, Case{9, 0, 0}}) {
        alignment.pointDeletions = std::make_shared<const std::vector<std::uint8_t>>(c.maskLength, 1);
        rows.assign(4, domain::Point3D{});
        try {
            service::markDeletedPointRows(alignment, c.first, rows.data(), c.count);
            ADD_FAILURE() << "no throw for mask " << c.maskLength << " first " << c.first << " count " << c.count;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "ALIGNMENT_DELETION_ROW_RANGE_INVALID");
        }
        EXPECT_EQ(rows[0].deleted, 0);
    }
}

} // namespace
