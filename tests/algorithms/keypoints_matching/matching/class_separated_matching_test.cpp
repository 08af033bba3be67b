#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching/class_separated_matching.h"
#include "base/rassert/rassert.h"
#include "base/vulkan_test_support.h"
#include "runtime_check_condition.h"

namespace {

using kestrivan::algorithms::ClassMatchingPass;
using kestrivan::algorithms::ClassMatchingStage;
using kestrivan::algorithms::ImageMatchingData;
using kestrivan::algorithms::KeypointMatch;
using kestrivan::algorithms::kMissingRow;
using kestrivan::algorithms::matchSeparatedClasses;
using kestrivan::algorithms::PairwiseMatches;
using kestrivan::algorithms::partition;
using kestrivan::base::rassert::RuntimeAssertError;
using Pairs = kestrivan::algorithms::ClassMatchingPairs;

constexpr std::uint32_t P = 3;  // classified person
constexpr std::uint32_t B = 1;  // classified background

// Keypoint row k has x = 100 * image + k and the one-byte descriptor k.
ImageMatchingData image(std::size_t index, const std::vector<std::uint32_t>& flags) {
    ImageMatchingData data;
    data.image_index = index;
    data.width = 640 + static_cast<std::int32_t>(index);
    data.height = 480;
    data.descriptor_bit_count = 8;
    data.semantic_flags = flags;
    for (std::size_t k = 0; k < flags.size(); ++k) {
        data.keypoints.push_back({static_cast<float>(100 * index + k), 1.0F, 2.0F, 3.0F});
        data.descriptors_binary_packed.push_back({static_cast<std::uint8_t>(k)});
    }
    return data;
}

KeypointMatch match(std::uint64_t a, std::uint64_t b, float distance = 1.0F) {
    KeypointMatch m;
    m.keypoint_index_a = a;
    m.keypoint_index_b = b;
    m.distance = distance;
    return m;
}

PairwiseMatches record(std::size_t a, std::size_t b, std::vector<KeypointMatch> matches, int score = -1) {
    PairwiseMatches r;
    r.image_index_a = a;
    r.image_index_b = b;
    r.matches = std::move(matches);
    r.selection_score = score;
    return r;
}

std::vector<std::tuple<std::uint64_t, std::uint64_t>> keys(const PairwiseMatches& r) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t>> out;
    for (const KeypointMatch& m : r.matches) {
        out.emplace_back(m.keypoint_index_a, m.keypoint_index_b);
    }
    return out;
}

using matching_test::runtimeCheckCondition;

// A stage stand-in: records every pass and answers pass i with replies[i].
struct ScriptedStage {
    std::vector<std::vector<PairwiseMatches>> replies;
    std::vector<ClassMatchingPass> passes;

    std::function<std::vector<PairwiseMatches>(const ClassMatchingPass&)> callback() {
        return [this](const ClassMatchingPass& pass) {
            passes.push_back(pass);
            return passes.size() <= replies.size() ? replies[passes.size() - 1] : std::vector<PairwiseMatches>{};
        };
    }
};

std::string passLine(int stage, const char* cls, std::size_t pairs, std::size_t matches) {
    return "stage=same_class_pass matching_stage=" + std::to_string(stage) + " class=" + cls +
           " logical_pairs=" + std::to_string(pairs) + " matches=" + std::to_string(matches) +
           " acceptance=deferred_until_union seed=2391\n";
}

std::string unionLine(int stage, std::size_t pairs, std::size_t output, std::size_t accepted, int min_support) {
    return "stage=same_class_union matching_stage=" + std::to_string(stage) + " logical_pairs=" +
           std::to_string(pairs) + " output_pairs=" + std::to_string(output) + " accepted_pairs=" +
           std::to_string(accepted) + " min_pair_support=" + std::to_string(min_support) + " threshold_scope=union\n";
}

