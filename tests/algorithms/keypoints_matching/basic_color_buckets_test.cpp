#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/basic_color_buckets.h"
#include "matching/runtime_check_condition.h"

namespace {

using namespace kestrivan::algorithms;
using matching_test::runtimeCheckCondition;

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

SiftKeypoint colouredKeypoint(std::array<float, 3> rgb, float response = 0.5F) {
    SiftKeypoint keypoint;
    keypoint.x = 10.0F;
    keypoint.y = 20.0F;
    keypoint.scale = 1.5F;
    keypoint.response = response;
    keypoint.robust_color_rgb = rgb;
    return keypoint;
}

std::uint64_t bits(std::initializer_list<unsigned> buckets) {
    std::uint64_t mask = 0;
    for (const unsigned bucket : buckets) {
        mask |= std::uint64_t{1} << bucket;
    }
    return mask;
}

TEST(BasicColorBuckets, BucketCountsAndConfigurationLimits) {
    struct Case {
        BasicColorBucketConfig config;
        std::size_t count;
        const char* failure;  // nullptr: valid
    };
    const std::string range = "config.hue_n_bins >= 0 && (config.hue_n_bins > 0 || config.dog_response_sign_bins)";
    const std::string maximum = "config.hue_n_bins <= maximum_hue_bins";
    const std::vector<Case> cases = {
        {{0, false}, 0, nullptr},  // inactive: no validation
        {{0, true}, 2, nullptr},
        {{1, false}, 2, nullptr},
        {{12, false}, 13, nullptr},
        {{12, true}, 26, nullptr},
        {{63, false}, 64, nullptr},
        {{31, true}, 64, nullptr},
        {{64, false}, 0, maximum.c_str()},
        {{32, true}, 0, maximum.c_str()},
        {{-1, false}, 0, range.c_str()},
        {{-1, true}, 0, range.c_str()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.config.hue_n_bins) + (c.config.dog_response_sign_bins ? " signed" : ""));
        if (c.failure == nullptr) {
            EXPECT_EQ(basicColorBucketCount(c.config), c.count);
        } else {
            EXPECT_EQ(runtimeCheckCondition([&] { basicColorBucketCount(c.config); }), c.failure);
            // The classifier refuses the same configurations first.
            EXPECT_EQ(runtimeCheckCondition([&] {
                          classifyBasicColorBucketsForSelectedRows({colouredKeypoint({1, 0, 0})}, {0}, c.config);
                      }),
                      c.failure);
        }
    }
    // Classifying with the inactive configuration is refused.
    EXPECT_EQ(runtimeCheckCondition(
                  [] { classifyBasicColorBucketsForSelectedRows({colouredKeypoint({1, 0, 0})}, {0}, {0, false}); }),
              range);
}

