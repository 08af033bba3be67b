#pragma once

// Finds the track of a given id in a track vector ordered by id, without
// building any table: by row when every id equals its row, else by binary
// search over the tracks themselves. The lookup is a reference and a flag,
// as cheap to copy as a pointer.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algorithms/sfm/track_builder.h"

namespace kestrivan::algorithms::sfm {

// How track ids relate to rows.
enum class FeatureTrackIdLayout : std::int32_t {
    DenseCanonical = 0,      // id == row; log word "dense_canonical"
    OrderedOriginalIds = 1,  // strictly increasing, gaps allowed; "ordered_original_ids"
};

// "dense_canonical" for DenseCanonical, "ordered_original_ids" otherwise
// (the word of the engine's lookup_layout key).
const char* lookupLayoutName(FeatureTrackIdLayout layout) noexcept;

class FeatureTrackLookup {
public:
    // The vector must outlive the lookup and stay unchanged while it is used.
    // Every id must fit an int, ids must strictly increase with the row, and
    // under DenseCanonical equal it (runtime checks).
    FeatureTrackLookup(const std::vector<FeatureTrack>& tracks, FeatureTrackIdLayout layout);

    // The track with this id, or nullptr; a negative id never matches.
    const FeatureTrack* find(int id) const noexcept;

    // One past the largest id: the size of the id domain (0 when empty).
    std::size_t originalExtent() const noexcept;

    bool idsEqualRows() const noexcept { return ids_equal_rows_; }
    const std::vector<FeatureTrack>& tracks() const noexcept { return *tracks_; }

private:
    const std::vector<FeatureTrack>* tracks_;
    bool ids_equal_rows_ = true;
};

}  // namespace kestrivan::algorithms::sfm
