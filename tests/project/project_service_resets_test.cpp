#include "project_service_edit_test_support.h"

#include "project/project_fs/asset_write_journal.h"
#include "project/project_fs/durable_write_faults.h"

#include <cerrno>

namespace {

using namespace kestrivan;
using namespace kestrivan::service_test;

bool hasRef(const domain::RootManifest& root, const std::string& id)
{
    return service::findAssetRefById(root, id) != nullptr;
}

class ProjectServiceResetsTest : public EditServiceFixture {};

TEST_F(ProjectServiceResetsTest, AlignmentResetKeepsFeaturesAndMatches)
{
    commitProducts();
    std::error_code ec;
    ASSERT_TRUE(service().resetAlignment(ec)) << ec.message();
    EXPECT_EQ(ec.value(), 0);
    const auto& root = service().root();
    EXPECT_TRUE(hasRef(root, "feature.set.current"));
    EXPECT_TRUE(hasRef(root, "matches.current"));
    for (const char* gone : {"alignment.current", "alignment.point-deletions.x", "depth.1", "cloud.1", "splat.meta.1"}) {
        EXPECT_FALSE(hasRef(root, gone)) << gone;
    }
    EXPECT_TRUE(root.splats.empty());
    EXPECT_TRUE(root.pointClouds.empty());
    EXPECT_TRUE(root.activeSplatId.empty());
    EXPECT_TRUE(root.activePointCloudId.empty());

    const auto success = events("service.mutation.reset_alignment.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "splats"), "2");
    EXPECT_EQ(fieldValue(success[0], "point_clouds"), "1");
    EXPECT_EQ(fieldValue(success[0], "markers"), "0");
    EXPECT_EQ(fieldValue(success[0], "preserved"), "media_masks_initial_features_matches");
    EXPECT_EQ(fieldValue(success[0], "removed_features_matches"), "false");
    EXPECT_EQ(events("service.mutation.alignment_reset.success").size(), 1u);
    // No catalogue: none is written.
    EXPECT_FALSE(hasRef(root, "annotations.current"));
}

TEST_F(ProjectServiceResetsTest, MatchResetAlsoDropsFeaturesAndMatches)
{
    commitProducts();
    std::error_code ec;
    ASSERT_TRUE(service().resetMatches(ec)) << ec.message();
    EXPECT_FALSE(hasRef(service().root(), "feature.set.current"));
    EXPECT_FALSE(hasRef(service().root(), "matches.current"));
    EXPECT_FALSE(hasRef(service().root(), "alignment.current"));
    const auto success = events("service.mutation.reset_matches.success");
    ASSERT_EQ(success.size(), 1u);
    EXPECT_EQ(fieldValue(success[0], "preserved"), "media_masks_initial");
    EXPECT_EQ(fieldValue(success[0], "removed_features_matches"), "true");
    EXPECT_EQ(fieldValue(success[0], "undo"), "disabled");
}

TEST_F(ProjectServiceResetsTest, CoordinateMarkersGoWhileFiducialsStay)
{
    domain::MarkerShapeCatalog catalog;
    catalog.markers = {fiducialMarker(1, 2), fiducialMarker(2, 2), coordinateMarker(3, false), coordinateMarker(4, true),
                       coordinateMarker(5, true)};
    catalog.nextMarkerOrdinal = 6;
    catalog.shapes = {{"shape:1", "Fiducial edge", false, {"fiducial:tag36h11:1", "fiducial:tag36h11:2"}},
                      {"shape:2", "Drawn edge", false, {"marker:4", "marker:5"}}};
    catalog.scale = domain::ScaleConstraint{"shape:2", 2.0};
    catalog.nextShapeOrdinal = 3;
    commitMarkers(catalog);
    const auto before = *service::findAssetRefById(service().root(), "annotations.current");

    std::error_code ec;
    ASSERT_TRUE(service().resetAlignment(ec)) << ec.message();
    const auto after = currentMarkers();
    ASSERT_TRUE(after);
    ASSERT_EQ(after->markers.size(), 2u);
    EXPECT_EQ(after->markers[1].id, "fiducial:tag36h11:2");
    ASSERT_EQ(after->shapes.size(), 1u);
    EXPECT_EQ(after->shapes[0].id, "shape:1");
    EXPECT_FALSE(after->scale);
    const auto* found = service::findAssetRefById(service().root(), "annotations.current");
    ASSERT_NE(found, nullptr);
    const auto ref = *found;
    EXPECT_NE(ref, before);
    EXPECT_EQ(ref.location, domain::AssetLocationKind::TempWorkingSession);
    const auto success = events("service.mutation.reset_alignment.success");
    EXPECT_EQ(fieldValue(success.back(), "markers"), "3");
    EXPECT_EQ(fieldValue(success.back(), "shapes"), "1");

    // Only fiducials left: the catalogue is not written again.
    ASSERT_TRUE(service().resetAlignment(ec)) << ec.message();
    EXPECT_EQ(*service::findAssetRefById(service().root(), "annotations.current"), ref);
}

TEST_F(ProjectServiceResetsTest, FailuresLeaveTheRootAsItWas)
{
    commitProducts();
    const auto before = service().root();
    std::error_code ec;
    {
        struct Scope {
            Scope()
            {
                fs::setThreadDurableWriteFaultInjector([](std::string_view step, const sfs::path& path) {
                    return step == "open" && path.filename().string().rfind("recovery_session_", 0) == 0 ? EIO : 0;
                });
            }
            ~Scope() { fs::setThreadDurableWriteFaultInjector({}); }
        } faults;
        EXPECT_FALSE(service().resetMatches(ec));
    }
    EXPECT_TRUE(ec);
    EXPECT_EQ(service().root(), before);
    EXPECT_EQ(events("service.mutation.matches_reset.fail").size(), 1u);
    EXPECT_TRUE(events("service.mutation.reset_matches.success").empty());

    service().closeProject(false);
    EXPECT_FALSE(service().resetAlignment(ec));
    EXPECT_EQ(ec, std::errc::invalid_seek);
}

TEST_F(ProjectServiceResetsTest, RunsInsideAnActiveTaskJournal)
{
    commitProducts();
    fs::AssetWriteJournal task({service().workingSession()->sessionDir / "assets"});
    std::error_code ec;
    EXPECT_TRUE(service().resetAlignment(ec, &task)) << ec.message();
    EXPECT_FALSE(hasRef(service().root(), "alignment.current"));
}

} // namespace