TEST(ClassPartitionTest, KeepsTheClassRowsOfActiveImagesAndScalarsOfAll) {
    std::vector<ImageMatchingData> source = {image(0, {P, B, P, B}), image(1, {B, B}), image(2, {P})};
    source[0].additional_descriptor_bit_count = 8;
    for (std::size_t k = 0; k < 4; ++k) {
        source[0].additional_descriptors_binary_packed.push_back({static_cast<std::uint8_t>(10 + k)});
    }
    std::vector<ImageMatchingData> destination;
    const auto rows = partition(source, {true, true, false}, true, destination, true);
    ASSERT_EQ(rows.size(), 3U);
    EXPECT_EQ(rows[0], (std::vector<std::size_t>{0, 2}));
    EXPECT_TRUE(rows[1].empty());
    EXPECT_TRUE(rows[2].empty());  // inactive
    ASSERT_EQ(destination.size(), 3U);
    EXPECT_EQ(destination[0].keypoints.size(), 2U);
    EXPECT_EQ(destination[0].keypoints[1].x, 2.0F);
    EXPECT_EQ(destination[0].descriptors_binary_packed,
              (std::vector<std::vector<std::uint8_t>>{{0}, {2}}));
    EXPECT_EQ(destination[0].additional_descriptors_binary_packed,
              (std::vector<std::vector<std::uint8_t>>{{10}, {12}}));
    EXPECT_TRUE(destination[0].semantic_flags.empty());
    EXPECT_EQ(destination[2].width, 642);
    EXPECT_EQ(destination[2].descriptor_bit_count, 8);
    EXPECT_TRUE(destination[2].keypoints.empty());

    // Without descriptors only keypoints are copied.
    const auto background = partition(source, {true, true, true}, false, destination, false);
    EXPECT_EQ(background[1], (std::vector<std::size_t>{0, 1}));
    EXPECT_TRUE(destination[1].descriptors_binary_packed.empty());
    EXPECT_EQ(destination[1].keypoints.size(), 2U);

    EXPECT_EQ(runtimeCheckCondition([&] { partition(source, {true}, true, destination, true); }),
              "source.size() == active.size()");
}

// Flags and masks of every active image are checked, whatever the stage.
TEST(ClassSeparatedMatchingTest, InputsOfActiveImagesAreChecked) {
    const struct {
        const char* name;
        std::function<void(std::vector<ImageMatchingData>&)> spoil;
        std::string condition;
    } cases[] = {
        {"unclassified", [](auto& images) { images[1] = image(1, {0}); },
         "(value & kKeypointPersonClassified) != 0U"},
        {"person without classified bit", [](auto& images) { images[0].semantic_flags[1] = 2; },
         "validKeypointSemanticFlags(value)"},
        {"unknown bit", [](auto& images) { images[0].semantic_flags[0] = 7; }, "validKeypointSemanticFlags(value)"},
        {"flag count", [](auto& images) { images[0].semantic_flags.pop_back(); },
         "flags.size() == row_count && (required_flags & ~kKnownKeypointSemanticFlags) == 0U"},
        {"bucket masks", [](auto& images) { images[1].basic_bucket_membership_masks = {1U}; },
         "(!copy_descriptors || from.descriptorCount() == from.keypoints.size()) && "
         "from.basic_bucket_membership_masks.empty()"},
        {"descriptor count", [](auto& images) { images[0].descriptors_binary_packed.pop_back(); },
         "(!copy_descriptors || from.descriptorCount() == from.keypoints.size()) && "
         "from.basic_bucket_membership_masks.empty()"},
    };
    for (const ClassMatchingStage stage : {ClassMatchingStage::Basic, ClassMatchingStage::Coarse}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            std::vector<ImageMatchingData> images = {image(0, {P, B}), image(1, {B})};
            c.spoil(images);
            ScriptedStage scripted;
            EXPECT_EQ(runtimeCheckCondition(
                          [&] { matchSeparatedClasses(stage, images, Pairs{{0, 1}}, 1, scripted.callback()); }),
                      c.condition);
            EXPECT_TRUE(scripted.passes.empty());
        }
    }
    // An image in no pair is not looked at.
    std::vector<ImageMatchingData> images = {image(0, {P, B}), image(1, {B}), image(2, {0, 2})};
    ScriptedStage scripted;
    EXPECT_NO_THROW(matchSeparatedClasses(ClassMatchingStage::Coarse, images, Pairs{{0, 1}}, 1, scripted.callback()));
}

