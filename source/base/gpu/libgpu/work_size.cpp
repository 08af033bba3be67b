#include "base/gpu/libgpu/work_size.h"

#include <algorithm>

#include "base/math/numeric.h"
#include "base/rassert/rassert.h"

namespace gpu {

WorkSize::WorkSize(std::size_t groupSizeX, std::size_t workSizeX) : WorkSize(groupSizeX, 1, 1, workSizeX, 1, 1) {
    dimensions_ = 1;
}

WorkSize::WorkSize(std::size_t groupSizeX, std::size_t groupSizeY, std::size_t workSizeX, std::size_t workSizeY)
    : WorkSize(groupSizeX, groupSizeY, 1, workSizeX, workSizeY, 1) {
    dimensions_ = 2;
}

WorkSize::WorkSize(std::size_t groupSizeX, std::size_t groupSizeY, std::size_t groupSizeZ, std::size_t workSizeX,
                   std::size_t workSizeY, std::size_t workSizeZ)
    : group_size_{groupSizeX, groupSizeY, groupSizeZ}, group_count_{}, global_size_{}, dimensions_(3) {
    const std::array<std::uint64_t, 3> work{workSizeX, workSizeY, workSizeZ};
    for (std::size_t d = 0; d < 3; ++d) {
        group_count_[d] = divideRoundUp(work[d], group_size_[d]);
        global_size_[d] = group_count_[d] * group_size_[d];
    }
}

WorkSize WorkSize1DTo2D(std::size_t groupSizeX, std::size_t workSizeX, std::size_t maxGroupCountX) {
    RASSERT(groupSizeX > 0);
    RASSERT(maxGroupCountX > 0);
    const std::uint64_t groups = divideRoundUp(workSizeX, groupSizeX);
    const std::uint64_t groups_x = std::min<std::uint64_t>(groups, maxGroupCountX);
    const std::uint64_t groups_y = divideRoundUp(groups, groups_x);
    return WorkSize(groupSizeX, 1, groups_x * groupSizeX, groups_y);
}

}  // namespace gpu
