// Re-triangulation of chosen tracks with fixed cameras and calibrations whose
// principal point is measured from the image corner.

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/held_out_validator.h"

namespace kestrivan::algorithms::sfm {
namespace {

TEST(RetriangulateTracksFrame, CornerPrincipalPointsAreCentredAndEveryTrackIsAttempted) {
    // Two cameras looking down +z, one metre apart; a point 5 m ahead. The
    // calibration's principal point (200, 100) is off the image centre
    // (160, 120), so a triangulation that took it as a centre offset, or the
    // centre as the principal point, would land elsewhere.
    const double f = 300.0;
    const double cx = 200.0;
    const double cy = 100.0;
    const std::array<double, 3> truth{0.3, -0.2, 5.0};
    std::vector<RegisteredCamera> cameras{{0, {1, 0, 0, 0, 0.0, 0.0, 0.0}}, {1, {1, 0, 0, 0, 1.0, 0.0, 0.0}}};
    KeypointMap keypoints;
    FeatureTrack track;
    track.track_id = 7;
    for (std::uint64_t image = 0; image < 2; ++image) {
        const double x = truth[0] - cameras[image].pose[4];
        keypoints.insert(image, 0, {cx + f * x / truth[2], cy + f * truth[1] / truth[2]});
        track.observations.push_back({image, 0});
    }
    MetashapeFrameCalibration calibration;
    calibration.width = 320;
    calibration.height = 240;
    calibration.f = f;
    calibration.cx = cx;
    calibration.cy = cy;
    const std::unordered_map<int, MetashapeFrameCalibration> calibrations{{0, calibration}, {1, calibration}};
    TriangulationGrowthConfig config;
    config.validation = TriangulationValidation::ObservingTrackStrict;
    const TriangulationGrowthResult result = retriangulateTracksFrame(cameras, {track}, keypoints, calibrations, config);
    ASSERT_EQ(result.points.size(), 1U);
    EXPECT_EQ(result.points[0].track_id, 7);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(result.points[0].xyz[k], truth[k], 1e-9);
    }
    EXPECT_EQ(result.attempted_track_ids, std::vector<int>{7});
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
