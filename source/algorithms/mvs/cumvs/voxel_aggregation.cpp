#include "algorithms/mvs/cumvs/voxel_aggregation.h"

#include <algorithm>

namespace kestrivan::algorithms::mvs::cumvs {

VoxelAggregation::VoxelAggregation(float side, std::size_t expectedVoxels) : side_(side) {
    voxels_.reserve(expectedVoxels);
}

void VoxelAggregation::add(const point_cloud::DepthCloudPoint& point) {
    if (queued_ - summed_ == kQueue) {
        sumOldest();
    }
    Pending& pending = queue_[queued_ % kQueue];
    pending.point = point;
    pending.cell = point_cloud::spatialCell(point.position, side_);
    voxels_.prefetchSlot(pending.cell);
    ++queued_;
    if (queued_ - summed_ > kQueue / 2) {
        voxels_.prefetchEntry(queue_[(queued_ - 1 - kQueue / 2) % kQueue].cell);
    }
}

void VoxelAggregation::flush() {
    while (summed_ < queued_) {
        sumOldest();
    }
}

// The first point of a voxel is its representative; every point lowers the
// representative's camera count to the voxel's smallest.
void VoxelAggregation::sumOldest() {
    const Pending& pending = queue_[summed_ % kQueue];
    const point_cloud::DepthCloudPoint& point = pending.point;
    VoxelMean& mean = voxels_[pending.cell];
    if (mean.count == 0) {
        mean.representative = point;
    }
    for (std::size_t a = 0; a < 3; ++a) {
        mean.position[a] += static_cast<double>(point.position[static_cast<Eigen::Index>(a)]);
        mean.normal[a] += static_cast<double>(point.normal[static_cast<Eigen::Index>(a)]);
        mean.color[a] += static_cast<double>(point.color[a]);
    }
    mean.confidence += static_cast<double>(point.confidence);
    mean.radius += static_cast<double>(point.radius);
    mean.count += 1;
    mean.representative.contributing_camera_count =
        std::min(mean.representative.contributing_camera_count, point.contributing_camera_count);
    ++summed_;
}

}  // namespace kestrivan::algorithms::mvs::cumvs
