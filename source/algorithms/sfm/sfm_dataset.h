#pragma once

// The calibration state of one structure-from-motion run: which calibration
// group owns every image, how large every image is, and each group's camera
// model; the per-image calibrations the solvers read, derived from it; and
// the complete input of the incremental engine with its validation. Images
// are addressed by a dense index 0 .. image count - 1.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrivan::algorithms::sfm {

struct FeatureTrack;
struct CovisibilityReport;
struct KeypointMap;
struct RigModel;

enum class CentralCameraProjection : std::int32_t {
    Frame = 0,        // perspective with the frame-camera distortion terms
    Equidistant = 1,  // fisheye
    Equisolid = 2,    // fisheye, equisolid-angle
};

// One camera model. The 13 doubles are always listed, hashed and compared in
// the order f, cx, cy, b1, b2, k1, k2, k3, k4, p1, p2, p3, p4. Inside a
// calibration group (cx, cy) is measured from the image's top-left corner.
struct MetashapeFrameCalibration {
    CentralCameraProjection projection = CentralCameraProjection::Frame;
    std::int32_t width = 0;
    std::int32_t height = 0;
    double f = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    double b1 = 0.0;  // affinity
    double b2 = 0.0;  // skew
    double k1 = 0.0;
    double k2 = 0.0;
    double k3 = 0.0;
    double k4 = 0.0;
    double p1 = 0.0;
    double p2 = 0.0;
    double p3 = 0.0;
    double p4 = 0.0;
};

// Which of the 13 intrinsics (f, cx, cy, b1, b2, k1..k4, p1..p4, in that
// order) a bundle adjustment may change; true means free.
using IntrinsicsFreeMask = std::array<bool, 13>;

struct SfmCalibrationGroup {
    std::int32_t group_id = 0;
    MetashapeFrameCalibration calibration;
    IntrinsicsFreeMask free_mask{};  // all fixed unless a stage frees some
};

struct SfmImageExtent {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

struct SfmCalibrationState {
    std::vector<SfmCalibrationGroup> groups;
    std::unordered_map<std::int32_t, std::int32_t> group_by_image;
    std::unordered_map<std::int32_t, SfmImageExtent> image_extent_by_image;
};

// The pinhole view of a calibration, for PnP and triangulation on rays.
struct PinholeIntrinsics {
    double f = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    double k1 = 0.0;
    double k2 = 0.0;
};

// Empty when the state is valid for image_count images, else the code of the
// first failed check. Never throws for invalid input.
std::string validateSfmCalibrationState(const SfmCalibrationState& state, std::int32_t image_count);

// The owning group id of every image 0 .. image_count - 1, in image order.
// The state must be valid (runtime check).
std::vector<std::int32_t> denseCalibrationOwnership(const SfmCalibrationState& state, std::int32_t image_count);

// A 64-bit fingerprint of the state restricted to images 0 .. image_count - 1
// that does not depend on the order of `groups` or of the maps. The state
// must be valid (runtime check).
std::uint64_t sfmCalibrationStateCanonicalHash(const SfmCalibrationState& state, std::int32_t image_count);

// Per-image calibrations in the two forms the solvers take.
struct SfmProjectionAdapters {
    // f, cx, cy, k1, k2 of the owning group, principal point from the
    // top-left corner; made whatever the group's projection.
    std::unordered_map<std::int32_t, PinholeIntrinsics> pinhole_by_image;
    // The owning group's calibration with the principal point as an offset
    // from the image centre (the form the camera model projects with); empty
    // unless requested.
    std::unordered_map<std::int32_t, MetashapeFrameCalibration> metashape_by_image;
    // Image 0's pinhole, for code that still takes a single one.
    PinholeIntrinsics compatibility_intrinsics;
};

// The state must be valid for image_count (runtime check).
SfmProjectionAdapters buildSfmProjectionAdapters(const SfmCalibrationState& state,
                                                 std::int32_t image_count,
                                                 bool include_frame_calibrations);

// The input of the incremental engine. Every pointer refers to data of the
// caller that must outlive the dataset's use.
struct SfmDataset {
    std::int32_t image_count = 0;
    const std::vector<FeatureTrack>* tracks = nullptr;
    const CovisibilityReport* covisibility = nullptr;
    const KeypointMap* keypoints = nullptr;
    const SfmCalibrationState* calibration_state = nullptr;
    const std::unordered_map<std::int32_t, PinholeIntrinsics>* pinhole_calibrations = nullptr;
    // Centred form (see SfmProjectionAdapters); empty for pinhole-only runs,
    // never null.
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>* frame_calibrations = nullptr;
    const RigModel* rig = nullptr;  // may be null: no rigs
    PinholeIntrinsics compatibility_intrinsics;
};

// Empty when the dataset is valid, else the code of the first failed check.
// Every per-image calibration must equal its group's exactly. When a frame
// calibration is not the exact centred form of its group, one
// "[sfm-dataset]" line naming the first differing field goes to the standard
// error stream. Changes nothing; never throws for invalid input.
std::string validateSfmDataset(const SfmDataset& dataset);

}  // namespace kestrivan::algorithms::sfm
