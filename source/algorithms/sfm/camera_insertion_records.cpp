#include "algorithms/sfm/camera_insertion_records.h"

#include <algorithm>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

CameraInsertionTrackExclusion CameraInsertionTrackExclusion::fromBytes(std::span<const std::uint8_t> bytes) {
    CameraInsertionTrackExclusion exclusion;
    exclusion.bytes_ = bytes;
    return exclusion;
}

CameraInsertionTrackExclusion CameraInsertionTrackExclusion::fromSortedIds(std::span<const std::int32_t> sorted_ids,
                                                                           std::size_t original_extent) {
    CameraInsertionTrackExclusion exclusion;
    exclusion.sorted_original_ids_ = sorted_ids;
    exclusion.original_extent_ = original_extent;
    exclusion.sorted_ = true;
    return exclusion;
}

bool CameraInsertionTrackExclusion::excludes(std::size_t original_id) const {
    if (sorted_) {
        if (sorted_original_ids_.empty()) {
            return false;
        }
        RASSERT(original_id < original_extent_, original_id, original_extent_);
        const auto id = static_cast<std::int32_t>(original_id);
        const auto found = std::lower_bound(sorted_original_ids_.begin(), sorted_original_ids_.end(), id);
        return found != sorted_original_ids_.end() && *found == id;
    }
    if (bytes_.empty()) {
        return false;
    }
    RASSERT(original_id < bytes_.size(), original_id, bytes_.size());
    return bytes_[original_id] != 0U;
}

}  // namespace kestrivan::algorithms::sfm
