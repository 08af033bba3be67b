#include "algorithms/sfm/geometry/pnp_solver.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/geometry/opencv_adapter/opencv_geometry_adapter.h"
#include "algorithms/sfm/geometry/opencv_owned_pnp_ransac.h"
#include "algorithms/sfm/geometry/poselib_p3p_adapter.h"
#include "algorithms/sfm/geometry/poselib_pnp_ransac.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::geometry {

std::string_view toString(PnpSolver solver) noexcept {
    switch (solver) {
        case PnpSolver::OpenCvCurrent:
            return "opencv_current";
        case PnpSolver::OpenCvIterative:
            return "opencv_iterative";
        case PnpSolver::OpenCvEpnp:
            return "opencv_epnp";
        case PnpSolver::OpenCvOwnedSerial:
            return "opencv_owned_serial";
        case PnpSolver::OpenCvOwnedParallel:
            return "opencv_owned_parallel";
        case PnpSolver::OpenGvKneip:
            return "opengv_kneip";
        case PnpSolver::OpenGvGao:
            return "opengv_gao";
        case PnpSolver::OpenGvEpnp:
            return "opengv_epnp";
        case PnpSolver::PoseLibDing:
            return "poselib_ding";
    }
    return "invalid";
}

bool pnpSolverAvailable(PnpSolver solver) noexcept {
    switch (solver) {
        case PnpSolver::OpenCvCurrent:
        case PnpSolver::OpenCvIterative:
        case PnpSolver::OpenCvEpnp:
        case PnpSolver::OpenGvKneip:
            return true;
        case PnpSolver::OpenCvOwnedSerial:
        case PnpSolver::OpenCvOwnedParallel:
            return openCvOwnedPnpAvailable();
        case PnpSolver::PoseLibDing:
            return poseLibDingAvailable();
        case PnpSolver::OpenGvGao:
        case PnpSolver::OpenGvEpnp:
            return false;
    }
    return false;
}

PnpSolver bearingPnpSolver(PnpSolver solver) noexcept {
    return solver == PnpSolver::OpenCvCurrent ? PnpSolver::OpenGvKneip : solver;
}

double percentile(std::vector<double> values, double q) {
    if (values.empty()) {
        return -1.0;
    }
    std::sort(values.begin(), values.end());
    const double position = q * static_cast<double>(values.size() - 1);
    const double lower_position = std::floor(position);
    const double upper_position = std::ceil(position);
    // A q outside [0, 1] (or NaN) lands outside the list.
    const auto index = [&values](double at) {
        const auto n = static_cast<double>(values.size());
        return at >= 0.0 && at < n ? static_cast<std::size_t>(at) : values.size();
    };
    const std::size_t lower = index(lower_position);
    const std::size_t upper = index(upper_position);
    RASSERT(lower < values.size() && upper < values.size(), lower, upper, values.size(), q);
    if (lower == upper) {
        return values[lower];
    }
    const double fraction = position - static_cast<double>(lower);
    return values[lower] * (1.0 - fraction) + values[upper] * fraction;
}

}  // namespace kestrivan::algorithms::sfm::geometry

