// The seed's calibrated two-view geometry on rays and its measuring helpers:
// smooth ramps, quantiles, homography support and the two-view score.

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "algorithms/sfm/calibrated_frame_seed.h"
#include "algorithms/sfm/seed_two_view_score.h"
#include "rassert_capture.h"
#include "two_view_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;

TEST(SeedTwoViewScore, RampsQuantilesAndAngles) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Ramp {
        double x;
        double expected;
    };
    for (const Ramp& r : std::vector<Ramp>{{-1.0, 0.0}, {2.0, 0.0}, {3.0, 0.5}, {4.0, 1.0}, {9.0, 1.0}}) {
        EXPECT_DOUBLE_EQ(smoothStep(r.x, 2.0, 4.0), r.expected) << r.x;
    }
    EXPECT_TRUE(std::isnan(smoothStep(nan, 2.0, 4.0)));

    struct Quantile {
        double p;
        double expected;
    };
    for (const Quantile& q : std::vector<Quantile>{{0.5, 2.0}, {0.25, 1.0}, {0.95, 3.0}, {1.0, 4.0}}) {
        EXPECT_DOUBLE_EQ(sortedQuantile({4.0, 1.0, 3.0, 2.0}, q.p), q.expected) << q.p;
    }
    EXPECT_DOUBLE_EQ(sortedQuantile({}, 0.5), 0.0);

    EXPECT_NEAR(angleBetweenDegrees({1, 0, 0}, {0, 2, 0}), 90.0, 1e-12);
    EXPECT_NEAR(angleBetweenDegrees({1, 0, 0}, {-3, 0, 0}), 180.0, 1e-12);
    EXPECT_DOUBLE_EQ(angleBetweenDegrees({0, 0, 0}, {1, 0, 0}), 0.0);

    // Camera b one unit to the right of camera a (t = (-1, 0, 0)).
    TwoViewPose pose;
    pose.translation = {-1.0, 0.0, 0.0};
    EXPECT_TRUE(hasPositiveDepthInBothCameras({0.5, 0.0, 2.0, 1.0}, pose));
    EXPECT_FALSE(hasPositiveDepthInBothCameras({0.5, 0.0, -2.0, 1.0}, pose));
    EXPECT_FALSE(hasPositiveDepthInBothCameras({nan, 0.0, 2.0, 1.0}, pose));
    // A point at (0.5, 0, 1) sees the two centres under 2 atan(0.5) degrees.
    const auto [p25, median] = triangulationAngleQuantiles({{0.5, 0.0, 1.0, 1.0}, {0.5, 0.0, -1.0, 1.0}}, pose);
    EXPECT_NEAR(median, 2.0 * std::atan(0.5) * 180.0 / 3.141592653589793, 1e-9);
    EXPECT_DOUBLE_EQ(p25, median);
}

