#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/robust_keypoint_color.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using base::image::Image;
using base::image::PixelFormat;
using base::rassert::RuntimeAssertError;

SiftKeypoint keypointAt(float x, float y, float scale) {
    SiftKeypoint keypoint;
    keypoint.x = x;
    keypoint.y = y;
    keypoint.scale = scale;
    return keypoint;
}

RgbView viewOf(const Image& image) { return image.view<std::uint8_t, 3>(); }

// Red = column, green = row, blue = 0.
Image coordinateImage(std::size_t width, std::size_t height) {
    Image image(width, height, PixelFormat::Rgb8);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            image.data()[(y * width + x) * 3U] = static_cast<std::uint8_t>(x);
            image.data()[(y * width + x) * 3U + 1U] = static_cast<std::uint8_t>(y);
        }
    }
    return image;
}

// The expected colour, from the pattern's own sample positions.
double expectedRed(double x, double radius, const std::function<double(long long)>& red_of_column) {
    double sum = 0.0;
    double weights = 0.0;
    for (const RobustColorSample& sample : robustColorSamplePattern()) {
        sum += red_of_column(static_cast<long long>(std::nearbyint(radius * sample.dx + x))) * sample.weight / 255.0;
        weights += sample.weight;
    }
    return sum / weights;
}

TEST(RobustKeypointColor, PatternIsTheWeightedUnitDisc) {
    const std::vector<RobustColorSample>& pattern = robustColorSamplePattern();
    ASSERT_EQ(pattern.size(), kRobustKeypointColorSampleCount);
    EXPECT_DOUBLE_EQ(pattern.front().dx, 0.0);
    EXPECT_DOUBLE_EQ(pattern.front().dy, -1.0);
    EXPECT_DOUBLE_EQ(pattern.front().weight, 0.0);
    EXPECT_DOUBLE_EQ(pattern[24].dx, 0.0);
    EXPECT_DOUBLE_EQ(pattern[24].dy, 0.0);
    EXPECT_DOUBLE_EQ(pattern[24].weight, 1.0);
    const double total = std::accumulate(pattern.begin(), pattern.end(), 0.0,
                                         [](double sum, const RobustColorSample& s) { return sum + s.weight; });
    EXPECT_NEAR(total, 16.7496, 1e-4);
}

TEST(RobustKeypointColor, UniformImagesGiveTheirValue) {
    for (int v = 0; v <= 255; ++v) {
        Image image(5, 4, PixelFormat::Rgb8);
        std::fill(image.data(), image.data() + image.byteSize(), static_cast<std::uint8_t>(v));
        const RobustKeypointColor color = robustKeypointColor(keypointAt(2.0F, 1.5F, 1.3F), viewOf(image));
        for (const float channel : color) {
            EXPECT_NEAR(channel, static_cast<float>(v) / 255.0F, 1e-6F) << v;
        }
        if (v == 255) {
            EXPECT_EQ(color, (RobustKeypointColor{1.0F, 1.0F, 1.0F}));
        }
    }
}

TEST(RobustKeypointColor, SamplesRoundTiesToEvenAndClampAtEdges) {
    const Image image = coordinateImage(40, 30);
    const auto column_value = [](long long column) { return static_cast<double>(std::clamp(column, 0LL, 39LL)); };
    const struct {
        float x;
        float scale;
    } cases[] = {{10.0F, 0.2F}, {11.0F, 0.2F}, {10.5F, 0.2F}, {11.5F, 0.2F}, {0.0F, 2.0F}, {39.9F, 1.0F}};
    for (const auto& c : cases) {
        const double radius = std::max(1.0, 3.0 * static_cast<double>(c.scale));
        const RobustKeypointColor color = robustKeypointColor(keypointAt(c.x, 5.0F, c.scale), viewOf(image));
        EXPECT_FLOAT_EQ(color[0], static_cast<float>(expectedRed(c.x, radius, column_value))) << c.x;
        EXPECT_FLOAT_EQ(color[2], 0.0F);
    }
    // Radius 1 at x = 10: the +-0.5 samples stay on column 10 (ties to even),
    // so the mean leans neither way; at x = 11 they reach 10 and 12.
    EXPECT_FLOAT_EQ(robustKeypointColor(keypointAt(10.0F, 5.0F, 0.2F), viewOf(image))[0], 10.0F / 255.0F);
    EXPECT_FLOAT_EQ(robustKeypointColor(keypointAt(11.0F, 5.0F, 0.2F), viewOf(image))[0], 11.0F / 255.0F);
    // At x = 10.5 the centre sample takes column 10, at 11.5 column 12.
    const Image single = [] {
        Image spot(40, 30, PixelFormat::Rgb8);
        spot.data()[(5U * 40U + 12U) * 3U] = 255U;
        return spot;
    }();
    EXPECT_GT(robustKeypointColor(keypointAt(11.5F, 5.0F, 0.01F), viewOf(single))[0],
              robustKeypointColor(keypointAt(10.5F, 5.0F, 0.01F), viewOf(single))[0]);
}

