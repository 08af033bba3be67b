#include "algorithms/sfm/keypoint_map.h"

#include <algorithm>
#include <cmath>

namespace kestrivan::algorithms::sfm {

std::optional<KeypointPixel> KeypointMap::pixel(std::uint64_t image, std::uint64_t keypoint) const {
    if (image < dense_coordinates.size()) {
        const std::vector<KeypointPixel>& row = dense_coordinates[image];
        if (keypoint < row.size() && std::isfinite(row[keypoint][0]) && std::isfinite(row[keypoint][1])) {
            return row[keypoint];
        }
    }
    const auto imageEntry = map.find(image);
    if (imageEntry == map.end()) {
        return std::nullopt;
    }
    const auto keypointEntry = imageEntry->second.find(keypoint);
    if (keypointEntry == imageEntry->second.end()) {
        return std::nullopt;
    }
    return keypointEntry->second;
}

void KeypointMap::insert(std::uint64_t image, std::uint64_t keypoint, const KeypointPixel& position) {
    if (image < dense_coordinates.size() && keypoint < dense_coordinates[image].size()) {
        dense_coordinates[image][keypoint] = position;
        return;
    }
    map[image][keypoint] = position;
}

std::int32_t keypointSourceViewId(const KeypointMap& keypoints, std::uint64_t image, std::uint64_t keypoint) {
    if (image < keypoints.dense_source_view_ids.size()) {
        const std::vector<std::int32_t>& row = keypoints.dense_source_view_ids[image];
        if (keypoint < row.size() && row[keypoint] >= 0) {
            return row[keypoint];
        }
    }
    if (image < keypoints.source_view_ranges.size() && !keypoints.source_view_ranges[image].empty()) {
        const std::vector<SourceViewRange>& ranges = keypoints.source_view_ranges[image];
        // Ranges are ascending and disjoint: the last one beginning at or
        // before the id is the only one that can hold it.
        const auto after = std::upper_bound(ranges.begin(), ranges.end(), keypoint,
                                            [](std::uint64_t id, const SourceViewRange& r) { return id < r.begin; });
        if (after == ranges.begin()) {
            return -1;
        }
        const SourceViewRange& range = *std::prev(after);
        if (keypoint >= range.end || range.source_view_id < 0) {
            return -1;
        }
        const auto entry = keypoints.map.find(image);
        if (entry == keypoints.map.end() || !entry->second.contains(keypoint)) {
            return -1;
        }
        return range.source_view_id;
    }
    const auto entry = keypoints.source_view_by_row.find(image);
    if (entry == keypoints.source_view_by_row.end()) {
        return -1;
    }
    const auto found = entry->second.find(keypoint);
    return found == entry->second.end() ? -1 : found->second;
}

}  // namespace kestrivan::algorithms::sfm
