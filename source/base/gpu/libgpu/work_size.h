#pragma once

// Launch geometry shared by the GPU back ends: a work group size and a global
// work size per axis. The global size is kept rounded up to whole groups, so
// the group count per axis is global size / group size.

#include <array>
#include <cstddef>
#include <cstdint>

namespace gpu {

class WorkSize {
public:
    // Raw one-dimensional work. Vulkan launches refuse it: fold the work with
    // WorkSize1DTo2D instead.
    WorkSize(std::size_t groupSizeX, std::size_t workSizeX);
    WorkSize(std::size_t groupSizeX, std::size_t groupSizeY, std::size_t workSizeX, std::size_t workSizeY);
    WorkSize(std::size_t groupSizeX, std::size_t groupSizeY, std::size_t groupSizeZ, std::size_t workSizeX,
             std::size_t workSizeY, std::size_t workSizeZ);

    // Work group size per axis (x, y, z).
    const std::array<std::uint64_t, 3>& vkGroupSize() const { return group_size_; }
    // Number of work groups per axis.
    const std::array<std::uint64_t, 3>& vkGroupCount() const { return group_count_; }
    // Global size per axis: group count times group size.
    const std::array<std::uint64_t, 3>& vkGlobalSize() const { return global_size_; }
    // 1 for a raw one-dimensional work size, else 2 or 3.
    std::int32_t dimensions() const { return dimensions_; }

private:
    std::array<std::uint64_t, 3> group_size_;
    std::array<std::uint64_t, 3> group_count_;
    std::array<std::uint64_t, 3> global_size_;
    std::int32_t dimensions_;
};

// Two-dimensional work size for workSizeX items in groups of groupSizeX: at
// most maxGroupCountX groups along x, the remaining rows of groups along y.
// The kernel turns its 2D invocation id back into the item index.
WorkSize WorkSize1DTo2D(std::size_t groupSizeX, std::size_t workSizeX, std::size_t maxGroupCountX);

}  // namespace gpu
