// Pose operations of the rig adjustment and the move into the seed gauge.

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "algorithms/sfm/rig_bundle_adjustment.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

bool finitePose(const std::array<double, 7>& pose) noexcept {
    return std::all_of(pose.begin(), pose.end(), [](double value) { return std::isfinite(value); });
}

std::array<double, 4> rigBaQuaternionProduct(const std::array<double, 4>& a, const std::array<double, 4>& b) noexcept {
    return {a[0] * b[0] - a[1] * b[1] - a[2] * b[2] - a[3] * b[3],
            a[0] * b[1] + b[0] * a[1] + a[2] * b[3] - b[2] * a[3],
            a[0] * b[2] - a[1] * b[3] + b[0] * a[2] + b[1] * a[3],
            a[0] * b[3] + a[1] * b[2] - b[1] * a[2] + b[0] * a[3]};
}

std::array<double, 3> rotateByQuaternion(const std::array<double, 4>& q, const std::array<double, 3>& v) noexcept {
    const std::array<double, 4> conjugate{q[0], -q[1], -q[2], -q[3]};
    const std::array<double, 4> rotated =
        rigBaQuaternionProduct(rigBaQuaternionProduct(q, {0.0, v[0], v[1], v[2]}), conjugate);
    return {rotated[1], rotated[2], rotated[3]};
}

std::array<double, 4> rigBaNormalizedQuaternion(const std::array<double, 4>& q) {
    const double norm = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
    RASSERT(std::isfinite(norm) && norm > 1e-12, norm);
    return {q[0] / norm, q[1] / norm, q[2] / norm, q[3] / norm};
}

double rigBaPoseBlockBaseline(const ba::BaProblem& problem, ba::ParameterBlockId first, ba::ParameterBlockId second) {
    const std::vector<double>& a = problem.parameterBlock(first).values;
    const std::vector<double>& b = problem.parameterBlock(second).values;
    RASSERT(a.size() == 7U && b.size() == 7U, first, second, a.size(), b.size());
    return std::sqrt((b[4] - a[4]) * (b[4] - a[4]) + (b[5] - a[5]) * (b[5] - a[5]) + (b[6] - a[6]) * (b[6] - a[6]));
}

std::uint64_t rigBaTrackIdSetHash(const std::unordered_set<std::int32_t>& track_ids) {
    std::vector<std::int32_t> sorted(track_ids.begin(), track_ids.end());
    std::sort(sorted.begin(), sorted.end());
    std::uint64_t h = 0x14650fb0739d0383ULL;
    for (const std::int32_t id : sorted) {
        const auto bits = static_cast<std::uint32_t>(id);
        for (int byte = 0; byte < 4; ++byte) {
            h = (h ^ ((bits >> (8 * byte)) & 0xffU)) * 0x100000001b3ULL;
        }
    }
    return h;
}

bool canonicalizeSeedGauge(std::vector<RegisteredCamera>* cameras,
                           std::vector<TriangulatedPoint>* points,
                           std::int32_t seed_image_id) {
    const auto is_seed = [seed_image_id](const RegisteredCamera& camera) { return camera.image_id == seed_image_id; };
    const auto seed = std::find_if(cameras->begin(), cameras->end(), is_seed);
    if (seed == cameras->end()) {
        return false;
    }
    // Taken before anything moves: the seed itself is transformed too.
    const std::array<double, 4> q_s = rigBaNormalizedQuaternion({seed->pose[0], seed->pose[1], seed->pose[2], seed->pose[3]});
    const std::array<double, 3> c_s{seed->pose[4], seed->pose[5], seed->pose[6]};
    const std::array<double, 4> q_inv{q_s[0], -q_s[1], -q_s[2], -q_s[3]};
    for (RegisteredCamera& camera : *cameras) {
        std::array<double, 7>& p = camera.pose;
        const std::array<double, 4> q =
            rigBaNormalizedQuaternion(rigBaQuaternionProduct(q_inv, rigBaNormalizedQuaternion({p[0], p[1], p[2], p[3]})));
        const std::array<double, 3> c = rotateByQuaternion(q_inv, {p[4] - c_s[0], p[5] - c_s[1], p[6] - c_s[2]});
        p = {q[0], q[1], q[2], q[3], c[0], c[1], c[2]};
    }
    for (TriangulatedPoint& point : *points) {
        point.xyz = rotateByQuaternion(q_inv, {point.xyz[0] - c_s[0], point.xyz[1] - c_s[1], point.xyz[2] - c_s[2]});
    }
    const auto canonical_seed = std::find_if(cameras->begin(), cameras->end(), is_seed);
    RASSERT(canonical_seed != cameras->end(), seed_image_id, cameras->size());
    // Exactly the origin: the stages that follow test it to 1e-8.
    canonical_seed->pose = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    return true;
}