TEST(RobustKeypointColor, HugeScalesClampToTheImageEdges) {
    // Column 0 black, the last column white: samples right of the centre
    // must land on the last column however far out they reach.
    Image image(5, 3, PixelFormat::Rgb8);
    for (std::size_t y = 0; y < 3; ++y) {
        std::fill(image.data() + (y * 5U + 4U) * 3U, image.data() + (y * 5U + 5U) * 3U, std::uint8_t{255});
    }
    double right = 0.0;
    double total = 0.0;
    for (const RobustColorSample& sample : robustColorSamplePattern()) {
        total += sample.weight;
        right += sample.dx > 0.0 ? sample.weight : 0.0;
    }
    for (const float scale : {1e12F, 1e30F}) {
        const RobustKeypointColor color = robustKeypointColor(keypointAt(2.0F, 1.0F, scale), viewOf(image));
        EXPECT_FLOAT_EQ(color[0], static_cast<float>(right / total)) << scale;
    }
}

TEST(RobustKeypointColor, PreconditionFailuresNameTheKeypoint) {
    const Image image = coordinateImage(20, 10);
    const SiftKeypoint bad[] = {keypointAt(20.0F, 1.0F, 1.0F), keypointAt(1.0F, -0.5F, 1.0F),
                                keypointAt(1.0F, 1.0F, 0.0F), keypointAt(std::nanf(""), 1.0F, 1.0F),
                                keypointAt(1.0F, 1.0F, INFINITY)};
    for (const SiftKeypoint& keypoint : bad) {
        EXPECT_THROW(robustKeypointColor(keypoint, viewOf(image)), RuntimeAssertError) << keypoint.x;
    }
    try {
        robustKeypointColor(keypointAt(20.0F, 1.0F, 1.5F), viewOf(image));
        FAIL();
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.message(), "20 10 20 1 1.5");
    }
}

TEST(RobustKeypointColor, SetsComputeEveryKeypointAndKeepTheFirstFailure) {
    const Image image = coordinateImage(200, 100);
    EXPECT_TRUE(collectRobustKeypointColorRows({}, viewOf(image)).empty());

    std::vector<SiftKeypoint> keypoints;
    for (int i = 0; i < 500; ++i) {
        keypoints.push_back(keypointAt(static_cast<float>(i % 200) + 0.25F, static_cast<float>(i % 100), 1.0F));
    }
    const std::vector<RobustKeypointColor> colors = collectRobustKeypointColorRows(keypoints, viewOf(image));
    ASSERT_EQ(colors.size(), keypoints.size());
    for (std::size_t i = 0; i < keypoints.size(); ++i) {
        EXPECT_EQ(colors[i], robustKeypointColor(keypoints[i], viewOf(image))) << i;
    }
    attachRobustKeypointColors(keypoints, viewOf(image));
    EXPECT_EQ(keypoints[321].robust_color_rgb, colors[321]);

    // A failing keypoint leaves every keypoint as it was.
    std::vector<SiftKeypoint> broken = keypoints;
    for (SiftKeypoint& keypoint : broken) {
        keypoint.robust_color_rgb = {0.5F, 0.5F, 0.5F};
    }
    broken[250].scale = -1.0F;
    const std::vector<SiftKeypoint> before = broken;
    EXPECT_THROW(attachRobustKeypointColors(broken, viewOf(image)), RuntimeAssertError);
    for (std::size_t i = 0; i < broken.size(); ++i) {
        EXPECT_EQ(broken[i].robust_color_rgb, before[i].robust_color_rgb);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms
