#include "algorithms/mvs/cumvs/cloud_limit.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::mvs::cumvs {
namespace {

using point_cloud::DepthCloudPoint;
using test_support::failedCondition;

DepthCloudPoint cloudPoint(float x, float y, float z, std::uint64_t id) {
    DepthCloudPoint p;
    p.position = {x, y, z};
    p.normal = {0.0F, 0.0F, 1.0F};
    p.color = {100.0F, 150.0F, 200.0F};
    p.confidence = 1.0F;
    p.radius = 0.002F;
    p.contributing_camera_count = 3;
    p.stable_id = id;
    return p;
}

// A fused-looking cloud: points on the unit square of z = 0, ids in order.
std::vector<DepthCloudPoint> planeCloud(std::size_t n, std::uint32_t seed = 1) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    std::vector<DepthCloudPoint> points;
    for (std::size_t i = 0; i < n; ++i) {
        points.push_back(cloudPoint(unit(random), unit(random), 0.0F, i));
    }
    return points;
}

struct LimitRun {
    CloudLimitResult result;
    std::vector<std::string> lines;
    std::vector<std::uint64_t> progress;
};

LimitRun limit(std::vector<DepthCloudPoint> points, std::uint64_t maximum, std::stop_token stop = {}) {
    LimitRun run;
    CloudLimitCallbacks callbacks;
    callbacks.stop_token = stop;
    callbacks.log = [&run](std::string_view line) { run.lines.emplace_back(line); };
    callbacks.progress = [&run](std::uint64_t done, std::uint64_t total) {
        EXPECT_EQ(total, kProgressTotal);
        run.progress.push_back(done);
    };
    run.result = limitCloud(std::move(points), maximum, callbacks);
    return run;
}

bool logged(const LimitRun& run, const std::string& prefix) {
    for (const auto& line : run.lines) {
        if (line.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

TEST(CloudLimit, BudgetBoundaries) {
    EXPECT_EQ(failedCondition([] { (void)limitCloud({}, 1, {}); }),
              "maximum >= 2 && maximum < std::numeric_limits<std::size_t>::max()");
    EXPECT_EQ(failedCondition([] { (void)limitCloud({}, std::numeric_limits<std::uint64_t>::max(), {}); }),
              "maximum >= 2 && maximum < std::numeric_limits<std::size_t>::max()");

    const LimitRun empty = limit({}, 10);
    EXPECT_FALSE(empty.result.canceled);
    EXPECT_TRUE(empty.result.points.empty());
    EXPECT_EQ(empty.lines.back(), "stage=mvs_cloud_limit path=unchanged reason=below_strict_max");

    // One below the budget: unchanged, in order, every value kept.
    const auto below = planeCloud(99);
    const LimitRun unchanged = limit(below, 100);
    ASSERT_EQ(unchanged.result.points.size(), 99U);
    EXPECT_EQ(std::memcmp(unchanged.result.points.data(), below.data(), sizeof(DepthCloudPoint) * 99), 0);
    EXPECT_EQ(unchanged.result.voxel_points, 99U);
    EXPECT_EQ(unchanged.lines.size(), 2U);

    // At the budget and up to 1.5 x: thinned without voxels.
    for (const std::size_t n : {100U, 150U}) {
        const LimitRun skipped = limit(planeCloud(n), 100);
        EXPECT_TRUE(logged(skipped, "stage=mvs_voxel_estimate path=skipped reason=input_below_1.5_times_max")) << n;
        EXPECT_FALSE(skipped.result.voxelized);
        EXPECT_EQ(skipped.result.voxel_points, n);
        EXPECT_EQ(skipped.result.points.size(), 99U);
    }
    // One more point starts the side search.
    const LimitRun searched = limit(planeCloud(151), 100);
    EXPECT_TRUE(logged(searched, "stage=mvs_voxel_estimate attempt=1 side="));
    EXPECT_LT(searched.result.points.size(), 100U);
}

// A large cloud becomes voxel means near 1.5 x the budget, then a thinned
// cloud just under the budget, reproducibly; progress never runs backwards
// and ends at the total.
TEST(CloudLimit, VoxelMeansThenThinningHoldTheBudget) {
    const auto cloud = planeCloud(40000);
    const LimitRun first = limit(cloud, 1000);
    const LimitRun second = limit(cloud, 1000);
    const CloudLimitResult& r = first.result;
    ASSERT_FALSE(r.canceled);
    EXPECT_TRUE(r.voxelized);
    EXPECT_GT(r.voxel_side, 0.0F);
    EXPECT_EQ(r.input, 40000U);
    EXPECT_GE(r.voxel_points, 1000U);
    EXPECT_LE(r.voxel_points, 1650U);
    EXPECT_EQ(r.points.size(), 999U);
    ASSERT_EQ(second.result.points.size(), r.points.size());
    EXPECT_EQ(std::memcmp(second.result.points.data(), r.points.data(), sizeof(DepthCloudPoint) * r.points.size()),
              0);
    for (const auto& p : r.points) {
        EXPECT_EQ(p.position.z(), 0.0F);
        EXPECT_NEAR(p.normal.norm(), 1.0F, 1e-6F);
    }
    ASSERT_FALSE(first.progress.empty());
    EXPECT_TRUE(std::is_sorted(first.progress.begin(), first.progress.end()));
    EXPECT_EQ(first.progress.back(), kProgressTotal);
    EXPECT_EQ(first.lines.front(),
              "stage=mvs_cloud_limit policy=mvs_voxel_mean_poisson_strict_v1 input=40000 strict_max=1000 "
              "voxel_target_ratio=1.5 seed=2391 support_filter=0 nms=0 support_policy=minimum_contributor_lower_bound");
    EXPECT_TRUE(logged(first, "stage=mvs_voxel_estimate attempt=1 side="));
    EXPECT_TRUE(logged(first, "stage=mvs_poisson_attempt distance="));
    EXPECT_TRUE(logged(first, "stage=mvs_cloud_limit status=success input=40000 voxelized=1 voxel_points="));
}

// Six voxels of two points each along a line: every mean takes the first
// point's id and the smaller camera count, and the pair whose normals
// cancel takes the first point's normal.
TEST(CloudLimit, VoxelMeansKeepTheWeakestSupport) {
    std::vector<DepthCloudPoint> points;
    for (int i = 0; i < 6; ++i) {
        DepthCloudPoint a = cloudPoint(10.0F * i, 0.0F, 0.0F, 2 * i);
        DepthCloudPoint b = cloudPoint(10.0F * i + 0.001F, 0.0F, 0.0F, 2 * i + 1);
        a.contributing_camera_count = 5;
        b.contributing_camera_count = 3;
        if (i == 2) {
            a.normal = {1.0F, 0.0F, 0.0F};
            b.normal = {-1.0F, 0.0F, 0.0F};
        }
        points.push_back(a);
        points.push_back(b);
    }
    const LimitRun run = limit(points, 4);
    const CloudLimitResult& r = run.result;
    ASSERT_TRUE(r.voxelized);
    EXPECT_EQ(r.voxel_points, 6U);
    EXPECT_EQ(r.degenerate_mean_normals, 1U);
    ASSERT_EQ(r.points.size(), 3U);
    for (const auto& p : r.points) {
        EXPECT_EQ(p.stable_id % 2, 0U);
        EXPECT_EQ(p.contributing_camera_count, 3U);
        EXPECT_NEAR(p.position.x(), 10.0F * static_cast<float>(p.stable_id / 2) + 0.0005F, 1e-5F);
        if (p.stable_id == 4) {
            EXPECT_EQ(p.normal, Eigen::Vector3f(1.0F, 0.0F, 0.0F));
        }
    }
}

TEST(CloudLimit, IdenticalPointsFallBackToThinning) {
    std::vector<DepthCloudPoint> points;
    for (std::uint64_t i = 0; i < 40; ++i) {
        points.push_back(cloudPoint(1.0F, 2.0F, 3.0F, i));
    }
    const LimitRun run = limit(points, 10);
    EXPECT_TRUE(logged(run, "stage=mvs_voxel_estimate fallback=original_points reason=no_above_cap_grid "
                            "action=poisson_without_voxel_averaging"));
    EXPECT_FALSE(run.result.voxelized);
    EXPECT_EQ(run.result.points.size(), 1U);
}

TEST(CloudLimit, StopBeforeTheCallLeavesNothing) {
    std::stop_source stop;
    stop.request_stop();
    const LimitRun run = limit(planeCloud(500), 100, stop.get_token());
    EXPECT_TRUE(run.result.canceled);
    EXPECT_TRUE(run.result.points.empty());
    ASSERT_EQ(run.lines.size(), 2U);
    EXPECT_EQ(run.lines[1], "stage=mvs_cloud_limit status=canceled partial_output=0");

    // A stop requested at the last report (after the success line).
    std::stop_source late;
    CloudLimitCallbacks callbacks;
    callbacks.stop_token = late.get_token();
    std::vector<std::string> lines;
    callbacks.log = [&lines](std::string_view line) { lines.emplace_back(line); };
    callbacks.progress = [&late](std::uint64_t done, std::uint64_t) {
        if (done == kProgressTotal) {
            late.request_stop();
        }
    };
    const CloudLimitResult result = limitCloud(planeCloud(500), 100, callbacks);
    EXPECT_TRUE(result.canceled);
    EXPECT_TRUE(result.points.empty());
    ASSERT_GE(lines.size(), 2U);
    EXPECT_EQ(lines.back(), "stage=mvs_cloud_limit status=canceled partial_output=0");
    EXPECT_EQ(lines[lines.size() - 2].rfind("stage=mvs_cloud_limit status=success", 0), 0U);
}

TEST(CloudLimit, ChecksEveryInputPoint) {
    const std::string kRule =
        "p.position.allFinite() && p.normal.allFinite() && std::abs(p.normal.norm()-1) < 1.e-3F && "
        "std::isfinite(p.radius) && p.radius > 0 && std::isfinite(p.confidence) && p.contributing_camera_count > 0";
    const std::string kColor = "std::isfinite(color) && color >= 0 && color <= 255";
    struct Case {
        const char* name;
        void (*edit)(DepthCloudPoint&);
        std::string condition;
    };
    const Case cases[] = {
        {"normal 1.0009", [](DepthCloudPoint& p) { p.normal = {0.0F, 0.0F, 1.0009F}; }, ""},
        {"normal 1.001", [](DepthCloudPoint& p) { p.normal = {0.0F, 0.0F, 1.001F}; }, kRule},
        {"normal 0.5", [](DepthCloudPoint& p) { p.normal = {0.0F, 0.0F, 0.5F}; }, kRule},
        {"radius 0", [](DepthCloudPoint& p) { p.radius = 0.0F; }, kRule},
        {"confidence NaN", [](DepthCloudPoint& p) { p.confidence = std::nanf(""); }, kRule},
        {"no cameras", [](DepthCloudPoint& p) { p.contributing_camera_count = 0; }, kRule},
        {"colour 0 and 255", [](DepthCloudPoint& p) { p.color = {0.0F, 255.0F, -0.0F}; }, ""},
        {"colour 255.01", [](DepthCloudPoint& p) { p.color[1] = 255.01F; }, kColor},
        {"colour NaN", [](DepthCloudPoint& p) { p.color[2] = std::nanf(""); }, kColor},
        {"default point", [](DepthCloudPoint& p) { p = DepthCloudPoint{}; }, kRule},
    };
    for (const Case& test : cases) {
        auto points = planeCloud(20);
        test.edit(points[7]);
        EXPECT_EQ(failedCondition([&] { (void)limitCloud(points, 10, {}); }), test.condition) << test.name;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::mvs::cumvs
