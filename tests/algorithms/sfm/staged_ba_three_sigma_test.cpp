#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/staged_ba.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::sfm {
namespace {

using test_support::failedCondition;

// One camera at the identity looking down +z and n points straight ahead
// whose observations sit `residuals[i]` pixels to the right of the true
// projection (f 100, principal point (50, 50)).
struct OneCameraScene {
    StagedBaInput input;
    std::vector<RegisteredCamera> cameras{{0, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}}};
    std::vector<FrameCalibrationGroup> groups;
};

FrameCalibrationGroup pinholeGroup(CentralCameraProjection projection) {
    FrameCalibrationGroup group;
    group.group_id = 0;
    group.calibration.projection = projection;
    group.calibration.width = 100;
    group.calibration.height = 100;
    group.calibration.f = 100.0;
    group.calibration.cx = 50.0;
    group.calibration.cy = 50.0;
    return group;
}

OneCameraScene sceneWithResiduals(const std::vector<double>& residuals) {
    OneCameraScene scene;
    scene.groups.push_back(pinholeGroup(CentralCameraProjection::Frame));
    scene.input.calibration_group_by_image[0] = 0;
    for (std::size_t i = 0; i < residuals.size(); ++i) {
        const double x = 0.01 * static_cast<double>(i);
        TriangulatedPoint point;
        point.track_id = static_cast<int>(i);
        point.xyz = {x, 0.0, 1.0};
        scene.input.points.push_back(point);
        FeatureTrack track;
        track.track_id = i;
        track.observations.push_back(FeatureTrackObservation{0, i});
        scene.input.tracks.push_back(track);
        scene.input.keypoints.insert(0, i, KeypointPixel{50.0 + 100.0 * x + residuals[i], 50.0});
    }
    return scene;
}

StagedBaConfig filterConfig(int minimum_samples) {
    StagedBaConfig config;
    config.post_ba_sigma_min_camera_samples = minimum_samples;
    return config;
}

TEST(PostBaThreeSigma, MedianPlusScaledMadThresholds) {
    // Residuals 1, 2, 3, 4: median 2.5, MAD 1, threshold 2.5 + 3 x 1.4826.
    OneCameraScene scene = sceneWithResiduals({1.0, 2.0, 3.0, 4.0});
    PostBaThreeSigmaFilterResult result = buildPostBaThreeSigmaFilteredTracks(
        scene.input, scene.cameras, scene.input.points, scene.groups, filterConfig(4));
    ASSERT_EQ(result.summary.cameras.size(), 1U);
    EXPECT_NEAR(result.summary.cameras[0].median_px, 2.5, 1e-9);
    EXPECT_NEAR(result.summary.cameras[0].scaled_mad_px, 1.4826, 1e-9);
    EXPECT_NEAR(result.summary.cameras[0].threshold_px, 6.9478, 1e-9);
    EXPECT_EQ(result.summary.removed, 0);

    // One sample fewer than the minimum: no threshold, nothing removed.
    result = buildPostBaThreeSigmaFilteredTracks(scene.input, scene.cameras, scene.input.points, scene.groups,
                                                 filterConfig(5));
    EXPECT_EQ(result.summary.cameras[0].threshold_px, -1.0);
    EXPECT_EQ(result.summary.cameras[0].median_px, -1.0);

    // Equal residuals: MAD 0 floored at 1e-9, nothing removed.
    scene = sceneWithResiduals(std::vector<double>(6, 0.5));
    result = buildPostBaThreeSigmaFilteredTracks(scene.input, scene.cameras, scene.input.points, scene.groups,
                                                 filterConfig(2));
    EXPECT_EQ(result.summary.cameras[0].scaled_mad_px, 1e-9);
    EXPECT_EQ(result.summary.removed, 0);
}

