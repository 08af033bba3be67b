#include "algorithms/sfm/pairwise_relative_pose_estimation.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <algorithm>
#include <span>
#include <utility>

#include "algorithms/sfm/fundamental_matrix_estimation.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

// Eight correspondences fix an essential matrix linearly; fewer leave the
// pose to the five-point solver's ambiguities alone.
constexpr std::size_t kMinimumCorrespondences = 8;
// OpenCV's own cap, used when the configuration gives none.
constexpr int kDefaultOpenCvIterations = 1000;

int openCvIterations(std::int32_t configured) {
    return configured > 0 ? configured : kDefaultOpenCvIterations;
}

std::vector<std::int32_t> maskIndices(const cv::Mat& mask) {
    std::vector<std::int32_t> indices;
    if (mask.empty()) {
        return indices;
    }
    const cv::Mat flat = mask.reshape(1, static_cast<int>(mask.total()));
    for (int i = 0; i < flat.rows; ++i) {
        if (flat.at<std::uint8_t>(i) != 0U) {
            indices.push_back(i);
        }
    }
    return indices;
}

}  // namespace

template <typename Correspondence>
RelativePoseInputGate gateRelativePoseInput(const std::vector<Correspondence>& correspondences,
                                            std::span<const CorrespondenceEvidence> evidence,
                                            std::int32_t min_inliers) {
    const std::size_t n = correspondences.size();
    RelativePoseInputGate gate;
    gate.weighted = !evidence.empty() && hasNonUnitEvidenceWeight(evidence);
    if (gate.weighted) {
        RASSERT(evidence.size() == correspondences.size(), evidence.size(), correspondences.size());
        gate.total_weight = totalEvidenceWeight(evidence);
        if (n < kMinimumCorrespondences || gate.total_weight < static_cast<double>(min_inliers)) {
            gate.reason = "INSUFFICIENT_WEIGHTED_CORRESPONDENCES";
        }
    } else if (n < kMinimumCorrespondences || n < static_cast<std::size_t>(std::max(min_inliers, 0))) {
        gate.reason = "INSUFFICIENT_CORRESPONDENCES";
    }
    return gate;
}

template RelativePoseInputGate gateRelativePoseInput(const std::vector<NormalizedCorrespondence>&,
                                                     std::span<const CorrespondenceEvidence>,
                                                     std::int32_t);
template RelativePoseInputGate gateRelativePoseInput(const std::vector<BearingCorrespondence>&,
                                                     std::span<const CorrespondenceEvidence>,
                                                     std::int32_t);