namespace kestrivan::algorithms::sfm::geometry {
namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

PnpSolverResult defaultResult(const PnpSolverConfig& config) {
    PnpSolverResult result;
    result.solver = config.solver;
    return result;
}

bool weightedRequest(std::span<const CorrespondenceEvidence> evidence) {
    return !evidence.empty() && hasNonUnitEvidenceWeight(evidence);
}

bool openGvFamily(PnpSolver solver) {
    return solver == PnpSolver::OpenGvKneip || solver == PnpSolver::OpenGvGao || solver == PnpSolver::OpenGvEpnp;
}

bool openCvBacked(PnpSolver solver) {
    return solver == PnpSolver::OpenCvCurrent || solver == PnpSolver::OpenCvIterative ||
           solver == PnpSolver::OpenCvEpnp;
}

OpenCvPnpConfig openCvSettings(const PnpSolverConfig& config) {
    OpenCvPnpConfig settings;
    settings.reprojection_error_px = config.reprojection_error_px;
    settings.confidence = config.confidence;
    settings.min_inliers = config.min_inliers;
    settings.max_iterations = config.max_iterations;
    settings.seed = config.seed;
    switch (config.solver) {
        case PnpSolver::OpenCvEpnp:
            settings.use_epnp = true;
            settings.refine_with_inliers = true;
            break;
        case PnpSolver::OpenCvIterative:
            settings.use_epnp = false;
            settings.refine_with_inliers = true;
            break;
        default:
            settings.use_epnp = config.opencv_current_use_epnp;
            settings.refine_with_inliers = config.opencv_current_refine_inliers;
            break;
    }
    return settings;
}

PnpSolverResult fromOpenCv(const OpenCvPnpResult& source, const PnpSolverConfig& config, double seconds) {
    PnpSolverResult result = defaultResult(config);
    for (int column = 0; column < 3; ++column) {
        for (int row = 0; row < 3; ++row) {
            result.pose[static_cast<std::size_t>(3 * column + row)] =
                source.rotation[static_cast<std::size_t>(3 * row + column)];
        }
    }
    result.pose[9] = source.center[0];
    result.pose[10] = source.center[1];
    result.pose[11] = source.center[2];
    result.inlier_count = source.inlier_count;
    result.inliers = source.inliers;
    result.returned_pose_checked = source.returned_pose_checked;
    result.support_input_count = source.support_input_count;
    result.ransac_mask_count = source.ransac_mask_count;
    result.verified_count = source.verified_count;
    result.retained_mask_count = source.retained_mask_count;
    result.nonpositive_depth = source.nonpositive_depth;
    result.nonfinite = source.nonfinite;
    result.reprojection_outliers = source.reprojection_outliers;
    result.gate_solver_units = source.gate_solver_units;
    result.validation_seconds = source.validation_seconds;
    result.error_code = source.error_code;
    result.refinement_attempted = source.refinement_attempted;
    result.refinement_applied = source.refinement_applied;
    result.iterations = -1;
    result.hypotheses = -1;
    result.workers = 1;
    result.solver_seconds = seconds;
    return result;
}

// Bearings to rays on the z = 1 plane; false at the first bearing that does
// not point in front of the image plane.
bool bearingsToRays(std::span<const Point3> bearings, std::vector<Point2>& rays) {
    rays.clear();
    rays.reserve(bearings.size());
    for (const Point3& b : bearings) {
        if (!(b[2] > 1e-12)) {
            return false;
        }
        rays.push_back({b[0] / b[2], b[1] / b[2]});
    }
    return true;
}

}  // namespace

PnpSolverResult solvePnpRansacNormalized(std::span<const Point3> points_3d, std::span<const Point2> normalized_rays,
                                         const PnpSolverConfig& config,
                                         std::span<const CorrespondenceEvidence> evidence, double focal_length_px) {
    const Clock::time_point start = Clock::now();
    RASSERT(points_3d.size() == normalized_rays.size() && config.min_inliers >= 0 && config.max_iterations > 0 &&
                config.maximum_workers >= 1 && std::isfinite(config.reprojection_error_px) &&
                config.reprojection_error_px > 0.0 && std::isfinite(config.confidence) && config.confidence > 0.0 &&
                config.confidence < 1.0 && std::isfinite(focal_length_px) && focal_length_px > 0.0,
            points_3d.size(), normalized_rays.size(), config.min_inliers, config.max_iterations, config.maximum_workers,
            config.reprojection_error_px, config.confidence, focal_length_px, toString(config.solver));
    const bool weighted = weightedRequest(evidence);
    PnpSolverResult result;
    if (config.solver == PnpSolver::OpenGvKneip) {
        std::vector<Point3> bearings;
        bearings.reserve(normalized_rays.size());
        for (const Point2& ray : normalized_rays) {
            const double length = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + 1.0);
            bearings.push_back({ray[0] / length, ray[1] / length, 1.0 / length});
        }
        result = solveOpenGv(points_3d, bearings, config, evidence, focal_length_px);
    } else if (config.solver == PnpSolver::OpenGvGao || config.solver == PnpSolver::OpenGvEpnp) {
        result = defaultResult(config);
        result.error_code = "OPENGV_METHOD_UNAVAILABLE";
    } else if (weighted) {
        RASSERT(evidence.size() == points_3d.size(), evidence.size(), points_3d.size());
        PnpSolverConfig owned = config;
        owned.solver = PnpSolver::OpenCvOwnedSerial;
        // The serial solver takes no symmetric decomposition.
        owned.owned_epnp_use_opencv_symmetric_mtm = false;
        result = solveOpenCvOwnedPnpRansacNormalized(points_3d, normalized_rays, owned, evidence, focal_length_px);
    } else if (config.solver == PnpSolver::OpenCvOwnedSerial || config.solver == PnpSolver::OpenCvOwnedParallel) {
        result = solveOpenCvOwnedPnpRansacNormalized(points_3d, normalized_rays, config, evidence, focal_length_px);
    } else if (config.solver == PnpSolver::PoseLibDing) {
        result = solvePoseLibDingRansacNormalized(points_3d, normalized_rays, config, focal_length_px);
    } else if (openCvBacked(config.solver)) {
        const OpenCvPnpResult source =
            solveOpenCvPnpRansacNormalized(points_3d, normalized_rays, openCvSettings(config), focal_length_px);
        result = fromOpenCv(source, config, 0.0);
    } else {
        // Not a solver: nothing runs.
        result = defaultResult(config);
        result.error_code = "UNSUPPORTED_PNP_SOLVER";
    }
    result.solver_seconds = secondsSince(start);
    return result;
}

