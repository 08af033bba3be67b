#pragma once

// The cloud limit: brings a fused dense cloud to strictly fewer than a
// point budget under the policy "mvs_voxel_mean_poisson_strict_v1":
// - a cloud below the budget passes unchanged;
// - a cloud above 1.5 x the budget is first replaced by per-voxel means on a
//   grid whose side is searched so that the occupied voxels land near
//   1.5 x budget and never below the budget;
// - the rest is thinned by deterministic Poisson thinning to budget - 1.
// Deterministic: the same points in the same order give the same output on
// any thread. The streaming form replays a spooled cloud instead of holding
// it, keeping only the voxel means in memory.

#include <array>
#include <cstdint>
#include <functional>
#include <stop_token>
#include <string_view>
#include <vector>

#include "algorithms/mvs/point_cloud/depth_cloud_point.h"

namespace kestrivan::algorithms::mvs::cumvs {

inline constexpr std::uint64_t kProgressTotal = 1000000;

struct CloudLimitCallbacks {
    std::stop_token stop_token;
    std::function<void(std::string_view)> log;
    std::function<void(std::uint64_t done, std::uint64_t total)> progress;  // total is kProgressTotal
};

struct CloudLimitResult {
    bool canceled = false;
    bool voxelized = false;
    float voxel_side = 0.0F;
    std::uint64_t input = 0;
    std::uint64_t voxel_points = 0;
    std::uint64_t degenerate_mean_normals = 0;
    std::vector<point_cloud::DepthCloudPoint> points;
};

// Sums of one voxel. The representative is the first point that fell into
// the voxel, with the smallest camera count of the voxel's points: a mean
// claims only the weakest support among what it replaces.
struct VoxelMean {
    std::array<double, 3> position{};
    std::array<double, 3> normal{};
    std::array<double, 3> color{};
    double confidence = 0.0;
    double radius = 0.0;
    std::uint64_t count = 0;
    point_cloud::DepthCloudPoint representative{};
};

// Consumes `points`; 2 <= maximum < 2^64 - 1. A stop request gives a
// canceled result without points.
CloudLimitResult limitCloud(std::vector<point_cloud::DepthCloudPoint> points,
                            std::uint64_t maximum,
                            const CloudLimitCallbacks& callbacks);

// The visitor returns false to stop the replay early.
using CloudPointVisitor = std::function<bool(const point_cloud::DepthCloudPoint&)>;
// Calls the visitor for every point of the spooled cloud, in the same order
// on every call, sequentially, and stops as soon as it returns false.
using CloudReplay = std::function<void(const CloudPointVisitor&)>;

// The same policy over a cloud of inputPoints points delivered by `replay`:
// one replay validates, one per voxel side attempt counts, one aggregates.
// Falls back to reading the points into memory (and limitCloud) when the
// cloud is not above 1.5 x maximum or no grid reaches the budget.
CloudLimitResult limitCloudStreaming(std::uint64_t inputPoints,
                                     const CloudReplay& replay,
                                     std::uint64_t maximum,
                                     const CloudLimitCallbacks& callbacks);

}  // namespace kestrivan::algorithms::mvs::cumvs
