// Detection quality of the Vulkan SIFT back end on two rendered views of one
// planar texture related by a known homography: keypoints of one view land
// on keypoints of the other, and descriptors find the same points.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoints_detector.h"
#include "vulkan_sift_test_support.h"

namespace vulkan_sift_test {
namespace {

using kestrivan::algorithms::SiftDetectionResult;
using kestrivan::algorithms::SiftDetectorConfig;
using kestrivan::algorithms::SiftExecutionProfile;
using kestrivan::algorithms::SiftKeypoint;
using kestrivan::algorithms::SiftKeypointsDetector;
using kestrivan::base::gpu::GpuExecutionApi;
using kestrivan::test_support::applyHomography;

double squaredDistance(const std::vector<float>& a, const std::vector<float>& b) {
    double sum = 0.0;
    for (std::size_t k = 0; k < a.size(); ++k) {
        const double d = static_cast<double>(a[k]) - b[k];
        sum += d * d;
    }
    return sum;
}

// View A shows the texture as it is, view B through H: B's pixel position p
// shows what A shows at H p. Both use continuous pixel positions (pixel i
// covers [i, i + 1)), while keypoints sit on pixel centres at integer
// positions, so a keypoint (x, y) of B is the continuous (x + 0.5, y + 0.5),
// mapped by H, and shifted back by 0.5 in A.
TEST_F(VulkanSiftTest, KeypointsAndDescriptorsFollowAKnownHomography) {
    constexpr int kSize = 192;
    constexpr double kTolerance = 1.5;
    constexpr double kMargin = 6.0;
    // A rotation of 8 degrees with a scale of 1.05 about the centre and a mild
    // perspective term.
    const double angle = 8.0 * M_PI / 180.0;
    const double c = 1.05 * std::cos(angle);
    const double s = 1.05 * std::sin(angle);
    const double centre = kSize / 2.0;
    const std::array<double, 9> h{c,    -s, centre - c * centre + s * centre,
                                  s,    c,  centre - s * centre - c * centre,
                                  1e-4, 0,  1.0 - 1e-4 * centre};

    SiftDetectorConfig config;
    config.keypoints_per_megapixel = 1000000;
    config.execution_profile = SiftExecutionProfile::RepeatableNativeV1;
    SiftKeypointsDetector detector(config, GpuExecutionApi::Vulkan);
    detector.preallocate(kSize, kSize);
    const auto start = std::chrono::steady_clock::now();
    const SiftDetectionResult a = detector.detect(texturedImage(kSize, kSize, 4242));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const SiftDetectionResult b = detector.detect(texturedImage(kSize, kSize, 4242, h));
    RecordProperty("seconds_per_192x192_image", std::to_string(seconds));
    ASSERT_GE(a.first.size(), 50U);
    ASSERT_GE(b.first.size(), 50U);

    std::vector<std::vector<float>> descriptors_a;
    for (const auto& row : a.second) {
        descriptors_a.push_back(decoded(row));
    }

    std::size_t visible = 0;
    std::size_t repeated = 0;
    std::size_t agreeing = 0;
    for (std::size_t i = 0; i < b.first.size(); ++i) {
        const SiftKeypoint& kb = b.first[i];
        const std::optional<std::array<double, 2>> mapped = applyHomography(h, kb.x + 0.5, kb.y + 0.5);
        if (!mapped) {
            continue;
        }
        const double ax = (*mapped)[0] - 0.5;
        const double ay = (*mapped)[1] - 0.5;
        if (ax < kMargin || ay < kMargin || ax > kSize - 1 - kMargin || ay > kSize - 1 - kMargin) {
            continue;
        }
        ++visible;
        const auto near_mapped = [&](const SiftKeypoint& ka) {
            return std::hypot(ka.x - ax, ka.y - ay) <= kTolerance;
        };
        bool found = false;
        for (const SiftKeypoint& ka : a.first) {
            found = found || near_mapped(ka);
        }
        if (!found) {
            continue;
        }
        ++repeated;
        const std::vector<float> descriptor_b = decoded(b.second[i]);
        std::size_t nearest = 0;
        double best = std::numeric_limits<double>::infinity();
        for (std::size_t j = 0; j < descriptors_a.size(); ++j) {
            const double d = squaredDistance(descriptor_b, descriptors_a[j]);
            if (d < best) {
                best = d;
                nearest = j;
            }
        }
        agreeing += near_mapped(a.first[nearest]) ? 1U : 0U;
    }
    RecordProperty("visible", std::to_string(visible));
    RecordProperty("repeated", std::to_string(repeated));
    RecordProperty("agreeing", std::to_string(agreeing));
    ASSERT_GE(visible, 40U);
    EXPECT_GE(static_cast<double>(repeated), 0.8 * static_cast<double>(visible))
        << repeated << " of " << visible << " keypoints repeated";
    EXPECT_GE(static_cast<double>(agreeing), 0.7 * static_cast<double>(repeated))
        << agreeing << " of " << repeated << " descriptor neighbours agree";
}

}  // namespace
}  // namespace vulkan_sift_test
