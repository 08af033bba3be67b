#pragma once

// OpenCV-backed geometry. PnP: cv::solvePnPRansac on pixels of a pinhole
// camera or on normalized rays, an optional refit on its inliers, and a
// re-check of the returned pose with the system's own projection and
// threshold, so that the reported inliers are the ones the system itself
// accepts, not the ones OpenCV returned.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "algorithms/sfm/geometry/pnp_solver.h"
#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::sfm::geometry {

struct OpenCvPnpConfig {
    double reprojection_error_px = 0.0;  // RANSAC and re-check threshold
    double confidence = 0.0;
    std::int32_t min_inliers = 0;      // of the re-check
    std::int32_t max_iterations = 0;   // below 1 taken as 1
    std::uint64_t seed = 0;            // of OpenCV's default generator
    bool use_epnp = false;             // EPnP minimal solver, else iterative
    bool refine_with_inliers = false;  // iterative refit on the RANSAC inliers
};

struct OpenCvPnpResult {
    // World to camera: camera coordinates of X are rotation (X - center).
    std::array<double, 9> rotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};  // row-major
    std::array<double, 3> center{};
    std::int32_t inlier_count = 0;
    std::vector<std::int32_t> inliers;  // ascending after the re-check
    bool returned_pose_checked = false;
    std::uint64_t support_input_count = 0;
    std::uint64_t ransac_mask_count = 0;
    std::uint64_t verified_count = 0;
    std::uint64_t retained_mask_count = 0;
    // Each correspondence is verified or rejected for exactly one cause.
    std::uint64_t nonpositive_depth = 0;
    std::uint64_t nonfinite = 0;
    std::uint64_t reprojection_outliers = 0;
    double gate_solver_units = 0.0;
    double validation_seconds = 0.0;
    bool refinement_attempted = false;
    bool refinement_applied = false;
    std::string error_code;
};

OpenCvPnpResult solveOpenCvPnpRansacPinhole(std::span<const Point3> points_3d, std::span<const Point2> pixels,
                                            const PinholeIntrinsics& intrinsics, const OpenCvPnpConfig& config);

// The pixel threshold is turned into normalized units with focal_length_px
// (when that is finite and positive).
OpenCvPnpResult solveOpenCvPnpRansacNormalized(std::span<const Point3> points_3d,
                                               std::span<const Point2> normalized_rays, const OpenCvPnpConfig& config,
                                               double focal_length_px);

// Re-checks the pose of `result` against every correspondence with the
// pinhole model (radial k1, k2) and rewrites its inliers, counters and
// error. The caller guarantees equal sizes, a finite positive threshold and
// focal length, finite intrinsics, minimum_inliers >= 0 and unique in-range
// inlier indices (runtime checks).
void revalidatePnpSupport(std::span<const Point3> points_3d, std::span<const Point2> observations,
                          const PinholeIntrinsics& intrinsics, std::int32_t minimum_inliers, OpenCvPnpResult& result,
                          double threshold);

}  // namespace kestrivan::algorithms::sfm::geometry
