#pragma once

// Two-view geometry on OpenCV: linear triangulation of index-aligned
// correspondences through two explicit projection matrices, recovery of the
// second camera's rotation and translation from an essential matrix, and the
// pinhole camera matrix both of them are built from.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::sfm::geometry {

// A 3x4 projection matrix, row by row: rows P0, P1, P2. A world point X
// images at (P0 (X, 1), P1 (X, 1)) / P2 (X, 1).
using ProjectionMatrix = std::array<double, 12>;

// The result of the two-view and multi-view triangulations. Each entry of
// `points` is {x, y, z, w}: the point after division by its homogeneous scale,
// and that scale w itself. `triangulated_count` always equals the size of
// `points`; what counts as positive depth and which entries get a
// reprojection error (in pixels) is stated by each operation.
struct TriangulationResult {
    std::vector<std::array<double, 4>> points;
    std::uint64_t positive_depth_count = 0;
    std::uint64_t triangulated_count = 0;
    std::vector<double> reprojection_errors;
    double median_reprojection_error = 0.0;
    double p95_reprojection_error = 0.0;
};

// The second camera's pose relative to the first: x_b = R x_a + t in camera
// coordinates, `rotation` row by row, `translation` as OpenCV returns it
// (unit length). `inliers` holds one byte per correspondence (1 where OpenCV
// kept it). `error` is empty on success, else "MISMATCHED_ARRAY_SIZES",
// "INVALID_INTRINSICS" or "RECOVER_POSE_FAILED".
struct RelativePoseRecovery {
    std::array<double, 9> rotation{};
    std::array<double, 3> translation{};
    std::vector<std::uint8_t> inliers;
    std::int32_t inlier_count = 0;
    std::string error;
};

// Sorts `errors` ascending and takes entry floor(n / 2) as the median and
// entry min(n - 1, floor(0.95 n)) as the 95th percentile; both 0 when empty.
// The caller passes only the values that should count (finite ones).
void summarizeReprojectionErrors(std::vector<double> errors, double* median, double* p95);

// Triangulates correspondence i of `points_a` and `points_b` (pixels in the
// units of the matrices) with cv::triangulatePoints. Every correspondence
// gets an entry of `points`, in input order, even where the division by w
// gives infinities or NaN; callers test finiteness and |w|. Positive depth is
// a finite z > 0 (z is a world coordinate: the depth in view a when
// P_a = K [I | 0]);
// only such points whose reprojections into both views are finite get an
// error, the mean of their two pixel distances. The lists must be equally
// long and not empty (OpenCV's own checks raise otherwise).
TriangulationResult triangulatePoints(const ProjectionMatrix& projection_a,
                                      const ProjectionMatrix& projection_b,
                                      const std::vector<std::array<double, 2>>& points_a,
                                      const std::vector<std::array<double, 2>>& points_b);

// Recovers R and t from the essential matrix E (row by row, in normalised
// image coordinates) and pixel correspondences of two pinhole cameras: each
// pixel is normalised with its own image's f, cx and cy (k1, k2 unused) and
// cv::recoverPose decides the cheirality of every correspondence, with its
// built-in distance limit. No correspondences at all fail like no inliers.
RelativePoseRecovery recoverRelativePose(const std::array<double, 9>& essential,
                                         const std::vector<std::array<double, 2>>& pixels_a,
                                         const std::vector<std::array<double, 2>>& pixels_b,
                                         const PinholeIntrinsics& intrinsics_a,
                                         const PinholeIntrinsics& intrinsics_b);

// [[f, 0, cx], [0, f, cy], [0, 0, 1]], row by row.
std::array<double, 9> pinholeCameraMatrix(const PinholeIntrinsics& intrinsics);

}  // namespace kestrivan::algorithms::sfm::geometry
