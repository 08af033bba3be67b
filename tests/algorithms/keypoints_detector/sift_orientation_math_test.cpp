#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "algorithms/keypoints_detector/sift_math/sift_orientation_math.h"

namespace {

namespace sm = kestrivan::algorithms::keypoints_detector::sift_math;

constexpr double kPi = 3.14159265358979323846;

TEST(SiftOrientationMathTest, GradientsUseOneSidedDifferencesAtTheBorder) {
    // 4 x 3, I(x, y) = x^2 + 10 y.
    std::vector<float> image(12);
    for (int y = 0; y < 3; ++y) {
        for (int x = 0; x < 4; ++x) {
            image[static_cast<std::size_t>(y * 4 + x)] = static_cast<float>(x * x + 10 * y);
        }
    }
    const struct {
        int x, y;
        float gx, gy;
    } cases[] = {
        {0, 0, 1.0F, 10.0F},   // I(1) - I(0); I(y=1) - I(y=0)
        {1, 1, 2.0F, 10.0F},   // central: (4 - 0) / 2
        {3, 2, 5.0F, 10.0F},   // I(3) - I(2) = 9 - 4
        {2, 1, 4.0F, 10.0F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.x * 10 + c.y);
        const sm::Gradient g = sm::gradientAt(image.data(), 4, 3, c.x, c.y);
        EXPECT_FLOAT_EQ(g.magnitude, std::sqrt(c.gx * c.gx + c.gy * c.gy));
        EXPECT_FLOAT_EQ(g.angle, std::atan2(c.gy, c.gx));
    }
    // Downward and leftward gradients give angles in [pi, 2 pi).
    const float falling[4] = {3.0F, 2.0F, 1.0F, 0.0F};
    const sm::Gradient left = sm::gradientAt(falling, 4, 1, 1, 0);
    EXPECT_FLOAT_EQ(left.angle, static_cast<float>(kPi));
    const float column[3] = {2.0F, 1.0F, 0.0F};
    const sm::Gradient up = sm::gradientAt(column, 1, 3, 0, 1);
    EXPECT_FLOAT_EQ(up.magnitude, 1.0F);
    EXPECT_FLOAT_EQ(up.angle, static_cast<float>(-kPi / 2.0 + 2.0 * kPi));
    // A one-pixel-wide image has no horizontal neighbour (no read beyond it).
    EXPECT_FLOAT_EQ(sm::gradientAt(column, 1, 3, 0, 0).magnitude, 1.0F);
}

TEST(SiftOrientationMathTest, WindowIsClippedToTheImage) {
    const sm::OrientationWindow win = sm::makeOrientationWindow(1.2F, 0.7F, 2.0F, 1.0F, 10, 8);
    EXPECT_EQ(win.kp_xi, 1);
    EXPECT_EQ(win.kp_yi, 1);
    EXPECT_EQ(win.radius, 9);  // floor(3 x 1.5 x 2)
    EXPECT_EQ(win.x_min, -1);
    EXPECT_EQ(win.y_min, -1);
    EXPECT_EQ(win.sample_width, 10);
    EXPECT_EQ(win.sample_count, 80);
    // The divisor scales position and sigma.
    const sm::OrientationWindow halved = sm::makeOrientationWindow(2.4F, 1.4F, 4.0F, 2.0F, 10, 8);
    EXPECT_EQ(halved.sample_count, 80);
    EXPECT_FLOAT_EQ(halved.kp_x, 1.2F);
    // A tiny sigma still has radius 1.
    EXPECT_EQ(sm::makeOrientationWindow(5.0F, 5.0F, 0.1F, 1.0F, 10, 8).radius, 1);
    // Rounded positions outside the image have no samples.
    for (const auto& xy : {std::pair{-1.6F, 3.0F}, std::pair{9.6F, 3.0F}, std::pair{3.0F, 7.5F},
                           std::pair{NAN, 3.0F}}) {
        EXPECT_EQ(sm::makeOrientationWindow(xy.first, xy.second, 2.0F, 1.0F, 10, 8).sample_count, 0);
    }
}

TEST(SiftOrientationMathTest, VoteSplitsBetweenNeighbouringBinsAndWraps) {
    std::vector<float> magnitude(100, 2.0F);
    std::vector<float> angle(100, 0.0F);
    const sm::OrientationWindow win = sm::makeOrientationWindow(5.0F, 5.0F, 1.0F, 1.0F, 10, 10);
    // The sample on the keypoint itself: r = 0, weight 1.
    const int s = (0 - win.x_min) + (0 - win.y_min) * win.sample_width;
    const struct {
        double bins;  // angle in bin units
        int bin0, bin1;
        float value0, value1;
    } cases[] = {
        {5.25, 4, 5, 0.5F, 1.5F},    // f = 0.75
        {5.75, 5, 6, 1.5F, 0.5F},    // f = 0.25
        {0.25, 35, 0, 0.5F, 1.5F},   // below the first centre: wraps to 35
        {35.75, 35, 0, 1.5F, 0.5F},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bins);
        angle[55] = static_cast<float>(c.bins * 2.0 * kPi / 36.0);
        sm::OrientationVote vote{};
        ASSERT_TRUE(sm::orientationSampleVote(win, s, magnitude.data(), angle.data(), 10, vote));
        EXPECT_EQ(vote.bin0, c.bin0);
        EXPECT_EQ(vote.bin1, c.bin1);
        EXPECT_NEAR(vote.value0, c.value0, 1e-5);
        EXPECT_NEAR(vote.value1, c.value1, 1e-5);
    }
    // Corners of the square window lie outside the circle and do not vote.
    sm::OrientationVote vote{};
    EXPECT_FALSE(sm::orientationSampleVote(win, 0, magnitude.data(), angle.data(), 10, vote));
}

