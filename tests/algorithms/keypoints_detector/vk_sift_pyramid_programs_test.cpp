// The Vulkan SIFT programs that build the image pyramid: grey conversion,
// upsampling, octave downsampling, the two blur passes and the
// difference of Gaussians, each against its CPU definition.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "sift_cpu_reference.h"
#include "sift_vk_test_support.h"

namespace sift_vk_test {
namespace {

using namespace avk2::programs;

struct ImageParams {
    std::int32_t width;
    std::int32_t height;
    std::int32_t pitch_bytes;
    std::int32_t count;
};

// Grey bytes with padded rows become their values as floats in a dense
// image; the padding is never read. Folded grids give the same result.
TEST_F(SiftProgramTest, GrayConversionReadsRowsThroughTheStride) {
    constexpr int kWidth = 67;
    constexpr int kHeight = 53;
    constexpr int kStride = 72;
    std::vector<std::uint8_t> bytes(kStride * kHeight, 0xEE);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            bytes[y * kStride + x] = static_cast<std::uint8_t>((x * 7 + y * 13) % 256);
        }
    }
    bytes[0] = 0;
    bytes[1] = 255;
    const auto input = upload(bytes);
    avk2::KernelSource program(program_010_prepare_gray_f32_comp);
    for (std::size_t max_groups : {kMaxGroupsPerRow, std::size_t{4}}) {
        SCOPED_TRACE("groups per row " + std::to_string(max_groups));
        auto gray = filled<float>(kWidth * kHeight + 1, -1.0F);
        program.exec(avk2::PushConstant(ImageParams{kWidth, kHeight, kStride, kWidth * kHeight}),
                     invocations(256, kWidth * kHeight, max_groups), input, gray);
        const std::vector<float> got = download(gray);
        for (int y = 0; y < kHeight; ++y) {
            for (int x = 0; x < kWidth; ++x) {
                ASSERT_EQ(got[y * kWidth + x], static_cast<float>(bytes[y * kStride + x])) << x << "," << y;
            }
        }
        EXPECT_EQ(got.back(), -1.0F) << "wrote past count";
    }
}

// Octave downsampling keeps every second pixel of every second row; odd
// sizes drop the last column and row.
TEST_F(SiftProgramTest, DownsamplingTakesEverySecondPixel) {
    constexpr int kWidth = 67;
    constexpr int kHeight = 53;
    const std::vector<float> src = randomImage(kWidth * kHeight, 3, 0.0F, 255.0F);
    const int out_w = kWidth / 2;
    const int out_h = kHeight / 2;
    const auto source = upload(src);
    avk2::KernelSource program(program_030_downsample_octave_base_comp);
    for (std::size_t max_groups : {kMaxGroupsPerRow, std::size_t{2}}) {
        auto dst = filled<float>(out_w * out_h + 1, -1.0F);
        program.exec(avk2::PushConstant(ImageParams{kWidth, kHeight, 4 * kWidth, out_w * out_h}),
                     invocations(256, out_w * out_h, max_groups), source, dst);
        const std::vector<float> got = download(dst);
        for (int y = 0; y < out_h; ++y) {
            for (int x = 0; x < out_w; ++x) {
                ASSERT_EQ(got[y * out_w + x], src[2 * y * kWidth + 2 * x]) << x << "," << y;
            }
        }
        EXPECT_EQ(got.back(), -1.0F);
    }
}

// 2x bilinear upsampling: even outputs copy the source, odd ones average
// their neighbours, and the last column and row repeat the border.
TEST_F(SiftProgramTest, UpsamplingInterpolatesBetweenSourcePixels) {
    constexpr int kWidth = 13;
    constexpr int kHeight = 9;
    const std::vector<float> src = randomImage(kWidth * kHeight, 4, 0.0F, 255.0F);
    const int out_w = 2 * kWidth;
    const int out_h = 2 * kHeight;
    auto dst = filled<float>(out_w * out_h, -1.0F);
    avk2::KernelSource(program_020_upsample_base_image_comp)
        .exec(avk2::PushConstant(ImageParams{kWidth, kHeight, 4 * kWidth, out_w * out_h}),
              invocations(256, out_w * out_h), upload(src), dst);
    const std::vector<float> got = download(dst);
    auto S = [&](int x, int y) { return src[std::min(y, kHeight - 1) * kWidth + std::min(x, kWidth - 1)]; };
    for (int y = 0; y < out_h; ++y) {
        for (int x = 0; x < out_w; ++x) {
            const int x0 = x / 2;
            const int y0 = y / 2;
            const float fx = (x % 2) * 0.5F;
            const float fy = (y % 2) * 0.5F;
            const float top = S(x0, y0) * (1 - fx) + S(x0 + 1, y0) * fx;
            const float bottom = S(x0, y0 + 1) * (1 - fx) + S(x0 + 1, y0 + 1) * fx;
            ASSERT_NEAR(got[y * out_w + x], top * (1 - fy) + bottom * fy, 1e-4F) << x << "," << y;
        }
    }
}

