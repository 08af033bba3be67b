#include "algorithms/mvs/point_cloud/depth_cloud_lod.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>
#include <vector>

#include "algorithms/mvs/depth_cloud_points.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::mvs::point_cloud {
namespace {

using test_support::failedCondition;

// The points of these cases are seen by two cameras.
DepthCloudPoint cloudPoint(float x, float y, float z, std::uint64_t id) {
    return mvs::testing::flatCloudPoint(x, y, z, id, 2);
}

std::vector<DepthCloudPoint> randomCloud(std::size_t n, std::uint32_t seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> unit(-1.0F, 1.0F);
    std::vector<DepthCloudPoint> points;
    for (std::size_t i = 0; i < n; ++i) {
        points.push_back(cloudPoint(unit(random), unit(random), 0.2F * unit(random), i));
    }
    return points;
}

bool inside(const Eigen::Vector3f& p, const DepthCloudBounds& b) {
    return (p.array() >= b.minimum.array()).all() && (p.array() <= b.maximum.array()).all();
}

TEST(DepthCloudLod, SinglePointIsTheRoot) {
    const std::vector<DepthCloudPoint> one = {cloudPoint(1.0F, 2.0F, 3.0F, 9)};
    const DepthCloudLod lod = buildDepthCloudLod(one, 16, {});
    ASSERT_EQ(lod.nodes.size(), 1U);
    EXPECT_EQ(lod.nodes[0].key, (DepthCloudNodeKey{0, 0, 0, 0}));
    EXPECT_EQ(lod.nodes[0].bounds.minimum, Eigen::Vector3f(1.0F, 2.0F, 3.0F));
    EXPECT_EQ(lod.nodes[0].bounds.maximum, Eigen::Vector3f(1.0F, 2.0F, 3.0F));
    EXPECT_EQ(lod.nodes[0].childMask, 0U);
    ASSERT_EQ(lod.nodes[0].points.size(), 1U);
    EXPECT_EQ(lod.nodes[0].points[0].stableId, 9U);
    EXPECT_EQ(lod.finestPointCount, 1U);
    EXPECT_EQ(lod.storedPointCount, 1U);
    EXPECT_EQ(lod.maximumLevel, 0U);
}

TEST(DepthCloudLod, SmallCloudIsOneLeafInMortonOrder) {
    const auto points = randomCloud(50, 1);
    const DepthCloudLod lod = buildDepthCloudLod(points, 50, {});
    ASSERT_EQ(lod.nodes.size(), 1U);
    const auto& leaf = lod.nodes[0].points;
    ASSERT_EQ(leaf.size(), 50U);
    for (std::size_t i = 1; i < leaf.size(); ++i) {
        EXPECT_LE(depthCloudMortonCode(leaf[i - 1].position, lod.bounds),
                  depthCloudMortonCode(leaf[i].position, lod.bounds));
    }

    std::vector<DepthCloudPoint> same;
    for (std::uint64_t i = 0; i < 40; ++i) {
        same.push_back(cloudPoint(0.5F, 0.5F, 0.5F, 40 - i));
    }
    const DepthCloudLod flat = buildDepthCloudLod(same, 4, {});
    ASSERT_EQ(flat.nodes.size(), 1U);
    ASSERT_EQ(flat.nodes[0].points.size(), 40U);
    EXPECT_EQ(flat.nodes[0].points.front().stableId, 1U);  // ties by stable id
}

// A cloud of many levels: sorted keys with the root first, child masks that
// name exactly the nodes present, leaves within the budget, an eighth of
// the children's points in each inner node, representatives enclosing what
// they replace, and the same tree for any input order.
TEST(DepthCloudLod, LevelsAreConsistent) {
    const auto points = randomCloud(6000, 2);
    const DepthCloudLod lod = buildDepthCloudLod(points, 64, {});
    ASSERT_FALSE(lod.nodes.empty());
    EXPECT_EQ(lod.nodes[0].key, (DepthCloudNodeKey{0, 0, 0, 0}));
    EXPECT_TRUE(std::is_sorted(lod.nodes.begin(), lod.nodes.end(),
                               [](const auto& a, const auto& b) { return a.key < b.key; }));
    std::map<DepthCloudNodeKey, const DepthCloudLodNode*> byKey;
    for (const auto& node : lod.nodes) {
        byKey[node.key] = &node;
    }
    std::uint64_t finest = 0;
    std::uint64_t stored = 0;
    for (const auto& node : lod.nodes) {
        stored += node.points.size();
        ASSERT_FALSE(node.points.empty());
        std::uint64_t childPoints = 0;
        for (std::uint32_t o = 0; o < 8; ++o) {
            const DepthCloudNodeKey child{node.key.level + 1, 2 * node.key.x + (o & 1U),
                                          2 * node.key.y + ((o >> 1) & 1U), 2 * node.key.z + ((o >> 2) & 1U)};
            const bool present = byKey.count(child) != 0;
            EXPECT_EQ(present, ((node.childMask >> o) & 1U) != 0);
            if (present) {
                childPoints += byKey[child]->points.size();
                EXPECT_TRUE(validDepthCloudBounds(byKey[child]->bounds));
            }
        }
        if (node.childMask == 0) {
            finest += node.points.size();
            EXPECT_LE(node.points.size(), 64U);
            for (const auto& p : node.points) {
                EXPECT_TRUE(inside(p.position, node.bounds));
            }
        } else {
            EXPECT_EQ(node.points.size(), (childPoints + 7) / 8);
        }
    }
    EXPECT_EQ(finest, 6000U);
    EXPECT_EQ(lod.finestPointCount, 6000U);
    EXPECT_EQ(lod.storedPointCount, stored);
    EXPECT_GE(lod.maximumLevel, 3U);

    // Every representative of the root encloses the finest points under it
    // within its sphere: check each finest point against the root's spheres.
    const auto& roots = lod.nodes[0].points;
    for (std::size_t i = 0; i < points.size(); i += 97) {
        bool covered = false;
        for (const auto& r : roots) {
            covered |= (points[i].position - r.position).norm() + points[i].radius <= r.radius * (1.0F + 1e-5F);
        }
        EXPECT_TRUE(covered) << i;
    }

    auto shuffled = points;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
    const DepthCloudLod again = buildDepthCloudLod(shuffled, 64, {});
    ASSERT_EQ(again.nodes.size(), lod.nodes.size());
    for (std::size_t i = 0; i < lod.nodes.size(); ++i) {
        ASSERT_EQ(again.nodes[i].key, lod.nodes[i].key);
        ASSERT_EQ(again.nodes[i].points.size(), lod.nodes[i].points.size());
        for (std::size_t k = 0; k < lod.nodes[i].points.size(); ++k) {
            EXPECT_EQ(again.nodes[i].points[k].stableId, lod.nodes[i].points[k].stableId);
        }
    }
}

TEST(DepthCloudLod, NinthChildPointGetsItsOwnRepresentative) {
    std::vector<DepthCloudPoint> points;
    for (std::uint64_t i = 0; i < 9; ++i) {
        points.push_back(cloudPoint(static_cast<float>(i % 3), static_cast<float>(i / 3), static_cast<float>(i % 2),
                                    100 + i));
    }
    const DepthCloudLod lod = buildDepthCloudLod(points, 8, {});
    ASSERT_GT(lod.nodes.size(), 1U);
    const auto& root = lod.nodes[0].points;
    ASSERT_EQ(root.size(), 2U);
    // The second run is the single last point in Morton order, unchanged.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> order;
    for (const auto& p : points) {
        order.emplace_back(depthCloudMortonCode(p.position, lod.bounds), p.stable_id);
    }
    std::sort(order.begin(), order.end());
    EXPECT_EQ(root[1].stableId, order.back().second);
    EXPECT_EQ(root[1].radius, 0.01F);
    EXPECT_EQ(root[0].stableId, 100U);
    EXPECT_EQ(root[0].contributingCameraCount, 2.0F);
}

TEST(DepthCloudLod, OppositeNormalsAreTurnedBeforeAveraging) {
    DepthCloudLodPoint a;
    a.position = {0.0F, 0.0F, 0.0F};
    a.normal = {0.0F, 1.0F, 0.0F};
    a.radius = 0.5F;
    a.contributingCameraCount = 2.0F;
    a.stableId = 7;
    DepthCloudLodPoint b = a;
    b.position = {1.0F, 0.0F, 0.0F};
    b.normal = {0.0F, -1.0F, 0.0F};
    b.radius = 0.25F;
    b.contributingCameraCount = 4.0F;
    b.stableId = 3;
    DepthCloudBounds box;
    box.maximum = {1.0F, 1.0F, 1.0F};
    const std::vector<DepthCloudLodPoint> children = {a, b};
    const auto reps = reduceDepthCloudLodPoints(children, box);
    ASSERT_EQ(reps.size(), 1U);
    EXPECT_EQ(reps[0].normal, a.normal);
    EXPECT_EQ(reps[0].position, Eigen::Vector3f(0.5F, 0.0F, 0.0F));
    EXPECT_EQ(reps[0].radius, 1.0F);  // 0.5 + 0.5 encloses a
    EXPECT_EQ(reps[0].contributingCameraCount, 3.0F);
    EXPECT_EQ(reps[0].stableId, 3U);
}

TEST(DepthCloudLod, CoincidentPointsStopAtTheDeepestLevel) {
    std::vector<DepthCloudPoint> points = {cloudPoint(0.0F, 0.0F, 0.0F, 1), cloudPoint(0.0F, 0.0F, 0.0F, 2),
                                           cloudPoint(1.0F, 1.0F, 1.0F, 3)};
    const DepthCloudLod lod = buildDepthCloudLod(points, 1, {});
    EXPECT_EQ(lod.maximumLevel, kDepthCloudMaximumOctreeLevel);
    const auto& deepest = lod.nodes.back();
    EXPECT_EQ(deepest.key.level, kDepthCloudMaximumOctreeLevel);
    EXPECT_EQ(deepest.points.size(), 2U);
}

TEST(DepthCloudLod, ReportsProgressInBoundedSteps) {
    const auto points = randomCloud(40000, 3);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
    const DepthCloudLod lod =
        buildDepthCloudLod(points, 256, [&reports](std::uint64_t done, std::uint64_t total) {
            reports.emplace_back(done, total);
        });
    ASSERT_GE(reports.size(), 4U);
    EXPECT_EQ(reports[0], std::make_pair(std::uint64_t{16384}, std::uint64_t{800000}));
    EXPECT_EQ(reports[1], std::make_pair(std::uint64_t{32768}, std::uint64_t{800000}));
    EXPECT_EQ(reports[2], std::make_pair(std::uint64_t{40000}, std::uint64_t{800000}));
    EXPECT_EQ(reports.back(), std::make_pair(std::uint64_t{800000}, std::uint64_t{800000}));
    EXPECT_LE(reports.size(), 1004U);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_LE(reports[i - 1].first, reports[i].first);
    }
    const DepthCloudLod quiet = buildDepthCloudLod(points, 256, {});
    EXPECT_EQ(quiet.nodes.size(), lod.nodes.size());
}

