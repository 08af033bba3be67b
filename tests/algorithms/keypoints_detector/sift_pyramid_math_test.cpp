#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "algorithms/keypoints_detector/sift_math/sift_pyramid_math.h"
#include "algorithms/keypoints_detector/sift_blur_weights.h"

namespace {

namespace sm = kestrivan::algorithms::keypoints_detector::sift_math;
using kestrivan::algorithms::keypoints_detector::siftGaussianBlurWeights;

TEST(SiftBlurWeightsTest, RadiusSizeAndNormalisation) {
    const struct {
        float sigma;
        std::size_t size;
    } cases[] = {
        {0.1F, 3},          // radius at least 1
        {1.2262735F, 11},   // ceil(4.905) = 5
        {1.5198685F, 15},   // ceil(6.08) = 7
        {2.0F, 17},         // 4 sigma exactly 8
        {15.75F, 127},      // the largest kernel the blur takes
        {15.76F, 129},      // one radius more: refused by the blur
        {1000.0F, 129},     // cut, not built huge
        {NAN, 129},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sigma);
        const std::vector<float> w = siftGaussianBlurWeights(c.sigma);
        ASSERT_EQ(w.size(), c.size);
        if (std::isnan(c.sigma) || c.sigma > 16.0F) {
            continue;
        }
        const int radius = static_cast<int>(w.size() / 2);
        double total = 0.0;
        double reference_sum = 0.0;
        for (int i = -radius; i <= radius; ++i) {
            reference_sum += std::exp(-0.5 * (i / static_cast<double>(c.sigma)) * (i / static_cast<double>(c.sigma)));
        }
        for (int i = -radius; i <= radius; ++i) {
            const double t = i / static_cast<double>(c.sigma);
            const float reference = static_cast<float>(static_cast<double>(static_cast<float>(std::exp(-0.5 * t * t))) / reference_sum);
            EXPECT_EQ(w[static_cast<std::size_t>(i + radius)], reference) << i;
            EXPECT_EQ(w[static_cast<std::size_t>(i + radius)], w[static_cast<std::size_t>(radius - i)]);
            total += w[static_cast<std::size_t>(i + radius)];
        }
        EXPECT_NEAR(total, 1.0, 1e-6);
    }
}

// A plain separable blur with replicated borders, in double.
std::vector<double> referenceBlur(const std::vector<float>& image, int width, int height,
                                  const std::vector<float>& weights) {
    const int radius = static_cast<int>(weights.size() / 2);
    std::vector<double> temp(image.size());
    std::vector<double> out(image.size());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double sum = 0.0;
            for (int k = -radius; k <= radius; ++k) {
                const int xx = std::min(std::max(x + k, 0), width - 1);
                sum += weights[static_cast<std::size_t>(k + radius)] * image[static_cast<std::size_t>(y * width + xx)];
            }
            temp[static_cast<std::size_t>(y * width + x)] = sum;
        }
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            double sum = 0.0;
            for (int k = -radius; k <= radius; ++k) {
                const int yy = std::min(std::max(y + k, 0), height - 1);
                sum += weights[static_cast<std::size_t>(k + radius)] * temp[static_cast<std::size_t>(yy * width + x)];
            }
            out[static_cast<std::size_t>(y * width + x)] = sum;
        }
    }
    return out;
}

TEST(SiftPyramidMathTest, SeparableBlurMatchesReferenceUpToTheBorders) {
    // Narrower than the kernel, so every tap of the border pixels replicates.
    const int width = 9;
    const int height = 6;
    std::vector<float> image(static_cast<std::size_t>(width * height));
    for (int i = 0; i < width * height; ++i) {
        image[static_cast<std::size_t>(i)] = static_cast<float>((i * 37) % 256);
    }
    const std::vector<float> weights = siftGaussianBlurWeights(1.5198685F);
    const int radius = static_cast<int>(weights.size() / 2);
    std::vector<float> temp(image.size());
    std::vector<float> out(image.size());
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            temp[static_cast<std::size_t>(y * width + x)] =
                sm::blurHorizontalAt(image.data(), width, weights.data(), radius, width, x, y);
        }
    }
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            out[static_cast<std::size_t>(y * width + x)] =
                sm::blurVerticalAt(temp.data(), width, weights.data(), radius, height, x, y);
        }
    }
    const std::vector<double> reference = referenceBlur(image, width, height, weights);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_NEAR(out[i], reference[i], 1e-3) << i;
    }
    // A negative radius writes zeros.
    EXPECT_EQ(sm::blurHorizontalAt(image.data(), width, weights.data(), -1, width, 3, 3), 0.0F);
}

