#pragma once

// The total orders that camera insertion sorts by. Each has an explicit
// tie-break (or needs none because its keys are unique), so anchors, track
// order and statistics do not depend on the order in which items were
// gathered, and an ordinary unstable sort suffices.

#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"

namespace kestrivan::algorithms::sfm {

// Ascending track id; ids are unique within one evidence.
bool evidenceTrackBefore(const CameraInsertionEvidenceTrack& a, const CameraInsertionEvidenceTrack& b) noexcept;

// Ascending image id; a track keeps anchors only when every anchor image
// occurs once.
bool anchorObservationBefore(const CameraInsertionAnchorObservation& a,
                             const CameraInsertionAnchorObservation& b) noexcept;

// Neighbourhood images of an inserted camera: more evidence tracks seen in
// the image first, then the smaller image id. Both ids must be keys of the
// counts (checked access: std::out_of_range otherwise).
bool neighborhoodImageBefore(const std::unordered_map<std::int32_t, std::int32_t>& evidence_counts,
                             std::int32_t a,
                             std::int32_t b);

// The keys of the counts in neighbourhood order.
std::vector<std::int32_t> orderNeighborhoodImages(
    const std::unordered_map<std::int32_t, std::int32_t>& evidence_counts);

// An observation as (image id, keypoint index), the image id widened with its
// sign; keys compare as unsigned 64-bit pairs, image first.
using ObservationKey = std::pair<std::uint64_t, std::uint64_t>;
ObservationKey makeObservationKey(std::int32_t image_id, std::uint64_t keypoint_index) noexcept;
bool observationKeyBefore(const ObservationKey& a, const ObservationKey& b) noexcept;

}  // namespace kestrivan::algorithms::sfm