PnpSolverResult solvePnpRansacBearings(std::span<const Point3> points_3d, std::span<const Point3> unit_bearings,
                                       const PnpSolverConfig& config, std::span<const CorrespondenceEvidence> evidence,
                                       double focal_length_px) {
    const Clock::time_point start = Clock::now();
    RASSERT(points_3d.size() == unit_bearings.size() && config.min_inliers >= 0 && config.max_iterations > 0 &&
                config.maximum_workers >= 1 && std::isfinite(config.reprojection_error_px) &&
                config.reprojection_error_px > 0.0 && std::isfinite(config.confidence) && config.confidence > 0.0 &&
                config.confidence < 1.0 && std::isfinite(focal_length_px) && focal_length_px > 0.0,
            points_3d.size(), unit_bearings.size(), config.min_inliers, config.max_iterations, config.maximum_workers,
            config.reprojection_error_px, config.confidence, focal_length_px, toString(config.solver));
    for (std::size_t index = 0; index < unit_bearings.size(); ++index) {
        const Point3& b = unit_bearings[index];
        const double squared_norm = b[0] * b[0] + b[1] * b[1] + b[2] * b[2];
        RASSERT(std::isfinite(squared_norm) && squared_norm > 1e-12, index, squared_norm, unit_bearings.size());
    }

    PnpSolverResult result;
    std::vector<Point2> rays;
    if (weightedRequest(evidence)) {
        RASSERT(evidence.size() == points_3d.size(), evidence.size(), points_3d.size());
        if (openGvFamily(config.solver)) {
            result = solveOpenGv(points_3d, unit_bearings, config, evidence, focal_length_px);
        } else if (!bearingsToRays(unit_bearings, rays)) {
            result = defaultResult(config);
            result.error_code = "WEIGHTED_FULL_SPHERE_PNP_REQUIRES_OWNED_CENTRAL_SOLVER";
        } else {
            result = solvePnpRansacNormalized(points_3d, rays, config, evidence, focal_length_px);
        }
    } else if (config.solver == PnpSolver::PoseLibDing) {
        result = solvePoseLibDingRansacBearings(points_3d, unit_bearings, config, focal_length_px);
    } else if (config.solver == PnpSolver::OpenGvKneip) {
        result = solveOpenGv(points_3d, unit_bearings, config, evidence, focal_length_px);
    } else if (config.solver == PnpSolver::OpenGvGao || config.solver == PnpSolver::OpenGvEpnp) {
        result = defaultResult(config);
        result.error_code = "OPENGV_METHOD_UNAVAILABLE";
    } else if (!bearingsToRays(unit_bearings, rays)) {
        result = defaultResult(config);
        result.error_code = "FULL_SPHERE_BEARINGS_REQUIRE_CENTRAL_PNP";
    } else {
        result = solvePnpRansacNormalized(points_3d, rays, config, evidence, focal_length_px);
    }
    result.solver_seconds = secondsSince(start);
    return result;
}

