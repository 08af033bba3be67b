#include "algorithms/mvs/depth_maps/depth_map_lod.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/mvs/fusion_scene.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::mvs::depth_maps {
namespace {

using test_support::failedCondition;

DepthMapLevel levelOf(std::uint32_t width, std::uint32_t height, std::vector<float> depth,
                      std::vector<std::uint8_t> confidence) {
    DepthMapLevel level;
    level.camera.width = width;
    level.camera.height = height;
    level.camera.fx = level.camera.fy = 100.0;
    level.camera.cx = width / 2.0;
    level.camera.cy = height / 2.0;
    level.depth = std::move(depth);
    level.confidence = std::move(confidence);
    return level;
}

DepthMapLevel filled(std::uint32_t width, std::uint32_t height) {
    std::vector<float> depth(static_cast<std::size_t>(width) * height);
    for (std::size_t i = 0; i < depth.size(); ++i) {
        depth[i] = 1.0F + 0.01F * static_cast<float>(i);
    }
    return levelOf(width, height, depth, std::vector<std::uint8_t>(depth.size(), 255));
}

// Pyramids end at 1 x 1 with ceil halving per level, also along one axis.
TEST(DepthMapPyramid, SizesHalveDownToOnePixel) {
    struct Case {
        std::uint32_t width;
        std::uint32_t height;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
    };
    const Case cases[] = {
        {1, 1, {{1, 1}}},
        {5, 3, {{5, 3}, {3, 2}, {2, 1}, {1, 1}}},
        {1, 5, {{1, 5}, {1, 3}, {1, 2}, {1, 1}}},
        {6, 1, {{6, 1}, {3, 1}, {2, 1}, {1, 1}}},
        {64, 48, {{64, 48}, {32, 24}, {16, 12}, {8, 6}, {4, 3}, {2, 2}, {1, 1}}},
    };
    for (const Case& test : cases) {
        std::vector<std::string> lines;
        const DepthMapPyramid pyramid = buildCompleteDepthMapPyramid(
            "camera", filled(test.width, test.height), [&lines](std::string_view line) { lines.emplace_back(line); });
        ASSERT_EQ(pyramid.levels.size(), test.sizes.size()) << test.width << "x" << test.height;
        for (std::size_t i = 0; i < test.sizes.size(); ++i) {
            EXPECT_EQ(pyramid.levels[i].level, i);
            EXPECT_EQ(pyramid.levels[i].camera.width, test.sizes[i].first);
            EXPECT_EQ(pyramid.levels[i].camera.height, test.sizes[i].second);
        }
        EXPECT_EQ(lines.size(), test.sizes.size() - 1);
        validateDepthMapPyramid(pyramid);
    }
    std::vector<std::string> lines;
    (void)buildCompleteDepthMapPyramid("c", filled(5, 3), [&lines](std::string_view line) { lines.emplace_back(line); });
    EXPECT_EQ(lines[0],
              "stage=depth_map_lod_build level=1 finer_width=5 finer_height=3 width=3 height=2 valid_pixels=6 "
              "reduction=valid_arithmetic_mean_2x2");
}

// Means of the valid pixels only; confidences rounded half up.
TEST(DepthMapPyramid, ReductionAveragesValidPixels) {
    struct Case {
        std::vector<float> depth;  // a 2 x 2 block
        std::vector<std::uint8_t> confidence;
        float expected_depth;
        std::uint8_t expected_confidence;
    };
    const Case cases[] = {
        {{0.0F, 0.0F, 2.5F, 0.0F}, {0, 0, 77, 0}, 2.5F, 77},
        {{0.0F, 0.0F, 0.0F, -0.0F}, {0, 0, 0, 0}, 0.0F, 0},
        {{1.0F, 2.0F, 0.0F, 0.0F}, {0, 1, 0, 0}, 1.5F, 1},
        {{1.0F, 2.0F, 0.0F, 0.0F}, {1, 2, 0, 0}, 1.5F, 2},
        {{1.0F, 2.0F, 3.0F, 0.0F}, {0, 0, 1, 0}, 2.0F, 0},
        {{1.0F, 1.0F, 1.0F, 5.0F}, {0, 0, 0, 0}, 2.0F, 0},
    };
    for (const Case& test : cases) {
        const DepthMapLevel fine = levelOf(2, 2, test.depth, test.confidence);
        const DepthMapLevel coarse = buildNextDepthMapLod(viewOf(fine), {});
        EXPECT_EQ(coarse.level, 1U);
        EXPECT_EQ(coarse.depth[0], test.expected_depth);
        EXPECT_EQ(coarse.confidence[0], test.expected_confidence);
    }
    // An odd last column averages the pixels that exist.
    const DepthMapLevel odd = levelOf(3, 1, {1.0F, 3.0F, 7.0F}, {10, 20, 30});
    const DepthMapLevel coarse = buildNextDepthMapLod(viewOf(odd), {});
    ASSERT_EQ(coarse.depth.size(), 2U);
    EXPECT_EQ(coarse.depth[0], 2.0F);
    EXPECT_EQ(coarse.depth[1], 7.0F);
    EXPECT_EQ(coarse.confidence[1], 30U);
}

// A rendered depth map of the synthetic scene: each coarse depth lies
// between the extremes of the fine depths it covers.
TEST(DepthMapPyramid, SceneDepthMapStaysWithinItsBlocks) {
    test_support::SceneOptions options;
    options.cameras = 1;
    options.image_width = 60;
    options.image_height = 45;
    options.focal_px = 60.0;
    const auto scene = test_support::makeSyntheticScene(options);
    const auto map = testing::sceneDepthMap(scene, 0);
    DepthMapLevel finest;
    finest.camera = map.camera;
    finest.depth = map.depth;
    for (const std::uint8_t v : map.valid) {
        finest.confidence.push_back(v != 0 ? 255 : 0);
    }
    const DepthMapPyramid pyramid = buildCompleteDepthMapPyramid("scene0", viewOf(finest), {});
    ASSERT_EQ(pyramid.levels.size(), 7U);
    for (std::size_t l = 1; l < pyramid.levels.size(); ++l) {
        const auto& fine = pyramid.levels[l - 1];
        const auto& coarse = pyramid.levels[l];
        for (std::uint32_t r = 0; r < coarse.camera.height; ++r) {
            for (std::uint32_t c = 0; c < coarse.camera.width; ++c) {
                float lo = std::numeric_limits<float>::infinity();
                float hi = 0.0F;
                for (std::uint32_t y = 2 * r; y < std::min(2 * r + 2, fine.camera.height); ++y) {
                    for (std::uint32_t x = 2 * c; x < std::min(2 * c + 2, fine.camera.width); ++x) {
                        const float d = fine.depth[y * fine.camera.width + x];
                        if (d > 0.0F) {
                            lo = std::min(lo, d);
                            hi = std::max(hi, d);
                        }
                    }
                }
                const float d = coarse.depth[r * coarse.camera.width + c];
                if (hi == 0.0F) {
                    EXPECT_EQ(d, 0.0F);
                } else {
                    EXPECT_GE(d, lo);
                    EXPECT_LE(d, hi);
                    EXPECT_EQ(coarse.confidence[r * coarse.camera.width + c], 255U);
                }
            }
        }
    }
}

TEST(DepthMapPyramid, RejectsBrokenLevelsAndPyramids) {
    const std::string kPixel =
        "isCanonicalDepth(level.depth[pixel]) && (isValidDepth(level.depth[pixel]) || level.confidence[pixel] == 0U)";
    for (const float bad : {std::nanf(""), std::numeric_limits<float>::infinity(), -1.0F}) {
        EXPECT_EQ(failedCondition([&] { (void)viewOf(levelOf(2, 1, {1.0F, bad}, {0, 0})); }), kPixel);
    }
    EXPECT_EQ(failedCondition([] { (void)viewOf(levelOf(2, 1, {1.0F, 0.0F}, {0, 3})); }), kPixel);
    EXPECT_EQ(failedCondition([] { (void)viewOf(levelOf(2, 1, {1.0F, -0.0F}, {0, 0})); }), "");
    EXPECT_EQ(failedCondition([] { (void)viewOf(levelOf(2, 1, {1.0F}, {0, 0})); }),
              "level.depth.size() == pixel_count");
    EXPECT_EQ(failedCondition([] { validateLevel({0, {}, {}, {}}); }), "camera.width > 0U && camera.height > 0U");
    EXPECT_EQ(failedCondition([] { (void)buildNextDepthMapLod(viewOf(filled(1, 1)), {}); }),
              "finer.camera.width > 1U || finer.camera.height > 1U");
    EXPECT_EQ(failedCondition([] { (void)buildCompleteDepthMapPyramid("", filled(2, 2), {}); }),
              "!camera_id.empty()");
    DepthMapLevel second = filled(2, 2);
    second.level = 1;
    EXPECT_EQ(failedCondition([&] { (void)buildCompleteDepthMapPyramid("c", second, {}); }), "finest.level == 0U");

    const DepthMapPyramid good = buildCompleteDepthMapPyramid("c", filled(8, 8), {});
    DepthMapPyramid relabelled = good;
    relabelled.levels[2].level = 3;
    EXPECT_EQ(failedCondition([&] { validateDepthMapPyramid(relabelled); }), "level.level == index");
    DepthMapPyramid shortened = good;
    shortened.levels.pop_back();
    EXPECT_EQ(failedCondition([&] { validateDepthMapPyramid(shortened); }),
              "terminal.camera.width == 1U && terminal.camera.height == 1U");
    DepthMapPyramid nudged = good;
    nudged.levels[1].camera.fx *= 1.0 + 1e-13;
    EXPECT_EQ(failedCondition([&] { validateDepthMapPyramid(nudged); }), "");
    nudged.levels[1].camera.fx *= 1.0 + 1e-9;
    EXPECT_EQ(failedCondition([&] { validateDepthMapPyramid(nudged); }).rfind("level.camera.projection ==", 0), 0U);
    DepthMapPyramid resized = good;
    resized.levels[1].camera.width = 5;
    resized.levels[1].depth.resize(20);
    resized.levels[1].confidence.resize(20);
    EXPECT_EQ(failedCondition([&] { validateDepthMapPyramid(resized); }),
              "level.camera.width == expected.width && level.camera.height == expected.height");
}

}  // namespace
}  // namespace kestrivan::algorithms::mvs::depth_maps
