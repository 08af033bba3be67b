// Keypoint selection of one matching stage (people first under a priority
// rule) and the stage input built from quantised codes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching/matching.h"
#include "algorithms/keypoints_matching/matching/runtime_check_condition.h"

namespace {

using kestrivan::algorithms::buildMatchingStageFromQuantized;
using kestrivan::algorithms::ImageMatchingData;
using kestrivan::algorithms::MatchingStageBuildOptions;
using kestrivan::algorithms::QuantizedDescriptorSet;
using kestrivan::algorithms::selectMatchingStageKeypointIndices;
using kestrivan::algorithms::SiftKeypoint;
using matching_test::runtimeCheckCondition;

const std::string kPriorityCountCondition =
    "flags.size() == row_count && (required_flags & ~kKnownKeypointSemanticFlags) == 0U";
const std::string kValidFlagCondition = "validKeypointSemanticFlags(value)";
const std::string kSizeCondition = "image_width > 0 && image_height > 0";

// Keypoints spread over a 400 x 300 image with distinct scales.
std::vector<SiftKeypoint> spreadKeypoints(std::size_t count, std::uint32_t seed = 1) {
    std::vector<SiftKeypoint> keypoints(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t mixed = (i * 7919U + seed * 104729U) % 120000U;
        keypoints[i].x = static_cast<float>(mixed % 400U) + 0.25F;
        keypoints[i].y = static_cast<float>((mixed / 400U) % 300U) + 0.5F;
        keypoints[i].scale = 1.0F + static_cast<float>(i % 37U) * 0.1F;
        keypoints[i].response = 0.01F + static_cast<float>(i % 11U) * 0.001F;
        keypoints[i].orientation = static_cast<float>(i);
    }
    return keypoints;
}

std::vector<std::uint64_t> ascending(std::size_t count) {
    std::vector<std::uint64_t> rows(count);
    std::iota(rows.begin(), rows.end(), 0U);
    return rows;
}

// 500 person rows (flag 3) and 1500 background rows (flag 1), interleaved.
std::vector<std::uint32_t> peopleAndBackground() {
    std::vector<std::uint32_t> flags(2000, 1U);
    for (std::size_t i = 0; i < flags.size(); i += 4) {
        flags[i] = 3U;
    }
    return flags;
}

TEST(MatchingStageSelection, PeopleFirstQuota) {
    const std::vector<SiftKeypoint> keypoints = spreadKeypoints(2000);
    const std::vector<std::uint32_t> flags = peopleAndBackground();
    struct Case {
        std::int32_t budget;
        std::size_t person;
        std::size_t background;
    };
    for (const Case c : {Case{1000, 500, 500}, Case{300, 300, 0}, Case{5000, 500, 1500}}) {
        const std::vector<std::uint64_t> rows = selectMatchingStageKeypointIndices(keypoints, 400, 300, c.budget, 3U, flags);
        std::size_t person = 0;
        bool person_block_ended = false;
        bool person_after_background = false;
        for (const std::uint64_t row : rows) {
            if (flags[row] == 3U) {
                person += 1;
                person_after_background = person_after_background || person_block_ended;
            } else {
                person_block_ended = true;
            }
        }
        EXPECT_EQ(person, c.person) << c.budget;
        EXPECT_EQ(rows.size() - person, c.background) << c.budget;
        std::vector<std::uint64_t> sorted = rows;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << c.budget;
        if (static_cast<std::size_t>(c.budget) >= keypoints.size()) {
            EXPECT_EQ(rows, ascending(keypoints.size()));
        } else {
            EXPECT_FALSE(person_after_background) << c.budget;
        }
    }
}

// Without a priority rule the flags are not read at all.
TEST(MatchingStageSelection, FlagsAreCheckedOnlyUnderAPriorityRule) {
    const std::vector<SiftKeypoint> keypoints = spreadKeypoints(40);
    const std::vector<std::uint32_t> short_flags(10, 2U);
    const std::vector<std::uint32_t> one_bad(40, 1U);
    std::vector<std::uint32_t> with_two = one_bad;
    with_two[17] = 2U;
    struct Case {
        const char* name;
        std::uint32_t required;
        std::vector<std::uint32_t> flags;
        std::string condition;
    };
    const std::vector<Case> cases{
        {"no rule, short invalid flags", 0U, short_flags, "(no runtime check failed)"},
        {"no rule, no flags", 0U, {}, "(no runtime check failed)"},
        {"rule, short flags", 1U, std::vector<std::uint32_t>(10, 1U), kPriorityCountCondition},
        {"rule, no flags", 1U, {}, kPriorityCountCondition},
        {"rule, a flag of 2", 1U, with_two, kValidFlagCondition},
        {"unknown required bit before any flag", 4U, with_two, kPriorityCountCondition},
        {"rule, valid flags", 3U, one_bad, "(no runtime check failed)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(runtimeCheckCondition([&] { selectMatchingStageKeypointIndices(keypoints, 400, 300, 20, c.required, c.flags); }),
                  c.condition)
            << c.name;
    }
    // The size is checked even for an image without keypoints.
    EXPECT_EQ(runtimeCheckCondition([&] { selectMatchingStageKeypointIndices({}, 0, 300, 20, 0U, {}); }), kSizeCondition);
    EXPECT_EQ(runtimeCheckCondition([&] { selectMatchingStageKeypointIndices({}, 10, -1, 20, 0U, {}); }), kSizeCondition);
}

// Codes whose bytes name their image, row and width.
QuantizedDescriptorSet codesFor(std::size_t image, std::size_t rows, std::int32_t primary, std::int32_t additional) {
    QuantizedDescriptorSet set;
    set.primary_bits = primary;
    set.additional_bits = additional;
    for (std::size_t row = 0; row < rows; ++row) {
        set.primary_codes.push_back(std::vector<std::uint8_t>(static_cast<std::size_t>(primary) / 8U,
                                                              static_cast<std::uint8_t>(image * 64U + row)));
        if (additional > 0) {
            set.additional_codes.push_back(std::vector<std::uint8_t>(static_cast<std::size_t>(additional) / 8U,
                                                                     static_cast<std::uint8_t>(200U - row)));
        }
    }
    return set;
}

struct StageInput {
    std::vector<QuantizedDescriptorSet> quantized;
    std::vector<std::vector<SiftKeypoint>> keypoints;
    std::vector<std::pair<std::int32_t, std::int32_t>> sizes;
    std::vector<std::vector<std::uint32_t>> flags;
    std::vector<std::vector<std::uint64_t>> masks;
};

// Three images: 30 rows, none, 12 rows.
StageInput threeImages() {
    StageInput input;
    const std::vector<std::size_t> rows{30, 0, 12};
    for (std::size_t image = 0; image < rows.size(); ++image) {
        input.quantized.push_back(codesFor(image, rows[image], 256, 128));
        input.keypoints.push_back(spreadKeypoints(rows[image], static_cast<std::uint32_t>(image + 1)));
        input.sizes.emplace_back(400, 300);
        std::vector<std::uint32_t> flags(rows[image], 1U);
        for (std::size_t row = 0; row < flags.size(); row += 3) {
            flags[row] = 3U;
        }
        input.flags.push_back(flags);
        std::vector<std::uint64_t> masks(rows[image]);
        for (std::size_t row = 0; row < masks.size(); ++row) {
            masks[row] = 1ULL << (row % 64U);
        }
        input.masks.push_back(masks);
    }
    return input;
}

TEST(MatchingStageBuild, CopiesTheSelectedRowsOfEveryImage) {
    const StageInput input = threeImages();
    for (const bool additional : {false, true}) {
        MatchingStageBuildOptions options;
        options.use_additional_code = additional;
        options.bucket_masks = input.masks;
        options.semantic_flags = input.flags;
        options.priority_required_flags = 3U;
        const std::int32_t bits = additional ? 128 : 256;
        const std::vector<ImageMatchingData> stage =
            buildMatchingStageFromQuantized(input.quantized, input.keypoints, input.sizes, 10, bits, options);
        ASSERT_EQ(stage.size(), 3U);
        for (std::size_t image = 0; image < stage.size(); ++image) {
            const ImageMatchingData& data = stage[image];
            const std::vector<std::uint64_t> rows = selectMatchingStageKeypointIndices(
                input.keypoints[image], 400, 300, 10, 3U, input.flags[image]);
            EXPECT_EQ(data.image_index, image);
            EXPECT_EQ(data.width, 400);
            EXPECT_EQ(data.height, 300);
            EXPECT_EQ(data.descriptor_bit_count, bits);
            ASSERT_EQ(data.keypoints.size(), rows.size());
            ASSERT_EQ(data.descriptors_binary_packed.size(), rows.size());
            ASSERT_EQ(data.semantic_flags.size(), rows.size());
            ASSERT_EQ(data.basic_bucket_membership_masks.size(), rows.size());
            for (std::size_t k = 0; k < rows.size(); ++k) {
                EXPECT_EQ(data.keypoints[k].orientation, input.keypoints[image][rows[k]].orientation);
                EXPECT_EQ(data.semantic_flags[k], input.flags[image][rows[k]]);
                EXPECT_EQ(data.basic_bucket_membership_masks[k], input.masks[image][rows[k]]);
                const auto& source = additional ? input.quantized[image].additional_codes[rows[k]]
                                                : input.quantized[image].primary_codes[rows[k]];
                EXPECT_EQ(data.descriptors_binary_packed[k], source);
            }
            EXPECT_TRUE(data.additional_descriptors_binary_packed.empty());
            EXPECT_EQ(data.additional_descriptor_bit_count, 0);
            EXPECT_EQ(data.descriptorCount(), rows.size());
        }
        EXPECT_TRUE(stage[1].keypoints.empty());
        EXPECT_TRUE(stage[1].descriptors_binary_packed.empty());
    }
}

// Flags given for every image but empty for one: that image's stage flags
// stay empty without a priority rule; under a rule only an image without
// keypoints may go without flags.
TEST(MatchingStageBuild, AnImageWithoutFlags) {
    StageInput input = threeImages();
    struct Case {
        const char* name;
        std::size_t image_without_flags;
        std::uint32_t required;
        std::string condition;
    };
    const std::vector<Case> cases{
        {"no rule", 2, 0U, "(no runtime check failed)"},
        {"rule, image with keypoints", 2, 1U, kPriorityCountCondition},
        {"rule, image without keypoints", 1, 1U, "(no runtime check failed)"},
    };
    for (const Case& c : cases) {
        std::vector<std::vector<std::uint32_t>> flags = input.flags;
        flags[c.image_without_flags].clear();
        MatchingStageBuildOptions options;
        options.semantic_flags = flags;
        options.priority_required_flags = c.required;
        std::vector<ImageMatchingData> stage;
        EXPECT_EQ(runtimeCheckCondition([&] {
                      stage = buildMatchingStageFromQuantized(input.quantized, input.keypoints, input.sizes, 8, 256, options);
                  }),
                  c.condition)
            << c.name;
        if (c.condition == "(no runtime check failed)") {
            ASSERT_EQ(stage.size(), 3U);
            EXPECT_TRUE(stage[c.image_without_flags].semantic_flags.empty()) << c.name;
            EXPECT_EQ(stage[0].semantic_flags.size(), stage[0].keypoints.size()) << c.name;
        }
    }
}

TEST(MatchingStageBuild, RefusedInputs) {
    const StageInput input = threeImages();
    // Image sizes of 0: any image processed would fail its size check, so a
    // width failure shows that the bit count was checked first.
    StageInput unsized = input;
    for (auto& size : unsized.sizes) {
        size = {0, 0};
    }
    StageInput zero_mask = input;
    for (std::uint64_t& mask : zero_mask.masks[0]) {
        mask = 0U;
    }
    StageInput no_additional = input;
    for (QuantizedDescriptorSet& set : no_additional.quantized) {
        set.additional_bits = 0;
        set.additional_codes.clear();
    }
    StageInput short_codes = input;
    short_codes.quantized[2].primary_codes.pop_back();
    StageInput short_masks = input;
    short_masks.masks[2].pop_back();
    struct Case {
        const char* name;
        const StageInput* input;
        std::int32_t bits;
        bool additional;
        bool masks;
        std::string condition;
    };
    const std::vector<Case> cases{
        {"bit count 0", &unsized, 0, false, false, "expected_bit_count > 0"},
        {"negative bit count", &unsized, -8, false, false, "expected_bit_count > 0"},
        {"bit count 12", &unsized, 12, false, false, "expected_bit_count % 8 == 0"},
        {"a selected keypoint in no bucket", &zero_mask, 256, false, true, "masks[row] != 0U"},
        {"additional code absent", &no_additional, 128, true, false, "source_bits == expected_bit_count"},
        {"primary code of another width", &input, 128, false, false, "source_bits == expected_bit_count"},
        {"a code row missing", &short_codes, 256, false, false, "codes.size() == keypoints.size()"},
        {"a mask missing", &short_masks, 256, false, true, "masks.size() == keypoints.size()"},
    };
    for (const Case& c : cases) {
        MatchingStageBuildOptions options;
        options.use_additional_code = c.additional;
        if (c.masks) {
            options.bucket_masks = c.input->masks;
        }
        EXPECT_EQ(runtimeCheckCondition([&] {
                      buildMatchingStageFromQuantized(c.input->quantized, c.input->keypoints, c.input->sizes, 64,
                                                      c.bits, options);
                  }),
                  c.condition)
            << c.name;
    }

    // List lengths that do not match the image count.
    std::vector<QuantizedDescriptorSet> two_sets(input.quantized.begin(), input.quantized.begin() + 2);
    EXPECT_EQ(runtimeCheckCondition([&] {
                  buildMatchingStageFromQuantized(two_sets, input.keypoints, input.sizes, 8, 256, {});
              }),
              "quantized_all.size() == image_count");
    MatchingStageBuildOptions two_flags;
    const std::vector<std::vector<std::uint32_t>> flags(2);
    two_flags.semantic_flags = flags;
    EXPECT_EQ(runtimeCheckCondition([&] {
                  buildMatchingStageFromQuantized(input.quantized, input.keypoints, input.sizes, 8, 256, two_flags);
              }),
              "options.semantic_flags.empty() || options.semantic_flags.size() == image_count");
    MatchingStageBuildOptions rule_without_flags;
    rule_without_flags.priority_required_flags = 1U;
    EXPECT_EQ(runtimeCheckCondition([&] {
                  buildMatchingStageFromQuantized(input.quantized, input.keypoints, input.sizes, 8, 256,
                                                  rule_without_flags);
              }),
              "options.priority_required_flags == 0U || options.semantic_flags.size() == image_count");
}

}  // namespace
