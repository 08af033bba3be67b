#include "project_service_edit_test_support.h"

#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/project_event_log.h"

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;

service::CurrentAlignmentData alignmentData(const std::string& id, std::uint32_t points)
{
    service::CurrentAlignmentData data;
    data.alignment.id = id;
    data.alignment.points3d = points;
    data.alignment.alignedImages = 2;
    for (std::uint32_t ordinal = 0; ordinal < 2; ++ordinal) {
        domain::CameraPose pose;
        pose.imageId = "img_" + std::to_string(ordinal);
        pose.imageOrdinal = ordinal;
        pose.aligned = true;
        pose.qw = 1.0F;
        data.alignment.cameraPoses.push_back(pose);
        domain::ImageTracks tracks{pose.imageId, ordinal, {}};
        for (std::uint32_t p = 0; p < points; ++p) {
            tracks.observations.push_back({p, p * 2 + ordinal});
        }
        data.tracks.push_back(tracks);
    }
    for (std::uint32_t p = 0; p < points; ++p) {
        domain::Point3D point;
        point.x = static_cast<float>(p);
        point.r = static_cast<std::uint8_t>(p);
        data.points.push_back(point);
    }
    return data;
}

class ProjectServiceAlignmentImportTest : public EditServiceFixture {
protected:
    std::vector<std::string> successEvents() { return events("service.mutation.import_alignment.success"); }
};

TEST_F(ProjectServiceAlignmentImportTest, ImportedAlignmentReadsBackAndReplacesTheEarlierOne)
{
    const auto first = alignmentData("alignment-1", 4);
    std::error_code ec;
    ASSERT_TRUE(service().importAlignment(first, ec)) << ec.message();
    EXPECT_EQ(ec.value(), 0);
    auto read = service().readAlignment(ec, true);
    ASSERT_TRUE(read) << ec.message();
    EXPECT_EQ(read->points, first.points);
    EXPECT_EQ(read->tracks, first.tracks);
    EXPECT_EQ(read->alignment.cameraPoses, first.alignment.cameraPoses);
    EXPECT_EQ(fieldValue(successEvents().back(), "replaced_existing"), "false");
    EXPECT_EQ(fieldValue(successEvents().back(), "observation_count"), "8");

    const auto second = alignmentData("alignment-2", 3);
    ASSERT_TRUE(service().importAlignment(second, ec)) << ec.message();
    EXPECT_EQ(fieldValue(successEvents().back(), "replaced_existing"), "true");
    EXPECT_EQ(fieldValue(successEvents().back(), "publication_policy"), "alignment_replace_reset_descendants");
    const auto& assets = service().root().assets;
    EXPECT_EQ(std::count_if(assets.begin(), assets.end(),
                            [](const domain::AssetRef& ref) { return ref.id == "alignment.current"; }),
              1);
    read = service().readAlignment(ec, false);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->alignment.id, "alignment-2");
    EXPECT_EQ(events("service.mutation.alignment_publication.success").size(), 2u);
}

TEST_F(ProjectServiceAlignmentImportTest, DenseProductsAndDeletionsAreResetButFeaturesStay)
{
    commitProducts();
    std::error_code ec;
    ASSERT_TRUE(service().importAlignment(alignmentData("alignment-9", 2), ec)) << ec.message();
    const auto& root = service().root();
    EXPECT_NE(service::findAssetRefById(root, "feature.set.current"), nullptr);
    EXPECT_NE(service::findAssetRefById(root, "matches.current"), nullptr);
    EXPECT_EQ(service::findAssetRefById(root, "alignment.point-deletions.x"), nullptr);
    EXPECT_TRUE(root.splats.empty());
    EXPECT_TRUE(root.pointClouds.empty());
    const auto success = successEvents().back();
    EXPECT_EQ(fieldValue(success, "reset_splat_count"), "2");
    EXPECT_EQ(fieldValue(success, "reset_point_cloud_count"), "1");
    EXPECT_EQ(fieldValue(success, "reset_depth_maps_count"), "1");
    EXPECT_EQ(fieldValue(success, "replaced_existing"), "true");
}

