// Ranked prune masks: counts, sanitised keys and the tie-break order.

#include "algorithms/gaussian_splatting/trainer/ranked_prune_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <span>
#include <limits>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error.condition();
    }
    return "";
}

constexpr float kNan = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(RankedPrunePolicy, MasksFollowRankingAndTieBreaks) {
    struct Case {
        const char* name;
        std::vector<float> scores;
        std::vector<std::uint32_t> ids;
        RankedPruneScoreOrdering ordering;
        float ratio;
        std::optional<std::uint32_t> keep;
        std::vector<std::uint8_t> mask;
        std::uint32_t sanitized;
    };
    const std::vector<Case> cases = {
        {"ties by row", {3, 1, 2, 1}, {}, RankedPruneScoreOrdering::Nonnegative, 0.5F, {}, {0, 1, 0, 1}, 0},
        {"rounding capped at n-1", {1, 2, 3}, {}, RankedPruneScoreOrdering::Nonnegative, 0.999F, {}, {1, 1, 0}, 0},
        {"ratio zero", {1, 2, 3}, {}, RankedPruneScoreOrdering::Signed, 0.0F, {}, {0, 0, 0}, 0},
        {"half rounds away from zero", {4, 3, 2, 1, 0}, {}, RankedPruneScoreOrdering::Signed, 0.5F, {}, {0, 0, 1, 1, 1},
         0},
        {"keep count overrides ratio", {5, 4, 3, 2, 1}, {}, RankedPruneScoreOrdering::Signed, 0.0F, 1U,
         {0, 1, 1, 1, 1}, 0},
        {"stable ids break ties", {7, 7, 7}, {30, 10, 20}, RankedPruneScoreOrdering::Signed, 0.0F, 2U, {0, 1, 0}, 0},
        {"stable ids before rows, two pruned", {7, 7, 7}, {30, 10, 20}, RankedPruneScoreOrdering::Signed, 0.0F, 1U,
         {0, 1, 1}, 0},
        {"signed NaN ties with -inf", {kNan, -kInf, 0}, {}, RankedPruneScoreOrdering::Signed, 0.0F, 2U, {1, 0, 0}, 2},
        {"signed NaN then -inf", {kNan, -kInf, 0}, {}, RankedPruneScoreOrdering::Signed, 0.0F, 1U, {1, 1, 0}, 2},
        {"signed negatives rank low", {-1, 0.5F, -3}, {}, RankedPruneScoreOrdering::Signed, 0.0F, 1U, {1, 0, 1}, 0},
        {"nonnegative NaN and negative tie at 0", {-5, kNan, kInf, 1}, {}, RankedPruneScoreOrdering::Nonnegative, 0.0F,
         3U, {1, 0, 0, 0}, 3},
        {"nonnegative then 1 before +inf", {-5, kNan, kInf, 1}, {}, RankedPruneScoreOrdering::Nonnegative, 0.0F, 1U,
         {1, 1, 0, 1}, 3},
        {"nonnegative 0 ties with negative by row", {0, -2, 1}, {}, RankedPruneScoreOrdering::Nonnegative, 0.0F, 2U,
         {1, 0, 0}, 1},
    };
    for (const Case& c : cases) {
        const RankedPruneDecision d = makeRankedPruneDecision(c.scores, c.ids, c.ordering, c.ratio, c.keep);
        EXPECT_EQ(d.prune_mask, c.mask) << c.name;
        std::uint32_t ones = 0;
        for (const std::uint8_t m : c.mask) {
            ones += m;
        }
        EXPECT_EQ(d.requested, ones) << c.name;
        EXPECT_EQ(d.selected, ones) << c.name;
        EXPECT_EQ(d.sanitized_scores, c.sanitized) << c.name;
    }
}

TEST(RankedPrunePolicy, RankingDoesNotDependOnInputOrderOfEqualKeys) {
    // Same multiset of (score, id) pairs in two row orders: the pruned ids agree.
    const std::vector<float> a_scores = {2, 1, 1, 1, 3};
    const std::vector<std::uint32_t> a_ids = {5, 9, 4, 7, 1};
    const std::vector<float> b_scores = {1, 3, 1, 2, 1};
    const std::vector<std::uint32_t> b_ids = {7, 1, 4, 5, 9};
    const auto pruned_ids = [](const std::vector<float>& s, const std::vector<std::uint32_t>& ids) {
        const RankedPruneDecision d = makeRankedPruneDecision(s, ids, RankedPruneScoreOrdering::Signed, 0.0F, 3U);
        std::vector<std::uint32_t> out;
        for (std::size_t i = 0; i < s.size(); ++i) {
            if (d.prune_mask[i] != 0U) {
                out.push_back(ids[i]);
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    };
    EXPECT_EQ(pruned_ids(a_scores, a_ids), (std::vector<std::uint32_t>{4, 7}));
    EXPECT_EQ(pruned_ids(b_scores, b_ids), (std::vector<std::uint32_t>{4, 7}));
}

TEST(RankedPrunePolicy, RejectsBadInput) {
    const std::vector<float> five = {1, 2, 3, 4, 5};
    const std::vector<std::uint32_t> three_ids = {1, 2, 3};
    const auto call = [&](std::span<const float> s, std::span<const std::uint32_t> ids, float ratio,
                          std::optional<std::uint32_t> keep, auto ordering) {
        return failure([&] { (void)makeRankedPruneDecision(s, ids, ordering, ratio, keep); });
    };
    const auto n = RankedPruneScoreOrdering::Nonnegative;
    EXPECT_NE(call({}, {}, 0.0F, {}, n), "");
    EXPECT_NE(call(five, three_ids, 0.0F, {}, n), "");
    EXPECT_NE(call(five, {}, 0.0F, 0U, n), "");
    EXPECT_NE(call(five, {}, 0.0F, 5U, n), "");
    EXPECT_EQ(call(five, {}, 0.0F, 4U, n), "");
    EXPECT_NE(call(five, {}, 1.0F, {}, n), "");
    EXPECT_NE(call(five, {}, -0.1F, {}, n), "");
    EXPECT_NE(call(five, {}, kNan, {}, n), "");
    EXPECT_NE(call(five, {}, 0.0F, {}, static_cast<RankedPruneScoreOrdering>(2)), "");
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::trainer
