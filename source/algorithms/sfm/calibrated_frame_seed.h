#pragma once

// Two-view geometry of a seed pair whose images carry a frame-camera
// calibration: every correspondence is unprojected through the full
// distortion model, the relative pose is estimated on the rays, and each
// triangulated ray pair is then verified in pixels (in front of both cameras,
// mean reprojection error within 3 px). A pair whose support rests on
// fiducial tags must show four distinct tags among its verified rows.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "algorithms/weighted_evidence.h"

namespace kestrivan::algorithms::sfm {

// A pixel position, origin at the image's top-left corner.
struct SeedPixel {
    double x = 0.0;
    double y = 0.0;
};

// The relative pose of image b against image a, whose camera is the
// identity: a point X of camera a's frame lies at rotation X + translation in
// camera b's frame.
struct TwoViewPose {
    std::array<double, 9> rotation{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};  // row-major
    std::array<double, 3> translation{0.0, 0.0, 0.0};
    std::vector<std::uint8_t> inliers;  // one flag per input row
    int inlier_count = 0;
    std::string failure;
};

// Points in camera a's frame: (x, y, z) and the homogeneous weight w they
// came from.
struct TwoViewTriangulation {
    std::vector<std::array<double, 4>> points;
    std::size_t valid_points = 0;
    std::size_t total_points = 0;
    std::vector<double> reprojection_errors;  // pixels
    double median_error_px = 0.0;
    double p95_error_px = 0.0;
};

// A frame camera: kind 0 only; principal point (cx, cy) in absolute pixels;
// b1, b2 affinity and skew; k1..k4 radial, p1..p4 tangential.
struct FrameSeedCalibration {
    int kind = 0;
    int width = 0;
    int height = 0;
    double f = 0.0;
    double cx = 0.0;
    double cy = 0.0;
    double b1 = 0.0;
    double b2 = 0.0;
    double k1 = 0.0;
    double k2 = 0.0;
    double k3 = 0.0;
    double k4 = 0.0;
    double p1 = 0.0;
    double p2 = 0.0;
    double p3 = 0.0;
    double p4 = 0.0;
};

struct CalibratedFrameSeedResult {
    // `inliers` set for verified rows only; `inlier_count` = verified rows.
    TwoViewPose pose;
    // One point per verified row, in verification order, with its mean pixel
    // error.
    TwoViewTriangulation triangulation;
    std::vector<std::size_t> verified;  // input rows, ascending
    int angular_inliers = 0;            // as the ray solver reported them, also after its failure
    int unprojection_rejected = 0;
    int invalid_depth_or_numeric = 0;
    int pixel_rejected = 0;
    double support = 0.0;  // evidence weight of the verified rows
    std::string failure;   // empty on success
};

// The forward model of the verification: normalised (x, y) to pixels.
SeedPixel projectWithFrameCalibration(const FrameSeedCalibration& calibration, double x, double y);

// `evidence` is empty or holds one item per row. Failure codes: the ray
// solver's own, "INSUFFICIENT_RETURNED_POSE_PIXEL_SUPPORT" (fewer than 8
// verified rows) and "TAG_DEPENDENT_RETURNED_POSE_REQUIRES_FOUR_TAGS".
// Runtime checks: matching sizes, frame calibrations with f > 0, f + b1 > 0
// and finite terms, finite pixels. Writes one "[calibrated-frame-seed]" line.
CalibratedFrameSeedResult estimateCalibratedFrameSeed(const std::vector<SeedPixel>& pixels_a,
                                                      const std::vector<SeedPixel>& pixels_b,
                                                      const FrameSeedCalibration& calibration_a,
                                                      const FrameSeedCalibration& calibration_b,
                                                      std::span<const CorrespondenceEvidence> evidence);

}  // namespace kestrivan::algorithms::sfm