TEST(SiftOrientationMathTest, SmoothingMatchesItsDefinition) {
    std::array<float, 36> h{};
    for (int i = 0; i < 36; ++i) {
        h[static_cast<std::size_t>(i)] = static_cast<float>((i * 7919) % 23) + (i == 35 ? 40.0F : 0.0F);
    }
    // Reference: each pass reads the values before the pass, except that bin
    // 35's right neighbour is the already-updated bin 0.
    std::array<float, 36> reference = h;
    for (int pass = 0; pass < 6; ++pass) {
        const std::array<float, 36> old = reference;
        for (int i = 0; i < 36; ++i) {
            const float left = old[static_cast<std::size_t>((i + 35) % 36)];
            const float right = i == 35 ? reference[0] : old[static_cast<std::size_t>(i + 1)];
            reference[static_cast<std::size_t>(i)] = ((left + old[static_cast<std::size_t>(i)]) + right) / 3.0F;
        }
    }
    sm::smoothOrientationHistogram(h.data());
    for (int i = 0; i < 36; ++i) {
        EXPECT_EQ(h[static_cast<std::size_t>(i)], reference[static_cast<std::size_t>(i)]) << i;
    }
}

TEST(SiftOrientationMathTest, PeakSearch) {
    const auto bin = [](double b) { return static_cast<float>(b * 2.0 * kPi / 36.0); };
    float out[4];
    std::array<float, 36> h{};
    // All zero: no peak, since a peak needs h > 0.8 x 0.
    EXPECT_EQ(sm::findOrientationPeaks(h.data(), out), 0);
    EXPECT_EQ(out[0], 0.0F);

    // One peak with parabolic offset: (5 + 1/6 + 0.5) bins.
    h.fill(0.5F);
    h[4] = 1.0F;
    h[5] = 3.0F;
    h[6] = 2.0F;
    ASSERT_EQ(sm::findOrientationPeaks(h.data(), out), 1);
    EXPECT_NEAR(out[0], bin(5.0 + 1.0 / 6.0 + 0.5), 1e-5);
    EXPECT_EQ(out[1], 0.0F);

    // Two equal neighbouring maxima: neither is a strict peak.
    h.fill(1.0F);
    h[10] = 5.0F;
    h[11] = 5.0F;
    EXPECT_EQ(sm::findOrientationPeaks(h.data(), out), 0);

    // Five equal peaks: the four lowest bins are kept, below 0.8 x max none.
    h.fill(1.0F);
    for (int b : {2, 8, 14, 20, 26}) {
        h[static_cast<std::size_t>(b)] = 5.0F;
    }
    h[30] = 3.9F;
    ASSERT_EQ(sm::findOrientationPeaks(h.data(), out), 4);
    EXPECT_NEAR(out[0], bin(2.5), 1e-5);
    EXPECT_NEAR(out[3], bin(20.5), 1e-5);

    // A peak in bin 35 stays between 350 and 360 degrees: not wrapped.
    h.fill(1.0F);
    h[35] = 5.0F;
    h[0] = 2.0F;
    ASSERT_EQ(sm::findOrientationPeaks(h.data(), out), 1);
    EXPECT_GT(out[0], bin(35.5));
    EXPECT_LT(out[0], bin(36.0));
}

TEST(SiftOrientationMathTest, RampImageGivesItsGradientDirection) {
    // I = cos(t) x + sin(t) y has the gradient direction t everywhere.
    const int width = 32;
    const int height = 32;
    for (const double t : {1.0, 3.0, 5.5}) {
        SCOPED_TRACE(t);
        std::vector<float> image(static_cast<std::size_t>(width * height));
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                image[static_cast<std::size_t>(y * width + x)] =
                    static_cast<float>(std::cos(t) * x + std::sin(t) * y);
            }
        }
        std::vector<float> magnitude(image.size());
        std::vector<float> angle(image.size());
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const sm::Gradient g = sm::gradientAt(image.data(), width, height, x, y);
                magnitude[static_cast<std::size_t>(y * width + x)] = g.magnitude;
                angle[static_cast<std::size_t>(y * width + x)] = g.angle;
            }
        }
        // The single-thread schedule: every sample in order.
        const sm::OrientationWindow win = sm::makeOrientationWindow(15.3F, 16.6F, 2.0F, 1.0F, width, height);
        float h[36] = {};
        for (int s = 0; s < win.sample_count; ++s) {
            sm::OrientationVote vote{};
            if (sm::orientationSampleVote(win, s, magnitude.data(), angle.data(), width, vote)) {
                h[vote.bin0] += vote.value0;
                h[vote.bin1] += vote.value1;
            }
        }
        float out[4];
        ASSERT_EQ(sm::orientationsFromHistogram(h, out), 1);
        EXPECT_NEAR(out[0], t, 2.0 * kPi / 36.0 / 4.0);
    }
}

}  // namespace
