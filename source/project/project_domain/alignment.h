#pragma once

// One camera alignment of the project: summary statistics and timing, the
// calibration groups and which image uses which, one pose per image, fiducial
// marker geometries, which 3D points belong to which time moment, and the
// references to the packs that hold the bulk data. The user's point
// deletions are attached when the alignment is loaded from a project root;
// they live in an asset of their own, never in the alignment document.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrivan::domain {

// World-to-camera pose of one image; the quaternion is scalar first.
struct CameraPose {
    std::string imageId;
    std::uint32_t imageOrdinal = 0;
    bool aligned = false;
    std::string cameraGroupId;
    float qw = 0.0F;
    float qx = 0.0F;
    float qy = 0.0F;
    float qz = 0.0F;
    float tx = 0.0F;
    float ty = 0.0F;
    float tz = 0.0F;
    float reprojectionError = -1.0F;  // -1 when unknown

    bool operator==(const CameraPose&) const = default;
};

// Intrinsics shared by the images of one calibration group. The principal
// point is in absolute image pixels; the coefficients are the camera model's.
struct AlignmentCalibrationGroup {
    std::string id;
    std::string projection;  // "frame", "equidistant" or "equisolid"
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    double f = 0.0;
    double principalX = 0.0;
    double principalY = 0.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double k1 = 0.0;
    double k2 = 0.0;
    double k3 = 0.0;
    double k4 = 0.0;
    double p1 = 0.0;
    double p2 = 0.0;
    double p3 = 0.0;
    double p4 = 0.0;

    bool operator==(const AlignmentCalibrationGroup&) const = default;
};

// The calibration group one image uses.
struct CalibrationOwner {
    std::string imageId;
    std::uint32_t imageOrdinal = 0;
    std::string cameraGroupId;

    bool operator==(const CalibrationOwner&) const = default;
};

struct FiducialSemanticPoint {
    std::uint8_t id = 0;
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    bool operator==(const FiducialSemanticPoint&) const = default;
};

struct FiducialCorner {
    double x = 0.0;
    double y = 0.0;
    double z = 0.0;

    bool operator==(const FiducialCorner&) const = default;
};

// The triangulated geometry of one fiducial marker at one time moment.
struct FiducialGeometry {
    std::string markerId;
    std::string timeMomentId;
    double cx = 0.0;
    double cy = 0.0;
    double cz = 0.0;
    std::array<FiducialCorner, 4> corners{};
    std::uint8_t cornerMask = 0;  // bit i set: corner i was triangulated
    std::vector<FiducialSemanticPoint> semantics;  // at most 40, ids pairwise different

    bool operator==(const FiducialGeometry&) const = default;
};

// Points firstPoint .. firstPoint + pointCount - 1 of the points3D pack
// belong to the time moment timeMomentId.
struct TemporalPointRange {
    std::uint64_t firstPoint = 0;
    std::uint64_t pointCount = 0;
    std::string timeMomentId;

    bool operator==(const TemporalPointRange&) const = default;
};

// The observation coordinates file of a version 4 alignment.
struct ObservationCoordinatesRef {
    std::string path;
    std::string sha256;  // 64 lower-case hexadecimal digits
    std::uint32_t imageCount = 0;
    std::uint64_t keypointCount = 0;

    bool operator==(const ObservationCoordinatesRef&) const = default;
};

struct AlignmentPackRef {
    std::string path;  // relative path as the project store records it
    std::uint32_t formatVersion = 1;
    std::string sha256;

    bool operator==(const AlignmentPackRef&) const = default;
};

struct Alignment {
    std::string id;
    std::uint32_t formatVersion = 1;  // 1 to 4
    std::string algorithm;
    std::string algorithmVersion;
    std::string settingsHash;
    std::string inputFingerprint;
    std::uint32_t totalImages = 0;
    std::uint32_t alignedImages = 0;
    std::uint64_t points3d = 0;
    std::uint64_t observations = 0;
    float averageReprojectionError = -1.0F;  // -1 when unknown, like the two below
    float medianReprojectionError = -1.0F;
    float p95ReprojectionError = -1.0F;
    std::uint64_t inputPreparationElapsedMs = 0;
    std::uint64_t calibrationElapsedMs = 0;
    std::uint64_t seedInitializationElapsedMs = 0;
    std::uint64_t incrementalReconstructionElapsedMs = 0;
    std::uint64_t resultPreparationElapsedMs = 0;
    std::uint64_t totalElapsedMs = 0;  // the sum of the five above
    std::vector<CameraPose> cameraPoses;
    std::vector<FiducialGeometry> fiducialGeometries;
    std::vector<AlignmentCalibrationGroup> calibrationGroups;
    std::vector<CalibrationOwner> calibrationOwners;
    std::vector<TemporalPointRange> temporalPointRanges;
    std::optional<ObservationCoordinatesRef> observationCoordinates;
    std::string colorSourceType;
    std::string thumbnailIndexAsset;  // empty for none
    AlignmentPackRef pointsPack;
    AlignmentPackRef tracksPack;
    // One byte per point in point order, non-zero for a point the user
    // deleted; null when no deletions are attached. Read-only and shared, so
    // copies of the alignment do not duplicate the bytes (and compare equal
    // only while they share them).
    std::shared_ptr<const std::vector<std::uint8_t>> pointDeletions;
    std::string pointDeletionsSha256;  // SHA-256 of the attached deletion asset; empty when none

    bool operator==(const Alignment&) const = default;
};

// Whether the temporal point ranges assign every one of `pointCount` points
// to exactly one time moment, in order and without gaps, and the format
// version allows that layout. Versions 1, 2 and 4 carry no ranges; version 3
// needs them as soon as there is a point.
inline bool validAlignmentPointOwnership(const Alignment& alignment, std::uint64_t pointCount) {
    if (alignment.temporalPointRanges.empty()) {
        return alignment.formatVersion <= 2 || alignment.formatVersion == 4 || pointCount == 0;
    }
    std::uint64_t covered = 0;
    for (const TemporalPointRange& range : alignment.temporalPointRanges) {
        if (range.timeMomentId.empty() || range.firstPoint != covered || range.pointCount == 0 ||
            range.pointCount > pointCount - covered) {
            return false;
        }
        covered += range.pointCount;
    }
    return covered == pointCount && alignment.formatVersion >= 3;
}

}  // namespace kestrivan::domain
