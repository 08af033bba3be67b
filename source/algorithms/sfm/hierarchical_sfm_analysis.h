#pragma once

// Fingerprints of a reconstruction at a named stage of hierarchical
// reconstruction, so that two runs (or two stages of one run) can be compared
// bit for bit, and reference poses carried into the frame of the
// reconstruction under study. Every id and every bit of every pose, position
// and calibration parameter enters the hashes.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

enum class HierarchicalSfmAnalysisMode : std::int32_t {
    Off = 0,
    Detailed = 1,
};

struct HierarchicalSfmAnalysisConfig {
    HierarchicalSfmAnalysisMode mode = HierarchicalSfmAnalysisMode::Off;
    std::int32_t focus_group_id = -1;  // negative: every group
};

// Values 0 .. 11 are named; any other value is "invalid".
enum class HierarchicalAnalysisStage : std::int32_t {
    CurrentSeed = 0,
    CurrentCameraAccepted = 1,
    MiniGroupSeed = 2,
    MiniGroupCameraAccepted = 3,
    MiniGroupBeforeLocalBa = 4,
    MiniGroupAfterLocalBa = 5,
    MergeBeforeReconciliationA = 6,
    MergeBeforeReconciliationB = 7,
    MergeAfterReconditionA = 8,
    MergeAfterReconditionB = 9,
    MergeBeforeJointBa = 10,
    MergeAfterJointBa = 11,
};

enum class HierarchicalAnalysisReferenceKind : std::int32_t {
    None = 0,
    ReferenceSeedPose = 1,
    ReferenceCameraPose = 2,
    ReferenceSeedAndCameraPose = 3,
    ReferenceAllCameraPoses = 4,
};

struct HierarchicalAnalysisCheckpoint {
    HierarchicalAnalysisStage stage = HierarchicalAnalysisStage::CurrentSeed;
    std::int32_t context_id = -1;
    std::vector<std::int32_t> lineage_group_ids;  // ascending, unique
    std::array<std::int32_t, 9> detail_ids{};
    std::string label = "none";
    std::string note;
    bool marked = false;
    std::uint64_t cameras = 0;
    std::uint64_t points = 0;
    std::uint64_t camera_ordered_hash = 0;
    std::uint64_t camera_canonical_hash = 0;  // cameras by image_id
    std::uint64_t point_ordered_hash = 0;
    std::uint64_t point_canonical_hash = 0;  // points by track_id
    std::uint64_t calibration_canonical_hash = 0;
};

inline constexpr std::uint64_t kHierarchicalHashStart = 0x14650fb0739d0383ULL;

// One step h = (h XOR value) * 0x100000001b3 (mod 2^64); hash must not be null.
void hashValue(std::uint64_t* hash, std::uint64_t value);
// Steps with the IEEE-754 bits, so -0.0 and +0.0 differ; value must be finite.
void hashDouble(std::uint64_t* hash, double value);

// Image ids must be non-negative and unique; the hash follows the given order.
std::uint64_t hashCameras(const std::vector<RegisteredCamera>& cameras);
// Track ids must be non-negative and unique; the hash follows the given order.
std::uint64_t hashPoints(const std::vector<TriangulatedPoint>& points);
// Groups in group_id order, so the order of `groups` does not matter; the
// projection kind is not part of the hash.
std::uint64_t hashCalibrations(const SfmCalibrationState& state);

// Takes the lineage over (the caller's vector is left empty) and stores it
// sorted; a repeated id is a broken precondition.
HierarchicalAnalysisCheckpoint buildHierarchicalAnalysisCheckpoint(HierarchicalAnalysisStage stage,
                                                                   std::int32_t context_id,
                                                                   std::vector<std::int32_t>&& lineage_group_ids,
                                                                   const std::array<std::int32_t, 9>& detail_ids,
                                                                   const std::vector<RegisteredCamera>& cameras,
                                                                   const std::vector<TriangulatedPoint>& points,
                                                                   const SfmCalibrationState& calibration_state);

bool hierarchicalAnalysisWantsLineage(const HierarchicalSfmAnalysisConfig& config,
                                      const std::vector<std::int32_t>& lineage_group_ids);

const char* hierarchicalSfmAnalysisModeName(HierarchicalSfmAnalysisMode mode) noexcept;
const char* hierarchicalAnalysisStageName(HierarchicalAnalysisStage stage) noexcept;
const char* hierarchicalAnalysisReferenceKindName(HierarchicalAnalysisReferenceKind kind) noexcept;

// ---- Reference-relative cameras --------------------------------------------
// A pose's quaternion R(q) rotates camera to world and its centre is a world
// position, so a similarity of the world acts on the centre as on a point.

using RowMajorRotation = std::array<double, 9>;

// Not normalised: the matrix of q exactly as given.
RowMajorRotation quaternionRotationMatrix(const std::array<double, 4>& quaternion);
// Unit quaternion (w, x, y, z) with w >= 0 (Shepperd's method).
std::array<double, 4> rotationQuaternion(const RowMajorRotation& rotation);

// The two cameras of a normalised two-view seed from reference poses: image_a
// at the origin with identity rotation, image_b at unit distance.
std::vector<RegisteredCamera> buildReferenceRelativeSeedCameras(
    std::int32_t image_a,
    std::int32_t image_b,
    const std::unordered_map<std::int32_t, RegisteredCamera>& reference_cameras_by_image);

// The reference pose of image_id carried into the frame and scale of the
// registered cameras: the scale is the upper median of the pairwise centre
// distance ratios, the frame is anchored on the first registered camera.
RegisteredCamera buildReferenceRelativeCamera(
    std::int32_t image_id,
    const std::vector<RegisteredCamera>& registered_cameras,
    const std::unordered_map<std::int32_t, RegisteredCamera>& reference_cameras_by_image);

}  // namespace kestrivan::algorithms::sfm
