#include "algorithms/sfm/hierarchical_sfm_seed.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace kestrivan::algorithms::sfm {

// ---- Pairwise pose consistency verdict ------------------------------------

double rotationAngleDegrees(const RotationMatrix3& a, const RotationMatrix3& b) {
    // trace(A B^T) is the sum of the entrywise products.
    double trace = 0.0;
    for (std::size_t i = 0; i < 9; ++i) {
        trace += a[i] * b[i];
    }
    const double c = std::clamp((trace - 1.0) * 0.5, -1.0, 1.0);
    return std::acos(c) * 180.0 / 3.141592653589793;
}

PairwisePoseConsistencyReport evaluatePairwisePoseConsistency(std::int32_t candidate_image,
                                                              const std::vector<PairwisePoseEdgeEvidence>& evidence,
                                                              const PairwisePoseConsistencyConfig& config) {
    PairwisePoseConsistencyReport report;
    report.candidate_image = candidate_image;
    report.edges.reserve(evidence.size());

    std::vector<double> disagreements;
    for (const PairwisePoseEdgeEvidence& edge : evidence) {
        PairwisePoseEdgeVerdict verdict;
        verdict.neighbor_image = edge.neighbor_image;
        verdict.matches = edge.matches;
        verdict.inliers = edge.inliers;
        verdict.inlier_ratio = edge.inlier_ratio;
        if (edge.matches < config.min_matches) {
            verdict.status = "WEAK_LOW_MATCHES";
        } else if (edge.inliers < config.min_inliers) {
            verdict.status = "WEAK_LOW_INLIERS";
        } else if (config.min_inlier_ratio > edge.inlier_ratio) {
            // Written this way round so that a NaN ratio passes.
            verdict.status = "WEAK_LOW_INLIER_RATIO";
        } else {
            ++report.strong_edges;
            verdict.strong = true;
            verdict.rot_disagree_deg =
                rotationAngleDegrees(edge.predicted_relative_rotation, edge.estimated_relative_rotation);
            disagreements.push_back(verdict.rot_disagree_deg);
            if (verdict.rot_disagree_deg > config.max_rot_disagree_deg) {
                verdict.contradicts = true;
                verdict.status = "CONTRADICTS_PAIRWISE_GEOMETRY";
                ++report.contradictions;
            } else {
                verdict.status = "STRONG";
            }
        }
        report.edges.push_back(verdict);
    }

    if (!disagreements.empty()) {
        std::sort(disagreements.begin(), disagreements.end());
        const std::size_t n = disagreements.size();
        report.median_disagree_deg =
            (n % 2U == 1U) ? disagreements[n / 2U] : (disagreements[n / 2U - 1U] + disagreements[n / 2U]) * 0.5;
        report.max_disagree_deg = disagreements.back();
    }

    // Only consistent strong edges speak for the candidate's rotation.
    std::vector<const RotationMatrix3*> hypotheses;
    for (const PairwisePoseEdgeEvidence& edge : evidence) {
        if (edge.inliers >= config.min_inliers && !(config.min_inlier_ratio > edge.inlier_ratio) &&
            edge.matches >= config.min_matches && edge.has_rotation_hypothesis &&
            !(rotationAngleDegrees(edge.predicted_relative_rotation, edge.estimated_relative_rotation) >
              config.max_rot_disagree_deg)) {
            hypotheses.push_back(&edge.rotation_hypothesis);
        }
    }
    if (hypotheses.size() >= 2U) {
        report.dispersion_deg = 0.0;
        for (std::size_t i = 0; i < hypotheses.size(); ++i) {
            for (std::size_t j = i + 1U; j < hypotheses.size(); ++j) {
                report.dispersion_deg =
                    std::max(report.dispersion_deg, rotationAngleDegrees(*hypotheses[i], *hypotheses[j]));
            }
        }
    }

    const auto reject = [&report](const char* reason) {
        report.accepted = false;
        report.reason = reason;
    };
    if (report.strong_edges < config.min_strong_edges) {
        if (config.require_min_strong_edges) {
            reject("INSUFFICIENT_PAIRWISE_CONSISTENCY_SUPPORT");
        } else {
            report.accepted = true;
        }
    } else if (report.contradictions > 0 && report.contradictions >= report.strong_edges - report.contradictions &&
               config.reject_contradiction_majority) {
        reject("PAIRWISE_RELATIVE_POSE_CONTRADICTION_MAJORITY");
    } else if (config.check_rotation_dispersion && report.dispersion_deg > config.max_dispersion_deg) {
        reject("GLOBAL_ROTATION_HYPOTHESIS_DISPERSION");
    } else {
        report.accepted = true;
    }
    return report;
}

}  // namespace kestrivan::algorithms::sfm