TEST(ClassSeparatedMatchingTest, PreconditionsAndPairsAreCheckedFirst) {
    const std::vector<ImageMatchingData> images = {image(0, {P}), image(1, {P}), image(2, {P}), image(3, {P})};
    const std::string precondition =
        "minimum_pair_support > 0 && match && (stage == ClassMatchingStage::Basic || stage == "
        "ClassMatchingStage::Coarse || stage == ClassMatchingStage::Fine) && (stage != ClassMatchingStage::Basic || "
        "std::is_sorted(pairs.begin(), pairs.end()))";
    const std::string pair_check = "a < b && b < features.size() && inserted";
    ScriptedStage scripted;
    const struct {
        ClassMatchingStage stage;
        Pairs pairs;
        int support;
        bool has_callback;
        std::string condition;
    } cases[] = {
        {ClassMatchingStage::Coarse, {}, 0, true, precondition},
        {ClassMatchingStage::Coarse, {}, 1, false, precondition},
        {static_cast<ClassMatchingStage>(3), {}, 1, true, precondition},
        {ClassMatchingStage::Basic, {{0, 2}, {0, 1}}, 1, true, precondition},
        {ClassMatchingStage::Coarse, {{3, 3}}, 1, true, pair_check},
        {ClassMatchingStage::Fine, {{2, 1}}, 1, true, pair_check},
        {ClassMatchingStage::Basic, {{0, 1}, {0, 1}}, 1, true, pair_check},
        {ClassMatchingStage::Coarse, {{0, 4}}, 1, true, pair_check},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stage));
        EXPECT_EQ(runtimeCheckCondition([&] {
                      matchSeparatedClasses(c.stage, images, c.pairs, c.support,
                                            c.has_callback ? scripted.callback() : nullptr);
                  }),
                  c.condition);
    }
    EXPECT_TRUE(scripted.passes.empty());

    vulkan_test::OutputCapture out(1);
    EXPECT_TRUE(matchSeparatedClasses(ClassMatchingStage::Fine, images, {}, 3, scripted.callback()).empty());
    EXPECT_EQ(out.text(), "");
}

// The threshold applies to the joined matches: 3 + 2 reaches 4 though
// neither pass does; 1 + 2 does not, and the fine stage drops such a pair.
TEST(ClassSeparatedMatchingTest, PassesAreJoinedInInputRowsBeforeTheThreshold) {
    // Image 0 rows: person 0, 2, 4; background 1, 3. Image 1 rows: person 1,
    // 2, 3; background 0, 4. Image 2 rows: person 0; background 1, 2.
    const std::vector<ImageMatchingData> images = {image(0, {P, B, P, B, P}), image(1, {B, P, P, P, B}),
                                                   image(2, {P, B, B})};
    const Pairs pairs = {{0, 1}, {1, 2}};
    for (const ClassMatchingStage stage : {ClassMatchingStage::Coarse, ClassMatchingStage::Fine}) {
        SCOPED_TRACE(static_cast<int>(stage));
        ScriptedStage scripted;
        // Pass rows: person image 0 {0,2,4}, image 1 {1,2,3}, image 2 {0};
        // background image 0 {1,3}, image 1 {0,4}, image 2 {1,2}.
        scripted.replies = {
            {record(0, 1, {match(2, 0), match(0, 2), match(1, 1)}), record(1, 2, {match(0, 0)})},
            {record(1, 2, {match(1, 1, 7.0F), match(0, 0)}), record(0, 1, {match(1, 0), match(0, 1)})},
        };
        vulkan_test::OutputCapture out(1);
        // The fine stage needs one guidance image per image, here without matches.
        const std::vector<PairwiseMatches> joined =
            matchSeparatedClasses(stage, images, pairs, 4, scripted.callback(), images, {});
        const std::string text = out.text();

        ASSERT_EQ(scripted.passes.size(), 2U);
        EXPECT_EQ(scripted.passes[0].features[0].keypoints.size(), 3U);
        EXPECT_EQ(scripted.passes[1].features[1].keypoints.size(), 2U);
        EXPECT_TRUE(scripted.passes[0].guidance_matches.empty());

        const std::size_t expected_output = stage == ClassMatchingStage::Fine ? 1U : 2U;
        ASSERT_EQ(joined.size(), expected_output);
        EXPECT_EQ(joined[0].image_index_a, 0U);
        EXPECT_EQ(joined[0].image_index_b, 1U);
        EXPECT_EQ(keys(joined[0]), (std::vector<std::tuple<std::uint64_t, std::uint64_t>>{
                                       {0, 3}, {1, 4}, {2, 2}, {3, 0}, {4, 1}}));
        EXPECT_TRUE(joined[0].accepted);
        EXPECT_EQ(joined[0].selection_score, -1);
        if (stage == ClassMatchingStage::Coarse) {
            EXPECT_EQ(keys(joined[1]),
                      (std::vector<std::tuple<std::uint64_t, std::uint64_t>>{{0, 1}, {1, 0}, {4, 2}}));
            EXPECT_EQ(joined[1].matches[2].distance, 7.0F);
            EXPECT_FALSE(joined[1].accepted);
        }
        const int s = static_cast<int>(stage);
        EXPECT_EQ(text, passLine(s, "person", 2, 4) + passLine(s, "background", 2, 4) +
                            unionLine(s, 2, expected_output, 1, 4));
    }
}

