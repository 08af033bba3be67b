#include "algorithms/sfm/camera_insertion_ordering.h"

#include <algorithm>

namespace kestrivan::algorithms::sfm {

bool evidenceTrackBefore(const CameraInsertionEvidenceTrack& a, const CameraInsertionEvidenceTrack& b) noexcept {
    return a.track_id < b.track_id;
}

bool anchorObservationBefore(const CameraInsertionAnchorObservation& a,
                             const CameraInsertionAnchorObservation& b) noexcept {
    return a.image_id < b.image_id;
}

bool neighborhoodImageBefore(const std::unordered_map<std::int32_t, std::int32_t>& evidence_counts,
                             std::int32_t a,
                             std::int32_t b) {
    const std::int32_t count_a = evidence_counts.at(a);
    const std::int32_t count_b = evidence_counts.at(b);
    if (count_a != count_b) {
        return count_a > count_b;
    }
    return a < b;
}

std::vector<std::int32_t> orderNeighborhoodImages(
    const std::unordered_map<std::int32_t, std::int32_t>& evidence_counts) {
    std::vector<std::int32_t> images;
    images.reserve(evidence_counts.size());
    for (const auto& entry : evidence_counts) {
        images.push_back(entry.first);
    }
    std::sort(images.begin(), images.end(), [&](std::int32_t a, std::int32_t b) {
        return neighborhoodImageBefore(evidence_counts, a, b);
    });
    return images;
}

ObservationKey makeObservationKey(std::int32_t image_id, std::uint64_t keypoint_index) noexcept {
    return {static_cast<std::uint64_t>(static_cast<std::int64_t>(image_id)), keypoint_index};
}

bool observationKeyBefore(const ObservationKey& a, const ObservationKey& b) noexcept {
    if (a.first != b.first) {
        return a.first < b.first;
    }
    return a.second < b.second;
}

}  // namespace kestrivan::algorithms::sfm
