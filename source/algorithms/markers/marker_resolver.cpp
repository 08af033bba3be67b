#include "algorithms/markers/marker_resolver.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <set>

#include <Eigen/Dense>

#include "algorithms/sfm/camera_model.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::markers {
namespace {

using Vec3 = Eigen::Vector3d;

constexpr double kPi = 3.141592653589793;

struct ObservationRay {
    std::uint64_t cameraIndex = 0;
    Vec3 origin = Vec3::Zero();
    Vec3 direction = Vec3::Zero();  // unit length
};

// The closest-approach midpoint of two rays and where it falls along each:
// origin + s direction on the first, origin + t direction on the second.
struct ClosestApproach {
    Vec3 midpoint = Vec3::Zero();
    double s = 0.0;
    double t = 0.0;
};

struct ProjectionEvaluation {
    bool valid = false;
    double cost = 0.0;                                  // sum of squared residual components
    std::vector<std::array<double, 2>> residuals;       // projected minus observed, per observation
};

// Rotation matrix of the quaternion (w, x, y, z) taken as it is.
Eigen::Matrix3d rotationOf(const std::array<double, 4>& q) {
    const double w = q[0];
    const double x = q[1];
    const double y = q[2];
    const double z = q[3];
    Eigen::Matrix3d r;
    r << 1.0 - 2.0 * (y * y + z * z), 2.0 * (x * y - w * z), 2.0 * (x * z + w * y),
        2.0 * (x * y + w * z), 1.0 - 2.0 * (x * x + z * z), 2.0 * (y * z - w * x),
        2.0 * (x * z - w * y), 2.0 * (y * z + w * x), 1.0 - 2.0 * (x * x + y * y);
    return r;
}

std::array<double, sfm::kMetashapeIntrinsicsCount> intrinsicsOf(const sfm::MetashapeFrameCalibration& c) {
    return {c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
}

std::optional<ObservationRay> worldRay(const std::vector<MarkerResolverCamera>& cameras,
                                       const MarkerObservation& observation) {
    RASSERT(observation.cameraIndex < cameras.size(), observation.cameraIndex, cameras.size());
    const MarkerResolverCamera& camera = cameras[observation.cameraIndex];
    const domain::UndistortOptions limits{50, 1e-10};
    double bearing[3] = {0.0, 0.0, 0.0};
    if (!domain::cameraPixelToBearing(camera.calibration, bearing, limits, observation.x, observation.y)) {
        return std::nullopt;
    }
    const std::array<double, 4>& q = camera.orientation;
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    if (!std::isfinite(norm) || norm <= 1e-15) {
        return std::nullopt;
    }
    const std::array<double, 4> unit{q[0] / norm, q[1] / norm, q[2] / norm, q[3] / norm};
    Vec3 direction = rotationOf(unit) * Vec3(bearing[0], bearing[1], bearing[2]);
    const double length = direction.norm();
    if (!std::isfinite(length) || length <= 1e-15) {
        return std::nullopt;
    }
    direction /= length;
    const Vec3 origin(camera.center[0], camera.center[1], camera.center[2]);
    if (!origin.allFinite() || !direction.allFinite()) {
        return std::nullopt;
    }
    return ObservationRay{observation.cameraIndex, origin, direction};
}

// The lines are unbounded: s or t may be negative, putting the midpoint
// behind a camera. Nothing for rays parallel within about 1e-6 rad.
std::optional<ClosestApproach> midpointOfClosestApproach(const ObservationRay& first, const ObservationRay& second) {
    const Vec3& u = first.direction;
    const Vec3& v = second.direction;
    const double c = u.dot(v);
    const double den = 1.0 - c * c;
    if (!std::isfinite(den) || den <= 1e-12) {
        return std::nullopt;
    }
    const Vec3 w = first.origin - second.origin;
    const double p = u.dot(w);
    const double q = v.dot(w);
    const double s = (c * q - p) / den;
    const double t = (q - c * p) / den;
    const Vec3 midpoint = 0.5 * ((first.origin + s * u) + (second.origin + t * v));
    if (!midpoint.allFinite()) {
        return std::nullopt;
    }
    return ClosestApproach{midpoint, s, t};
}

ProjectionEvaluation evaluate(const std::vector<MarkerResolverCamera>& cameras,
                              const std::vector<MarkerObservation>& observations,
                              const Vec3& position) {
    ProjectionEvaluation evaluation;
    evaluation.residuals.reserve(observations.size());
    for (const MarkerObservation& observation : observations) {
        RASSERT(observation.cameraIndex < cameras.size(), observation.cameraIndex, cameras.size());
        const MarkerResolverCamera& camera = cameras[observation.cameraIndex];
        const Vec3 centre(camera.center[0], camera.center[1], camera.center[2]);
        const Vec3 p = rotationOf(camera.orientation).transpose() * (position - centre);
        const auto intrinsics = intrinsicsOf(camera.calibration);
        double u = 0.0;
        double v = 0.0;
        if (!sfm::projectPointWithCameraModel(camera.calibration.projection, p.x(), p.y(), p.z(), intrinsics.data(),
                                              static_cast<double>(camera.calibration.width),
                                              static_cast<double>(camera.calibration.height), u, v, false) ||
            !std::isfinite(u) || !std::isfinite(v)) {
            break;
        }
        const std::array<double, 2> residual{u - observation.x, v - observation.y};
        if (!std::isfinite(residual[0]) || !std::isfinite(residual[1])) {
            break;
        }
        evaluation.cost += residual[0] * residual[0] + residual[1] * residual[1];
        evaluation.residuals.push_back(residual);
    }
    evaluation.valid = std::isfinite(evaluation.cost) && evaluation.residuals.size() == observations.size();
    return evaluation;
}

MarkerResolution unresolved(MarkerResolution result, const char* detail) {
    result.method = MarkerResolutionMethod::Unresolved;
    result.position.reset();
    result.detail = detail;
    return result;
}

}  // namespace

namespace detail {

double percentile(std::vector<double> values, double q) {
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const auto index = static_cast<std::size_t>(std::floor(static_cast<double>(values.size() - 1U) * q));
    RASSERT(index < values.size(), index, values.size(), q);
    return values[index];
}

}  // namespace detail

MarkerResolution resolveMarkerPosition(const std::vector<MarkerResolverCamera>& cameras,
                                       const std::vector<MarkerObservation>& observations,
                                       const std::optional<std::array<double, 3>>& explicitCoordinate,
                                       const MarkerResolverOptions& options) {
    RASSERT(options.maximumIterations > 0U, options.maximumIterations);
    RASSERT(std::isfinite(options.relativeStepTolerance) && options.relativeStepTolerance > 0.0,
            options.relativeStepTolerance);
    RASSERT(std::isfinite(options.initialDamping) && options.initialDamping > 0.0, options.initialDamping);

    MarkerResolution result;
    result.observationCount = observations.size();

    // A bound marker is where the user put it, whatever its sightings say.
    if (explicitCoordinate.has_value()) {
        const std::array<double, 3>& xyz = *explicitCoordinate;
        if (!std::isfinite(xyz[0]) || !std::isfinite(xyz[1]) || !std::isfinite(xyz[2])) {
            return unresolved(std::move(result), "explicit_position_nonfinite");
        }
        result.method = MarkerResolutionMethod::ExplicitCoordinate;
        result.position = xyz;
        result.detail = "explicit_coordinate_bound_position";
        return result;
    }

    // An observation without a ray still counts as a camera and is still
    // fitted: only the starting point needs rays.
    std::set<std::uint64_t> distinctCameras;
    std::vector<ObservationRay> rays;
    rays.reserve(observations.size());
    for (const MarkerObservation& observation : observations) {
        RASSERT(observation.cameraIndex < cameras.size(), observation.cameraIndex, cameras.size());
        RASSERT(std::isfinite(observation.x) && std::isfinite(observation.y), observation.x, observation.y);
        distinctCameras.insert(observation.cameraIndex);
        if (std::optional<ObservationRay> ray = worldRay(cameras, observation)) {
            rays.push_back(*ray);
        }
    }
    result.distinctCameraCount = distinctCameras.size();
    if (result.distinctCameraCount < 2U) {
        return unresolved(std::move(result), "fewer_than_two_distinct_aligned_cameras");
    }

    // Start from the widest pair of rays. A pair whose closest approach lies
    // behind either camera cannot project there and would end the
    // resolution, so the widest pair meeting in front of both cameras is
    // preferred; only without one does the widest pair of all start. Ties go
    // to the first pair in ray order.
    double bestAngle = -1.0;
    std::optional<Vec3> bestStart;
    double bestFrontAngle = -1.0;
    std::optional<Vec3> bestFrontStart;
    for (std::size_t i = 0; i < rays.size(); ++i) {
        for (std::size_t j = i + 1; j < rays.size(); ++j) {
            if (rays[i].cameraIndex == rays[j].cameraIndex) {
                continue;
            }
            const double angle = std::acos(std::clamp(rays[i].direction.dot(rays[j].direction), -1.0, 1.0));
            const std::optional<ClosestApproach> approach = midpointOfClosestApproach(rays[i], rays[j]);
            if (!approach.has_value()) {
                continue;
            }
            if (angle > bestAngle) {
                bestAngle = angle;
                bestStart = approach->midpoint;
            }
            if (approach->s > 0.0 && approach->t > 0.0 && angle > bestFrontAngle) {
                bestFrontAngle = angle;
                bestFrontStart = approach->midpoint;
            }
        }
    }
    if (!bestStart.has_value()) {
        return unresolved(std::move(result), "no_nonparallel_observation_ray_pair");
    }
    if (bestFrontStart.has_value()) {
        bestAngle = bestFrontAngle;
        bestStart = bestFrontStart;
    }
    result.triangulationAngleDegrees = bestAngle * 180.0 / kPi;

    Vec3 x = *bestStart;
    ProjectionEvaluation current = evaluate(cameras, observations, x);
    if (!current.valid) {
        return unresolved(std::move(result), "initial_projection_invalid");
    }
    result.initialCost = current.cost;

    // Levenberg-Marquardt with plain damping (lambda I, not scaled by the
    // diagonal): three unknowns, so each step solves
    // (J^T J + lambda I) delta = -J^T r directly. A rejected step counts as an iteration and retries from the
    // same estimate with ten times the damping.
    const std::size_t rows = 2U * observations.size();
    double lambda = options.initialDamping;
    for (std::uint64_t k = 1;; ++k) {
        Eigen::VectorXd r(static_cast<Eigen::Index>(rows));
        for (std::size_t observationIndex = 0; observationIndex < observations.size(); ++observationIndex) {
            RASSERT(observationIndex < current.residuals.size(), observationIndex, current.residuals.size());
            r(static_cast<Eigen::Index>(2U * observationIndex)) = current.residuals[observationIndex][0];
            r(static_cast<Eigen::Index>(2U * observationIndex + 1U)) = current.residuals[observationIndex][1];
        }

        const double h = 1e-7 * std::max(1.0, x.norm());
        Eigen::MatrixXd jacobian(static_cast<Eigen::Index>(rows), 3);
        for (int axis = 0; axis < 3; ++axis) {
            Vec3 plus = x;
            Vec3 minus = x;
            plus(axis) += h;
            minus(axis) -= h;
            const ProjectionEvaluation plusEvaluation = evaluate(cameras, observations, plus);
            const ProjectionEvaluation minusEvaluation = evaluate(cameras, observations, minus);
            if (!plusEvaluation.valid || !minusEvaluation.valid) {
                return unresolved(std::move(result), "finite_difference_projection_invalid");
            }
            for (std::size_t observationIndex = 0; observationIndex < observations.size(); ++observationIndex) {
                RASSERT(observationIndex < plusEvaluation.residuals.size() && observationIndex < minusEvaluation.residuals.size(),
                        observationIndex, plusEvaluation.residuals.size(), minusEvaluation.residuals.size());
                for (std::size_t component = 0; component < 2U; ++component) {
                    jacobian(static_cast<Eigen::Index>(2U * observationIndex + component), axis) =
                        (plusEvaluation.residuals[observationIndex][component] -
                         minusEvaluation.residuals[observationIndex][component]) /
                        (2.0 * h);
                }
            }
        }
        if (!jacobian.allFinite()) {
            return unresolved(std::move(result), "finite_difference_projection_invalid");
        }

        Eigen::Matrix3d normal = jacobian.transpose() * jacobian;
        normal.diagonal().array() += lambda;
        const Vec3 gradient = jacobian.transpose() * r;
        const Eigen::LDLT<Eigen::Matrix3d> factorisation(normal);
        if (factorisation.info() != Eigen::Success) {
            return unresolved(std::move(result), "normal_equation_factorization_failed");
        }
        const Vec3 delta = factorisation.solve(-gradient);
        if (!delta.allFinite()) {
            return unresolved(std::move(result), "normal_equation_step_nonfinite");
        }

        const Vec3 candidate = x + delta;
        ProjectionEvaluation candidateEvaluation = evaluate(cameras, observations, candidate);
        if (candidateEvaluation.valid && candidateEvaluation.cost < current.cost) {
            x = candidate;
            current = std::move(candidateEvaluation);
            result.iterations = k;
            lambda = std::max(lambda * 0.25, 1e-15);
            if (delta.norm() <= options.relativeStepTolerance * std::max(1.0, x.norm())) {
                break;
            }
        } else {
            lambda *= 10.0;
            if (!(lambda < 1e15)) {
                break;
            }
        }
        if (k >= options.maximumIterations) {
            break;
        }
    }

    if (!x.allFinite() || !current.valid) {
        result.detail = "final_solution_invalid";
        return result;
    }
    result.method = MarkerResolutionMethod::StrictLeastSquares;
    result.position = std::array<double, 3>{x.x(), x.y(), x.z()};
    result.finalCost = current.cost;
    std::vector<double> lengths;
    lengths.reserve(current.residuals.size());
    for (const std::array<double, 2>& residual : current.residuals) {
        lengths.push_back(std::hypot(residual[0], residual[1]));
    }
    result.medianResidualPixels = detail::percentile(lengths, 0.5);
    result.p95ResidualPixels = detail::percentile(lengths, 0.95);
    result.maxResidualPixels = lengths.empty() ? 0.0 : *std::max_element(lengths.begin(), lengths.end());
    result.detail = "strict_least_squares";
    return result;
}

}  // namespace kestrivan::algorithms::markers