TEST(DepthCloudLod, RejectsBadInput) {
    const std::string kSubtree =
        "!finestPoints.empty() && maximumPointsPerNode > 0U && rootKey.level <= kDepthCloudMaximumOctreeLevel && "
        "validDepthCloudBounds(rootBounds)";
    const std::string kInside =
        "(point.position.array() >= rootBounds.minimum.array()).all() && (point.position.array() <= "
        "rootBounds.maximum.array()).all()";
    const std::string kConvert =
        "input.position.allFinite() && input.normal.allFinite() && input.normal.squaredNorm() > 1.0e-12F && "
        "std::isfinite(input.radius) && input.radius > 0.0F && input.contributing_camera_count > 0U";
    const auto points = randomCloud(20, 4);
    DepthCloudBounds unit;
    unit.minimum = {-1.0F, -1.0F, -1.0F};
    unit.maximum = {1.0F, 1.0F, 1.0F};
    EXPECT_EQ(failedCondition([] { (void)buildDepthCloudLod({}, 8, {}); }), "!finestPoints.empty()");
    EXPECT_EQ(failedCondition([&] { (void)buildDepthCloudLodSubtree({}, {}, unit, 8, {}); }), kSubtree);
    EXPECT_EQ(failedCondition([&] { (void)buildDepthCloudLod(points, 0, {}); }), kSubtree);
    EXPECT_EQ(failedCondition([&] { (void)buildDepthCloudLodSubtree(points, {22, 0, 0, 0}, unit, 8, {}); }), kSubtree);
    DepthCloudBounds inverted = unit;
    std::swap(inverted.minimum, inverted.maximum);
    EXPECT_EQ(failedCondition([&] { (void)buildDepthCloudLodSubtree(points, {}, inverted, 8, {}); }), kSubtree);
    DepthCloudBounds small = unit;
    small.maximum.x() = 0.0F;
    EXPECT_EQ(failedCondition([&] { (void)buildDepthCloudLodSubtree(points, {}, small, 8, {}); }), kInside);
    auto broken = points;
    broken[3].position.y() = std::nanf("");
    EXPECT_EQ(failedCondition([&] { (void)buildDepthCloudLod(broken, 8, {}); }), kInside);
    broken = points;
    broken[3].normal = Eigen::Vector3f::Zero();
    EXPECT_EQ(failedCondition([&] { (void)buildDepthCloudLod(broken, 8, {}); }), kConvert);
    broken = points;
    broken[3].radius = 0.0F;
    EXPECT_EQ(failedCondition([&] { (void)buildDepthCloudLod(broken, 8, {}); }), kConvert);
    // The level-of-detail rule reads neither confidence nor colour, and
    // wants any non-null normal.
    broken = points;
    broken[3].confidence = std::nanf("");
    broken[3].color[0] = -5.0F;
    broken[3].normal *= 0.5F;
    EXPECT_EQ(failedCondition([&] { (void)buildDepthCloudLod(broken, 8, {}); }), "");
}

}  // namespace
}  // namespace kestrivan::algorithms::mvs::point_cloud