TEST(ClassSeparatedMatchingTest, APassWithoutRowsOnBothSidesIsSkipped) {
    const std::vector<ImageMatchingData> images = {image(0, {B, B}), image(1, {B}), image(2, {P})};
    ScriptedStage scripted;
    scripted.replies = {{record(0, 1, {match(1, 0)})}};
    vulkan_test::OutputCapture out(1);
    const auto joined =
        matchSeparatedClasses(ClassMatchingStage::Coarse, images, Pairs{{0, 1}}, 1, scripted.callback());
    const std::string text = out.text();
    ASSERT_EQ(scripted.passes.size(), 1U);  // the background pass only
    EXPECT_EQ(scripted.passes[0].features[0].keypoints.size(), 2U);
    ASSERT_EQ(joined.size(), 1U);
    EXPECT_EQ(text, passLine(1, "background", 1, 1) + unionLine(1, 1, 1, 1, 1));
}

// Basic keeps every pair whose images have keypoints, with summed scores.
TEST(ClassSeparatedMatchingTest, BasicKeepsPairsWithKeypointsAndSumsScores) {
    const std::vector<ImageMatchingData> images = {image(0, {P, B}), image(1, {P, B}), image(2, {P, B}),
                                                   image(3, {})};
    ScriptedStage scripted;
    scripted.replies = {{record(0, 1, {match(0, 0)}, 5)}, {record(0, 1, {match(0, 0)}, 7)}};
    const auto joined = matchSeparatedClasses(ClassMatchingStage::Basic, images, Pairs{{0, 1}, {0, 2}, {1, 3}}, 2,
                                              scripted.callback());
    ASSERT_EQ(joined.size(), 2U);
    EXPECT_EQ(joined[0].selection_score, 12);
    EXPECT_EQ(keys(joined[0]), (std::vector<std::tuple<std::uint64_t, std::uint64_t>>{{0, 0}, {1, 1}}));
    EXPECT_TRUE(joined[0].accepted);
    EXPECT_EQ(joined[1].image_index_b, 2U);
    EXPECT_TRUE(joined[1].matches.empty());
    EXPECT_EQ(joined[1].selection_score, 0);
    EXPECT_FALSE(joined[1].accepted);

    const std::string score_check =
        "result.selection_score >= 0 && result.selection_score <= std::numeric_limits<int>::max() - "
        "out.selection_score";
    for (const int bad : {-1, 2147483647}) {
        ScriptedStage negative;
        negative.replies = {{record(0, 1, {}, 5)}, {record(0, 1, {}, bad)}};
        EXPECT_EQ(runtimeCheckCondition([&] {
                      matchSeparatedClasses(ClassMatchingStage::Basic, images, Pairs{{0, 1}}, 1, negative.callback());
                  }),
                  score_check);
    }
}

