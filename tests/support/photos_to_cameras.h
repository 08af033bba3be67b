#pragma once

// Photos to cameras for tests and benchmarks: grey images go through Vulkan
// SIFT detection, the streamed matcher (in-memory store), the standalone
// quality tracks, covisibility, the standalone quality seed and the
// incremental reconstruction with the "standalone_quality_v5" profile; and a
// similarity alignment of estimated cameras to known ones (Umeyama on the
// camera centres) with the rotation and centre errors after it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/sift_detector_config.h"
#include "algorithms/sfm/incremental_sfm.h"
#include "algorithms/sfm/registered_camera.h"
#include "base/image/image.h"

namespace kestrivan::test_support {

// The starting calibration of every image of one size: focal length and
// principal point in pixels, the principal point measured from the image's
// top-left corner (pixel centres at i + 0.5).
struct ChainIntrinsics {
    double focal_px = 0.0;
    double cx = 0.0;
    double cy = 0.0;
};

struct PhotosToCamerasOptions {
    algorithms::SiftDetectorConfig detector;
    std::int32_t threads = 1;
    // The starting calibration of the images of one size (every image of
    // one size shares one calibration group); required.
    std::function<ChainIntrinsics(int width, int height)> intrinsics_for_size;
};

// Wall time of each stage, seconds.
struct PhotosToCamerasTimings {
    double detection = 0.0;
    double matching = 0.0;
    double tracks = 0.0;
    double seed = 0.0;
    double reconstruction = 0.0;
};

struct PhotosToCamerasResult {
    // Empty when the reconstruction ran and succeeded; else the first
    // stage's failure ("DETECTION: ...", "SEED: ...", "SFM: ...").
    std::string failure;
    std::vector<std::size_t> keypoints_per_image;
    std::size_t fine_pairs = 0;
    std::size_t fine_matches = 0;
    std::size_t tracks = 0;
    int seed_image_a = -1;
    int seed_image_b = -1;
    std::size_t seed_points = 0;
    algorithms::sfm::IncrementalSfmResult sfm;
    // One group per image size, in order of first appearance.
    std::vector<std::array<int, 2>> group_sizes;
    std::vector<ChainIntrinsics> group_intrinsics;
    PhotosToCamerasTimings seconds;
};

// `images` are Gray8. Throws when the Vulkan detector or matcher cannot run.
PhotosToCamerasResult runPhotosToCameras(const std::vector<base::image::Image>& images,
                                         const PhotosToCamerasOptions& options);

// X_truth ~ scale * rotation * X_estimate + translation (rotation row-major).
struct SimilarityTransform {
    double scale = 1.0;
    std::array<double, 9> rotation{1, 0, 0, 0, 1, 0, 0, 0, 1};
    std::array<double, 3> translation{0, 0, 0};
    bool valid = false;  // false with fewer than three points or degenerate spread
};

// Least-squares similarity taking `from` onto `to` (Umeyama 1991).
SimilarityTransform estimateSimilarity(const std::vector<std::array<double, 3>>& from,
                                       const std::vector<std::array<double, 3>>& to);

// A known camera: camera-to-world rotation (row-major) and centre.
struct KnownCamera {
    std::array<double, 9> camera_to_world{};
    std::array<double, 3> centre{};
};

struct CameraAlignmentErrors {
    SimilarityTransform alignment;
    std::vector<std::int32_t> image_ids;          // the registered images compared
    std::vector<double> rotation_error_degrees;   // per compared image
    std::vector<double> centre_error;             // per compared image, in the truth's units
    double maximum_rotation_error_degrees = 0.0;
    double maximum_centre_error = 0.0;
};

// Aligns the registered cameras' centres to the known ones of the same
// images and measures each camera's rotation and centre error after it.
CameraAlignmentErrors cameraErrorsAfterAlignment(const std::vector<algorithms::sfm::RegisteredCamera>& estimated,
                                                 const std::vector<KnownCamera>& truth);

}  // namespace kestrivan::test_support
