#include "algorithms/markers/marker_detection/ellipse_detector.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace marker_detection {
namespace {

Ellipse circle(double x, double y, double radius) {
    Ellipse ellipse;
    ellipse.x = x;
    ellipse.y = y;
    ellipse.a = radius;
    ellipse.b = radius;
    ellipse.angle = M_PI / 2.0;
    return ellipse;
}

TEST(EllipseDetectorStepsTest, Statistics) {
    EXPECT_EQ(medianOf({5.0, 1.0}), 0.0);  // two values or fewer
    EXPECT_EQ(medianOf({5.0, 1.0, 3.0}), 3.0);
    EXPECT_EQ(medianOf({4.0, 1.0, 3.0, 2.0}), 2.5);
    EXPECT_EQ(populationStdDev({}), 0.0);
    EXPECT_DOUBLE_EQ(populationStdDev({1.0, 3.0}), 1.0);
    EXPECT_EQ(kernelDensityMode({}), 0.0);
    EXPECT_EQ(kernelDensityMode({2.0, 2.0, 2.0}), 0.0);  // zero bandwidth: no density
    EXPECT_EQ(kernelDensityMode({0.0, 0.9, 1.0, 1.1, 2.0}), 1.0);
}

TEST(EllipseDetectorStepsTest, MomentStepEdge) {
    // A dark-to-bright step after 3 of 10 samples: position 2.5 in sample
    // units (between samples 2 and 3), levels recovered exactly.
    std::vector<float> rising(10, 200.0F);
    std::fill(rising.begin(), rising.begin() + 3, 40.0F);
    const StepEdge up = momentStepEdge(rising);
    EXPECT_NEAR(up.position, 2.5, 1e-4);
    EXPECT_NEAR(up.firstLevel, 40.0, 1e-3);
    EXPECT_NEAR(up.secondLevel, 200.0, 1e-3);
    std::vector<double> falling(rising.rbegin(), rising.rend());
    const StepEdge down = momentStepEdge(falling);
    EXPECT_NEAR(down.position, 6.5, 1e-9);
    EXPECT_NEAR(down.firstLevel, 200.0, 1e-9);
    EXPECT_NEAR(down.secondLevel, 40.0, 1e-9);
    const std::vector<std::int32_t> flat(8, 7);
    const StepEdge none = momentStepEdge(flat);
    EXPECT_EQ(none.position, 0.0);
    EXPECT_EQ(none.firstLevel, 0.0);
    EXPECT_EQ(momentStepEdge(std::vector<float>{0, 0, 255, 255}).secondLevel, 0.0);  // fewer than 5
}

TEST(EllipseDetectorStepsTest, RobustRefitWithEqualRadiiLeavesTheEllipse) {
    std::vector<cv::Point2f> onCircle;
    for (int k = 0; k < 40; ++k) {
        const double phi = k * 2.0 * M_PI / 40.0;
        onCircle.emplace_back(static_cast<float>(50.0 + 20.0 * std::cos(phi)),
                              static_cast<float>(60.0 + 20.0 * std::sin(phi)));
    }
    // Ten copies of one point: every normalised radius is equal, sigma 0.
    const std::vector<cv::Point2f> same(10, cv::Point2f(55.0F, 60.0F));
    Ellipse ellipse = circle(50.0, 60.0, 5.0);
    robustRefit(same, 0, ellipse, 10, 2.45);
    EXPECT_EQ(ellipse.x, 50.0);
    EXPECT_EQ(ellipse.a, 5.0);
    EXPECT_EQ(ellipse.residualScale, -1.0);
    // Points on a circle with one far outlier: the refit drops the outlier.
    std::vector<cv::Point2f> withOutlier = onCircle;
    withOutlier.emplace_back(90.0F, 60.0F);
    Ellipse fitted;
    robustRefit(withOutlier, 0, fitted, 10, 2.45);
    EXPECT_NEAR(fitted.x, 50.0, 0.05);
    EXPECT_NEAR(fitted.y, 60.0, 0.05);
    EXPECT_NEAR(fitted.a, 20.0, 0.05);
    EXPECT_GE(fitted.residualScale, 0.0);
}

TEST(EllipseDetectorStepsTest, RingContrastNeedsTwelveSamplesEachSide) {
    cv::Mat image(200, 200, CV_8UC1, cv::Scalar(220));
    cv::circle(image, {100, 100}, 20, cv::Scalar(30), cv::FILLED, cv::LINE_AA);
    const RingContrast inside = measureRingContrast(image, circle(100.0, 100.0, 20.0));
    EXPECT_NEAR(inside.innerLevel, 30.0, 1.0);
    // The surround side starts on the dot's anti-aliased rim (radius 1.0).
    EXPECT_GT(inside.outerLevel, 120.0);
    // Centred just left of the image: five rays of twelve stay inside, 10
    // samples on either side.
    const RingContrast edge = measureRingContrast(image, circle(-5.0, 100.0, 20.0));
    EXPECT_EQ(edge.innerLevel, 0.0);
    EXPECT_EQ(edge.innerSpread, -1.0);
    EXPECT_EQ(edge.outerLevel, 0.0);
    EXPECT_EQ(edge.outerSpread, -1.0);
}

// A dark disc whose edge is hidden on some of the 50 refinement rays by a
// dark spoke that runs out past 1.5 radii along the ray.
cv::Mat discWithSpokes(int spokes) {
    cv::Mat image(240, 240, CV_8UC1, cv::Scalar(220));
    cv::circle(image, {120, 120}, 30, cv::Scalar(30), cv::FILLED, cv::LINE_AA);
    for (int k = 0; k < spokes; ++k) {
        // Ray k of 50 in image coordinates (a axis along +x).
        const double phi = k * 2.0 * M_PI / 50.0;
        const cv::Point end(static_cast<int>(std::lround(120.0 + 60.0 * std::cos(phi))),
                            static_cast<int>(std::lround(120.0 + 60.0 * std::sin(phi))));
        cv::line(image, {120, 120}, end, cv::Scalar(30), 3, cv::LINE_AA);
    }
    return image;
}

TEST(EllipseDetectorStepsTest, RayRefinementNeedsSeventyPercentOfTheRays) {
    const EllipseDetectionOptions options;
    Ellipse enough = circle(120.3, 119.8, 29.0);
    ASSERT_TRUE(refineEllipseByRays(discWithSpokes(15), enough, 30.0, 220.0, options));  // 35 usable rays
    EXPECT_NEAR(enough.x, 120.0, 0.3);
    EXPECT_NEAR(enough.y, 120.0, 0.3);
    // A filled circle of radius 30 covers pixel centres up to 30: its edge
    // lies half a pixel further out.
    EXPECT_NEAR(enough.a, 30.5, 0.3);
    EXPECT_NEAR(enough.b, 30.5, 0.3);
    Ellipse tooFew = circle(120.3, 119.8, 29.0);
    EXPECT_FALSE(refineEllipseByRays(discWithSpokes(16), tooFew, 30.0, 220.0, options));  // 34 usable
    EllipseDetectionOptions noPasses;
    noPasses.refineIterations = 0;
    Ellipse untouched = circle(120.3, 119.8, 29.0);
    EXPECT_TRUE(refineEllipseByRays(discWithSpokes(50), untouched, 30.0, 220.0, noPasses));
    EXPECT_EQ(untouched.x, 120.3);
}

TEST(EllipseDetectorStepsTest, UncodedDotsAreKeptOnlyOnRequest) {
    // A plain dark dot without a code ring: found and refined, but unread.
    cv::Mat image(200, 200, CV_8UC1, cv::Scalar(220));
    cv::circle(image, {100, 100}, 20, cv::Scalar(30), cv::FILLED, cv::LINE_AA);
    EllipseDetectionOptions options;
    options.maxRadius = 200;
    std::vector<Ellipse> coded;
    detectEllipses(image, coded, nullptr, options);
    EXPECT_TRUE(coded.empty());
    options.keepUncoded = true;
    std::vector<Ellipse> kept;
    DetectionDiagnostics diagnostics;
    detectEllipses(image, kept, &diagnostics, options);
    ASSERT_EQ(kept.size(), 1U);
    EXPECT_EQ(kept[0].id, -1);
    EXPECT_TRUE(std::isnan(kept[0].codeAngle));
    EXPECT_NEAR(kept[0].x, 100.0, 0.2);
    EXPECT_NEAR(kept[0].a, 20.5, 0.3);
    ASSERT_TRUE(kept[0].debug);
    EXPECT_FALSE(kept[0].debug->edgePoints.empty());
    EXPECT_FALSE(diagnostics.edges.empty());
    EXPECT_GE(diagnostics.candidates.size(), 2U);
}

}  // namespace
}  // namespace marker_detection
