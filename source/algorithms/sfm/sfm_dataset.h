#pragma once

// The calibration state of one structure-from-motion run: which calibration
// group owns every image, how large every image is, and each group's camera
// model. Images are addressed by a dense index 0 .. image count - 1.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace kestrivan::algorithms::sfm {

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

struct SfmCalibrationGroup {
    std::int32_t group_id = 0;
    MetashapeFrameCalibration calibration;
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

}  // namespace kestrivan::algorithms::sfm
