#pragma once

// The rules of a marker-shape catalogue and the edits the service runs on
// it when an alignment is replaced or matching inputs are staged: the
// validation every edit starts and ends with, the removal of markers bound
// to alignment coordinates, and the merge of fiducial detections.

#include "project/project_domain/marker_shape_catalog.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivan::domain {

// What an edit removed, in removal (markers) and catalogue (shapes) order.
struct MarkerShapeEditResult {
    std::vector<std::string> removedMarkerIds;
    std::vector<std::string> removedMarkerLabels;  // markers removed directly, not shape vertices
    std::vector<std::string> removedShapeIds;
    std::vector<std::string> removedShapeNames;
    std::uint64_t removedObservationCount = 0;
    bool scaleRemoved = false;
};

// Raises the runtime check of the first broken rule; changes nothing.
void validateMarkerShapeCatalog(const MarkerShapeCatalog& catalog);

const Marker* findMarker(const MarkerShapeCatalog& catalog, std::string_view markerId);
const Shape* findShape(const MarkerShapeCatalog& catalog, std::string_view shapeId);

// "fiducial", "standalone-3d", "shape-vertex-3d", else "invalid".
const char* markerKindName(MarkerKind kind);
std::optional<MarkerKind> parseMarkerKind(std::string_view name);

// Non-empty, ASCII letters, digits, '_' and '-' only.
bool validFamilyName(std::string_view family);
bool finitePoint(const ImagePoint& point);
// Every number finite and no semantic used twice.
bool validCodeCorners(const std::vector<MarkerCodeCorner>& codeCorners);
std::uint64_t distinctImageCount(const Marker& marker);
// The label of a marker in overlays and reports.
std::string markerDisplayLabel(const Marker& marker);

// Removes every marker that is not a fiducial marker, every shape with a
// vertex that was removed or seen in fewer than two distinct photos (and
// the scale on such a shape), then the markers left without use.
MarkerShapeEditResult removeCoordinateBoundMarkers(MarkerShapeCatalog& catalog);

// A photo that held more than one detection of one tag.
struct FiducialDuplicateGroup {
    std::string family;
    std::uint32_t id = 0;
    std::string imageId;
    std::uint64_t detectionCount = 0;
    bool catalogAlreadyHadObservation = false;
};

struct FiducialMergeSummary {
    std::uint64_t createdMarkers = 0;
    std::uint64_t appendedObservations = 0;
    std::uint64_t enrichedSemanticCornerObservations = 0;
    std::uint64_t skippedExistingImageGroups = 0;
    std::uint64_t skippedDetections = 0;
    std::vector<FiducialDuplicateGroup> duplicateGroups;
};

// Gives every "qr" detection the id its payload has in the catalogue, new
// payloads the lowest free ids in ascending payload order.
void assignQrFiducialIds(const MarkerShapeCatalog& catalog, std::vector<FiducialDetectionInput>& detections);

// Merges the detections into fiducial markers and their observations; the
// caller's detections are not changed.
FiducialMergeSummary mergeFiducialDetections(MarkerShapeCatalog& catalog,
                                             const std::vector<FiducialDetectionInput>& detections);

} // namespace kestrivan::domain
