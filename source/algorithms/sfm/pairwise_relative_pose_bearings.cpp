// The bearing form of the relative pose: opengv supplies the five-point
// (Nister) minimal solver, the per-correspondence score and the final
// non-linear refinement; the RANSAC loop around them is our own, so that the
// samples, the ranking and the iteration limit are the same on every machine
// and for every seed.

#include <opengv/relative_pose/CentralRelativeAdapter.hpp>
#include <opengv/sac_problems/relative_pose/CentralRelativePoseSacProblem.hpp>
#include <opengv/types.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <numeric>
#include <span>
#include <utility>

#include "algorithms/sfm/pairwise_relative_pose_estimation.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

using opengv::sac_problems::relative_pose::CentralRelativePoseSacProblem;

// Nister's solver needs five correspondences and opengv disambiguates its up
// to ten solutions with three more.
constexpr std::size_t kSampleSize = 8;

opengv::bearingVector_t unitBearing(const std::array<double, 3>& bearing, std::size_t index, std::size_t count) {
    const opengv::bearingVector_t v(bearing[0], bearing[1], bearing[2]);
    // Shorter bearings carry no usable direction.
    const double norm = v.norm();
    RASSERT(std::isfinite(norm) && norm > 1e-12, index, norm, count);
    return v / norm;
}

}  // namespace

bool centralRelativePoseBackendAvailable() { return true; }

std::string_view centralRelativePoseBackendName() { return "opengv_nister_owned_ransac"; }

std::uint64_t uniformUint64V1(std::mt19937_64& engine, std::uint64_t low, std::uint64_t high) {
    RASSERT(low <= high, low, high);
    const std::uint64_t span = high - low + 1U;
    if (span == 0U) {
        return engine();  // the whole 64-bit range
    }
    // Products whose low half falls below (2^64 - span) mod span would make
    // some results one draw more likely than others: draw again.
    const std::uint64_t threshold = (0U - span) % span;
    for (;;) {
        const unsigned __int128 m = static_cast<unsigned __int128>(engine()) * span;
        if (static_cast<std::uint64_t>(m) >= threshold) {
            return low + static_cast<std::uint64_t>(m >> 64U);
        }
    }
}

std::int32_t reducedRansacIterationLimit(std::int32_t current_limit,
                                         std::int32_t completed_iterations,
                                         double estimated_required_iterations) {
    RASSERT(current_limit > 0 && completed_iterations > 0 && completed_iterations <= current_limit &&
                !std::isnan(estimated_required_iterations) && estimated_required_iterations >= 0.0,
            current_limit, completed_iterations, estimated_required_iterations);
    // Compared as a double, before any conversion: an estimate beyond the
    // 32-bit range must not wrap into a small limit.
    const double needed = std::ceil(estimated_required_iterations);
    if (needed >= static_cast<double>(current_limit)) {
        return current_limit;
    }
    return std::max(completed_iterations, static_cast<std::int32_t>(needed));
}

