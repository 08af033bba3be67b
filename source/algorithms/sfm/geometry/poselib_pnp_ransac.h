#pragma once

// The PnP back end of "poselib_ding": Ding et al.'s P3P inside a RANSAC on
// bearings. This build carries no such solver (poseLibDingAvailable() is
// false), so every call reports "POSELIB_NOT_AVAILABLE" with the default
// pose and no inliers; callers that check pnpSolverAvailable never get here.

#include <span>

#include "algorithms/sfm/geometry/pnp_solver.h"

namespace kestrivan::algorithms::sfm::geometry {

PnpSolverResult solvePoseLibDingRansacBearings(std::span<const Point3> points_3d, std::span<const Point3> unit_bearings,
                                               const PnpSolverConfig& config, double focal_length_px);

// Rays (x, y) become the unit bearings (x, y, 1) / |(x, y, 1)|; every ray
// must be finite (runtime check).
PnpSolverResult solvePoseLibDingRansacNormalized(std::span<const Point3> points_3d,
                                                 std::span<const Point2> normalized_rays, const PnpSolverConfig& config,
                                                 double focal_length_px);

}  // namespace kestrivan::algorithms::sfm::geometry