RigBaCostVerdict evaluateRigBaCostVerdict(bool solver_usable, double initial_cost, double final_cost) {
    RigBaCostVerdict verdict;
    verdict.cost_delta = final_cost - initial_cost;
    verdict.cost_ratio = initial_cost == 0.0 ? std::numeric_limits<double>::infinity() : final_cost / initial_cost;
    if (!solver_usable) {
        verdict.code = "SOLVER_SOLUTION_UNUSABLE";
        return verdict;
    }
    if (!std::isfinite(initial_cost) || !std::isfinite(final_cost) || initial_cost < 0.0 || final_cost < 0.0) {
        verdict.code = "INVALID_COST";
        return verdict;
    }
    verdict.accepted = true;
    verdict.cost_increased = initial_cost < final_cost;
    verdict.code = verdict.cost_increased ? "COST_INCREASE_ACCEPTED_DIAGNOSTIC" : "FINITE_SOLVER_COST_ACCEPTED";
    return verdict;
}

RigBaCalibrationVerdict evaluateRigBaCalibrationVerdict(const MetashapeFrameCalibration& before,
                                                        const MetashapeFrameCalibration& candidate) {
    RigBaCalibrationVerdict verdict;
    if (candidate.width != before.width || candidate.height != before.height ||
        candidate.projection != before.projection) {
        verdict.code = "MODEL_OR_DIMENSIONS_CHANGED";
        return verdict;
    }
    const std::array<double, 13> c{candidate.f,  candidate.cx, candidate.cy, candidate.b1, candidate.b2,
                                   candidate.k1, candidate.k2, candidate.k3, candidate.k4, candidate.p1,
                                   candidate.p2, candidate.p3, candidate.p4};
    if (!std::all_of(c.begin(), c.end(), [](double value) { return std::isfinite(value); })) {
        verdict.code = "NONFINITE_CALIBRATION";
        return verdict;
    }
    if (!(candidate.f > 0.0)) {
        verdict.code = "NONPOSITIVE_FOCAL";
        return verdict;
    }
    // Diagnostics only: a successful solve is trusted, these are logged.
    verdict.focal_range_warning = candidate.f < 0.5 * before.f || candidate.f > 2.0 * before.f;
    verdict.principal_range_warning = std::abs(candidate.cx) > 3.0 * candidate.width ||
                                      std::abs(candidate.cy) > 3.0 * candidate.height;
    verdict.affinity_range_warning = std::abs(candidate.b1) > 5.0 || std::abs(candidate.b2) > 5.0;
    verdict.radial_range_warning = std::abs(candidate.k1) > 50.0 || std::abs(candidate.k2) > 50.0 ||
                                   std::abs(candidate.k3) > 50.0 || std::abs(candidate.k4) > 50.0;
    verdict.tangential_range_warning = std::abs(candidate.p1) > 10.0 || std::abs(candidate.p2) > 10.0 ||
                                       std::abs(candidate.p3) > 10.0 || std::abs(candidate.p4) > 10.0;
    verdict.range_warning = verdict.focal_range_warning || verdict.principal_range_warning ||
                            verdict.affinity_range_warning || verdict.radial_range_warning ||
                            verdict.tangential_range_warning;
    verdict.accepted = true;
    verdict.code = verdict.range_warning ? "CALIBRATION_RANGE_WARNING_ACCEPTED_DIAGNOSTIC" : "CALIBRATION_INTEGRITY_ACCEPTED";
    return verdict;
}

}  // namespace kestrivan::algorithms::sfm