TEST(ClassSeparatedMatchingTest, CallbackResultsMustNameEachInputPairOnceInRange) {
    const std::vector<ImageMatchingData> images = {image(0, {P, P}), image(1, {P}), image(2, {P})};
    const std::string lookup = "found != pair_rows.end() && !seen.at(found->second)";
    const std::vector<std::vector<PairwiseMatches>> replies[] = {
        {{record(0, 1, {}), record(0, 1, {})}},
        {{record(0, 2, {})}},
        {{record(1, 0, {})}},
    };
    for (const auto& reply : replies) {
        ScriptedStage scripted;
        scripted.replies = reply;
        EXPECT_EQ(runtimeCheckCondition([&] {
                      matchSeparatedClasses(ClassMatchingStage::Coarse, images, Pairs{{0, 1}}, 1, scripted.callback());
                  }),
                  lookup);
    }
    ScriptedStage out_of_range;
    out_of_range.replies = {{record(0, 1, {match(2, 0)})}};
    EXPECT_THROW(
        matchSeparatedClasses(ClassMatchingStage::Coarse, images, Pairs{{0, 1}}, 1, out_of_range.callback()),
        std::out_of_range);
    ScriptedStage duplicate;
    duplicate.replies = {{record(0, 1, {match(0, 0), match(0, 0)})}};
    EXPECT_EQ(runtimeCheckCondition([&] {
                  matchSeparatedClasses(ClassMatchingStage::Coarse, images, Pairs{{0, 1}}, 1, duplicate.callback());
              }),
              "std::adjacent_find(out.matches.begin(), out.matches.end(), [&](const auto& a, const auto& b) { "
              "return key(a) == key(b); }) == out.matches.end()");
}

// Fine passes get the guidance of their class re-indexed into pass rows.
TEST(ClassSeparatedMatchingTest, FineGuidanceIsRestrictedToTheClassAndReindexed) {
    const std::vector<ImageMatchingData> images = {image(0, {P, B, P}), image(1, {B, P, P}), image(2, {B})};
    // Guidance images: image 0 rows person 0, 2, background 1, 3; image 1
    // rows person 0, background 1; image 2 background 0.
    std::vector<ImageMatchingData> guidance = {image(0, {P, B, P, B}), image(1, {P, B}), image(2, {B})};
    for (ImageMatchingData& g : guidance) {
        g.descriptors_binary_packed.clear();  // guidance carries no descriptors
    }
    const std::vector<PairwiseMatches> guidance_matches = {
        record(0, 1, {match(2, 0, 4.0F), match(3, 1), match(1, 1)}),
        record(1, 2, {match(0, 0)}),  // pair not in the input: ignored
    };
    ScriptedStage scripted;
    scripted.replies = {{record(0, 1, {match(0, 0)})}, {}};
    const auto joined = matchSeparatedClasses(ClassMatchingStage::Fine, images, Pairs{{0, 1}}, 1,
                                              scripted.callback(), guidance, guidance_matches);
    ASSERT_EQ(scripted.passes.size(), 2U);
    const ClassMatchingPass& person = scripted.passes[0];
    ASSERT_EQ(person.guidance_matches.size(), 1U);
    EXPECT_EQ(keys(person.guidance_matches[0]), (std::vector<std::tuple<std::uint64_t, std::uint64_t>>{{1, 0}}));
    EXPECT_EQ(person.guidance_matches[0].matches[0].distance, 4.0F);
    EXPECT_EQ(person.guidance_matches[0].selection_score, -1);
    EXPECT_EQ(person.guidance_features[0].keypoints.size(), 2U);
    EXPECT_TRUE(person.guidance_features[0].descriptors_binary_packed.empty());
    const ClassMatchingPass& background = scripted.passes[1];
    EXPECT_EQ(keys(background.guidance_matches[0]),
              (std::vector<std::tuple<std::uint64_t, std::uint64_t>>{{1, 0}, {0, 0}}));
    ASSERT_EQ(joined.size(), 1U);
    EXPECT_EQ(keys(joined[0]), (std::vector<std::tuple<std::uint64_t, std::uint64_t>>{{0, 1}}));

    // Background guidance only in the person pass: no guidance record for it.
    ScriptedStage quiet;
    matchSeparatedClasses(ClassMatchingStage::Fine, images, Pairs{{0, 1}}, 1, quiet.callback(), guidance,
                          {record(0, 1, {match(1, 1)})});
    ASSERT_EQ(quiet.passes.size(), 2U);
    EXPECT_TRUE(quiet.passes[0].guidance_matches.empty());
    EXPECT_EQ(quiet.passes[1].guidance_matches.size(), 1U);

    ScriptedStage mixed;
    EXPECT_EQ(runtimeCheckCondition([&] {
                  matchSeparatedClasses(ClassMatchingStage::Fine, images, Pairs{{0, 1}}, 1, mixed.callback(), guidance,
                                        {record(0, 1, {match(0, 1)})});
              }),
              "(ai == kMissingRow) == (bi == kMissingRow)");
    EXPECT_EQ(kMissingRow, static_cast<std::size_t>(-1));
}

}  // namespace
