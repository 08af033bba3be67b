#pragma once

// The aggregation pass of the cloud limit: sums points into per-voxel means
// in input order. Voxel lookups land all over a large table, so points are
// held back a few at a time: the table memory a point will touch is
// requested from the cache while earlier points are summed. Points are
// still summed strictly in the order they were added, so the voxels, their
// order and their sums are exactly those of a plain one-by-one pass.

#include <array>
#include <cstddef>
#include <cstdint>

#include "algorithms/mvs/cumvs/cloud_limit.h"
#include "algorithms/mvs/point_cloud/depth_cloud_point.h"
#include "algorithms/mvs/point_cloud/internal/dense_spatial_map.h"
#include "algorithms/mvs/point_cloud/internal/spatial_cell.h"

namespace kestrivan::algorithms::mvs::cumvs {

class VoxelAggregation {
public:
    // `expectedVoxels` sizes the table up front (the occupied count the
    // side search found for `side`); a wrong guess costs only speed.
    VoxelAggregation(float side, std::size_t expectedVoxels);

    // Queues a point; it is summed before the next flush().
    void add(const point_cloud::DepthCloudPoint& point);
    // Sums every queued point.
    void flush();

    // The voxels of every point added so far; call flush() first.
    point_cloud::DenseSpatialMap<VoxelMean>& voxels() { return voxels_; }

private:
    // Points in flight. A slot hint is issued when a point is queued, its
    // entry hint half the queue later, when the slot is likely cached.
    static constexpr std::size_t kQueue = 16;

    struct Pending {
        point_cloud::DepthCloudPoint point;
        point_cloud::SpatialCell cell;
    };

    void sumOldest();

    float side_;
    point_cloud::DenseSpatialMap<VoxelMean> voxels_;
    std::array<Pending, kQueue> queue_{};
    std::uint64_t queued_ = 0;
    std::uint64_t summed_ = 0;
};

}  // namespace kestrivan::algorithms::mvs::cumvs
