// The host side of the Vulkan SIFT back end's budget: the final selection
// over image-space keypoints and the host fp16 packing of descriptors.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/sift_math/sift_fp16.h"
#include "algorithms/keypoints_detector/vulkan_sift_final_selection.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using base::rassert::RuntimeAssertError;

SiftDetectionResult keypointsOnAGrid(int octave, int step, int extent) {
    SiftDetectionResult result;
    std::uint16_t tag = 0;
    for (int y = step / 2; y < extent; y += step) {
        for (int x = step / 2; x < extent; x += step) {
            SiftKeypoint keypoint;
            keypoint.x = static_cast<float>(x);
            keypoint.y = static_cast<float>(y);
            keypoint.scale = 1.6F * std::ldexp(1.0F, octave);  // image pixels
            keypoint.response = 0.05F + 0.001F * static_cast<float>(tag % 7);
            keypoint.octave = octave;
            result.first.push_back(keypoint);
            SiftDescriptorRow row{};
            row[0] = tag++;
            result.second.push_back(row);
        }
    }
    return result;
}

// Keypoints of a high octave arrive in image pixels, like all others, so the
// selector must bin them over the whole image: the first picks (bins in row
// order) then cover the whole width. Binning them as if their positions were
// octave pixels would pile everything right of a quarter of the width into
// the last column, and the picks would stay at the left edge.
TEST(VulkanSiftFinalSelection, HighOctaveKeypointsAreBinnedOverTheWholeImage) {
    const SiftDetectionResult detected = keypointsOnAGrid(2, 8, 256);
    ASSERT_EQ(detected.first.size(), 1024U);
    const SiftDetectionResult kept = selectVulkanSiftKeypoints("cuda_bins", detected, 256, 256, 200, {});
    ASSERT_EQ(kept.first.size(), 200U);
    std::size_t right_half = 0;
    for (std::size_t k = 0; k < kept.first.size(); ++k) {
        right_half += kept.first[k].x >= 128.0F ? 1U : 0U;
        // Rows travel with their keypoints.
        const std::size_t original = kept.second[k][0];
        EXPECT_EQ(detected.first[original].x, kept.first[k].x);
        EXPECT_EQ(detected.first[original].y, kept.first[k].y);
    }
    EXPECT_GT(right_half, 70U);
    EXPECT_LT(right_half, 130U);
}

// Budgets at and above the count keep detection order; "top_response" keeps
// the strongest magnitudes, ties in detection order, output in detection
// order; "none" and unknown modes keep everything; a budget of 0 keeps
// nothing under the budgeted modes.
TEST(VulkanSiftFinalSelection, ModesAndBudgets) {
    SiftDetectionResult detected;
    const std::vector<float> responses{0.1F, -0.5F, 0.3F, -0.3F, 0.2F, 0.5F};
    for (std::size_t i = 0; i < responses.size(); ++i) {
        SiftKeypoint keypoint;
        keypoint.x = 10.0F * static_cast<float>(i);
        keypoint.y = 5.0F;
        keypoint.scale = 2.0F;
        keypoint.response = responses[i];
        detected.first.push_back(keypoint);
        SiftDescriptorRow row{};
        row[0] = static_cast<std::uint16_t>(i);
        detected.second.push_back(row);
    }
    const auto tags = [](const SiftDetectionResult& result) {
        std::vector<int> out;
        for (const SiftDescriptorRow& row : result.second) {
            out.push_back(row[0]);
        }
        return out;
    };
    struct Case {
        const char* mode;
        std::size_t budget;
        std::vector<int> want;
    };
    const std::vector<Case> cases{
        {"cuda_bins", 6, {0, 1, 2, 3, 4, 5}},    {"cuda_bins", 100, {0, 1, 2, 3, 4, 5}},
        {"top_response", 3, {1, 2, 5}},          {"top_response", 4, {1, 2, 3, 5}},
        {"top_response", 1, {1}},                {"none", 2, {0, 1, 2, 3, 4, 5}},
        {"some_mode", 2, {0, 1, 2, 3, 4, 5}},    {"top_response", 0, {}},
        {"cuda_bins", 0, {}},                    {"none", 0, {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " budget " + std::to_string(c.budget));
        const SiftDetectionResult kept = selectVulkanSiftKeypoints(c.mode, detected, 64, 64, c.budget, {});
        EXPECT_EQ(tags(kept), c.want);
        EXPECT_EQ(kept.first.size(), kept.second.size());
    }
    EXPECT_EQ(selectVulkanSiftKeypoints("cuda_bins", detected, 64, 64, 1, {}).first.size(), 1U);

    SiftDetectionResult bad = detected;
    bad.first[2].response = 0.0F;
    EXPECT_THROW(selectVulkanSiftKeypoints("none", bad, 64, 64, 10, {}), RuntimeAssertError);
}

// The host packing: round by adding 0xFFF and truncating (a dropped half
// rounds toward zero), flush below 2^-14, clamp beyond 65504, NaN to +0.
TEST(VulkanSiftFinalSelection, HostHalfPrecisionPacking) {
    using keypoints_detector::sift_math::descriptorValueToHalfFlushed;
    struct Case {
        float value;
        std::uint16_t want;
    };
    const std::vector<Case> cases{
        {0.0F, 0x0000},
        {-0.0F, 0x8000},
        {1.0F, 0x3C00},
        {-2.0F, 0xC000},
        {0.2F, 0x3266},  // 0x3E4CCCCD: dropped 0xCCD rounds up to 0x266
        {std::ldexp(1.0F, -14), 0x0400},
        {std::ldexp(1.0F, -15), 0x0000},
        {-std::ldexp(1.5F, -16), 0x8000},
        {1.0F + std::ldexp(1.0F, -11), 0x3C00},                          // exactly half: down
        {1.0F + std::ldexp(1.0F, -11) + std::ldexp(1.0F, -23), 0x3C01},  // above half: up
        {std::nextafter(2.0F, 0.0F), 0x4000},                            // carry into the exponent
        {65504.0F, 0x7BFF},
        {70000.0F, 0x7BFF},
        {-1e30F, 0xFBFF},
        {std::numeric_limits<float>::infinity(), 0x7BFF},
        {-std::numeric_limits<float>::infinity(), 0xFBFF},
        {std::numeric_limits<float>::quiet_NaN(), 0x0000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(descriptorValueToHalfFlushed(c.value), c.want) << c.value;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms
