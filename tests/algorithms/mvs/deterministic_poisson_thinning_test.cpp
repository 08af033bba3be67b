#include "algorithms/mvs/point_cloud/deterministic_poisson_thinning.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <set>
#include <vector>

#include "algorithms/mvs/depth_cloud_points.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::mvs::point_cloud {
namespace {

using test_support::failedCondition;

// The points of these cases are seen by three cameras.
DepthCloudPoint pointAt(float x, float y, float z, std::uint64_t id) {
    return mvs::testing::flatCloudPoint(x, y, z, id, 3);
}

// Points spread uniformly over a unit square (z jitter small), ids 0..n-1.
std::vector<DepthCloudPoint> squareCloud(std::size_t n, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    std::vector<DepthCloudPoint> points;
    for (std::size_t i = 0; i < n; ++i) {
        points.push_back(pointAt(unit(random), unit(random), 0.01F * unit(random), i));
    }
    return points;
}

PoissonThinningOptions capAt(std::uint64_t maximum) {
    PoissonThinningOptions options;
    options.maximum_points = maximum;
    options.seed = 2391;
    return options;
}

float minimumSpacing(const std::vector<DepthCloudPoint>& points) {
    float best = std::numeric_limits<float>::infinity();
    for (std::size_t i = 0; i < points.size(); ++i) {
        for (std::size_t j = i + 1; j < points.size(); ++j) {
            best = std::min(best, (points[i].position - points[j].position).norm());
        }
    }
    return best;
}

TEST(PoissonThinning, SmallCloudsComeBackUnchanged) {
    const auto points = squareCloud(50, 1);
    const PoissonThinningResult result = thinPoisson(points, capAt(50), 0.01F);
    EXPECT_FALSE(result.thinning_applied);
    EXPECT_EQ(result.distance, 0.0F);
    EXPECT_TRUE(result.attempts.empty());
    ASSERT_EQ(result.points.size(), 50U);
    for (std::size_t i = 0; i < 50; ++i) {
        EXPECT_EQ(result.points[i].stable_id, i);
    }
    EXPECT_EQ(result.stable_id_hash, hashStableIds(points, {}));

    const PoissonThinningResult empty = thinPoisson({}, capAt(5), 0.01F);
    EXPECT_TRUE(empty.points.empty());
    EXPECT_EQ(empty.keep_ratio, 1.0);
    EXPECT_EQ(empty.stable_id_hash, 0x14650FB0739D0383ULL);
}

// The kept subset respects the searched distance, stays within the cap, is
// in input order, and is the same on every run.
TEST(PoissonThinning, KeepsSpacingAndCapReproducibly) {
    const auto points = squareCloud(3000, 2);
    for (const bool exact : {true, false}) {
        PoissonThinningOptions options = capAt(400);
        options.exact_cap = exact;
        const PoissonThinningResult a = thinPoisson(points, options, 0.005F);
        const PoissonThinningResult b = thinPoisson(points, options, 0.005F);
        ASSERT_FALSE(a.canceled);
        EXPECT_TRUE(a.thinning_applied);
        ASSERT_LE(a.points.size(), 400U);
        EXPECT_GT(a.points.size(), 300U) << exact;
        EXPECT_GE(minimumSpacing(a.points), a.distance);
        EXPECT_GT(a.distance, 0.0F);
        EXPECT_TRUE(std::is_sorted(a.points.begin(), a.points.end(),
                                   [](const auto& l, const auto& r) { return l.stable_id < r.stable_id; }));
        ASSERT_EQ(a.points.size(), b.points.size());
        EXPECT_EQ(a.stable_id_hash, b.stable_id_hash);
        EXPECT_EQ(a.stable_id_hash, hashStableIds(a.points, {}));
        EXPECT_EQ(a.attempts.size(), b.attempts.size());
        EXPECT_EQ(a.index_slots, 4096U);
        if (exact) {
            // The exact cap holds the subset at the cap.
            EXPECT_EQ(a.points.size(), 400U);
            EXPECT_TRUE(a.exact_cap_fast_path_used);
        }
    }
}

TEST(PoissonThinning, ExactCapStopsTheFirstPass) {
    const auto points = squareCloud(2000, 3);
    // A tiny start spacing accepts far more than the cap in the first pass.
    const PoissonThinningResult result = thinPoisson(points, capAt(100), 1e-6F);
    EXPECT_EQ(result.points.size(), 100U);
    EXPECT_TRUE(result.exact_cap_requested);
    EXPECT_TRUE(result.exact_cap_fast_path_used);
    ASSERT_EQ(result.attempts.size(), 1U);
    EXPECT_TRUE(result.attempts[0].exact_stop);
    EXPECT_EQ(result.attempts[0].retained, 100U);
}

// More candidates than one sort chunk: the order is merged from sorted
// chunks. A first pass at a negligible spacing accepts candidates in key
// order, so an exact cap keeps exactly the smallest keys.
TEST(PoissonThinning, LargeOrdersMergeSortedChunks) {
    const auto points = squareCloud(300000, 9);
    const PoissonThinningResult result = thinPoisson(points, capAt(1000), 1e-7F);
    ASSERT_EQ(result.points.size(), 1000U);
    ASSERT_EQ(result.attempts.size(), 1U);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> keys;
    for (const auto& p : points) {
        std::uint64_t z = (p.stable_id ^ (std::uint64_t{2391} << 32)) + 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        keys.emplace_back(z ^ (z >> 31), p.stable_id);
    }
    std::nth_element(keys.begin(), keys.begin() + 999, keys.end());
    std::set<std::uint64_t> expected;
    for (std::size_t i = 0; i < 1000; ++i) {
        expected.insert(keys[i].second);
    }
    std::set<std::uint64_t> kept;
    for (const auto& p : result.points) {
        kept.insert(p.stable_id);
    }
    EXPECT_EQ(kept, expected);
}

TEST(PoissonThinning, CoincidentPointsLeaveTheFirstCandidate) {
    std::vector<DepthCloudPoint> points;
    for (std::uint64_t id = 0; id < 20; ++id) {
        points.push_back(pointAt(1.0F, 2.0F, 3.0F, id * 7 + 1));
    }
    const PoissonThinningResult result = thinPoisson(points, capAt(5), 0.1F);
    ASSERT_EQ(result.points.size(), 1U);
    // The survivor is the candidate with the smallest key.
    const auto key = [](std::uint64_t id) {
        std::uint64_t z = (id ^ (std::uint64_t{2391} << 32)) + 0x9E3779B97F4A7C15ULL;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    };
    std::uint64_t best = points[0].stable_id;
    for (const auto& p : points) {
        if (key(p.stable_id) < key(best)) {
            best = p.stable_id;
        }
    }
    EXPECT_EQ(result.points[0].stable_id, best);
}

TEST(PoissonThinning, PointsExactlyTheDistanceApartAreBothKept) {
    const std::vector<DepthCloudPoint> apart = {pointAt(0.0F, 0.0F, 0.0F, 1), pointAt(0.5F, 0.0F, 0.0F, 2)};
    EXPECT_EQ(thinPoissonAtDistance(apart, capAt(1), 0.5F).points.size(), 2U);
    const std::vector<DepthCloudPoint> close = {pointAt(0.0F, 0.0F, 0.0F, 1), pointAt(0.49F, 0.0F, 0.0F, 2)};
    const PoissonThinningResult one = thinPoissonAtDistance(close, capAt(1), 0.5F);
    ASSERT_EQ(one.points.size(), 1U);
    EXPECT_TRUE(one.thinning_applied);
    EXPECT_EQ(one.distance, 0.5F);
}

// Stable ids, not positions in the input, decide the subset: a reordered
// input keeps the same points in its own order; another seed or permuted
// ids keep others.
TEST(PoissonThinning, StableIdsDecideTheSubset) {
    const auto points = squareCloud(1500, 4);
    const auto idsOf = [](const PoissonThinningResult& r) {
        std::set<std::uint64_t> ids;
        for (const auto& p : r.points) {
            ids.insert(p.stable_id);
        }
        return ids;
    };
    const PoissonThinningResult base = thinPoisson(points, capAt(200), 0.01F);
    auto reversed = points;
    std::reverse(reversed.begin(), reversed.end());
    const PoissonThinningResult reordered = thinPoisson(reversed, capAt(200), 0.01F);
    EXPECT_EQ(idsOf(base), idsOf(reordered));
    EXPECT_TRUE(std::is_sorted(reordered.points.begin(), reordered.points.end(),
                               [](const auto& l, const auto& r) { return l.stable_id > r.stable_id; }));

    PoissonThinningOptions reseeded = capAt(200);
    reseeded.seed = 7;
    EXPECT_NE(idsOf(base), idsOf(thinPoisson(points, reseeded, 0.01F)));

    auto permuted = points;
    for (std::size_t i = 0; i < permuted.size(); ++i) {
        permuted[i].stable_id = points[(i * 7 + 3) % points.size()].stable_id;
    }
    EXPECT_NE(idsOf(base), idsOf(thinPoisson(permuted, capAt(200), 0.01F)));
}

TEST(PoissonThinning, CancelReturnsNoPoints) {
    PoissonThinningOptions options = capAt(100);
    int polls = 0;
    options.cancel_requested = [&polls] { return ++polls > 3; };
    const PoissonThinningResult result = thinPoisson(squareCloud(2000, 5), options, 0.001F);
    EXPECT_TRUE(result.canceled);
    EXPECT_TRUE(result.points.empty());
}

TEST(PoissonThinning, ReportsProgressToTheEnd) {
    PoissonThinningOptions options = capAt(300);
    options.exact_cap = false;
    std::vector<std::uint64_t> order;
    std::vector<std::uint64_t> finish;
    std::uint64_t attempts = 0;
    options.order_progress = [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_EQ(total, 1000U);
        order.push_back(done);
    };
    options.finalize_progress = [&](std::uint64_t done, std::uint64_t total) {
        EXPECT_EQ(total, 1000U);
        finish.push_back(done);
    };
    options.attempt_finished = [&](std::uint64_t count) { attempts = count; };
    const PoissonThinningResult result = thinPoisson(squareCloud(2000, 6), options, 0.01F);
    EXPECT_EQ(attempts, result.attempts.size());
    ASSERT_FALSE(order.empty());
    ASSERT_FALSE(finish.empty());
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_TRUE(std::is_sorted(finish.begin(), finish.end()));
    EXPECT_EQ(order.back(), 1000U);
    EXPECT_EQ(finish.back(), 1000U);
}

TEST(PoissonThinning, ChecksPointsAndLimits) {
    const char* kRule =
        "point.position.allFinite() && point.normal.allFinite() && point.normal.squaredNorm() > 1.0e-12F && "
        "std::isfinite(point.confidence) && std::isfinite(point.radius) && point.radius > 0.0F && "
        "point.contributing_camera_count > 0U";
    auto points = squareCloud(100, 7);
    points[10].normal *= 0.5F;  // the thinning rule wants any non-null normal
    EXPECT_EQ(failedCondition([&] { (void)thinPoisson(points, capAt(10), 0.01F); }), "");
    points[10].radius = 0.0F;
    EXPECT_EQ(failedCondition([&] { (void)thinPoisson(points, capAt(10), 0.01F); }), kRule);
    points[10].radius = 0.01F;
    points[11].confidence = std::nanf("");
    EXPECT_EQ(failedCondition([&] { (void)thinPoisson(points, capAt(10), 0.01F); }), kRule);
    points[11].confidence = 1.0F;
    points[12].contributing_camera_count = 0;
    EXPECT_EQ(failedCondition([&] { (void)thinPoisson(points, capAt(10), 0.01F); }), kRule);

    const std::string kArguments =
        "std::isfinite(initial_spacing) && initial_spacing > 0.0F && options.maximum_points > 0U && "
        "options.maximum_points < std::numeric_limits<std::size_t>::max() && points.size() < "
        "static_cast<std::size_t>(kEmptyPointIndex) && options.bisection_iterations <= 32U && "
        "options.maximum_expansions > 0U && options.maximum_expansions <= 32U";
    EXPECT_EQ(failedCondition([] { (void)thinPoisson({}, capAt(0), 0.01F); }), kArguments);
    EXPECT_EQ(failedCondition([] { (void)thinPoisson({}, capAt(1), 0.0F); }), kArguments);
    PoissonThinningOptions noExpansion = capAt(1);
    noExpansion.maximum_expansions = 0;
    EXPECT_EQ(failedCondition([&] { (void)thinPoisson({}, noExpansion, 0.01F); }), kArguments);

    // Too few expansions to bracket the cap from a far too fine start.
    PoissonThinningOptions oneExpansion = capAt(10);
    oneExpansion.maximum_expansions = 1;
    oneExpansion.exact_cap = false;
    EXPECT_EQ(failedCondition([&] { (void)thinPoisson(squareCloud(500, 8), oneExpansion, 1e-5F); }),
              "bracketed && !best_indices.empty()");
}

TEST(PoissonThinning, IndexCapacityFitsThirtyTwoBitLinks) {
    EXPECT_EQ(flatSpatialSlotCapacity(1), 2U);
    EXPECT_EQ(flatSpatialSlotCapacity(3), 8U);
    EXPECT_EQ(flatSpatialSlotCapacity(12), 32U);
    EXPECT_EQ(flatSpatialSlotCapacity(1610612735ULL), 1ULL << 31);
    EXPECT_EQ(failedCondition([] { (void)flatSpatialSlotCapacity(1610612736ULL); }),
              "capacity > point_capacity && capacity <= static_cast<std::size_t>(kEmptyPointIndex) && (capacity & "
              "(capacity - 1U)) == 0U");
    EXPECT_EQ(failedCondition([] { (void)flatSpatialSlotCapacity(0xFFFFFFFFULL); }),
              "point_capacity > 0U && point_capacity < static_cast<std::size_t>(kEmptyPointIndex)");
}

}  // namespace
}  // namespace kestrivan::algorithms::mvs::point_cloud