struct BlurParams {
    std::int32_t radius;
    std::int32_t width;
    std::int32_t height;
    std::int32_t pitch_bytes;
    std::int32_t second_pitch_bytes;
    std::int32_t count;
};

// Both blur passes equal the separate-multiply-and-add sum with replicated
// borders bit for bit, also for a kernel wider than the image.
TEST_F(SiftProgramTest, BlurPassesMatchTheirDefinition) {
    struct Case {
        int width;
        int height;
        float sigma;
    };
    const std::vector<Case> cases = {{61, 47, 1.5198685F}, {64, 64, 1.2262735F * 1.2599211F * 1.2599211F},
                                     {5, 4, 1.9F}};
    avk2::KernelSource horizontal(program_040_gaussian_blur_horizontal_comp);
    avk2::KernelSource vertical(program_050_gaussian_blur_vertical_comp);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const int n = c.width * c.height;
        const std::vector<float> src = randomImage(n, 5, 0.0F, 255.0F);
        int radius = 0;
        const std::vector<float> weights = cpu::blurWeights(c.sigma, &radius);
        const auto source = upload(src);
        const auto weight_buffer = upload(weights);
        auto temp = filled<float>(n, -1.0F);
        auto dst = filled<float>(n, -1.0F);
        // The second pitch is not read: a wrong value must not matter.
        const BlurParams params{radius, c.width, c.height, 4 * c.width, 12345, n};
        horizontal.exec(avk2::PushConstant(params), invocations(256, n, 3), source, temp, weight_buffer);
        vertical.exec(avk2::PushConstant(params), invocations(256, n, 3), temp, dst, weight_buffer);
        const std::vector<float> want_h = cpu::blurPass(src, c.width, c.height, weights, radius, true);
        const std::vector<float> want = cpu::blurPass(want_h, c.width, c.height, weights, radius, false);
        const std::vector<float> got_h = download(temp);
        const std::vector<float> got = download(dst);
        for (int i = 0; i < n; ++i) {
            ASSERT_EQ(got_h[i], want_h[i]) << "horizontal, pixel " << i;
            ASSERT_EQ(got[i], want[i]) << "vertical, pixel " << i;
        }
    }
}

struct CountParams {
    std::int32_t count;
};

// Difference of Gaussians on a small image, in one row of groups and folded.
TEST_F(SiftProgramTest, DifferenceOfGaussiansIsUpperMinusLower) {
    constexpr int kCount = 4099;
    const std::vector<float> lower = randomImage(kCount, 6, 0.0F, 255.0F);
    const std::vector<float> upper = randomImage(kCount, 7, 0.0F, 255.0F);
    avk2::KernelSource program(program_060_build_dog_comp);
    for (std::size_t max_groups : {kMaxGroupsPerRow, std::size_t{5}}) {
        auto diff = filled<float>(kCount + 1, 7.0F);
        program.exec(avk2::PushConstant(CountParams{kCount}), invocations(256, kCount, max_groups), upload(lower),
                     upload(upper), diff);
        const std::vector<float> got = download(diff);
        for (int i = 0; i < kCount; ++i) {
            ASSERT_EQ(got[i], upper[i] - lower[i]) << i;
        }
        EXPECT_EQ(got.back(), 7.0F);
    }
}

// An octave of more than 65,535 x 256 pixels needs a second row of work
// groups: every element is still handled exactly once.
TEST_F(SiftProgramTest, DifferenceOfGaussiansAcrossTheFoldOfARealDispatch) {
    constexpr std::size_t kCount = 65535U * 256U + 40000U;
    const gpu::WorkSize ws = invocations(256, kCount);
    ASSERT_EQ(ws.vkGroupCount()[1], 2U) << "the test must cross the fold";
    std::vector<float> lower(kCount + 1);
    std::vector<float> upper(kCount + 1);
    for (std::size_t i = 0; i < lower.size(); ++i) {
        lower[i] = static_cast<float>(i % 1000);
        upper[i] = static_cast<float>(i % 977) * 2.0F;
    }
    auto diff = filled<float>(kCount + 1, 0.5F);
    avk2::KernelSource(program_060_build_dog_comp)
        .exec(avk2::PushConstant(CountParams{static_cast<std::int32_t>(kCount)}), ws, upload(lower), upload(upper),
              diff);
    const std::vector<float> got = download(diff);
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kCount; ++i) {
        wrong += got[i] != upper[i] - lower[i] ? 1 : 0;
    }
    EXPECT_EQ(wrong, 0U);
    EXPECT_EQ(got[kCount], 0.5F);
}

}  // namespace
}  // namespace sift_vk_test
