#include "algorithms/sfm/calibration_group_scout_shadow_quality.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "algorithms/sfm/rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

// Two identity-rotation frame cameras (f 100, 200 x 100 image, principal
// point at the centre) at x = 0 and x = 1; point ids are track ids.
struct QualityFixture {
    std::vector<RegisteredCamera> cameras{{0, {1, 0, 0, 0, 0, 0, 0}}, {1, {1, 0, 0, 0, 1, 0, 0}}};
    std::unordered_map<std::int32_t, MetashapeFrameCalibration> calibrations;
    KeypointMap keypoints;
    std::vector<FeatureTrack> tracks;
    std::vector<TriangulatedPoint> points;

    QualityFixture() {
        MetashapeFrameCalibration c;
        c.width = 200;
        c.height = 100;
        c.f = 100.0;
        calibrations[0] = c;
        calibrations[1] = c;
        calibrations[2] = c;
    }

    // A point at (x, y, 10) observed in the given images with the given
    // pixel offsets (du, dv) from its exact projection.
    void addTrack(double x, double y, const std::vector<std::array<double, 3>>& image_offsets, double z = 10.0) {
        FeatureTrack track;
        track.track_id = tracks.size();
        for (const auto& [image, du, dv] : image_offsets) {
            const auto id = static_cast<std::uint64_t>(image);
            const double centre_x = image == 1.0 ? 1.0 : 0.0;
            const std::uint64_t keypoint = keypoints.map[id].size();
            keypoints.map[id][keypoint] = {100.0 + 100.0 * (x - centre_x) / z + du, 50.0 + 100.0 * y / z + dv};
            track.observations.push_back({id, keypoint});
        }
        points.push_back({static_cast<std::int32_t>(tracks.size()), {x, y, z}});
        tracks.push_back(track);
    }

    ShadowQuality evaluate() const { return evaluateShadowQuality(cameras, points, tracks, keypoints, calibrations); }
};

TEST(CalibrationGroupScoutShadowQuality, CountsReliablePointsAndTakesTruncatedPercentiles) {
    struct Case {
        const char* name;
        std::function<void(QualityFixture&)> build;
        ShadowQuality expected;
    };
    const std::vector<Case> cases = {
        {"nothing", [](QualityFixture&) {}, {0, 0, -1.0, -1.0}},
        {"one camera never reliable", [](QualityFixture& f) { f.addTrack(0.0, 0.0, {{0, 3.0, 0.0}}); },
         {0, 1, 3.0, 3.0}},
        {"3 and 20 px reliable",
         [](QualityFixture& f) { f.addTrack(0.0, 0.0, {{0, 3.0, 0.0}, {1, 0.0, 20.0}}); },
         {1, 2, 3.0, 3.0}},
        {"3 and 20.0001 px unreliable but counted",
         [](QualityFixture& f) { f.addTrack(0.0, 0.0, {{0, 3.0, 0.0}, {1, 0.0, 20.0001}}); },
         {0, 2, 3.0, 3.0}},
        {"three residuals: median and p95 the middle one",
         [](QualityFixture& f) {
             f.addTrack(0.0, 0.0, {{0, 1.0, 0.0}, {1, 2.0, 0.0}});
             f.addTrack(0.5, 0.0, {{0, 3.0, 0.0}});
         },
         {1, 3, 2.0, 2.0}},
        {"behind one camera: unreliable, the other residual counts",
         [](QualityFixture& f) {
             f.addTrack(0.0, 0.0, {{0, 1.0, 0.0}, {1, 2.0, 0.0}, {0, 0.0, 0.0}}, 10.0);
             f.cameras.push_back({2, {0, 0, 1, 0, 0, 0, 0}});  // turned round: the point is behind it
             f.tracks.back().observations[2] = {2, 0};
             f.keypoints.map[2][0] = {0.0, 0.0};
         },
         {0, 2, 1.0, 1.0}},
        {"observation in an unregistered image ignored, even without keypoint",
         [](QualityFixture& f) {
             f.addTrack(0.0, 0.0, {{0, 1.0, 0.0}, {1, 2.0, 0.0}});
             f.tracks.back().observations.push_back({7, 99});
         },
         {1, 2, 1.0, 1.0}},
        {"track without point", [](QualityFixture& f) {
             f.addTrack(0.0, 0.0, {{0, 1.0, 0.0}, {1, 2.0, 0.0}});
             f.points.clear();
         },
         {0, 0, -1.0, -1.0}},
        {"duplicate camera: the first one is used",
         [](QualityFixture& f) {
             f.addTrack(0.0, 0.0, {{0, 1.0, 0.0}, {1, 2.0, 0.0}});
             f.cameras.push_back({1, {1, 0, 0, 0, 5, 0, 0}});
         },
         {1, 2, 1.0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QualityFixture fixture;
        c.build(fixture);
        const ShadowQuality quality = fixture.evaluate();
        EXPECT_EQ(quality.reliable_points_20px, c.expected.reliable_points_20px);
        EXPECT_EQ(quality.observations, c.expected.observations);
        EXPECT_NEAR(quality.median_px, c.expected.median_px, 1e-9);
        EXPECT_NEAR(quality.p95_px, c.expected.p95_px, 1e-9);
    }
}

TEST(CalibrationGroupScoutShadowQuality, PercentileIndicesTruncate) {
    // 21 single-camera residuals 0, 1, ..., 20: indices 10 and 19.
    QualityFixture fixture;
    for (int i = 0; i < 21; ++i) {
        fixture.addTrack(0.01 * i, 0.0, {{0, static_cast<double>(i), 0.0}});
    }
    const ShadowQuality quality = fixture.evaluate();
    EXPECT_EQ(quality.observations, 21);
    EXPECT_NEAR(quality.median_px, 10.0, 1e-9);
    EXPECT_NEAR(quality.p95_px, 19.0, 1e-9);
}

TEST(CalibrationGroupScoutShadowQuality, MissingCalibrationOrKeypointIsABrokenInvariant) {
    QualityFixture fixture;
    fixture.addTrack(0.0, 0.0, {{0, 1.0, 0.0}, {1, 2.0, 0.0}});
    QualityFixture no_calibration = fixture;
    no_calibration.calibrations.erase(1);
    EXPECT_EQ(testing::failedCondition([&] { no_calibration.evaluate(); }), "calibration != calibrations.end()");
    QualityFixture no_table = fixture;
    no_table.keypoints.map.erase(1);
    EXPECT_EQ(testing::failedCondition([&] { no_table.evaluate(); }), "image_keypoints != keypoints.map.end()");
    QualityFixture no_pixel = fixture;
    no_pixel.keypoints.map[1].clear();
    EXPECT_EQ(testing::failedCondition([&] { no_pixel.evaluate(); }), "pixel != image_keypoints->second.end()");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
