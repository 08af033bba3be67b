#pragma once

// Shared set-up of the tests that run the Vulkan SIFT back end end to end:
// the process-wide shared context on lavapipe, the back end's environment
// switches cleared, rendered test images and fp16 decoding.

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoint.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/device.h"
#include "base/image/image.h"
#include "base/vulkan_test_support.h"
#include "support/synthetic_scene.h"

namespace vulkan_sift_test {

using vulkan_test::ScopedEnv;

class VulkanSiftTest : public ::testing::Test {
protected:
    void SetUp() override {
        gpu::Context::clearActive();
        allow_software_.emplace("KESTRIVAN_VK_ALLOW_SOFTWARE", "1");
        device_.emplace("KESTRIVAN_VK_DEVICE", std::nullopt);
        dump_.emplace("KESTRIVAN_VK_STAGE_DUMP_CSV", std::nullopt);
        parity_.emplace("KESTRIVAN_VK_SIFT_GRADIENT_GSS_PARITY", std::nullopt);
        selection_.emplace("KESTRIVAN_VK_KEYPOINT_SELECTION", std::nullopt);
        bool lavapipe = false;
        for (const gpu::Device& device : gpu::enumVulkanDevices(-1, true)) {
            lavapipe = lavapipe || device.isSoftwareVulkanDevice();
        }
        ASSERT_TRUE(lavapipe) << "lavapipe is not installed";
    }

    void TearDown() override { gpu::Context::clearActive(); }

    std::optional<ScopedEnv> allow_software_;
    std::optional<ScopedEnv> device_;
    std::optional<ScopedEnv> dump_;
    std::optional<ScopedEnv> parity_;
    std::optional<ScopedEnv> selection_;
};

inline constexpr std::array<double, 9> kIdentity{1, 0, 0, 0, 1, 0, 0, 0, 1};

// A Gray8 picture of the seeded planar texture seen through `pixel_to_texture`.
inline kestrivan::base::image::Image texturedImage(int width, int height, std::uint64_t seed,
                                                   const std::array<double, 9>& pixel_to_texture = kIdentity) {
    const std::vector<std::uint8_t> grey =
        kestrivan::test_support::renderPlanarTexture(width, height, pixel_to_texture, seed);
    kestrivan::base::image::Image image(static_cast<std::size_t>(width), static_cast<std::size_t>(height),
                                        kestrivan::base::image::PixelFormat::Gray8);
    std::memcpy(image.data(), grey.data(), grey.size());
    return image;
}

inline float halfToFloat(std::uint16_t half) {
    const int exponent = (half >> 10) & 0x1F;
    const int mantissa = half & 0x3FF;
    float value = 0.0F;
    if (exponent == 0) {
        value = std::ldexp(static_cast<float>(mantissa), -24);
    } else if (exponent == 31) {
        value = mantissa != 0 ? NAN : INFINITY;
    } else {
        value = std::ldexp(static_cast<float>(mantissa + 1024), exponent - 25);
    }
    return (half & 0x8000U) != 0U ? -value : value;
}

inline std::vector<float> decoded(const kestrivan::algorithms::SiftDescriptorRow& row) {
    std::vector<float> values(row.size());
    for (std::size_t k = 0; k < row.size(); ++k) {
        values[k] = halfToFloat(row[k]);
    }
    return values;
}

}  // namespace vulkan_sift_test
