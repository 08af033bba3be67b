#include "project_service_test_support.h"

#include "project/project_domain/marker_shape_types.h"
#include "project/project_fs/durable_write_faults.h"
#include "project/project_service/root_asset_refs.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace kestrivan::service_test {
namespace {

using service::ProjectService;

domain::Marker coordinateMarker(const std::string& id, const std::string& name, domain::MarkerKind kind)
{
    domain::Marker marker;
    marker.id = id;
    marker.displayName = name;
    marker.kind = kind;
    marker.coordinatePosition = domain::MarkerCoordinatePosition{1.0, 2.0, 3.0, "alignment", std::string(64, 'a')};
    return marker;
}

domain::Marker tag(const std::string& id, std::uint32_t number, std::vector<std::string> images)
{
    domain::Marker marker;
    marker.id = id;
    marker.displayName = "tag36h11:" + std::to_string(number);
    marker.kind = domain::MarkerKind::Fiducial;
    marker.fiducial = domain::MarkerFiducial{"tag36h11", number, "", ""};
    for (const auto& image : images) {
        domain::MarkerObservation observation;
        observation.imageId = image;
        observation.imageOrdinal = static_cast<std::uint32_t>(image.back() - '0');
        marker.observations.push_back(observation);
    }
    return marker;
}

// Two standalone markers, two shape vertices, two tags; an open scaled
// shape, a closed one and one drawn through the tags.
domain::MarkerShapeCatalog sampleCatalog()
{
    using domain::MarkerKind;
    domain::MarkerShapeCatalog catalog;
    catalog.nextMarkerOrdinal = 5;
    catalog.nextShapeOrdinal = 4;
    catalog.markers = {coordinateMarker("m1", "Marker 1", MarkerKind::Standalone3d),
                       coordinateMarker("m2", "Marker 2", MarkerKind::Standalone3d),
                       coordinateMarker("v3", "", MarkerKind::ShapeVertex3d),
                       coordinateMarker("v4", "", MarkerKind::ShapeVertex3d),
                       tag("t5", 5, {"img-1", "img-2", "img-3"}),
                       tag("t6", 6, {"img-1", "img-2"})};
    catalog.shapes = {{"s1", "Shape 1", false, {"m1", "v3"}},
                      {"s2", "Shape 2", true, {"v3", "v4", "m2"}},
                      {"s3", "Tags", false, {"t5", "t6"}}};
    catalog.scale = domain::ScaleConstraint{"s1", 2.5};
    return catalog;
}

class MarkerEditTest : public ServiceFixture {
protected:
    void SetUp() override
    {
        ServiceFixture::SetUp();
        service_ = std::make_unique<ProjectService>(paths());
        std::error_code ec;
        ASSERT_TRUE(service_->createProject(kvx(), "Site", ec)) << ec.message();
    }

    void seed()
    {
        std::error_code ec;
        ASSERT_TRUE(service_->commitMarkerShapeEdit(sampleCatalog(), "seed", ec)) << ec.message();
    }

    domain::MarkerShapeCatalog current()
    {
        std::error_code ec;
        auto catalog = service_->loadMarkerShapeCatalog(ec);
        EXPECT_TRUE(catalog.has_value()) << ec.message();
        return catalog.value_or(domain::MarkerShapeCatalog{});
    }