RelativePoseResult estimateRelativePoseBearings(const std::vector<BearingCorrespondence>& correspondences,
                                                const RelativePoseConfig& config,
                                                const CorrespondenceEvidence* evidence_items,
                                                std::size_t evidence_count) {
    const auto start = std::chrono::steady_clock::now();
    const std::size_t n = correspondences.size();
    RelativePoseResult result;
    result.correspondences = static_cast<std::int32_t>(n);

    const std::span<const CorrespondenceEvidence> evidence(evidence_items, evidence_count);
    if (!evidence.empty()) {
        RASSERT(evidence.size() == correspondences.size(), evidence.size(), correspondences.size());
    }
    RelativePoseInputGate gate = gateRelativePoseInput(correspondences, evidence, config.min_inliers);
    if (!gate.reason.empty()) {
        result.reason = std::move(gate.reason);
        return result;
    }
    const bool weighted = gate.weighted;
    const double total_weight = gate.total_weight;
    RASSERT(config.ransac_max_iterations > 0 && std::isfinite(config.ransac_threshold_normalized) &&
                config.ransac_threshold_normalized > 0.0 && std::isfinite(config.ransac_confidence) &&
                config.ransac_confidence > 0.0 && config.ransac_confidence < 1.0,
            config.ransac_max_iterations, config.ransac_threshold_normalized, config.ransac_confidence);

    opengv::bearingVectors_t bearings_a;
    opengv::bearingVectors_t bearings_b;
    bearings_a.reserve(n);
    bearings_b.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        bearings_a.push_back(unitBearing(correspondences[i].bearing_a, i, n));
        bearings_b.push_back(unitBearing(correspondences[i].bearing_b, i, n));
    }
    // The problem's const methods write the adapter's pose, so both belong to
    // this call alone. Its own random sampling is never used.
    opengv::relative_pose::CentralRelativeAdapter adapter(bearings_a, bearings_b);
    CentralRelativePoseSacProblem problem(adapter, CentralRelativePoseSacProblem::NISTER, false);

    // opengv scores a correspondence by the sum over both views of 1 - cos of
    // the angle between the bearing and the triangulated point; tau is that
    // score when both angles are atan(threshold), the angle a normalized
    // offset of the threshold makes at the optical axis.
    const double tau = 2.0 * (1.0 - std::cos(std::atan(config.ransac_threshold_normalized)));

    std::mt19937_64 engine(config.ransac_seed);
    std::uint64_t weighted_state = config.ransac_seed;

    std::int32_t limit = config.ransac_max_iterations;
    std::vector<std::size_t> shuffled(n);
    std::iota(shuffled.begin(), shuffled.end(), std::size_t{0});
    std::vector<int> all_indices(n);
    std::iota(all_indices.begin(), all_indices.end(), 0);
    bool have_best = false;
    opengv::transformation_t best_model;
    std::vector<int> best_inliers;
    double best_support = 0.0;
    std::size_t best_count = 0;
    double best_cost = std::numeric_limits<double>::infinity();

    std::vector<int> sample(kSampleSize);
    std::vector<int> inliers;
    inliers.reserve(n);
    for (std::int32_t k = 0; k < limit; ++k) {
        result.iterations = k + 1;
        if (!weighted) {
            // A partial Fisher-Yates shuffle that carries over from one
            // iteration to the next.
            for (std::size_t s = 0; s < kSampleSize; ++s) {
                const auto j = static_cast<std::size_t>(uniformUint64V1(engine, s, n - 1));
                std::swap(shuffled[s], shuffled[j]);
                sample[s] = static_cast<int>(shuffled[s]);
            }
        } else {
            const std::vector<std::size_t> drawn =
                sampleCorrespondenceEvidenceWithoutReplacement(evidence, kSampleSize, &weighted_state);
            if (config.minimum_sample_fiducial_groups > 0 &&
                distinctFiducialEvidenceGroupsInSample(evidence, drawn) < config.minimum_sample_fiducial_groups) {
                continue;
            }
            for (std::size_t s = 0; s < kSampleSize; ++s) {
                sample[s] = static_cast<int>(drawn[s]);
            }
        }

        opengv::transformation_t model;
        if (!problem.computeModelCoefficients(sample, model) || !model.allFinite()) {
            continue;
        }
        // opengv appends to the score vector: a fresh one per hypothesis.
        std::vector<double> scores;
        problem.getSelectedDistancesToModel(model, all_indices, scores);
        if (scores.size() != n) {
            continue;
        }
        double support = 0.0;
        double cost = 0.0;
        inliers.clear();
        for (std::size_t i = 0; i < n; ++i) {
            const double w = weighted ? evidence[i].weight : 1.0;
            const double s = scores[i];
            if (!std::isfinite(s)) {
                cost += w * tau;
                continue;
            }
            // Truncated cost: an outlier costs the same however far it is.
            cost += w * std::min(tau, s);
            if (s <= tau) {
                support += w;
                inliers.push_back(static_cast<int>(i));
            }
        }
        const bool better = !have_best || support > best_support ||
                            (support == best_support && inliers.size() > best_count) ||
                            (support == best_support && inliers.size() == best_count && cost < best_cost);
        if (!better) {
            continue;
        }
        have_best = true;
        best_model = model;
        best_inliers = inliers;
        best_support = support;
        best_count = inliers.size();
        best_cost = cost;

        const double ratio =
            weighted ? support / total_weight : static_cast<double>(best_count) / static_cast<double>(n);
        const double p = std::pow(ratio, 8.0);
        if (p >= 1.0) {
            limit = k + 1;
        } else if (p > 0.0) {
            const double a = std::log1p(-p);
            const double b = std::log1p(-config.ransac_confidence);
            if (std::isfinite(a) && a < 0.0 && std::isfinite(b)) {
                const double estimate = b / a;
                if (estimate > 2147483647.0) {
                    ++result.oversized_estimates;
                }
                limit = reducedRansacIterationLimit(limit, k + 1, estimate);
            }
        }
    }

    if (result.oversized_estimates > 0) {
        const double elapsed_ms =
            static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::steady_clock::now() - start)
                                    .count()) /
            1e6;
        SfmLogLine(std::cout) << "[central-relative-ransac] adaptive_limit_policy=bounded_before_cast"
                              << " correspondences=" << n << " configured_max_iterations="
                              << config.ransac_max_iterations << " iterations=" << result.iterations
                              << " oversized_estimates=" << result.oversized_estimates
                              << " best_inliers=" << best_count << " confidence=" << config.ransac_confidence
                              << " threshold_normalized=" << config.ransac_threshold_normalized
                              << " seed=" << config.ransac_seed << " elapsed_ms=" << elapsed_ms << "\n";
    }

    if (!have_best || best_count == 0) {
        result.reason = "ESSENTIAL_MATRIX_FAILED";
        return result;
    }
    if (best_inliers.size() >= kSampleSize) {
        opengv::transformation_t refined;
        problem.optimizeModelCoefficients(best_inliers, best_model, refined);
        if (refined.allFinite()) {
            best_model = refined;
        }
    }

    // opengv's model [R | t] is view b's orientation and position in view a:
    // x_a = R x_b + t, so x_b = R^T x_a - R^T t.
    const Eigen::Matrix3d r = best_model.block<3, 3>(0, 0);
    const Eigen::Vector3d t = best_model.col(3);
    const Eigen::Matrix3d rotation = r.transpose();
    const Eigen::Vector3d translation = -(rotation * t);
    for (int row = 0; row < 3; ++row) {
        for (int col = 0; col < 3; ++col) {
            result.rotation[static_cast<std::size_t>(row * 3 + col)] = rotation(row, col);
        }
        result.translation[static_cast<std::size_t>(row)] = translation(row);
    }
    result.inlier_indices.assign(best_inliers.begin(), best_inliers.end());
    result.inliers = static_cast<std::int32_t>(best_inliers.size());
    result.inlier_ratio = static_cast<double>(result.inliers) / static_cast<double>(n);
    if (weighted) {
        std::vector<std::uint8_t> selection(n, 0U);
        for (const int index : best_inliers) {
            selection[static_cast<std::size_t>(index)] = 1U;
        }
        result.weighted_inliers = best_support;
        result.weighted_inlier_ratio = best_support / total_weight;
        result.inlier_fiducial_groups = distinctFiducialEvidenceGroups(evidence, selection);
    } else {
        result.weighted_inliers = static_cast<double>(result.inliers);
        result.weighted_inlier_ratio = result.inlier_ratio;
    }

    // The fiducial minimum applies to every call here: an unweighted call
    // has no groups, so any positive minimum fails it.
    const bool groups_met = result.inlier_fiducial_groups >= config.minimum_inlier_fiducial_groups;
    if (result.inliers < static_cast<std::int32_t>(kSampleSize) ||
        result.weighted_inliers < static_cast<double>(config.min_inliers)) {
        result.success = false;
        result.reason = groups_met ? "INSUFFICIENT_INLIERS" : "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS";
    } else {
        result.success = groups_met;
        result.reason = groups_met ? "OK" : "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS";
    }
    return result;
}

}  // namespace kestrivan::algorithms::sfm
