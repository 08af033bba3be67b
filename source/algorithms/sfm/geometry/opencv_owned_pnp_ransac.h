#pragma once

// The owned PnP RANSAC on normalized rays: cv::solvePnPRansac's EPnP form
// (five-point samples from OpenCV's multiply-with-carry generator, one
// hypothesis per sample, squared reprojection error against a
// single-precision threshold, OpenCV's adaptive bound, an iterative refit on
// the inliers) on the owned EPnP. Its parallel mode evaluates hypotheses
// speculatively in batches on OpenMP threads and commits them in sample
// order, so the answer does not depend on the number of threads. Requests
// with fiducial evidence go to the weighted solve, which samples and ranks
// by evidence weight.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "algorithms/sfm/geometry/pnp_solver.h"
#include "algorithms/weighted_evidence.h"

namespace kestrivan::algorithms::sfm::geometry {

inline constexpr int kDeterministicBatchSize = 32;
inline constexpr int kOpenCvLegacyModelPointCount = 5;
// Start of the ordered sample fingerprint (FNV-1a 64 folding).
inline constexpr std::uint64_t kSampleHashStart = 0x14650fb0739d0383ULL;

// The owned solvers need nothing optional: always true.
bool openCvOwnedPnpAvailable() noexcept;

// Pose from world points and normalized rays (x/z, y/z); the pixel threshold
// is turned into normalized units with focal_length_px. `evidence` is empty
// or one item per correspondence.
PnpSolverResult solveOpenCvOwnedPnpRansacNormalized(std::span<const Point3> points_3d,
                                                    std::span<const Point2> normalized_rays,
                                                    const PnpSolverConfig& config,
                                                    std::span<const CorrespondenceEvidence> evidence,
                                                    double focal_length_px);

// The weighted RANSAC, on the single-precision copies the entry above made
// (at least five correspondences, one evidence item each; runtime check).
void solveWeightedOwnedPnp(PnpSolverResult& result, const std::vector<cv::Point3f>& points,
                           const std::vector<cv::Point2f>& rays, const PnpSolverConfig& config,
                           std::span<const CorrespondenceEvidence> evidence, double focal_length_px);

// Building blocks, shared by the plain and the weighted solve.

// OpenCV's RANSAC bound for five-point models: the iterations needed to draw
// one outlier-free sample with the given confidence, never above
// maximum_iterations (> 0, runtime check); 0 when there are no outliers.
int updateIterationLimit(int maximum_iterations, double confidence, double outlier_ratio);

// Folds the four bytes of each index, least significant first, into the
// FNV-1a 64 fingerprint.
void mixSampleIndex(std::uint64_t& hash, const std::array<int, 5>& sample);

// One draw of OpenCV's generator (cv::RNG): state <- low32 * 4164903690 +
// high32, index = low32 mod count.
int uniformIndex(std::uint64_t& state, int count);
// Five distinct indices below count (>= 5): draws until each differs from
// those before it; rejected draws advance the state too.
void uniform(std::uint64_t& state, int count, std::array<int, 5>& sample);

// EPnP on the sampled correspondences; writes both outputs as new 3x1 double
// matrices when it solved.
bool solveHypothesisEpnp(const std::vector<cv::Point3f>& all_points, const std::vector<cv::Point2f>& all_rays,
                         const std::array<int, 5>& sample, bool use_opencv_symmetric_mtm, cv::Mat& rotation_vector,
                         cv::Mat& translation_vector);

// Inliers of a pose: squared single-precision distance between ray and
// projection at most squared_threshold (a NaN never passes). Returns the
// count; `mask` gets one byte per correspondence.
int scoreHypothesisDirectNormalized(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& rays,
                                    const cv::Mat& rotation_vector, const cv::Mat& translation_vector,
                                    std::vector<std::uint8_t>& mask, float squared_threshold);
// The same count and mask with the projections of cv::projectPoints.
int scoreHypothesis(const std::vector<cv::Point3f>& points, const std::vector<cv::Point2f>& rays,
                    const cv::Mat& rotation_vector, const cv::Mat& translation_vector, std::vector<std::uint8_t>& mask,
                    float squared_threshold);

// Rotation vector and translation (X_cam = R X + t) to the result's pose
// convention (R column by column, camera centre -R^T t).
void convertPose(const cv::Mat& rotation_vector, const cv::Mat& translation_vector, PnpSolverResult& result);

}  // namespace kestrivan::algorithms::sfm::geometry
