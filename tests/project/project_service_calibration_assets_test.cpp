#include "project_service_edit_test_support.h"

#include "project/project_fs/durable_write_faults.h"

#include <cerrno>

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

// One group of `images` photos "img_<i>".
domain::CameraCatalog cameraCatalog(std::uint32_t images, double focal = 40.0)
{
    domain::CameraCatalog cameras;
    domain::CameraGroup group;
    group.id = "camgroup_0000000001";
    group.name = "Camera";
    group.lineageId = group.id;
    group.lineageBaseName = group.name;
    group.width = 40;
    group.height = 30;
    group.fx = group.fy = focal;
    group.cx = 20;
    group.cy = 15;
    cameras.cameraGroups.push_back(group);
    cameras.nextGroupOrdinal = 2;
    for (std::uint32_t i = 0; i < images; ++i) {
        cameras.imageAssignments.push_back({"img_" + std::to_string(i), i, group.id, true});
    }
    return cameras;
}

std::size_t filesUnder(const sfs::path& folder)
{
    std::size_t count = 0;
    std::error_code ec;
    for (auto it = sfs::recursive_directory_iterator(folder, ec); !ec && it != sfs::recursive_directory_iterator();
         it.increment(ec)) {
        count += it->is_regular_file() ? 1 : 0;
    }
    return count;
}

class ProjectServiceCalibrationAssetsTest : public EditServiceFixture {
protected:
    std::string lastFail(const std::string& key) const
    {
        const auto lines = eventLines(filesDir(), "service.mutation.calibration_assets.fail");
        return lines.empty() ? std::string() : fieldValue(lines.back(), key).value_or("");
    }

    sfs::path writeFolder() const { return service_->workingSession()->sessionDir; }
};

TEST_F(ProjectServiceCalibrationAssetsTest, BootstrapCommitsTheCatalogueIntoTheWorkingSessionAndKeepsProducts)
{
    commitProducts();
    const auto before = service().root();
    std::error_code ec = std::make_error_code(std::errc::io_error);
    ASSERT_TRUE(service().bootstrapOrReplaceCameraCatalog(cameraCatalog(2), ec)) << ec.message();
    EXPECT_FALSE(ec);

    const auto* ref = service::findAssetRefById(service().root(), "camera.catalog.current");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->location, domain::AssetLocationKind::TempWorkingSession);
    EXPECT_TRUE(sfs::is_regular_file(writeFolder() / ref->path));
    EXPECT_EQ(currentCameras(), cameraCatalog(2));
    // Nothing but the catalogue reference changed.
    auto expected = before;
    service::upsertAssetRef(expected, *ref);
    EXPECT_EQ(service().root().assets, expected.assets);
    EXPECT_EQ(service().root().splats, before.splats);
    EXPECT_EQ(service().root().activeSplatId, before.activeSplatId);

    const auto start = events("service.mutation.calibration_assets.start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(fieldValue(start[0], "operation"), "bootstrap_or_replace");
    EXPECT_EQ(fieldValue(start[0], "has_working_session"), "true");
    EXPECT_EQ(fieldValue(start[0], "reset_alignment_and_later"), "false");
    EXPECT_EQ(fieldValue(start[0], "reset_splat_count"), "0");
    EXPECT_EQ(fieldValue(start[0], "current_splat_count"), "2");
    const auto commit = events("service.mutation.calibration_edit.success");
    ASSERT_EQ(commit.size(), 1u);
    EXPECT_EQ(fieldValue(commit[0], "operation"), "bootstrap_or_replace");
    const auto success = events("service.mutation.calibration_assets.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "reset_asset_count"), "0");
    EXPECT_EQ(fieldValue(success[0], "annotation_state_changed"), "false");
    EXPECT_EQ(fieldValue(success[0], "active_splat_count"), "2");
    EXPECT_EQ(fieldValue(success[0], "undo_pin_count"), "0");

    // A replacement takes the same reference's place.
    const auto count = service().root().assets.size();
    ASSERT_TRUE(service().bootstrapOrReplaceCameraCatalog(cameraCatalog(3), ec)) << ec.message();
    EXPECT_EQ(service().root().assets.size(), count);
    EXPECT_EQ(currentCameras(), cameraCatalog(3));
}

TEST_F(ProjectServiceCalibrationAssetsTest, RefusalsWriteNothingAndKeepTheRoot)
{
    auto duplicate = cameraCatalog(1);
    duplicate.imageAssignments.push_back(duplicate.imageAssignments.front());
    const struct {
        const char* name;
        bool close;
        domain::CameraCatalog catalog;
        std::string reason;
        std::errc code;
    } cases[] = {
        {"rule broken", false, duplicate, "DUPLICATE_CAMERA_ASSIGNMENT:img_0", std::errc::invalid_argument},
        {"no project", true, cameraCatalog(1), "project_not_open", std::errc::invalid_seek},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.close) {
            service().closeProject(true);
        }
        const auto root = service().root();
        std::error_code ec;
        StderrFdCapture stderrLines;
        EXPECT_FALSE(service().bootstrapOrReplaceCameraCatalog(c.catalog, ec));
        EXPECT_EQ(ec, c.code);
        EXPECT_EQ(service().root(), root);
        EXPECT_TRUE(events("service.mutation.calibration_assets.start").empty());
        if (c.close) {
            const auto lines = stderrLines.lines();
            ASSERT_FALSE(lines.empty());
            EXPECT_EQ(fieldValue(lines.back(), "reason"), c.reason);
        } else {
            EXPECT_EQ(lastFail("reason"), c.reason);
            EXPECT_EQ(filesUnder(writeFolder() / "assets" / "c"), 0u);
        }
    }
}