TEST(BasicColorBuckets, ColoursAndResponsesToMasks) {
    enum Kind { Strong, Transitional, Weak };
    struct Case {
        const char* name;
        BasicColorBucketConfig config;
        std::array<float, 3> rgb;
        float response;
        std::uint64_t mask;
        Kind kind;
    };
    // Saturation and value are chosen exactly representable where a limit
    // is tested: (0.625, 0.5625, 0.5625) has saturation 0.1 and
    // (0.625, 0.5, 0.5) 0.2, both with value 0.625.
    const std::vector<Case> cases = {
        {"hue 0, strong", {12, false}, {1, 0, 0}, 0.5F, bits({11, 0, 1}), Strong},
        {"hue 359 wraps to sector 0", {12, false}, {1, 0, 1.0F / 60.0F}, 0.5F, bits({10, 11, 0}), Strong},
        {"hue 120 (green)", {12, false}, {0, 1, 0}, -0.5F, bits({3, 4, 5}), Strong},
        {"hue 240 (blue)", {12, false}, {0, 0, 1}, 0.5F, bits({7, 8, 9}), Strong},
        {"hue 60 on a sector edge", {12, false}, {1, 1, 0}, 0.5F, bits({1, 2, 3}), Strong},
        {"grey", {12, false}, {0.5F, 0.5F, 0.5F}, 0.5F, bits({12}), Weak},
        {"black", {12, false}, {0, 0, 0}, 0.5F, bits({12}), Weak},
        {"dark red, value below 0.1", {12, false}, {0.09F, 0, 0}, 0.5F, bits({12}), Weak},
        {"saturation 0.15", {12, false}, {0.9F, 0.765F, 0.765F}, 0.5F, bits({11, 0, 1, 12}), Transitional},
        {"saturation exactly 0.2", {12, false}, {0.625F, 0.5F, 0.5F}, 0.5F, bits({11, 0, 1, 12}), Transitional},
        {"saturation exactly 0.1", {12, false}, {0.625F, 0.5625F, 0.5625F}, 0.5F, bits({11, 0, 1, 12}),
         Transitional},
        {"one sector, strong", {1, false}, {0, 1, 0}, 0.5F, bits({0}), Strong},
        {"one sector, transitional", {1, false}, {0.625F, 0.5F, 0.5F}, 0.5F, bits({0, 1}), Transitional},
        {"two sectors", {2, false}, {0, 0, 1}, 0.5F, bits({0, 1}), Strong},
        {"positive response, block 1", {12, true}, {1, 0, 0}, 0.5F, bits({24, 13, 14}), Strong},
        {"negative response, block 0", {12, true}, {1, 0, 0}, -0.5F, bits({11, 0, 1}), Strong},
        {"positive grey", {12, true}, {0.5F, 0.5F, 0.5F}, 0.5F, bits({25}), Weak},
        // The highest bucket of a 64-bucket layout is reachable.
        {"63 sectors, transitional at hue 359", {63, false}, {0.625F, 0.5F, 0.50208333F}, 0.5F,
         bits({61, 62, 0, 63}), Transitional},
        {"31 signed sectors, positive transitional", {31, true}, {0.625F, 0.5F, 0.5F}, 0.5F, bits({62, 32, 33, 63}),
         Transitional},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const BasicColorBucketClassification result =
            classifyBasicColorBucketsForSelectedRows({colouredKeypoint(c.rgb, c.response)}, {0}, c.config);
        ASSERT_EQ(result.membership_masks.size(), 1U);
        EXPECT_EQ(result.membership_masks[0], c.mask) << std::hex << result.membership_masks[0];
        ASSERT_EQ(result.participation_counts.size(), 1U);
        EXPECT_EQ(result.participation_counts[0], static_cast<std::uint64_t>(__builtin_popcountll(c.mask)));
        EXPECT_EQ(result.strong_chromatic_count, c.kind == Strong ? 1U : 0U);
        EXPECT_EQ(result.transitional_count, c.kind == Transitional ? 1U : 0U);
        EXPECT_EQ(result.weak_achromatic_count, c.kind == Weak ? 1U : 0U);
        EXPECT_EQ(result.dog_only_count, 0U);
        ASSERT_EQ(result.bucket_populations.size(), basicColorBucketCount(c.config));
        for (std::size_t bucket = 0; bucket < result.bucket_populations.size(); ++bucket) {
            EXPECT_EQ(result.bucket_populations[bucket], (c.mask >> bucket) & 1U) << "bucket " << bucket;
        }
    }
}

TEST(BasicColorBuckets, SelectionKeepsRowsAndCountsPopulations) {
    // Rows 1 and 3 are not selected: they keep mask 0 even with colours
    // that would fail the checks. The selection order sets the order of the
    // participation counts.
    const std::vector<SiftKeypoint> keypoints = {
        colouredKeypoint({1, 0, 0}),             // strong, sector 0
        colouredKeypoint({kNan, 2.0F, 0}, 0.0F),  // not selected
        colouredKeypoint({0.5F, 0.5F, 0.5F}),    // weak
        colouredKeypoint({0, 1, 0}, 0.0F),       // not selected
        colouredKeypoint({0.625F, 0.5F, 0.5F}),  // transitional, sector 0
    };
    const BasicColorBucketClassification result =
        classifyBasicColorBucketsForSelectedRows(keypoints, {4, 0, 2}, {4, false});
    EXPECT_EQ(result.membership_masks,
              (std::vector<std::uint64_t>{bits({3, 0, 1}), 0, bits({4}), 0, bits({3, 0, 1, 4})}));
    EXPECT_EQ(result.participation_counts, (std::vector<std::uint64_t>{4, 3, 1}));
    EXPECT_EQ(result.bucket_populations, (std::vector<std::uint64_t>{2, 2, 0, 2, 2}));
    EXPECT_EQ(result.strong_chromatic_count, 1U);
    EXPECT_EQ(result.transitional_count, 1U);
    EXPECT_EQ(result.weak_achromatic_count, 1U);

    // Nothing selected: all zero, one population per bucket.
    const BasicColorBucketClassification none = classifyBasicColorBucketsForSelectedRows(keypoints, {}, {4, false});
    EXPECT_EQ(none.membership_masks, std::vector<std::uint64_t>(5, 0));
    EXPECT_EQ(none.bucket_populations, std::vector<std::uint64_t>(5, 0));
    EXPECT_TRUE(none.participation_counts.empty());
}