    std::unique_ptr<ProjectService> service_;
};

TEST_F(MarkerEditTest, WithoutCatalogueEveryTargetIsMissing)
{
    std::error_code ec;
    const auto empty = current();
    EXPECT_EQ(empty.formatVersion, 2U);
    EXPECT_EQ(empty.nextMarkerOrdinal, 1U);
    EXPECT_EQ(empty.nextShapeOrdinal, 1U);
    EXPECT_TRUE(empty.markers.empty());

    EXPECT_FALSE(service_->renameMarker("m1", "x", ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_FALSE(service_->renameShape("s1", "x", ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
    const auto deletion = service_->deleteMarker("m1", ec);
    EXPECT_FALSE(deletion.succeeded);
    EXPECT_EQ(ec, std::make_error_code(std::errc::no_such_file_or_directory));
    EXPECT_EQ(deletion.error, ec.message());
    EXPECT_FALSE(service_->deleteShape("s1", ec).succeeded);
    EXPECT_FALSE(service_->setShapeScale("s1", 1.0, ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
    EXPECT_EQ(service::findAssetRefById(service_->root(), "annotations.current"), nullptr);

    ProjectService closed(paths());
    EXPECT_FALSE(closed.loadMarkerShapeCatalog(ec).has_value());
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_seek));
    EXPECT_FALSE(closed.commitMarkerShapeEdit(sampleCatalog(), "seed", ec));
    EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_seek));
}

TEST_F(MarkerEditTest, RenamesCommitANewCatalogue)
{
    seed();
    std::error_code ec;
    struct Case {
        const char* name;
        bool shape;
        const char* id;
        const char* newName;
        std::errc error;  // std::errc{} when the rename succeeds
    };
    const Case cases[] = {
        {"empty name of a missing marker", false, "nope", "", std::errc::invalid_argument},
        {"shape vertex", false, "v3", "Corner", std::errc::no_such_file_or_directory},
        {"name another marker has", false, "m1", "Marker 2", std::errc{}},
        {"shape", true, "s2", "Roof", std::errc{}},
        {"empty shape name", true, "s2", "", std::errc::invalid_argument},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const bool renamed = c.shape ? service_->renameShape(c.id, c.newName, ec)
                                     : service_->renameMarker(c.id, c.newName, ec);
        EXPECT_EQ(renamed, c.error == std::errc{});
        EXPECT_EQ(ec, c.error == std::errc{} ? std::error_code() : std::make_error_code(c.error));
    }
    const auto catalog = current();
    EXPECT_EQ(domain::findMarker(catalog, "m1")->displayName, "Marker 2");
    EXPECT_EQ(domain::findShape(catalog, "s2")->displayName, "Roof");
    const auto* ref = service::findAssetRefById(service_->root(), "annotations.current");
    ASSERT_NE(ref, nullptr);
    EXPECT_EQ(ref->kind, "marker-shape-catalog");
    EXPECT_EQ(ref->location, domain::AssetLocationKind::TempWorkingSession);
    EXPECT_EQ(eventLines(filesDir(), "service.mutation.marker_shape_edit.success").size(), 3U);
}

// A name that ends like another attribute of the element (` closed=`) once
// made the saved catalogue unreadable.
TEST_F(MarkerEditTest, RenamedShapeWithAttributeLikeNameSurvivesSaveAndReopen)
{
    seed();
    std::error_code ec;
    ASSERT_TRUE(service_->renameShape("s2", "Fence closed=", ec)) << ec.message();
    ASSERT_TRUE(service_->renameMarker("m1", "Post \"A\" & <B> id=", ec)) << ec.message();
    const auto renamed = current();
    ASSERT_TRUE(service_->saveProject(ec)) << ec.message();
    service_->closeProject(false);

    ProjectService reopened(paths());
    ASSERT_TRUE(reopened.openProject(kvx(), ec)) << ec.message();
    const auto catalog = reopened.loadMarkerShapeCatalog(ec);
    ASSERT_TRUE(catalog.has_value()) << ec.message();
    EXPECT_EQ(*catalog, renamed);
    EXPECT_EQ(domain::findShape(*catalog, "s2")->displayName, "Fence closed=");
    EXPECT_TRUE(domain::findShape(*catalog, "s2")->closed);
    EXPECT_EQ(domain::findMarker(*catalog, "m1")->displayName, "Post \"A\" & <B> id=");
}

TEST_F(MarkerEditTest, DeletionsTakeWhatDependsOnTheTarget)
{
    seed();
    std::error_code ec;
    const auto marker = service_->deleteMarker("m1", ec);
    ASSERT_TRUE(marker.succeeded) << marker.error;
    EXPECT_EQ(marker.removedMarkerIds, (std::vector<std::string>{"m1"}));
    EXPECT_EQ(marker.removedMarkerLabels, (std::vector<std::string>{"Marker 1"}));
    EXPECT_EQ(marker.removedShapeIds, (std::vector<std::string>{"s1"}));
    EXPECT_TRUE(marker.scaleRemoved);

    const auto shape = service_->deleteShape("s2", ec);
    ASSERT_TRUE(shape.succeeded) << shape.error;
    EXPECT_EQ(shape.removedShapeNames, (std::vector<std::string>{"Shape 2"}));
    EXPECT_EQ(shape.removedMarkerIds, (std::vector<std::string>{"v3", "v4"})) << "unshared vertices go";
    EXPECT_TRUE(shape.removedMarkerLabels.empty());
    const auto catalog = current();
    EXPECT_NE(domain::findMarker(catalog, "m2"), nullptr) << "standalone markers stay";
    EXPECT_FALSE(catalog.scale.has_value());
    EXPECT_EQ(catalog.nextMarkerOrdinal, 5U);

    // A vertex can be deleted although it cannot be renamed.
    seed();
    EXPECT_TRUE(service_->deleteMarker("v4", ec).succeeded);
    EXPECT_EQ(domain::findShape(current(), "s2"), nullptr);
}

TEST_F(MarkerEditTest, DeletionWhoseCommitFailsReportsWhatItWouldHaveRemoved)
{
    seed();
    const auto before = service_->root();
    fs::setThreadDurableWriteFaultInjector([](std::string_view step, const sfs::path& path) {
        return step == "open" && path.filename().string().find("recovery_session_") == 0 ? EIO : 0;
    });
    std::error_code ec;
    const auto result = service_->deleteShape("s1", ec);
    fs::setThreadDurableWriteFaultInjector({});
    EXPECT_FALSE(result.succeeded);
    EXPECT_TRUE(ec);
    EXPECT_EQ(result.error, ec.message());
    EXPECT_EQ(result.removedShapeIds, (std::vector<std::string>{"s1"}));
    EXPECT_TRUE(result.scaleRemoved);
    EXPECT_EQ(service_->root(), before);
}

TEST_F(MarkerEditTest, ScaleNeedsAnOpenTwoMarkerShapeAndAPositiveLength)
{
    seed();
    struct Case {
        const char* shape;
        double length;
        bool set;
    };
    const Case cases[] = {
        {"s2", 1.0, false},
        {"s3", 0.0, false},
        {"s3", -1.0, false},
        {"s3", std::numeric_limits<double>::quiet_NaN(), false},
        {"s3", std::numeric_limits<double>::infinity(), false},
        {"missing", 1.0, false},
        {"s3", 0.75, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.shape) + " " + std::to_string(c.length));
        const auto before = service_->root();
        std::error_code ec;
        EXPECT_EQ(service_->setShapeScale(c.shape, c.length, ec), c.set);
        if (!c.set) {
            EXPECT_EQ(ec, std::make_error_code(std::errc::invalid_argument));
            EXPECT_EQ(service_->root(), before);
        }
    }
    const auto scale = current().scale;
    ASSERT_TRUE(scale.has_value());
    EXPECT_EQ(scale->shapeId, "s3");
    EXPECT_EQ(scale->physicalLengthMeters, 0.75);
}

TEST_F(MarkerEditTest, PreviewsChangeNothing)
{
    seed();
    const auto before = service_->root();
    std::error_code ec;
    const auto reset = service_->previewCoordinateAnnotationReset(ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(reset.markerLabels, (std::vector<std::string>{"Marker 1", "Marker 2"}));
    EXPECT_EQ(reset.shapeNames, (std::vector<std::string>{"Shape 1", "Shape 2"}));

    const auto impact = service_->previewCameraDeletionAnnotationImpact({"img-1", "img-2"}, ec);
    EXPECT_FALSE(ec);
    EXPECT_EQ(impact.removedObservationCount, 4U);
    EXPECT_EQ(impact.removedShapeNames, (std::vector<std::string>{"Tags"}));
    EXPECT_FALSE(impact.scaleRemoved);
    const auto none = service_->previewCameraDeletionAnnotationImpact({"img-9"}, ec);
    EXPECT_EQ(none.removedObservationCount, 0U);
    EXPECT_TRUE(none.removedShapeNames.empty());

    EXPECT_EQ(service_->root(), before);
    EXPECT_EQ(current(), sampleCatalog());
}

} // namespace
} // namespace kestrivan::service_test
