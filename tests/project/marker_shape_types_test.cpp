#include "project/project_domain/marker_shape_types.h"

#include "base/rassert/rassert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace {

using namespace kestrivan;
using base::rassert::RuntimeAssertError;

domain::FiducialDetectionInput detection(const std::string& family, std::uint32_t id, const std::string& imageId,
                                         std::uint32_t ordinal)
{
    domain::FiducialDetectionInput input;
    input.family = family;
    input.id = id;
    input.imageId = imageId;
    input.imageOrdinal = ordinal;
    return input;
}

std::string qrModules()
{
    return std::string(21 * 21, '0');
}

TEST(MergeFiducialDetections, DuplicatesInOnePhotoMarkTheMarkerAndRepeatMergesSkip)
{
    domain::MarkerShapeCatalog catalog;
    const std::vector<domain::FiducialDetectionInput> detections = {
        detection("tag36h11", 5, "B", 2), detection("tag36h11", 5, "A", 1), detection("tag36h11", 5, "A", 1)};
    auto summary = domain::mergeFiducialDetections(catalog, detections);
    ASSERT_EQ(catalog.markers.size(), 1u);
    const auto& marker = catalog.markers[0];
    EXPECT_EQ(marker.id, "fiducial:tag36h11:5");
    EXPECT_EQ(marker.displayName, "5");
    EXPECT_TRUE(marker.excludedFromSfmDueToDuplicate);
    ASSERT_EQ(marker.observations.size(), 3u);
    EXPECT_EQ(marker.observations[0].imageId, "A"); // groups in image id order
    EXPECT_EQ(marker.observations[2].imageId, "B");
    EXPECT_EQ(summary.createdMarkers, 1u);
    EXPECT_EQ(summary.appendedObservations, 3u);
    ASSERT_EQ(summary.duplicateGroups.size(), 1u);
    EXPECT_EQ(summary.duplicateGroups[0].detectionCount, 2u);
    EXPECT_FALSE(summary.duplicateGroups[0].catalogAlreadyHadObservation);

    summary = domain::mergeFiducialDetections(catalog, detections);
    EXPECT_EQ(summary.createdMarkers, 0u);
    EXPECT_EQ(summary.appendedObservations, 0u);
    EXPECT_EQ(summary.skippedExistingImageGroups, 2u);
    EXPECT_EQ(summary.skippedDetections, 3u);
    ASSERT_EQ(summary.duplicateGroups.size(), 1u);
    EXPECT_TRUE(summary.duplicateGroups[0].catalogAlreadyHadObservation);
}

TEST(MergeFiducialDetections, CodeCornersEnrichAnObservationOnce)
{
    domain::MarkerShapeCatalog catalog;
    domain::mergeFiducialDetections(catalog, {detection("aruco", 1, "A", 0)});
    auto withCorners = detection("aruco", 1, "A", 0);
    withCorners.codeCorners = {{3, {1.0, 1.0}, 0.5, 0.5}};
    EXPECT_EQ(domain::mergeFiducialDetections(catalog, {withCorners}).enrichedSemanticCornerObservations, 1u);
    EXPECT_EQ(domain::mergeFiducialDetections(catalog, {withCorners}).enrichedSemanticCornerObservations, 0u);
    EXPECT_EQ(catalog.markers[0].observations[0].codeCorners.size(), 1u);
}

