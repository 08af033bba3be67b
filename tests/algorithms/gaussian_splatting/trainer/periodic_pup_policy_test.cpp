// Periodic PUP: event placement against the growth schedule, the growth
// projection, and keep counts that keep the splat cap reachable.

#include "algorithms/gaussian_splatting/trainer/periodic_pup_policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

using P = PeriodicPupPlacement;

std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error.condition();
    }
    return "";
}

TEST(PeriodicPupPlan, PeriodicEventsFollowGrowthEvents) {
    const PeriodicPupPlan before = makePeriodicPupPlan(30000, 100, 15000, P::BeforeGrowth, 1);
    EXPECT_EQ(before.placement, P::BeforeGrowth);
    EXPECT_EQ(before.growth_event_count, 149U);
    ASSERT_EQ(before.events.size(), 148U);
    for (std::uint32_t h = 1; h <= 148; ++h) {
        EXPECT_EQ(before.events[h - 1], (PeriodicPupEvent{(h + 1) * 100, (h + 1) * 100, 149 - h})) << h;
    }

    const PeriodicPupPlan between = makePeriodicPupPlan(30000, 100, 15000, P::BetweenGrowthEvents, 1);
    ASSERT_EQ(between.events.size(), 148U);
    EXPECT_EQ(between.events.front(), (PeriodicPupEvent{150, 200, 148}));
    EXPECT_EQ(between.events.back(), (PeriodicPupEvent{14850, 14900, 1}));

    const PeriodicPupPlan strided = makePeriodicPupPlan(30000, 100, 15000, P::BeforeGrowth, 3);
    ASSERT_EQ(strided.events.size(), 50U); // h = 1, 4, ..., 148
    EXPECT_EQ(strided.events[1], (PeriodicPupEvent{500, 500, 145}));
    EXPECT_EQ(strided.events.back(), (PeriodicPupEvent{14900, 14900, 1}));

    // N = 2 with stride 3: exactly the event after growth 1.
    const PeriodicPupPlan two = makePeriodicPupPlan(1000, 100, 250, P::BetweenGrowthEvents, 3);
    EXPECT_EQ(two.growth_event_count, 2U);
    EXPECT_EQ(two.events, (std::vector<PeriodicPupEvent>{{150, 200, 1}}));
}

TEST(PeriodicPupPlan, EmptyAndSingleEventPlans) {
    struct Case {
        const char* name;
        std::uint32_t t, r, g;
        P placement;
        std::uint32_t growth_events;
        std::vector<PeriodicPupEvent> events;
    };
    const std::vector<Case> cases = {
        {"off", 1000, 100, 1000, P::Off, 0, {}},
        {"one iteration", 1, 1, 1, P::LevelStart, 0, {}},
        {"no refine interval", 1000, 0, 1000, P::LevelStart, 0, {}},
        {"no growth", 1000, 100, 0, P::LevelStart, 0, {}},
        {"growth stop 1 leaves last 0", 1000, 1, 1, P::LevelStart, 0, {}},
        {"interval beyond last", 1000, 1000, 1000, P::LevelStart, 0, {}},
        {"T = 10 caps last at 9", 10, 3, 100, P::LevelStart, 3, {{0, 3, 3}}},
        {"T = 1000 caps last at 950", 1000, 50, 5000, P::LevelStart, 19, {{0, 50, 19}}},
        {"before growth needs two events", 1000, 500, 1000, P::BeforeGrowth, 1, {}},
        {"between growth needs a gap", 1000, 1, 10, P::BetweenGrowthEvents, 9, {}},
        {"between with R = 2", 1000, 2, 7, P::BetweenGrowthEvents, 3, {{3, 4, 2}, {5, 6, 1}}},
        {"quarter reached", 1000, 100, 400, P::LevelQuarter, 3, {{250, 300, 1}}},
        {"quarter after last growth", 1000, 100, 200, P::LevelQuarter, 1, {}},
        {"quarter on a growth", 1000, 125, 1000, P::LevelQuarter, 7, {{250, 250, 6}}},
        {"midpoint reached", 1000, 100, 1000, P::LevelMidpoint, 9, {{500, 500, 5}}},
        {"midpoint after last growth", 1000, 100, 500, P::LevelMidpoint, 4, {}},
    };
    for (const Case& c : cases) {
        const PeriodicPupPlan plan = makePeriodicPupPlan(c.t, c.r, c.g, c.placement, 1);
        EXPECT_EQ(plan.growth_event_count, c.growth_events) << c.name;
        EXPECT_EQ(plan.events, c.events) << c.name;
    }
    EXPECT_TRUE(periodicPupOncePerLevel(P::LevelStart));
    EXPECT_FALSE(periodicPupOncePerLevel(P::BetweenGrowthEvents));
    EXPECT_NE(failure([] { (void)makePeriodicPupPlan(1000, 100, 1000, static_cast<P>(6), 1); }), "");
    EXPECT_NE(failure([] { (void)makePeriodicPupPlan(1000, 100, 1000, P::BeforeGrowth, 0); }), "");
    // Extreme counts neither overflow nor break the placement invariant.
    const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
    const PeriodicPupPlan huge = makePeriodicPupPlan(big, big / 4U, big, P::LevelMidpoint, 1);
    EXPECT_EQ(huge.growth_event_count, 3U);
    EXPECT_EQ(huge.events, (std::vector<PeriodicPupEvent>{{big / 2U, 3U * (big / 4U), 1}}));
}

