#pragma once

// The fundamental matrix F of two images from index-aligned pixel
// correspondences: x_b^T F x_a = 0 for homogeneous pixels x_a = (x, y, 1) of
// image a and x_b of image b. Given normalized coordinates instead of pixels
// (and a threshold in the same units), F is the essential matrix.
//
// Two regimes:
// - plain: OpenCV's RANSAC, for correspondences without evidence or with
//   evidence that is all natural and of unit weight when no fiducial
//   diversity is asked for;
// - weighted: an own RANSAC that draws eight-correspondence samples in
//   proportion to their evidence weight, fits each by the 8-point method and
//   ranks hypotheses by the evidence weight of their inliers, with fiducial
//   group diversity required of samples and inlier sets. Its result depends
//   only on the inputs and the seed.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/weighted_evidence.h"

namespace kestrivan::algorithms::sfm {

// A position (x, y) in one image: pixels, or normalized coordinates.
using EpipolarPoint = std::array<double, 2>;

struct FundamentalMatrixConfig {
    // Inlier threshold on the symmetric epipolar distance, in the units of the
    // points. The plain regime hands it to OpenCV as its RANSAC threshold.
    double ransac_threshold_px = 0.0;
    double confidence = 0.0;
    std::uint64_t seed = 0;
    // Iteration cap of the weighted regime, > 0. The plain regime runs
    // OpenCV's own cap of 1000.
    std::int32_t maximum_iterations = 0;
    std::uint64_t minimum_sample_fiducial_groups = 0;
    std::uint64_t minimum_inlier_fiducial_groups = 0;
};

// Meaningful only when `error` is empty; fields a regime does not fill stay
// at zero.
struct FundamentalMatrixEstimate {
    std::array<double, 9> fundamental{};  // row by row
    std::vector<std::uint8_t> inliers;     // one byte per correspondence, 1 = inlier
    std::int32_t inlier_count = 0;
    double inlier_weight = 0.0;        // weighted regime
    double inlier_weight_ratio = 0.0;  // weighted regime
    std::uint64_t inlier_fiducial_groups = 0;  // weighted regime
    double inlier_ratio = 0.0;
    double median_epipolar_error_px = 0.0;
    double p95_epipolar_error_px = 0.0;
    std::int32_t iterations = 0;  // weighted regime
    // "", "NOT_ENOUGH_MATCHES", "MISMATCHED_ARRAY_SIZES", "F_ESTIMATION_FAILED"
    // or "WEIGHTED_F_ESTIMATION_FAILED".
    std::string error;
};

// `evidence` points at `evidence_count` items, one per correspondence, or is
// empty with a count of 0. The caller guarantees a positive iteration cap
// for the weighted regime, a count of 0 or of pts_a.size(), and valid items
// (broken guarantees are runtime check failures).
FundamentalMatrixEstimate estimateFundamentalMatrix(const std::vector<EpipolarPoint>& pts_a,
                                                    const std::vector<EpipolarPoint>& pts_b,
                                                    const FundamentalMatrixConfig& config,
                                                    const CorrespondenceEvidence* evidence,
                                                    std::size_t evidence_count);

// The symmetric epipolar distance of every pair: the mean of the distance of
// second[i] from the epipolar line F first[i] and of first[i] from F^T
// second[i]. A line without direction (the point sits on an epipole) makes
// its term, and so the distance, +infinity. Equal lengths are required.
std::vector<double> symmetricEpipolarErrors(const std::array<double, 9>& fundamental,
                                            const std::vector<EpipolarPoint>& first,
                                            const std::vector<EpipolarPoint>& second);

}  // namespace kestrivan::algorithms::sfm