TEST_F(ProjectServiceAlignmentImportTest, WorkingSessionLocationAndFilesFolderEventPath)
{
    std::error_code ec;
    ASSERT_TRUE(service().importAlignment(alignmentData("alignment-1", 2), ec)) << ec.message();
    const auto* ref = service::findAssetRefById(service().root(), "alignment.current");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->location, domain::AssetLocationKind::TempWorkingSession);
    EXPECT_TRUE(sfs::is_regular_file(service().workingSession()->sessionDir / ref->path));
    EXPECT_EQ(fieldValue(successEvents().back(), "asset_path"), store::formatEventPathField(filesDir() / ref->path));
}

TEST_F(ProjectServiceAlignmentImportTest, WellObservedFiducialCatalogueIsNotRewritten)
{
    domain::MarkerShapeCatalog catalog;
    catalog.markers = {fiducialMarker(1, 2), fiducialMarker(2, 3)};
    catalog.shapes = {{"shape:1", "Edge", false, {"fiducial:tag36h11:1", "fiducial:tag36h11:2"}}};
    catalog.nextShapeOrdinal = 2;
    commitMarkers(catalog);
    const auto before = *service::findAssetRefById(service().root(), "annotations.current");
    std::error_code ec;
    ASSERT_TRUE(service().importAlignment(alignmentData("alignment-1", 2), ec)) << ec.message();
    EXPECT_EQ(*service::findAssetRefById(service().root(), "annotations.current"), before);
    const auto success = successEvents().back();
    EXPECT_EQ(fieldValue(success, "removed_coordinate_markers"), "0");
    EXPECT_EQ(fieldValue(success, "removed_coordinate_shapes"), "0");
    EXPECT_EQ(fieldValue(success, "removed_annotation_scale"), "false");
}

TEST_F(ProjectServiceAlignmentImportTest, RejectedTemporalRangesWriteNothing)
{
    auto data = alignmentData("alignment-t", 4);
    data.alignment.formatVersion = 3;
    data.alignment.temporalPointRanges = {{0, 2, "m0"}, {3, 1, "m1"}};
    commitRoot([](domain::RootManifest&) {});
    // The ranges are checked against the media catalogue: give the project one.
    std::vector<domain::VideoRecord> none;
    std::error_code ec;
    ASSERT_TRUE(service().addMediaBatch({photo("/p/a.jpg")}, none, ec)) << ec.message();
    const auto rootBefore = service().root();
    EXPECT_FALSE(service().importAlignment(data, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    const auto fail = events("service.mutation.import_alignment.fail");
    ASSERT_EQ(fail.size(), 1u);
    EXPECT_EQ(fieldValue(fail[0], "reason"), "TEMPORAL_POINT_RANGES_INVALID");
    EXPECT_EQ(fieldValue(fail[0], "asset_staging_started"), "false");
    EXPECT_EQ(service().root(), rootBefore);
    EXPECT_FALSE(sfs::exists(service().workingSession()->sessionDir / "assets" / "a"));
}

TEST_F(ProjectServiceAlignmentImportTest, StoreRefusalAndClosedProjectAreFailures)
{
    auto data = alignmentData("alignment-1", 2);
    data.alignment.totalElapsedMs = 5; // not the sum of its phases
    std::error_code ec;
    const auto rootBefore = service().root();
    EXPECT_FALSE(service().importAlignment(data, ec));
    EXPECT_EQ(ec, std::errc::invalid_argument);
    EXPECT_EQ(fieldValue(events("service.mutation.import_alignment.fail").back(), "reason"), "save_alignment_assets");
    EXPECT_EQ(service().root(), rootBefore);

    service().closeProject(false);
    EXPECT_FALSE(service().importAlignment(alignmentData("alignment-1", 2), ec));
    EXPECT_EQ(ec, std::errc::invalid_seek);
}

// The camera alignment task imports its matches under a task journal, whose
// commit publishes it, then imports the alignment on the same thread.
TEST_F(ProjectServiceAlignmentImportTest, FollowsAPublishedTaskJournalOnTheSameThread)
{
    fs::AssetWriteJournal task({service().workingSession()->sessionDir / "assets"});
    std::error_code ec;
    ASSERT_TRUE(service().importAlignment(alignmentData("alignment-1", 2), ec, &task)) << ec.message();
    EXPECT_FALSE(task.isActiveAndUnpublished()); // the commit published the task's files
    ASSERT_TRUE(service().importAlignment(alignmentData("alignment-2", 2), ec, &task)) << ec.message();
    const auto read = service().readAlignment(ec, false);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->alignment.id, "alignment-2");
}

} // namespace
