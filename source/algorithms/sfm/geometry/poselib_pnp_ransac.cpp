#include "algorithms/sfm/geometry/poselib_pnp_ransac.h"

#include <cmath>
#include <vector>

#include "algorithms/sfm/geometry/poselib_p3p_adapter.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::geometry {
namespace {

constexpr std::int32_t kPoseLibBatchSize = 32;

}  // namespace

PnpSolverResult solvePoseLibDingRansacBearings(std::span<const Point3> /*points_3d*/,
                                               std::span<const Point3> /*unit_bearings*/, const PnpSolverConfig& config,
                                               double /*focal_length_px*/) {
    PnpSolverResult result;
    result.solver = config.solver;
    result.batch_size = kPoseLibBatchSize;
    result.refinement_deferred_to_bundle = true;
    result.workers = 1;
    result.median_inlier_error_px = -1.0;
    result.p95_inlier_error_px = -1.0;
    if (!poseLibDingAvailable()) {
        result.error_code = "POSELIB_NOT_AVAILABLE";
        return result;
    }
    // Unreachable while the build carries no solver; a provided one runs
    // its RANSAC here.
    result.error_code = "POSELIB_NOT_AVAILABLE";
    return result;
}

PnpSolverResult solvePoseLibDingRansacNormalized(std::span<const Point3> points_3d,
                                                 std::span<const Point2> normalized_rays, const PnpSolverConfig& config,
                                                 double focal_length_px) {
    std::vector<Point3> bearings;
    bearings.reserve(normalized_rays.size());
    for (const Point2& ray : normalized_rays) {
        const double x = ray[0];
        const double y = ray[1];
        const double norm = std::hypot(std::hypot(x, y), 1.0);
        RASSERT(std::isfinite(norm) && norm > 1e-12, x, y, norm, normalized_rays.size());
        bearings.push_back({x / norm, y / norm, 1.0 / norm});
    }
    return solvePoseLibDingRansacBearings(points_3d, bearings, config, focal_length_px);
}

}  // namespace kestrivan::algorithms::sfm::geometry
