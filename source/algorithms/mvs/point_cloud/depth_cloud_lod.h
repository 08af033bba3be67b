#pragma once

// The octree level-of-detail hierarchy of a dense cloud: leaves hold finest
// points, every inner node holds one representative per run of up to eight
// points of its children (in Morton order), so each level above the leaves
// holds about an eighth of the level below. The result is the node list
// sorted by key (level, x, y, z), from which the dense cloud pack is written
// and the viewer picks nodes level by level.
//
// Deterministic: wherever order matters points are sorted by Morton code
// within the node's box, then stable id, so distinct stable ids give the same
// tree whatever the input order.

#include <Eigen/Core>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "algorithms/mvs/point_cloud/depth_cloud_point.h"

namespace kestrivan::algorithms::mvs::point_cloud {

// The deepest level; node coordinates fit in 21 bits.
inline constexpr std::uint32_t kDepthCloudMaximumOctreeLevel = 21;

struct DepthCloudBounds {
    Eigen::Vector3f minimum = Eigen::Vector3f::Zero();
    Eigen::Vector3f maximum = Eigen::Vector3f::Zero();
};

// All six coordinates finite and minimum <= maximum per axis (zero extent
// allowed).
bool validDepthCloudBounds(const DepthCloudBounds& bounds);

// The child in octant o of key k: {k.level + 1, 2 k.x + (o & 1),
// 2 k.y + ((o >> 1) & 1), 2 k.z + ((o >> 2) & 1)}.
struct DepthCloudNodeKey {
    std::uint32_t level = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t z = 0;

    friend auto operator<=>(const DepthCloudNodeKey&, const DepthCloudNodeKey&) = default;
};

struct DepthCloudLodPoint {
    Eigen::Vector3f position = Eigen::Vector3f::Zero();
    Eigen::Vector3f normal = Eigen::Vector3f::UnitZ();  // unit
    Eigen::Vector3f color = Eigen::Vector3f::Zero();    // 0..255
    float confidence = 0.0F;
    float radius = 0.0F;  // > 0; a representative's sphere encloses those it replaces
    float contributingCameraCount = 0.0F;  // a mean for representatives
    std::uint64_t stableId = 0;  // smallest of those replaced, for a representative
};

struct DepthCloudLodNode {
    DepthCloudNodeKey key;
    DepthCloudBounds bounds;
    std::uint8_t childMask = 0;  // bit o: a child in octant o
    std::vector<DepthCloudLodPoint> points;  // never empty
};

struct DepthCloudLod {
    DepthCloudBounds bounds;
    std::uint64_t finestPointCount = 0;
    std::uint64_t storedPointCount = 0;  // all nodes' points
    std::uint32_t maximumLevel = 0;
    std::vector<DepthCloudLodNode> nodes;  // sorted by key; the root first
};

using DepthCloudLodProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// The tree over the tight box of the points, nodes split above
// maximumPointsPerNode points (except at level 21 or without extent).
DepthCloudLod buildDepthCloudLod(std::span<const DepthCloudPoint> finestPoints,
                                 std::uint64_t maximumPointsPerNode,
                                 const DepthCloudLodProgress& progress);

// The same build below an explicit root key and box; every point must lie
// inside rootBounds.
DepthCloudLod buildDepthCloudLodSubtree(std::span<const DepthCloudPoint> finestPoints,
                                        DepthCloudNodeKey rootKey,
                                        DepthCloudBounds rootBounds,
                                        std::uint64_t maximumPointsPerNode,
                                        const DepthCloudLodProgress& progress);

// 63-bit ordering key of a position inside a box: each axis quantised to 21
// bits (rounded half away from zero), bits interleaved x, y, z from the
// least significant.
std::uint64_t depthCloudMortonCode(const Eigen::Vector3f& position, const DepthCloudBounds& bounds);

// One representative per run of up to eight of the child points, sorted by
// Morton code in the parent box and then stable id.
std::vector<DepthCloudLodPoint> reduceDepthCloudLodPoints(std::span<const DepthCloudLodPoint> childPoints,
                                                          const DepthCloudBounds& parentBounds);

}  // namespace kestrivan::algorithms::mvs::point_cloud