TEST_F(ProjectServiceCalibrationAssetsTest, ResetDropsTheAlignmentProductsAndCoordinateMarkers)
{
    commitProducts();
    domain::MarkerShapeCatalog markers;
    markers.markers = {fiducialMarker(5, 2), coordinateMarker(1, false)};
    markers.nextMarkerOrdinal = 2;
    commitMarkers(markers);

    std::error_code ec;
    ASSERT_TRUE(service().commitCalibrationAssets(cameraCatalog(2, 55.0), true, "projection", ec)) << ec.message();
    const auto& root = service().root();
    for (const char* gone : {"alignment.current", "alignment.point-deletions.x", "depth.1", "cloud.1",
                             "splat.meta.1", "splat.meta.2"}) {
        EXPECT_EQ(service::findAssetRefById(root, gone), nullptr) << gone;
    }
    for (const char* kept : {"feature.set.current", "matches.current", "camera.catalog.current"}) {
        EXPECT_NE(service::findAssetRefById(root, kept), nullptr) << kept;
    }
    EXPECT_TRUE(root.splats.empty());
    EXPECT_TRUE(root.pointClouds.empty());
    EXPECT_TRUE(root.activeSplatId.empty());
    const auto cleaned = currentMarkers();
    ASSERT_TRUE(cleaned.has_value());
    ASSERT_EQ(cleaned->markers.size(), 1u);
    EXPECT_EQ(cleaned->markers[0].id, "fiducial:tag36h11:5");
    const auto* annotations = service::findAssetRefById(root, "annotations.current");
    ASSERT_NE(annotations, nullptr);
    EXPECT_EQ(annotations->location, domain::AssetLocationKind::TempWorkingSession);

    const auto start = events("service.mutation.calibration_assets.start");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(fieldValue(start[0], "splat_state_changed"), "true");
    EXPECT_EQ(fieldValue(start[0], "reset_point_cloud_count"), "1");
    EXPECT_EQ(fieldValue(start[0], "reset_splat_count"), "2");
    const auto success = events("service.mutation.calibration_assets.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "operation"), "projection");
    EXPECT_EQ(fieldValue(success[0], "reset_asset_count"), "6");
    EXPECT_EQ(fieldValue(success[0], "reset_depth_maps_count"), "1");
    EXPECT_EQ(fieldValue(success[0], "reset_point_cloud_count"), "1");
    EXPECT_EQ(fieldValue(success[0], "reset_splat_count"), "2");
    EXPECT_EQ(fieldValue(success[0], "annotation_state_changed"), "true");
    EXPECT_EQ(fieldValue(success[0], "removed_coordinate_marker_count"), "1");
    EXPECT_EQ(fieldValue(success[0], "active_splat_count"), "0");
}

TEST_F(ProjectServiceCalibrationAssetsTest, ResetWithoutCoordinateMarkersWritesNoAnnotations)
{
    commitRoot([](domain::RootManifest& root) { root.assets.push_back(productRef("alignment.current", "alignment")); });
    std::error_code ec;
    ASSERT_TRUE(service().commitCalibrationAssets(cameraCatalog(1), true, "focal", ec)) << ec.message();
    EXPECT_EQ(service::findAssetRefById(service().root(), "annotations.current"), nullptr);
    EXPECT_EQ(filesUnder(writeFolder() / "assets" / "n"), 0u);
    const auto success = events("service.mutation.calibration_assets.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "annotation_state_changed"), "false");
    EXPECT_EQ(fieldValue(success[0], "removed_coordinate_marker_count"), "0");
    EXPECT_EQ(fieldValue(success[0], "reset_asset_count"), "1");
    EXPECT_EQ(fieldValue(success[0], "reset_splat_count"), "0");
}

TEST_F(ProjectServiceCalibrationAssetsTest, FailedCommitKeepsTheRootAndLeavesTheWrittenCatalogue)
{
    const auto root = service().root();
    std::error_code ec;
    {
        FaultScope faults([](std::string_view step, const sfs::path& path) {
            return step == "open" && path.filename().string().rfind("recovery_session_", 0) == 0 ? EIO : 0;
        });
        EXPECT_FALSE(service().bootstrapOrReplaceCameraCatalog(cameraCatalog(1), ec));
    }
    EXPECT_TRUE(ec);
    EXPECT_EQ(lastFail("reason"), "commit_recovery_root");
    EXPECT_EQ(lastFail("operation"), "bootstrap_or_replace");
    EXPECT_EQ(service().root(), root);
    EXPECT_EQ(filesUnder(writeFolder() / "assets" / "c"), 1u);
}

class ProjectServiceCalibrationAssetsFilesFolderTest : public ProjectServiceCalibrationAssetsTest {
protected:
    void SetUp() override
    {
        withWorkingSession_ = false;
        ProjectServiceCalibrationAssetsTest::SetUp();
    }
};

TEST_F(ProjectServiceCalibrationAssetsFilesFolderTest, WithoutWorkingSessionTheCatalogueGoesToTheFilesFolder)
{
    std::error_code ec;
    ASSERT_TRUE(service().bootstrapOrReplaceCameraCatalog(cameraCatalog(1), ec)) << ec.message();
    const auto* ref = service::findAssetRefById(service().root(), "camera.catalog.current");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->location, domain::AssetLocationKind::ProjectFiles);
    EXPECT_TRUE(sfs::is_regular_file(filesDir() / ref->path));
}

} // namespace
