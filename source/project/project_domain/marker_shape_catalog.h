#pragma once

// The marker-shape catalogue of a project: fiducial tags seen in photos,
// markers bound to 3D points of an alignment, shapes drawn through markers
// and at most one scale constraint; plus the fiducial detections a matching
// run hands in. Plain values, compared field by field.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kestrivan::domain {

inline constexpr std::uint32_t kMarkerShapeCatalogFormatVersion = 2;

enum class MarkerKind : std::uint32_t {
    Fiducial = 0,
    Standalone3d = 1,
    ShapeVertex3d = 2,
};

struct ImagePoint {
    double x = 0.0;
    double y = 0.0;

    bool operator==(const ImagePoint&) const = default;
};

struct MarkerCodeCorner {
    std::uint8_t semantic = 0;
    ImagePoint point;
    double canonicalX = 0.0;
    double canonicalY = 0.0;

    bool operator==(const MarkerCodeCorner&) const = default;
};

struct MarkerFiducial {
    std::string family;
    std::uint32_t id = 0;
    std::string qrContent;
    std::string qrModules;

    bool operator==(const MarkerFiducial&) const = default;
};

struct MarkerObservation {
    std::string imageId;
    std::uint32_t imageOrdinal = 0;
    ImagePoint center;
    std::array<ImagePoint, 4> corners{};
    std::vector<MarkerCodeCorner> codeCorners;

    bool operator==(const MarkerObservation&) const = default;
};

struct MarkerCoordinatePosition {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;
    std::string alignmentId;
    std::string alignmentFingerprint;

    bool operator==(const MarkerCoordinatePosition&) const = default;
};

struct Marker {
    std::string id;
    std::string displayName;
    MarkerKind kind = MarkerKind::Fiducial;
    std::optional<MarkerFiducial> fiducial;
    bool excludedFromSfmDueToDuplicate = false;
    std::vector<MarkerObservation> observations;
    std::optional<MarkerCoordinatePosition> coordinatePosition;

    bool operator==(const Marker&) const = default;
};

struct Shape {
    std::string id;
    std::string displayName;
    bool closed = false;
    std::vector<std::string> markerIds;

    bool operator==(const Shape&) const = default;
};

struct ScaleConstraint {
    std::string shapeId;
    double physicalLengthMeters = 0.0;

    bool operator==(const ScaleConstraint&) const = default;
};

// A default-constructed catalogue is the empty one a project without stored
// annotations has.
struct MarkerShapeCatalog {
    std::uint32_t formatVersion = kMarkerShapeCatalogFormatVersion;
    std::uint64_t nextMarkerOrdinal = 1;
    std::uint64_t nextShapeOrdinal = 1;
    std::vector<Marker> markers;
    std::vector<Shape> shapes;
    std::optional<ScaleConstraint> scale;

    bool operator==(const MarkerShapeCatalog&) const = default;
};

// One detected tag in one photo.
struct FiducialDetectionInput {
    std::string family;
    std::uint32_t id = 0;
    std::string imageId;
    std::uint32_t imageOrdinal = 0;
    ImagePoint center;
    std::array<ImagePoint, 4> corners{};
    std::vector<MarkerCodeCorner> codeCorners;
    std::string qrContent;
    std::string qrModules;

    bool operator==(const FiducialDetectionInput&) const = default;
};

}  // namespace kestrivan::domain
