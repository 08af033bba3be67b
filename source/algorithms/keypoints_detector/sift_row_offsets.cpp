#include "algorithms/keypoints_detector/sift_row_offsets.h"

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {

void siftExclusiveRowOffsets(std::span<const std::int32_t> counts, std::span<std::int32_t> offsets,
                             std::int32_t total) {
    RASSERT(offsets.size() >= counts.size() && total >= 0, counts.size(), offsets.size(), total);
    std::int32_t prefix = 0;
    for (std::size_t row = 0; row < counts.size(); ++row) {
        const std::int32_t row_count = counts[row];
        RASSERT(row_count >= 0 && row_count <= total - prefix, row, row_count, total, prefix);
        offsets[row] = prefix;
        prefix += row_count;
    }
    RASSERT(prefix == total, prefix, total);
}

}  // namespace kestrivan::algorithms