TEST(PostBaThreeSigma, RemovesOutliersKeepsExcludedTracksAndCountsInvalidObservations) {
    std::vector<double> residuals(20, 0.0);
    for (std::size_t i = 0; i < residuals.size(); ++i) {
        residuals[i] = 0.1 * static_cast<double>(i % 5);
    }
    residuals[7] = 25.0;
    residuals[11] = 30.0;
    OneCameraScene scene = sceneWithResiduals(residuals);
    // Track 11 is held out: never measured, never filtered. Track 3 gains a
    // second observation in an image without a camera (not counted) and
    // track 4 one in the camera with no keypoint (invalid).
    scene.input.partition_excluded_track_ids.insert(11);
    scene.input.tracks[4].observations.push_back(FeatureTrackObservation{0, 999});
    scene.input.tracks[3].observations.push_back(FeatureTrackObservation{5, 0});
    const PostBaThreeSigmaFilterResult result = buildPostBaThreeSigmaFilteredTracks(
        scene.input, scene.cameras, scene.input.points, scene.groups, filterConfig(16));
    EXPECT_EQ(result.summary.input_observations, 20);
    EXPECT_EQ(result.summary.valid_samples, 19);
    EXPECT_EQ(result.summary.behind_or_invalid, 1);
    EXPECT_EQ(result.summary.removed, 1);
    EXPECT_EQ(result.summary.affected_tracks, 1);
    EXPECT_EQ(result.summary.underconstrained_tracks, 1);
    ASSERT_EQ(result.tracks.size(), 20U);
    EXPECT_TRUE(result.tracks[7].observations.empty());
    EXPECT_EQ(result.tracks[11].observations.size(), 1U);
    EXPECT_EQ(result.tracks[3].observations.size(), 2U);

    // No group mapping: every counted observation is invalid.
    scene.input.calibration_group_by_image.clear();
    const PostBaThreeSigmaFilterResult unmapped = buildPostBaThreeSigmaFilteredTracks(
        scene.input, scene.cameras, scene.input.points, scene.groups, filterConfig(16));
    EXPECT_EQ(unmapped.summary.valid_samples, 0);
    EXPECT_EQ(unmapped.summary.behind_or_invalid, 20);
    EXPECT_EQ(unmapped.summary.removed, 0);
}

TEST(PostBaThreeSigma, FisheyeGroupIsMeasuredThroughItsOwnProjection) {
    // An equidistant fisheye sees points up to 70 degrees off axis, where a
    // perspective model lands hundreds of pixels away. Only the one planted
    // 12-pixel outlier may go.
    OneCameraScene scene;
    scene.groups.push_back(pinholeGroup(CentralCameraProjection::Equidistant));
    scene.input.calibration_group_by_image[0] = 0;
    const std::array<double, 13> intrinsics = frameIntrinsicsValues(scene.groups[0].calibration);
    const int count = 24;
    for (int i = 0; i < count; ++i) {
        const double theta = (70.0 * M_PI / 180.0) * static_cast<double>(i) / (count - 1);
        const double azimuth = 0.7 * i;
        TriangulatedPoint point;
        point.track_id = i;
        point.xyz = {std::sin(theta) * std::cos(azimuth), std::sin(theta) * std::sin(azimuth), std::cos(theta)};
        scene.input.points.push_back(point);
        FeatureTrack track;
        track.track_id = static_cast<std::uint64_t>(i);
        track.observations.push_back(FeatureTrackObservation{0, static_cast<std::uint64_t>(i)});
        scene.input.tracks.push_back(track);
        double u = 0.0;
        double v = 0.0;
        ASSERT_TRUE(projectPointWithCameraModel(CentralCameraProjection::Equidistant, point.xyz[0], point.xyz[1],
                                                point.xyz[2], intrinsics.data(), 0.0, 0.0, u, v, false));
        const double noise = 0.05 * static_cast<double>(i % 4);
        scene.input.keypoints.insert(0, static_cast<std::uint64_t>(i),
                                     KeypointPixel{u + noise + (i == 9 ? 12.0 : 0.0), v});
    }
    const PostBaThreeSigmaFilterResult result = buildPostBaThreeSigmaFilteredTracks(
        scene.input, scene.cameras, scene.input.points, scene.groups, filterConfig(16));
    EXPECT_EQ(result.summary.valid_samples, count);
    EXPECT_EQ(result.summary.removed, 1);
    EXPECT_TRUE(result.tracks[9].observations.empty());
    EXPECT_LT(result.summary.cameras[0].median_px, 0.2);
}

TEST(PostBaThreeSigma, ConfigurationAndDuplicateChecks) {
    OneCameraScene scene = sceneWithResiduals({1.0, 2.0});
    StagedBaConfig config;
    config.post_ba_sigma_multiplier = std::numeric_limits<double>::infinity();
    EXPECT_EQ(failedCondition([&] {
                  buildPostBaThreeSigmaFilteredTracks(scene.input, scene.cameras, scene.input.points, scene.groups,
                                                      config);
              }),
              "config.post_ba_sigma_multiplier > 0.0 && std::isfinite(config.post_ba_sigma_multiplier)");
    config = filterConfig(1);
    EXPECT_EQ(failedCondition([&] {
                  buildPostBaThreeSigmaFilteredTracks(scene.input, scene.cameras, scene.input.points, scene.groups,
                                                      config);
              }),
              "config.post_ba_sigma_min_camera_samples >= 2");
    std::vector<RegisteredCamera> twice = scene.cameras;
    twice.push_back(twice.front());
    EXPECT_EQ(failedCondition([&] {
                  buildPostBaThreeSigmaFilteredTracks(scene.input, twice, scene.input.points, scene.groups,
                                                      filterConfig(2));
              }),
              "inserted.second");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