TEST(SeedTwoViewScore, ScoreIsAWeightedGeometricMeanOfItsFactors) {
    SeedTwoViewMeasures ideal;
    ideal.robust_support = 3000.0;
    ideal.support_ratio = 0.7;
    ideal.positive_depth_ratio = 0.98;
    ideal.angle_p25 = 2.5;
    ideal.angle_median = 5.0;
    ideal.reprojection_p95_px = 4.0;
    ideal.homography_ratio = 0.0;
    struct Case {
        const char* name;
        std::function<void(SeedTwoViewMeasures&)> change;
        double expected;
    };
    const std::vector<Case> cases = {
        {"every factor 1", [](SeedTwoViewMeasures&) {}, 1.0},
        {"support saturates above 3000", [](SeedTwoViewMeasures& m) { m.robust_support = 9000.0; }, 1.0},
        {"no positive depth", [](SeedTwoViewMeasures& m) { m.positive_depth_ratio = 0.0; },
         std::exp(0.2 * std::log(1e-6))},
        // With full parallax a homography explains nothing worth punishing.
        {"homography forgiven by parallax", [](SeedTwoViewMeasures& m) { m.homography_ratio = 2.0; }, 1.0},
        {"homography without parallax",
         [](SeedTwoViewMeasures& m) {
             m.homography_ratio = 2.0;
             m.angle_p25 = 0.3;
         },
         std::exp((0.25 * std::log(std::sqrt(smoothStep(0.3, 0.1, 2.5))) + 0.1 * std::log(1e-6)))},
        {"NaN factor counts as 1e-6", [](SeedTwoViewMeasures& m) { m.reprojection_p95_px = std::nan(""); },
         std::exp(0.1 * std::log(1e-6))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeedTwoViewMeasures m = ideal;
        c.change(m);
        EXPECT_NEAR(seedTwoViewScore(m), c.expected, 1e-12);
    }
}

TEST(SeedTwoViewScore, HomographySupportCountsPlanarRowsOnEveryThread) {
    // 40 rows related by a homography and 10 that are not.
    std::vector<SeedPixel> a;
    std::vector<SeedPixel> b;
    for (int i = 0; i < 50; ++i) {
        const double x = 20.0 + 13.0 * (i % 10);
        const double y = 30.0 + 17.0 * (i / 10);
        a.push_back({x, y});
        const double w = 0.0004 * x + 0.0002 * y + 1.0;
        SeedPixel mapped{(1.1 * x + 0.05 * y + 8.0) / w, (-0.03 * x + 0.95 * y + 4.0) / w};
        if (i % 5 == 4) {
            mapped.x += 40.0 + i;
        }
        b.push_back(mapped);
    }
    const std::vector<CorrespondenceEvidence> unit(a.size());
    EXPECT_DOUBLE_EQ(homographyInliers(a, b, unit), 40.0);

    // The thread's generator state does not change the count.
    double other_thread = 0.0;
    std::thread([&] {
        cv::theRNG().state = 12345;
        other_thread = homographyInliers(a, b, unit);
    }).join();
    EXPECT_DOUBLE_EQ(other_thread, 40.0);

    // Weighted rows: the support is the weight of the planar rows.
    std::vector<CorrespondenceEvidence> weighted = unit;
    for (std::size_t i = 0; i < weighted.size(); i += 2) {
        weighted[i] = {CorrespondenceEvidenceSource::FiducialGeometry, 2.0, 1 + i};
    }
    double expected = 0.0;
    for (std::size_t i = 0; i < weighted.size(); ++i) {
        expected += i % 5 == 4 ? 0.0 : weighted[i].weight;
    }
    EXPECT_DOUBLE_EQ(homographyInliers(a, b, weighted), expected);

    const std::vector<SeedPixel> three(a.begin(), a.begin() + 3);
    EXPECT_DOUBLE_EQ(homographyInliers(three, three, std::vector<CorrespondenceEvidence>(3)), 0.0);
    EXPECT_EQ(failedCondition([&] { homographyInliers(a, b, std::vector<CorrespondenceEvidence>(3)); }),
              "evidence.size() == points_a.size()");
}

// Two orbit cameras; pixels of the true matches drawn through a distorted
// frame model, the outlier matches kept as they are.
struct FrameSeedScene {
    testing::TwoViewScene two_view;
    FrameSeedCalibration calibration;
    std::vector<SeedPixel> a;
    std::vector<SeedPixel> b;
    int inliers = 0;
};

FrameSeedScene makeFrameSeedScene(double outlier_fraction) {
    testing::TwoViewOptions options;
    options.points_per_face = 60;
    options.image_width = 1280;
    options.focal_px = 1200.0;
    options.pixel_noise_sigma = 0.0;
    options.outlier_fraction = outlier_fraction;
    FrameSeedScene s;
    s.two_view = testing::makeTwoViewScene(options);
    const test_support::SceneCamera& camera = s.two_view.scene.cameras[0];
    s.calibration.width = camera.width;
    s.calibration.height = camera.height;
    s.calibration.f = camera.focal_px;
    s.calibration.cx = camera.cx + 3.0;
    s.calibration.cy = camera.cy - 2.0;
    s.calibration.k1 = -0.08;
    s.calibration.k2 = 0.01;
    s.calibration.p1 = 0.0005;
    for (const test_support::SceneMatch& m : s.two_view.matches) {
        if (m.point < 0) {
            s.a.push_back({m.xa, m.ya});
            s.b.push_back({m.xb, m.yb});
            continue;
        }
        const test_support::Vec3& world = s.two_view.scene.points[static_cast<std::size_t>(m.point)].position;
        const test_support::Vec3 pa = test_support::worldToCameraPoint(s.two_view.scene.cameras[0], world);
        const test_support::Vec3 pb = test_support::worldToCameraPoint(s.two_view.scene.cameras[1], world);
        s.a.push_back(projectWithFrameCalibration(s.calibration, pa.x / pa.z, pa.y / pa.z));
        s.b.push_back(projectWithFrameCalibration(s.calibration, pb.x / pb.z, pb.y / pb.z));
        ++s.inliers;
    }
    return s;
}

TEST(CalibratedFrameSeed, RecoversTheRelativePoseThroughTheDistortionModel) {
    for (const double outliers : {0.0, 0.25}) {
        SCOPED_TRACE(outliers);
        const FrameSeedScene s = makeFrameSeedScene(outliers);
        const CalibratedFrameSeedResult result =
            estimateCalibratedFrameSeed(s.a, s.b, s.calibration, s.calibration, {});
        ASSERT_EQ(result.failure, "");
        EXPECT_LT(testing::rotationErrorDegrees(result.pose.rotation, s.two_view.rotation), 1e-4);
        EXPECT_LT(testing::directionErrorDegrees(result.pose.translation, s.two_view.translation), 1e-3);
        // Every true match is verified in pixels; no outlier slips through.
        EXPECT_GE(static_cast<int>(result.verified.size()), s.inliers - 2);
        EXPECT_LE(static_cast<int>(result.verified.size()), s.inliers);
        EXPECT_EQ(result.pose.inlier_count, static_cast<int>(result.verified.size()));
        EXPECT_EQ(result.triangulation.points.size(), result.verified.size());
        EXPECT_LT(result.triangulation.p95_error_px, 1e-3);
        EXPECT_DOUBLE_EQ(result.support, static_cast<double>(result.verified.size()));
        EXPECT_EQ(result.unprojection_rejected, 0);
        EXPECT_EQ(result.pixel_rejected + result.invalid_depth_or_numeric + static_cast<int>(result.verified.size()),
                  static_cast<int>(s.a.size()));
    }
}

TEST(CalibratedFrameSeed, GatesAndBrokenInputs) {
    const FrameSeedScene s = makeFrameSeedScene(0.0);
    // Seven rows are too few for the ray solver.
    const std::vector<SeedPixel> a7(s.a.begin(), s.a.begin() + 7);
    const std::vector<SeedPixel> b7(s.b.begin(), s.b.begin() + 7);
    const CalibratedFrameSeedResult few = estimateCalibratedFrameSeed(a7, b7, s.calibration, s.calibration, {});
    EXPECT_EQ(few.failure, "INSUFFICIENT_CORRESPONDENCES");
    EXPECT_EQ(few.triangulation.points.size(), 0U);

    FrameSeedCalibration fisheye = s.calibration;
    fisheye.kind = 1;
    FrameSeedCalibration negative_focal = s.calibration;
    negative_focal.b1 = -2.0 * s.calibration.f;
    std::vector<SeedPixel> bad = s.a;
    bad[3].y = std::nan("");
    struct Broken {
        const char* name;
        std::function<void()> call;
        std::string condition;
    };
    const std::vector<Broken> broken = {
        {"sizes differ", [&] { estimateCalibratedFrameSeed(a7, s.b, s.calibration, s.calibration, {}); },
         "pixels_a.size() == pixels_b.size() && (evidence.empty() || evidence.size() == pixels_a.size())"},
        {"evidence of another length",
         [&] { estimateCalibratedFrameSeed(s.a, s.b, s.calibration, s.calibration, std::vector<CorrespondenceEvidence>(2)); },
         "pixels_a.size() == pixels_b.size() && (evidence.empty() || evidence.size() == pixels_a.size())"},
        {"a fisheye calibration", [&] { estimateCalibratedFrameSeed(s.a, s.b, s.calibration, fisheye, {}); },
         "valid_calibration(calibration_a) && valid_calibration(calibration_b)"},
        {"f + b1 not positive", [&] { estimateCalibratedFrameSeed(s.a, s.b, negative_focal, s.calibration, {}); },
         "valid_calibration(calibration_a) && valid_calibration(calibration_b)"},
        {"a pixel that is not finite", [&] { estimateCalibratedFrameSeed(bad, s.b, s.calibration, s.calibration, {}); },
         "std::isfinite(pixels_a[i].x) && std::isfinite(pixels_a[i].y) && std::isfinite(pixels_b[i].x) && "
         "std::isfinite(pixels_b[i].y)"},
    };
    for (const Broken& b : broken) {
        SCOPED_TRACE(b.name);
        EXPECT_EQ(failedCondition(b.call), b.condition);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