TEST(SiftPyramidMathTest, ConversionDownsampleAndUpsample) {
    EXPECT_EQ(sm::grayByteToFloat(0), 0.0F);
    EXPECT_EQ(sm::grayByteToFloat(255), 255.0F);
    // 5 x 3 source with a row stride of 6 elements: output 2 x 1 takes (0,0), (2,0).
    std::vector<float> src(18);
    for (int i = 0; i < 18; ++i) {
        src[static_cast<std::size_t>(i)] = static_cast<float>(i);
    }
    EXPECT_EQ(sm::downsampleAt(src.data(), 6, 0, 0), 0.0F);
    EXPECT_EQ(sm::downsampleAt(src.data(), 6, 1, 0), 2.0F);
    EXPECT_EQ(sm::downsampleAt(src.data(), 6, 1, 1), 14.0F);
    // Upsampling: even outputs hit source pixels, odd ones average neighbours,
    // the last column and row replicate.
    const float small[4] = {0.0F, 4.0F, 8.0F, 12.0F};  // 2 x 2
    EXPECT_EQ(sm::upsampleAt(small, 2, 2, 2, 0, 0), 0.0F);
    EXPECT_EQ(sm::upsampleAt(small, 2, 2, 2, 1, 0), 2.0F);
    EXPECT_EQ(sm::upsampleAt(small, 2, 2, 2, 1, 1), 6.0F);
    EXPECT_EQ(sm::upsampleAt(small, 2, 2, 2, 3, 3), 12.0F);
    EXPECT_EQ(sm::differenceOfGaussians(3.0F, 5.5F), 2.5F);
}

// Three 3 x 3 ... levels of 5 x 4 pixels filled with `fill`, centre (2, 1)
// set apart.
struct DogStack {
    static constexpr int kWidth = 5;
    static constexpr int kHeight = 4;
    std::vector<float> level[3];
    explicit DogStack(float fill) {
        for (auto& l : level) {
            l.assign(kWidth * kHeight, fill);
        }
    }
    std::uint8_t flag(int x, int y, float threshold) const {
        return sm::extremumFlagAt(level[0].data(), level[1].data(), level[2].data(), kWidth, threshold, kWidth,
                                  kHeight, x, y);
    }
};

TEST(SiftPyramidMathTest, ExtremumFlags) {
    // A constant neighbourhood is a (non-strict) extremum with threshold 0.
    EXPECT_EQ(DogStack(0.0F).flag(2, 1, 0.0F), 1);
    EXPECT_EQ(DogStack(3.0F).flag(2, 1, 0.0F), 1);
    // The one-pixel border never is.
    for (const auto& xy : {std::pair{0, 1}, std::pair{4, 1}, std::pair{2, 0}, std::pair{2, 3}}) {
        EXPECT_EQ(DogStack(0.0F).flag(xy.first, xy.second, 0.0F), 0);
    }
    struct Case {
        float centre;
        float neighbour;  // one neighbour, set in the level and position below
        int level;
        int dx, dy;
        float threshold;
        std::uint8_t flag;
    };
    const Case cases[] = {
        {5.0F, 6.0F, 0, -1, -1, 0.0F, 0},   // a larger neighbour in the previous level
        {5.0F, 6.0F, 2, 1, 1, 0.0F, 0},     // ... in the next level
        {5.0F, 6.0F, 1, 1, 0, 0.0F, 0},     // ... in the centre level
        {5.0F, 5.0F, 2, 0, 0, 0.0F, 1},     // ties keep the maximum
        {-5.0F, -6.0F, 1, 0, 1, 0.0F, 0},   // a smaller neighbour breaks a minimum
        {5.0F, 0.0F, 1, 0, 1, 6.0F, 1},     // 5 >= 0.8 x 6
        {4.0F, 0.0F, 1, 0, 1, 6.0F, 0},     // 4 < 4.8
        {-4.8F, 0.0F, 1, 0, 1, 6.0F, 1},    // the minimum side
        {NAN, 0.0F, 1, 0, 1, 0.0F, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.centre);
        DogStack stack(c.centre > 0.0F ? 1.0F : -1.0F);
        stack.level[1][DogStack::kWidth * 1 + 2] = c.centre;
        stack.level[c.level][static_cast<std::size_t>(DogStack::kWidth * (1 + c.dy) + 2 + c.dx)] = c.neighbour;
        EXPECT_EQ(stack.flag(2, 1, c.threshold), c.flag);
    }
}

}  // namespace
