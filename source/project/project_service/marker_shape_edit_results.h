#pragma once

// What the marker and shape edits and their previews hand to the interface.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrivan::service {

struct MarkerShapeDeletionResult {
    bool succeeded = false;
    std::string error;  // the message of the error code when the deletion did not succeed
    std::vector<std::string> removedMarkerIds;
    std::vector<std::string> removedMarkerLabels;
    std::vector<std::string> removedShapeIds;
    std::vector<std::string> removedShapeNames;
    std::uint64_t removedObservationCount = 0;
    bool scaleRemoved = false;
};

struct CoordinateAnnotationResetPreview {
    std::vector<std::string> markerLabels;
    std::vector<std::string> shapeNames;
};

struct CameraDeletionAnnotationImpact {
    std::uint64_t removedObservationCount = 0;
    std::vector<std::string> removedShapeNames;
    bool scaleRemoved = false;
};

} // namespace kestrivan::service
