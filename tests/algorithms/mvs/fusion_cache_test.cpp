#include "algorithms/mvs/cumvs/fusion_cache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <random>
#include <vector>

#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::mvs::cumvs {
namespace {

using test_support::failedCondition;
using Requirements = std::vector<std::vector<std::uint64_t>>;

TEST(BeladyFusionCache, EvictsTheFarthestNextUse) {
    const FusionCachePlan plan = planBeladyFusionCache({{0, 1}, {2}, {0}}, 3, 2);
    ASSERT_EQ(plan.steps.size(), 3U);
    EXPECT_EQ(plan.steps[0].loads, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(plan.steps[1].evictions, (std::vector<std::uint64_t>{1}));
    EXPECT_EQ(plan.steps[1].loads, (std::vector<std::uint64_t>{2}));
    EXPECT_TRUE(plan.steps[2].loads.empty());
    EXPECT_TRUE(plan.steps[2].evictions.empty());
    EXPECT_EQ(plan.total_loads, 3U);
    EXPECT_EQ(plan.peak_resident, 2U);

    // Neither is used again: the lower index goes.
    EXPECT_EQ(planBeladyFusionCache({{0, 1}, {2}}, 3, 2).steps[1].evictions, (std::vector<std::uint64_t>{0}));

    const FusionCachePlan two = planBeladyFusionCache({{0, 1, 2}, {3, 4}}, 5, 3);
    EXPECT_EQ(two.steps[1].evictions, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_EQ(two.steps[1].loads, (std::vector<std::uint64_t>{3, 4}));
    EXPECT_EQ(two.peak_resident, 3U);

    // Cameras never required are never loaded; an unneeded camera stays
    // resident until it is chosen as a victim.
    const FusionCachePlan idle = planBeladyFusionCache({{1}, {3}, {1}}, 5, 3);
    EXPECT_EQ(idle.total_loads, 2U);
    EXPECT_TRUE(idle.steps[2].loads.empty());
}

TEST(BeladyFusionCache, RejectsMalformedRequirements) {
    const char* kList =
        "!required.empty() && required.size()<=capacity && std::is_sorted(required.begin(),required.end()) && "
        "std::adjacent_find(required.begin(),required.end())==required.end()";
    EXPECT_EQ(failedCondition([] { (void)planBeladyFusionCache({}, 3, 2); }),
              "!requirements.empty() && cameraCount > 0 && capacity > 0");
    EXPECT_EQ(failedCondition([] { (void)planBeladyFusionCache({{0}}, 3, 0); }),
              "!requirements.empty() && cameraCount > 0 && capacity > 0");
    EXPECT_EQ(failedCondition([&] { (void)planBeladyFusionCache({{2, 1}}, 3, 2); }), kList);
    EXPECT_EQ(failedCondition([&] { (void)planBeladyFusionCache({{1, 1}}, 3, 2); }), kList);
    EXPECT_EQ(failedCondition([&] { (void)planBeladyFusionCache({{0}, {}}, 3, 2); }), kList);
    EXPECT_EQ(failedCondition([&] { (void)planBeladyFusionCache({{0, 1, 2}}, 3, 2); }), kList);
    EXPECT_EQ(failedCondition([&] { (void)planBeladyFusionCache({{0}, {3}}, 3, 2); }), "camera<cameraCount");
}

// The fewest loads any schedule can make: a search over resident sets
// (cameras as bits), where each step keeps its required cameras plus any
// subset of those already resident, within the capacity.
std::uint64_t optimalLoads(const Requirements& requirements, std::uint64_t cameras, std::uint64_t capacity) {
    constexpr std::uint64_t kInfinite = std::numeric_limits<std::uint64_t>::max();
    const std::uint64_t states = std::uint64_t{1} << cameras;
    std::vector<std::uint64_t> best(states, kInfinite);
    best[0] = 0;
    for (const auto& required : requirements) {
        std::uint64_t need = 0;
        for (const std::uint64_t c : required) {
            need |= std::uint64_t{1} << c;
        }
        std::vector<std::uint64_t> next(states, kInfinite);
        for (std::uint64_t state = 0; state < states; ++state) {
            if (best[state] == kInfinite) {
                continue;
            }
            const std::uint64_t cost = best[state] + static_cast<std::uint64_t>(std::popcount(need & ~state));
            const std::uint64_t keepable = state & ~need;
            // Every subset of the keepable cameras.
            for (std::uint64_t keep = keepable;; keep = (keep - 1) & keepable) {
                const std::uint64_t after = need | keep;
                if (static_cast<std::uint64_t>(std::popcount(after)) <= capacity) {
                    next[after] = std::min(next[after], cost);
                }
                if (keep == 0) {
                    break;
                }
            }
        }
        best.swap(next);
    }
    return *std::min_element(best.begin(), best.end());
}

// Applies the plan step by step: evictions only of resident cameras the step
// does not need, loads only of absent ones, every requirement resident and
// the capacity held.
void checkPlan(const FusionCachePlan& plan, const Requirements& requirements, std::uint64_t cameras,
               std::uint64_t capacity) {
    std::vector<bool> resident(cameras, false);
    std::uint64_t count = 0;
    std::uint64_t loads = 0;
    std::uint64_t peak = 0;
    for (std::size_t s = 0; s < requirements.size(); ++s) {
        for (const std::uint64_t c : plan.steps[s].evictions) {
            ASSERT_TRUE(resident[c]);
            ASSERT_FALSE(std::binary_search(requirements[s].begin(), requirements[s].end(), c));
            resident[c] = false;
            --count;
        }
        for (const std::uint64_t c : plan.steps[s].loads) {
            ASSERT_FALSE(resident[c]);
            resident[c] = true;
            ++count;
            ++loads;
        }
        for (const std::uint64_t c : requirements[s]) {
            ASSERT_TRUE(resident[c]);
        }
        ASSERT_LE(count, capacity);
        peak = std::max(peak, count);
    }
    EXPECT_EQ(loads, plan.total_loads);
    EXPECT_EQ(peak, plan.peak_resident);
}

TEST(BeladyFusionCache, MatchesTheOptimumOnSmallSequences) {
    std::mt19937 random(2391);
    for (int trial = 0; trial < 400; ++trial) {
        const std::uint64_t cameras = 3 + random() % 5;           // 3..7
        const std::uint64_t capacity = 1 + random() % cameras;    // 1..cameras
        const std::size_t steps = 1 + random() % 9;
        Requirements requirements;
        for (std::size_t s = 0; s < steps; ++s) {
            std::vector<std::uint64_t> all(cameras);
            for (std::uint64_t c = 0; c < cameras; ++c) {
                all[c] = c;
            }
            std::shuffle(all.begin(), all.end(), random);
            all.resize(1 + random() % capacity);
            std::sort(all.begin(), all.end());
            requirements.push_back(all);
        }
        const FusionCachePlan plan = planBeladyFusionCache(requirements, cameras, capacity);
        checkPlan(plan, requirements, cameras, capacity);
        EXPECT_EQ(plan.total_loads, optimalLoads(requirements, cameras, capacity)) << "trial " << trial;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::mvs::cumvs
