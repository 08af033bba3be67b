#include "algorithms/sfm/keypoint_map.h"

namespace kestrivan::algorithms::sfm {

std::optional<KeypointPixel> KeypointMap::pixel(std::uint64_t image, std::uint64_t keypoint) const {
    if (image < dense_coordinates.size()) {
        const std::vector<KeypointPixel>& row = dense_coordinates[image];
        if (keypoint < row.size()) {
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

}  // namespace kestrivan::algorithms::sfm