TEST(MergeFiducialDetections, NewQrPayloadsTakeTheLowestFreeIdsInPayloadOrder)
{
    domain::MarkerShapeCatalog catalog;
    domain::Marker existing;
    existing.id = "fiducial:qr:0";
    existing.displayName = "QR 0";
    existing.fiducial = domain::MarkerFiducial{"qr", 0, "alpha", qrModules()};
    existing.observations.push_back({"A", 0, {}, {}, {}});
    catalog.markers.push_back(existing);
    auto zulu = detection("qr", 99, "A", 0);
    zulu.qrContent = "zulu";
    zulu.qrModules = qrModules();
    auto mike = detection("qr", 98, "B", 1);
    mike.qrContent = "mike";
    mike.qrModules = qrModules();
    auto again = detection("qr", 97, "C", 2);
    again.qrContent = "mike";
    again.qrModules = qrModules();
    std::vector<domain::FiducialDetectionInput> detections = {zulu, mike, again};
    domain::assignQrFiducialIds(catalog, detections);
    EXPECT_EQ(detections[0].id, 2u);
    EXPECT_EQ(detections[1].id, 1u);
    EXPECT_EQ(detections[2].id, 1u);
    domain::mergeFiducialDetections(catalog, {zulu, mike, again});
    ASSERT_EQ(catalog.markers.size(), 3u);
    EXPECT_EQ(catalog.markers[1].displayName, "QR 1");
    EXPECT_EQ(catalog.markers[1].fiducial->qrContent, "mike");
}

TEST(MergeFiducialDetections, BrokenDetectionsFailBeforeTheCatalogueChanges)
{
    struct Case {
        const char* name;
        std::function<void(domain::FiducialDetectionInput&)> edit;
    };
    const std::vector<Case> cases = {
        {"blank in family", [](auto& d) { d.family = "tag 36"; }},
        {"empty image id", [](auto& d) { d.imageId.clear(); }},
        {"centre not a number", [](auto& d) { d.center.x = std::nan(""); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        domain::MarkerShapeCatalog catalog;
        auto broken = detection("tag36h11", 1, "A", 0);
        c.edit(broken);
        EXPECT_THROW(domain::mergeFiducialDetections(catalog, {detection("tag36h11", 2, "A", 0), broken}),
                     RuntimeAssertError);
        EXPECT_TRUE(catalog.markers.empty());
    }
    domain::MarkerShapeCatalog catalog;
    EXPECT_THROW(domain::mergeFiducialDetections(catalog, {detection("tag36h11", 1, "A", 0), detection("tag36h11", 1, "A", 3)}),
                 RuntimeAssertError);
}

TEST(RemoveCoordinateBoundMarkers, KeepsOnlyShapesOfWellSeenFiducials)
{
    domain::MarkerShapeCatalog catalog;
    domain::mergeFiducialDetections(catalog, {detection("t", 1, "A", 0), detection("t", 1, "B", 1),
                                              detection("t", 2, "A", 0), detection("t", 2, "B", 1),
                                              detection("t", 3, "A", 0)});
    for (std::uint64_t ordinal : {7, 8}) {
        domain::Marker marker;
        marker.id = "marker:" + std::to_string(ordinal);
        marker.displayName = "Marker " + std::to_string(ordinal);
        marker.kind = domain::MarkerKind::Standalone3d;
        marker.coordinatePosition = domain::MarkerCoordinatePosition{0, 0, 0, "a", "f"};
        catalog.markers.push_back(marker);
    }
    catalog.shapes = {{"shape:1", "Good", false, {"fiducial:t:1", "fiducial:t:2"}},
                      {"shape:2", "Weak", false, {"fiducial:t:1", "fiducial:t:3"}},
                      {"shape:3", "Drawn", false, {"marker:7", "marker:8"}}};
    catalog.scale = domain::ScaleConstraint{"shape:2", 1.5};
    const auto result = domain::removeCoordinateBoundMarkers(catalog);
    EXPECT_EQ(result.removedMarkerIds, (std::vector<std::string>{"marker:7", "marker:8"}));
    EXPECT_EQ(result.removedMarkerLabels, (std::vector<std::string>{"Marker 7", "Marker 8"}));
    EXPECT_EQ(result.removedShapeIds, (std::vector<std::string>{"shape:2", "shape:3"}));
    EXPECT_TRUE(result.scaleRemoved);
    ASSERT_EQ(catalog.shapes.size(), 1u);
    EXPECT_EQ(catalog.markers.size(), 3u); // the weak fiducial keeps its observation
}

} // namespace