TEST(BasicColorBuckets, ResponseSignOnly) {
    // Colours are not read in this mode, so invalid ones do not matter.
    const std::vector<SiftKeypoint> keypoints = {colouredKeypoint({kNan, 0, 0}, -0.5F),
                                                 colouredKeypoint({2.0F, 0, 0}, 0.5F),
                                                 colouredKeypoint({0, 0, 0}, 3.0F)};
    const BasicColorBucketClassification result =
        classifyBasicColorBucketsForSelectedRows(keypoints, {0, 1, 2}, {0, true});
    EXPECT_EQ(result.membership_masks, (std::vector<std::uint64_t>{1, 2, 2}));
    EXPECT_EQ(result.bucket_populations, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(result.participation_counts, (std::vector<std::uint64_t>{1, 1, 1}));
    EXPECT_EQ(result.dog_only_count, 3U);
    EXPECT_EQ(result.strong_chromatic_count + result.transitional_count + result.weak_achromatic_count, 0U);
}

TEST(BasicColorBuckets, RefusesBadRowsAndSelections) {
    const std::string sign_only_row =
        "index < keypoints.size() && visited.at(index) == 0U && std::isfinite(keypoints.at(index).response) && "
        "keypoints.at(index).response != 0.0F";
    const std::string colour_row = "index < keypoints.size() && visited.at(index) == 0U";
    const std::string sound_keypoint =
        "std::isfinite(keypoint.x) && std::isfinite(keypoint.y) && std::isfinite(keypoint.scale) && "
        "keypoint.scale > 0.0F && keypoint.x >= 0.0F && keypoint.y >= 0.0F && std::isfinite(keypoint.response) && "
        "keypoint.response != 0.0F";
    const std::string stored_colour =
        "std::isfinite(keypoint.robust_color_rgb.at(channel)) && keypoint.robust_color_rgb.at(channel) >= 0.0F && "
        "keypoint.robust_color_rgb.at(channel) <= 1.0F";
    auto with = [](auto change) {
        SiftKeypoint keypoint = colouredKeypoint({1, 0, 0});
        change(keypoint);
        return std::vector<SiftKeypoint>{keypoint, colouredKeypoint({0, 1, 0})};
    };
    struct Case {
        const char* name;
        std::vector<SiftKeypoint> keypoints;
        std::vector<std::size_t> selected;
        BasicColorBucketConfig config;
        std::string condition;
    };
    const std::vector<Case> cases = {
        {"more selected than rows", with([](SiftKeypoint&) {}), {0, 1, 1}, {12, false},
         "selected_indices.size() <= keypoints.size()"},
        {"row selected twice", with([](SiftKeypoint&) {}), {0, 0}, {12, false}, colour_row},
        {"row out of range", with([](SiftKeypoint&) {}), {2}, {12, false}, colour_row},
        {"zero response", with([](SiftKeypoint& k) { k.response = 0.0F; }), {0}, {12, false}, sound_keypoint},
        {"NaN response", with([](SiftKeypoint& k) { k.response = kNan; }), {0}, {12, false}, sound_keypoint},
        {"infinite x", with([](SiftKeypoint& k) { k.x = kInf; }), {0}, {12, false}, sound_keypoint},
        {"negative y", with([](SiftKeypoint& k) { k.y = -1.0F; }), {0}, {12, false}, sound_keypoint},
        {"zero scale", with([](SiftKeypoint& k) { k.scale = 0.0F; }), {0}, {12, false}, sound_keypoint},
        {"colour above 1", with([](SiftKeypoint& k) { k.robust_color_rgb[1] = 1.5F; }), {0}, {12, false},
         stored_colour},
        {"negative colour", with([](SiftKeypoint& k) { k.robust_color_rgb[2] = -0.1F; }), {0}, {12, false},
         stored_colour},
        {"NaN colour", with([](SiftKeypoint& k) { k.robust_color_rgb[0] = kNan; }), {0}, {12, false},
         stored_colour},
        {"sign only: zero response", with([](SiftKeypoint& k) { k.response = 0.0F; }), {0}, {0, true},
         sign_only_row},
        {"sign only: NaN response", with([](SiftKeypoint& k) { k.response = kNan; }), {0}, {0, true},
         sign_only_row},
        {"sign only: row selected twice", with([](SiftKeypoint&) {}), {1, 1}, {0, true}, sign_only_row},
        {"sign only: row out of range", with([](SiftKeypoint&) {}), {5}, {0, true}, sign_only_row},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(runtimeCheckCondition(
                      [&] { classifyBasicColorBucketsForSelectedRows(c.keypoints, c.selected, c.config); }),
                  c.condition);
    }
}

}  // namespace