RelativePoseResult estimateRelativePose(const std::vector<NormalizedCorrespondence>& correspondences,
                                        const RelativePoseConfig& config,
                                        const CorrespondenceEvidence* evidence_items,
                                        std::size_t evidence_count) {
    const std::size_t n = correspondences.size();
    RelativePoseResult result;
    result.correspondences = static_cast<std::int32_t>(n);

    const std::span<const CorrespondenceEvidence> evidence(evidence_items, evidence_count);
    RelativePoseInputGate gate = gateRelativePoseInput(correspondences, evidence, config.min_inliers);
    if (!gate.reason.empty()) {
        result.reason = std::move(gate.reason);
        return result;
    }
    const bool weighted = gate.weighted;
    const double total_weight = gate.total_weight;

    std::vector<cv::Point2d> points_a;
    std::vector<cv::Point2d> points_b;
    points_a.reserve(n);
    points_b.reserve(n);
    for (const NormalizedCorrespondence& c : correspondences) {
        points_a.emplace_back(c.x_a, c.y_a);
        points_b.emplace_back(c.x_b, c.y_b);
    }

    cv::Mat essential;
    cv::Mat mask;
    if (weighted) {
        // On normalized coordinates the fundamental matrix is the essential
        // matrix, and the threshold is in normalized units too.
        FundamentalMatrixConfig f_config;
        f_config.ransac_threshold_px = config.ransac_threshold_normalized;
        f_config.confidence = config.ransac_confidence;
        f_config.seed = config.ransac_seed;
        f_config.maximum_iterations = config.ransac_max_iterations;
        f_config.minimum_sample_fiducial_groups = config.minimum_sample_fiducial_groups;
        f_config.minimum_inlier_fiducial_groups = config.minimum_inlier_fiducial_groups;
        std::vector<EpipolarPoint> list_a;
        std::vector<EpipolarPoint> list_b;
        list_a.reserve(n);
        list_b.reserve(n);
        for (const NormalizedCorrespondence& c : correspondences) {
            list_a.push_back({c.x_a, c.y_a});
            list_b.push_back({c.x_b, c.y_b});
        }
        const FundamentalMatrixEstimate f =
            estimateFundamentalMatrix(list_a, list_b, f_config, evidence.data(), evidence.size());
        if (!f.error.empty()) {
            result.reason = "WEIGHTED_ESSENTIAL_MATRIX_FAILED:" + f.error;
            return result;
        }
        essential = cv::Mat(3, 3, CV_64F);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                essential.at<double>(r, c) = f.fundamental[static_cast<std::size_t>(r * 3 + c)];
            }
        }
        mask = cv::Mat(static_cast<int>(n), 1, CV_8U);
        for (std::size_t i = 0; i < n; ++i) {
            mask.at<std::uint8_t>(static_cast<int>(i)) = f.inliers[i];
        }
    } else if (config.use_usac) {
        cv::UsacParams params;
        params.confidence = config.ransac_confidence;
        params.isParallel = false;
        params.maxIterations = openCvIterations(config.ransac_max_iterations);
        params.randomGeneratorState = static_cast<int>(static_cast<std::uint32_t>(config.ransac_seed));
        params.sampler = cv::SAMPLING_UNIFORM;
        params.score = cv::SCORE_METHOD_RANSAC;
        params.threshold = config.ransac_threshold_normalized;
        const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
        essential = cv::findEssentialMat(points_a, points_b, identity, identity, cv::Mat(), cv::Mat(), mask, params);
    } else {
        // OpenCV draws from the calling thread's generator; seeding it here
        // makes the estimate a function of the inputs and the seed alone.
        cv::theRNG().state = config.ransac_seed != 0 ? config.ransac_seed : 0xFFFFFFFFULL;
        essential = cv::findEssentialMat(points_a, points_b, 1.0, cv::Point2d(0.0, 0.0), cv::RANSAC,
                                         config.ransac_confidence, config.ransac_threshold_normalized,
                                         openCvIterations(config.ransac_max_iterations), mask);
    }
    if (essential.empty()) {
        result.reason = "ESSENTIAL_MATRIX_FAILED";
        return result;
    }

    // The estimator's inliers are the candidates; the mask comes back marking
    // the ones in front of both cameras for the chosen decomposition.
    cv::Mat rotation;
    cv::Mat translation;
    int count = cv::recoverPose(essential, points_a, points_b, rotation, translation, 1.0, cv::Point2d(0.0, 0.0), mask);
    if (count <= 0) {
        // The estimator's inliers may all fail cheirality (a weighted estimate
        // that is not quite essential): let every correspondence compete.
        cv::Mat all_candidates;
        count = cv::recoverPose(essential, points_a, points_b, rotation, translation, 1.0, cv::Point2d(0.0, 0.0),
                                all_candidates);
        mask = all_candidates;
        if (count <= 0) {
            result.reason = "RECOVER_POSE_FAILED";
            return result;
        }
    }

    result.success = true;
    result.reason = "OK";
    result.inliers = count;
    result.inlier_ratio = static_cast<double>(count) / static_cast<double>(std::max<std::size_t>(n, 1));
    cv::Mat r64;
    cv::Mat t64;
    rotation.convertTo(r64, CV_64F);
    translation.convertTo(t64, CV_64F);
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            result.rotation[static_cast<std::size_t>(r * 3 + c)] = r64.at<double>(r, c);
        }
        result.translation[static_cast<std::size_t>(r)] = t64.at<double>(r);
    }
    result.inlier_indices = maskIndices(mask);

    if (!weighted) {
        result.weighted_inliers = static_cast<double>(count);
        result.weighted_inlier_ratio = result.inlier_ratio;
        return result;
    }
    std::vector<std::uint8_t> selection(n, 0U);
    for (const std::int32_t index : result.inlier_indices) {
        selection[static_cast<std::size_t>(index)] = 1U;
    }
    result.weighted_inliers = inlierEvidenceWeight(evidence, selection);
    result.weighted_inlier_ratio = result.weighted_inliers / total_weight;
    result.inlier_fiducial_groups = distinctFiducialEvidenceGroups(evidence, selection);
    // A late failure keeps the pose and the inliers for the caller's report.
    if (static_cast<double>(config.min_inliers) > result.weighted_inliers) {
        result.success = false;
        result.reason = "INSUFFICIENT_WEIGHTED_INLIERS";
    } else if (result.inlier_fiducial_groups < config.minimum_inlier_fiducial_groups) {
        result.success = false;
        result.reason = "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS";
    }
    return result;
}

}  // namespace kestrivan::algorithms::sfm
