#pragma once

// Relative pose of two views from 2D-2D correspondences: the rotation and the
// baseline direction that take camera coordinates of view a into view b,
// x_b = rotation x_a + translation.
//
// Two forms share one configuration and one result record:
// - `estimateRelativePose` takes observations on each camera's z = 1 plane
//   (normalized image coordinates) and runs OpenCV's essential matrix
//   estimation and pose recovery, or the weighted fundamental matrix RANSAC
//   when the correspondences carry non-uniform evidence;
// - `estimateRelativePoseBearings` takes directions anywhere on the unit
//   sphere (fisheye, full sphere) and runs an own deterministic RANSAC around
//   opengv's five-point (Nister) relative pose problem.
// Both are reentrant and deterministic for equal inputs and seed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/weighted_evidence.h"

namespace kestrivan::algorithms::sfm {

// An observation of one scene point in both views, each the offset from the
// principal point divided by the focal length.
struct NormalizedCorrespondence {
    double x_a = 0.0;
    double y_a = 0.0;
    double x_b = 0.0;
    double y_b = 0.0;
};

// Directions of one scene point in the camera frames of both views; any
// finite length above 1e-12.
struct BearingCorrespondence {
    std::array<double, 3> bearing_a{};
    std::array<double, 3> bearing_b{};
};

struct RelativePoseConfig {
    // Minimum correspondence count, minimum total evidence weight and
    // minimum inlier support.
    std::int32_t min_inliers = 0;
    double ransac_threshold_normalized = 0.0;  // in normalized image units, e.g. 0.001
    double ransac_confidence = 0.0;            // in (0, 1)
    std::int32_t ransac_max_iterations = 0;
    std::uint64_t ransac_seed = 0;
    // The normalized form runs OpenCV's USAC instead of classic RANSAC
    // (unweighted calls only); the bearing form ignores it.
    bool use_usac = false;
    std::uint64_t minimum_sample_fiducial_groups = 0;  // per weighted sample
    std::uint64_t minimum_inlier_fiducial_groups = 0;  // among the final inliers
};

struct RelativePoseResult {
    bool success = false;
    // "OK" on success, else an upper-snake failure code.
    std::string reason;
    std::int32_t correspondences = 0;
    std::int32_t iterations = 0;           // bearing form only
    std::int32_t oversized_estimates = 0;  // bearing form only
    std::int32_t inliers = 0;
    double inlier_ratio = 0.0;
    std::vector<std::int32_t> inlier_indices;  // ascending
    // Summed evidence weight of the inliers, or the inlier count unweighted.
    double weighted_inliers = 0.0;
    // weighted_inliers over the total evidence weight, or inlier_ratio.
    double weighted_inlier_ratio = 0.0;
    std::uint64_t inlier_fiducial_groups = 0;
    std::array<double, 9> rotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};  // row by row
    // Unit length from the normalized form; the bearing form leaves the
    // length the five-point model carries.
    std::array<double, 3> translation{};
};

// Failure codes: "INSUFFICIENT_CORRESPONDENCES",
// "INSUFFICIENT_WEIGHTED_CORRESPONDENCES", "WEIGHTED_ESSENTIAL_MATRIX_FAILED:"
// followed by the fundamental matrix error, "ESSENTIAL_MATRIX_FAILED",
// "RECOVER_POSE_FAILED", "INSUFFICIENT_WEIGHTED_INLIERS",
// "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS". `evidence` points at
// `evidence_count` items (0, or one per correspondence).
RelativePoseResult estimateRelativePose(const std::vector<NormalizedCorrespondence>& correspondences,
                                        const RelativePoseConfig& config,
                                        const CorrespondenceEvidence* evidence,
                                        std::size_t evidence_count);

// Failure codes: "INSUFFICIENT_CORRESPONDENCES",
// "INSUFFICIENT_WEIGHTED_CORRESPONDENCES", "ESSENTIAL_MATRIX_FAILED",
// "INSUFFICIENT_INLIERS", "INSUFFICIENT_DISTINCT_FIDUCIAL_INLIERS". Needs a
// positive iteration cap, a finite positive threshold and a confidence in
// (0, 1); a broken requirement is a runtime check failure.
RelativePoseResult estimateRelativePoseBearings(const std::vector<BearingCorrespondence>& correspondences,
                                                const RelativePoseConfig& config,
                                                const CorrespondenceEvidence* evidence,
                                                std::size_t evidence_count);

// The gate both forms pass before estimating: whether the evidence weighs the
// call (unit natural evidence carries no information, so such a call is
// unweighted), its total weight, and the failure code when there are too few
// correspondences or too little weight for `min_inliers` (empty otherwise).
// Weighted evidence needs one item per correspondence; other counts are a
// runtime check failure.
struct RelativePoseInputGate {
    bool weighted = false;
    double total_weight = 0.0;  // 0 when unweighted
    std::string reason;
};
// Defined for NormalizedCorrespondence and BearingCorrespondence.
template <typename Correspondence>
RelativePoseInputGate gateRelativePoseInput(const std::vector<Correspondence>& correspondences,
                                            std::span<const CorrespondenceEvidence> evidence,
                                            std::int32_t min_inliers);

bool centralRelativePoseBackendAvailable();
std::string_view centralRelativePoseBackendName();

// An unbiased integer in [low, high] by the multiply-high method: the same
// sequence for the same engine state on every platform, unlike the standard
// distributions.
std::uint64_t uniformUint64V1(std::mt19937_64& engine, std::uint64_t low, std::uint64_t high);

// The adaptive RANSAC limit after `completed_iterations`, given the
// iterations an estimate says are needed: never above the current limit and
// never below the iterations already run. An estimate beyond the 32-bit
// range leaves the limit as it is.
std::int32_t reducedRansacIterationLimit(std::int32_t current_limit,
                                         std::int32_t completed_iterations,
                                         double estimated_required_iterations);

}  // namespace kestrivan::algorithms::sfm