PnpSolverResult solvePnpRansacPinhole(std::span<const Point3> points_3d, std::span<const Point2> pixels,
                                      const PnpSolverConfig& config, std::span<const CorrespondenceEvidence> evidence,
                                      const PinholeIntrinsics& intrinsics) {
    if (!openCvBacked(config.solver) || weightedRequest(evidence)) {
        std::vector<Point2> rays;
        rays.reserve(pixels.size());
        for (const Point2& pixel : pixels) {
            const double xd = (pixel[0] - intrinsics.cx) / intrinsics.f;
            const double yd = (pixel[1] - intrinsics.cy) / intrinsics.f;
            double x = xd;
            double y = yd;
            bool failed = false;
            // Fixed-point inversion of the radial model, a fixed 12 steps.
            for (int step = 0; step < 12 && !failed; ++step) {
                const double r2 = x * x + y * y;
                const double d = 1.0 + intrinsics.k1 * r2 + intrinsics.k2 * r2 * r2;
                if (!std::isfinite(d) || std::fabs(d) <= 1e-12) {
                    failed = true;
                    break;
                }
                x = xd / d;
                y = yd / d;
            }
            if (failed || !std::isfinite(x) || !std::isfinite(y)) {
                PnpSolverResult result = defaultResult(config);
                result.error_code = "PINHOLE_UNDISTORT_FAILED";
                return result;
            }
            rays.push_back({x, y});
        }
        return solvePnpRansacNormalized(points_3d, rays, config, evidence, intrinsics.f);
    }
    const Clock::time_point start = Clock::now();
    const OpenCvPnpResult source = solveOpenCvPnpRansacPinhole(points_3d, pixels, intrinsics, openCvSettings(config));
    return fromOpenCv(source, config, secondsSince(start));
}

PnpSolverResult solvePnpRansacFrameCalibration(std::span<const Point3> points_3d, std::span<const Point2> pixels,
                                               const MetashapeFrameCalibration& calibration,
                                               const PnpSolverConfig& config,
                                               std::span<const CorrespondenceEvidence> evidence) {
    PnpSolverResult result = defaultResult(config);
    if (points_3d.size() != pixels.size()) {
        result.error_code = "MISMATCHED_ARRAY_SIZES";
        return result;
    }
    if (!std::isfinite(calibration.f) || calibration.f <= 0.0) {
        result.error_code = "INVALID_CALIBRATION";
        return result;
    }
    domain::UndistortOptions options;
    options.maxIterations = 50;
    options.tolerance = 1e-10;
    switch (calibration.projection) {
        case CentralCameraProjection::Equidistant:
        case CentralCameraProjection::Equisolid: {
            std::vector<Point3> bearings;
            bearings.reserve(pixels.size());
            for (const Point2& pixel : pixels) {
                Point3 bearing{};
                if (!domain::cameraPixelToBearing(calibration, bearing.data(), options, pixel[0], pixel[1])) {
                    result.error_code = "UNDISTORT_FAILED";
                    return result;
                }
                bearings.push_back(bearing);
            }
            PnpSolverConfig fisheye = config;
            fisheye.solver = bearingPnpSolver(config.solver);
            return solvePnpRansacBearings(points_3d, bearings, fisheye, evidence, calibration.f);
        }
        case CentralCameraProjection::Frame: {
            std::vector<Point2> rays;
            rays.reserve(pixels.size());
            for (const Point2& pixel : pixels) {
                Point2 ray{};
                if (!domain::undistortPixelIteratively(calibration, &ray[0], &ray[1], options, pixel[0], pixel[1])) {
                    result.error_code = "UNDISTORT_FAILED";
                    return result;
                }
                rays.push_back(ray);
            }
            return solvePnpRansacNormalized(points_3d, rays, config, evidence, calibration.f);
        }
    }
    result.error_code = "UNSUPPORTED_PROJECTION";
    return result;
}

}  // namespace kestrivan::algorithms::sfm::geometry