TEST(PeriodicPupPolicy, GrowthProjection) {
    EXPECT_EQ(maximumReachableSplats(100, 1000, 5, 30, 1.0F), 250U);
    EXPECT_EQ(maximumReachableSplats(100, 1000, 5, 0, 0.5F), 757U); // 150, 225, 337, 505, 757
    EXPECT_EQ(maximumReachableSplats(600, 1000, 5, 0, 1.0F), 1000U);
    EXPECT_EQ(maximumReachableSplats(1, 1000, 5, 0, 0.5F), 1U); // floor(0.5) adds nothing
    EXPECT_EQ(maximumReachableSplats(0, 1000, 5, 0, 1.0F), 0U);
    EXPECT_EQ(maximumReachableSplats(100, 1000, 0, 0, 1.0F), 100U);
    EXPECT_EQ(maximumReachableSplats(100, 1000, 3, 0, std::numeric_limits<float>::quiet_NaN()), 100U);
    EXPECT_EQ(maximumReachableSplats(1200, 1000, 3, 0, 1.0F), 1200U);
    const std::uint32_t big = std::numeric_limits<std::uint32_t>::max();
    EXPECT_EQ(maximumReachableSplats(big - 1U, big, 4, 0, 1.0F), big);
}

TEST(PeriodicPupPolicy, TargetDecisions) {
    struct Case {
        const char* name;
        std::uint32_t c, m, n, a;
        bool preserve;
        float r, g;
        PeriodicPupTargetDecision expected;
    };
    const std::vector<Case> cases = {
        {"no growth follows", 1000, 2000, 0, 0, true, 0.5F, 1.0F, {1000, 500, 1000, 1000, 0, 1000, false}},
        {"cap needs every splat", 1000, 2000, 1, 0, true, 0.5F, 1.0F, {1000, 500, 1000, 1000, 1, 2000, false}},
        {"preserve off", 1000, 2000, 1, 0, false, 0.5F, 1.0F, {1000, 500, 1, 500, 1, 1000, true}},
        {"desired limited below current", 10, 10, 0, 0, false, 0.999F, 1.0F, {10, 9, 10, 10, 0, 10, false}},
        {"desired limited below current, pruning", 10, 10, 1, 0, false, 0.999F, 1.0F, {10, 9, 1, 9, 1, 10, true}},
        {"desired raised to one", 10, 100, 1, 0, false, 0.01F, 1.0F, {10, 1, 1, 1, 1, 2, true}},
        {"single splat", 1, 100, 4, 0, true, 0.5F, 1.0F, {1, 1, 1, 1, 4, 16, false}},
        {"cap out of reach", 100, 10000, 1, 0, true, 0.5F, 0.5F, {100, 50, 100, 100, 1, 150, false}},
        {"append limit bounds minimum", 1000, 1200, 3, 100, true, 0.5F, 1.0F, {1000, 500, 900, 900, 3, 1200, true}},
        {"desired above minimum", 1000, 1200, 3, 100, true, 0.95F, 1.0F, {1000, 950, 900, 950, 3, 1200, true}},
    };
    for (const Case& c : cases) {
        const PeriodicPupTargetDecision d = makePeriodicPupTargetDecision(c.c, c.m, c.n, c.a, c.preserve, c.r, c.g);
        EXPECT_EQ(d.current_splats, c.expected.current_splats) << c.name;
        EXPECT_EQ(d.desired_keep_splats, c.expected.desired_keep_splats) << c.name;
        EXPECT_EQ(d.minimum_reachable_keep_splats, c.expected.minimum_reachable_keep_splats) << c.name;
        EXPECT_EQ(d.selected_keep_splats, c.expected.selected_keep_splats) << c.name;
        EXPECT_EQ(d.remaining_growth_events, c.expected.remaining_growth_events) << c.name;
        EXPECT_EQ(d.maximum_reachable_after_splats, c.expected.maximum_reachable_after_splats) << c.name;
        EXPECT_EQ(d.prune, c.expected.prune) << c.name;
    }
    const auto rejected = [](std::uint32_t c, std::uint32_t m, float r, float g) {
        return !failure([=] { (void)makePeriodicPupTargetDecision(c, m, 1, 0, true, r, g); }).empty();
    };
    EXPECT_TRUE(rejected(100, 1000, 1.0F, 1.0F));
    EXPECT_TRUE(rejected(100, 1000, 0.0F, 1.0F));
    EXPECT_TRUE(rejected(100, 1000, 0.5F, 0.0F));
    EXPECT_TRUE(rejected(100, 1000, 0.5F, 1.5F));
    EXPECT_TRUE(rejected(0, 1000, 0.5F, 1.0F));
    EXPECT_TRUE(rejected(1001, 1000, 0.5F, 1.0F));
    EXPECT_FALSE(rejected(1000, 1000, 0.5F, 1.0F));
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::trainer
