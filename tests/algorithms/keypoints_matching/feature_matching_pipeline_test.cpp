#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/keypoint_at.h"
#include "algorithms/keypoints_detector/spatial_keypoint_selection.h"
#include "algorithms/keypoints_matching/feature_matching_pipeline.h"
#include "base/image/image.h"
#include "base/rassert/rassert.h"
#include "matching/runtime_check_condition.h"

namespace kestrivan::algorithms {
namespace {

using base::image::Image;
using base::image::PixelFormat;
using matching_test::runtimeCheckCondition;

// Descriptor rows that name their original row.
SiftDescriptorRow rowTag(std::size_t row) {
    SiftDescriptorRow descriptor{};
    descriptor[0] = static_cast<std::uint16_t>(row);
    descriptor[127] = static_cast<std::uint16_t>(row + 1000);
    return descriptor;
}

std::vector<SiftDescriptorRow> taggedRows(std::size_t count) {
    std::vector<SiftDescriptorRow> rows;
    for (std::size_t i = 0; i < count; ++i) {
        rows.push_back(rowTag(i));
    }
    return rows;
}

Image maskOf(std::size_t width, std::size_t height, std::uint8_t value) {
    Image mask(width, height, PixelFormat::Gray8);
    std::fill(mask.data(), mask.data() + width * height, value);
    return mask;
}

std::vector<float> xs(const std::vector<SiftKeypoint>& keypoints) {
    std::vector<float> values;
    for (const SiftKeypoint& keypoint : keypoints) {
        values.push_back(keypoint.x);
    }
    return values;
}

std::vector<std::uint16_t> tags(const std::vector<SiftDescriptorRow>& descriptors) {
    std::vector<std::uint16_t> values;
    for (const SiftDescriptorRow& row : descriptors) {
        values.push_back(row[0]);
    }
    return values;
}

TEST(FilterSiftFeaturesByIgnoredMask, DropsRowsOnIgnoredPixelsKeepingOrderAndAlignment) {
    // 100 x 10, columns 50 and up ignored.
    Image half = maskOf(100, 10, 0);
    for (std::size_t y = 0; y < 10; ++y) {
        std::fill(half.data() + y * 100 + 50, half.data() + y * 100 + 100, 255);
    }
    const std::vector<SiftKeypoint> input{keypointAt(0.0F, 0.0F), keypointAt(49.9F, 9.5F), keypointAt(50.0F, 1.0F),
                                          keypointAt(99.7F, 2.0F), keypointAt(10.0F, 3.0F)};
    const struct {
        const char* name;
        Image mask;
        std::size_t removed;
        std::vector<float> kept_x;
        std::vector<std::uint16_t> kept_tags;
    } cases[] = {
        {"nothing ignored", maskOf(100, 10, 0), 0, {0.0F, 49.9F, 50.0F, 99.7F, 10.0F}, {0, 1, 2, 3, 4}},
        {"everything ignored", maskOf(100, 10, 255), 5, {}, {}},
        // 99.7 reads column 99, 49.9 column 49.
        {"right half ignored", half, 2, {0.0F, 49.9F, 10.0F}, {0, 1, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<SiftKeypoint> keypoints = input;
        std::vector<SiftDescriptorRow> descriptors = taggedRows(input.size());
        EXPECT_EQ(filterSiftFeaturesByIgnoredMask(keypoints, descriptors, c.mask.view<std::uint8_t, 1>()), c.removed);
        EXPECT_EQ(xs(keypoints), c.kept_x);
        EXPECT_EQ(tags(descriptors), c.kept_tags);
    }
}

TEST(FilterSiftFeaturesByIgnoredMask, BrokenInputsLeaveBothListsAsTheyWere) {
    Image mask = maskOf(100, 10, 0);
    mask.data()[5 * 100 + 20] = 128;  // under a keypoint only in one case
    mask.data()[9 * 100 + 90] = 7;    // never under a keypoint
    const Image empty(0, 0, PixelFormat::Gray8);
    const std::string bounds =
        "x >= 0 && y >= 0 && static_cast<std::size_t>(x) < ignoredMask.width() && "
        "static_cast<std::size_t>(y) < ignoredMask.height()";
    const std::string value = "maskValue == 0U || maskValue == 255U";
    const std::string shape =
        "keypoints.size() == descriptors.size() && ignoredMask.width() > 0U && ignoredMask.height() > 0U";
    const struct {
        const char* name;
        SiftKeypoint last;
        std::size_t descriptor_count;
        const Image* mask;
        std::string condition;
    } cases[] = {
        {"x at the width", keypointAt(100.0F, 1.0F), 3, &mask, bounds},
        {"x just below 0", keypointAt(-0.25F, 1.0F), 3, &mask, bounds},
        {"y at the height", keypointAt(1.0F, 10.0F), 3, &mask, bounds},
        {"byte 128 under the keypoint", keypointAt(20.5F, 5.5F), 3, &mask, value},
        {"one descriptor missing", keypointAt(1.0F, 1.0F), 2, &mask, shape},
        {"empty mask", keypointAt(1.0F, 1.0F), 3, &empty, shape},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row would be dropped by a filter that had started writing.
        std::vector<SiftKeypoint> keypoints{keypointAt(3.0F, 3.0F), keypointAt(4.0F, 4.0F), c.last};
        Image local = *c.mask;
        if (local.width() > 0) {
            local.data()[3 * 100 + 3] = 255;
        }
        std::vector<SiftDescriptorRow> descriptors = taggedRows(c.descriptor_count);
        const std::vector<SiftKeypoint> keypoints_before = keypoints;
        EXPECT_EQ(runtimeCheckCondition([&] {
                      filterSiftFeaturesByIgnoredMask(keypoints, descriptors, std::as_const(local).view<std::uint8_t, 1>());
                  }),
                  c.condition);
        EXPECT_EQ(xs(keypoints), xs(keypoints_before));
        EXPECT_EQ(tags(descriptors), tags(taggedRows(c.descriptor_count)));
    }
}

// 40 keypoints on a 10 x 4 lattice over a 200 x 80 image; rows with an even
// column carry person flags (3), the others background flags (1).
DetectedImageFeatures latticeFeatures(bool with_flags) {
    DetectedImageFeatures features;
    for (int y = 0; y < 4; ++y) {
        for (int x = 0; x < 10; ++x) {
            features.keypoints.push_back(keypointAt(10.0F + 20.0F * x, 10.0F + 20.0F * y));
            if (with_flags) {
                features.semantic_flags.push_back(x % 2 == 0 ? 3U : 1U);
            }
        }
    }
    features.descriptors = taggedRows(features.keypoints.size());
    return features;
}

TEST(RetainSpatialDetectorRows, LimitsThatCutNothingMoveTheImageThrough) {
    for (const int limit : {0, -3, 40, 41, 1000}) {
        SCOPED_TRACE(limit);
        DetectedImageFeatures input = latticeFeatures(true);
        const SiftKeypoint* keypoint_storage = input.keypoints.data();
        const SiftDescriptorRow* descriptor_storage = input.descriptors.data();
        const std::vector<std::uint32_t> flags = input.semantic_flags;
        const DetectedImageFeatures output = retainSpatialDetectorRows(std::move(input), 200, 80, limit, 3U);
        EXPECT_EQ(output.keypoints.data(), keypoint_storage);
        EXPECT_EQ(output.descriptors.data(), descriptor_storage);
        EXPECT_EQ(output.semantic_flags, flags);
    }
}

TEST(RetainSpatialDetectorRows, CutFollowsTheSpatialSelectionWithPriorityRowsFirst) {
    const struct {
        const char* name;
        bool with_flags;
        std::uint32_t required_flags;
        int limit;
    } cases[] = {
        {"no flags, no priority", false, 0U, 7},
        {"flags carried without priority", true, 0U, 12},
        {"persons first", true, 3U, 12},
        {"classified first: every row", true, 1U, 9},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const DetectedImageFeatures input = latticeFeatures(c.with_flags);
        std::vector<std::uint8_t> membership;
        if (c.required_flags != 0U) {
            for (const std::uint32_t flag : input.semantic_flags) {
                membership.push_back((flag & c.required_flags) == c.required_flags ? 1U : 0U);
            }
        }
        const std::vector<std::size_t> expected =
            selectSpatiallyBalancedKeypointIndices(input.keypoints, 200, 80, c.limit, membership);
        ASSERT_EQ(expected.size(), static_cast<std::size_t>(c.limit));

        const DetectedImageFeatures output = retainSpatialDetectorRows(input, 200, 80, c.limit, c.required_flags);
        ASSERT_EQ(output.keypoints.size(), expected.size());
        ASSERT_EQ(output.descriptors.size(), expected.size());
        EXPECT_EQ(output.semantic_flags.size(), c.with_flags ? expected.size() : 0U);
        for (std::size_t k = 0; k < expected.size(); ++k) {
            EXPECT_EQ(output.keypoints[k].x, input.keypoints[expected[k]].x);
            EXPECT_EQ(output.keypoints[k].y, input.keypoints[expected[k]].y);
            EXPECT_EQ(output.descriptors[k][0], expected[k]);
            if (c.with_flags) {
                EXPECT_EQ(output.semantic_flags[k], input.semantic_flags[expected[k]]);
            }
        }
        if (c.required_flags == 3U) {
            // 20 person rows exceed the budget of 12: no background row.
            for (const std::uint32_t flag : output.semantic_flags) {
                EXPECT_EQ(flag, 3U);
            }
        }
    }
}

TEST(RetainSpatialDetectorRows, FlagChecksApplyOnlyWhenAPriorityIsRequired) {
    const std::string shape =
        "image.keypoints.size() == image.descriptors.size() && (image.semantic_flags.empty() || "
        "image.semantic_flags.size() == image.keypoints.size())";
    const std::string priority = "flags.size() == row_count && (required_flags & ~kKnownKeypointSemanticFlags) == 0U";
    const std::string valid = "validKeypointSemanticFlags(value)";
    const std::string none = "(no runtime check failed)";
    const struct {
        const char* name;
        int flag_edit;  // -1: drop one flag; -2: drop one descriptor; else the value of flag 5
        std::uint32_t required_flags;
        int limit;
        std::string condition;
    } cases[] = {
        {"required bit 4 is unknown", 3, 4U, 10, priority},
        {"flag 2 with a priority", 2, 3U, 10, valid},
        {"flag 2 with a priority and no cut", 2, 1U, 0, valid},
        {"flag 2 without a priority is not read", 2, 0U, 10, none},
        {"flag 9 without a priority is not read", 9, 0U, 0, none},
        {"one flag missing", -1, 0U, 10, shape},
        {"one descriptor missing", -2, 0U, 0, shape},
        {"flags missing with a priority", -3, 3U, 10, priority},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DetectedImageFeatures input = latticeFeatures(true);
        if (c.flag_edit == -1) {
            input.semantic_flags.pop_back();
        } else if (c.flag_edit == -2) {
            input.descriptors.pop_back();
        } else if (c.flag_edit == -3) {
            input.semantic_flags.clear();
        } else {
            input.semantic_flags[5] = static_cast<std::uint32_t>(c.flag_edit);
        }
        EXPECT_EQ(runtimeCheckCondition([&] {
                      retainSpatialDetectorRows(std::move(input), 200, 80, c.limit, c.required_flags);
                  }),
                  c.condition);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms
