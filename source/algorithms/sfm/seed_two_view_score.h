#pragma once

// How good a seed pair is, from measurements of its two-view geometry: many
// well supported rows that triangulate in front of both cameras with clear
// parallax and small reprojection errors, and that a single homography (a
// plane or a pure rotation) does not explain just as well. Also the small
// measuring helpers that the candidate geometry and the third-view trial
// share. Deterministic: the only sampling is seeded with 2391 in each call.

#include <array>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/sfm/calibrated_frame_seed.h"
#include "algorithms/weighted_evidence.h"

namespace kestrivan::algorithms::sfm {

// t = (x - lo) / (hi - lo): 0 below 0, 1 above 1, else t^2 (3 - 2t). NaN
// passes through.
double smoothStep(double x, double lo, double hi);

// The element floor((n - 1) p) (capped at n - 1) of the sorted values; 0 for
// no values.
double sortedQuantile(std::vector<double> values, double p);

// The angle between u and v in degrees; 0 when either has no length.
double angleBetweenDegrees(const std::array<double, 3>& u, const std::array<double, 3>& v);

// A point (x, y, z, w) of camera a's frame with z > 0, finite x, y, z and a
// positive finite depth in camera b (third row of R X + t); w is not used.
bool hasPositiveDepthInBothCameras(const std::array<double, 4>& point, const TwoViewPose& pose);

// The 25th percentile and the median of the triangulation angles (degrees)
// at the points that lie in front of both cameras; both 0 when none does.
std::pair<double, double> triangulationAngleQuantiles(const std::vector<std::array<double, 4>>& points,
                                                      const TwoViewPose& pose);

// The support of the best homography from image a to image b within 3 px:
// the evidence weight of its rows (own weighted sampling, 1000 iterations)
// or, with unit natural evidence, OpenCV's RANSAC inlier count with the
// thread's generator reset to 2391. 0 for fewer than 4 rows or lists of
// different length. Runtime check: one evidence item per row.
double homographyInliers(const std::vector<SeedPixel>& points_a,
                         const std::vector<SeedPixel>& points_b,
                         std::span<const CorrespondenceEvidence> evidence);

struct SeedTwoViewMeasures {
    double robust_support = 0.0;
    double support_ratio = 0.0;
    double positive_depth_ratio = 0.0;
    double angle_p25 = 0.0;
    double angle_median = 0.0;
    double reprojection_p95_px = 0.0;
    double homography_ratio = 0.0;
};

// The weighted geometric mean of six factors in [0, 1] (support, support
// ratio, positive depth, parallax, reprojection, homography forgiven only as
// far as the 25th-percentile angle shows parallax); a factor near zero pulls
// the score down hard. In [0, 1].
double seedTwoViewScore(const SeedTwoViewMeasures& measures);

}  // namespace kestrivan::algorithms::sfm
