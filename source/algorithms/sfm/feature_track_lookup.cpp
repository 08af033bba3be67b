#include "algorithms/sfm/feature_track_lookup.h"

#include <algorithm>
#include <limits>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

const char* lookupLayoutName(const FeatureTrackIdLayout layout) noexcept {
    return layout == FeatureTrackIdLayout::DenseCanonical ? "dense_canonical" : "ordered_original_ids";
}

FeatureTrackLookup::FeatureTrackLookup(const std::vector<FeatureTrack>& tracks, const FeatureTrackIdLayout layout)
    : tracks_(&tracks) {
    RASSERT(layout == FeatureTrackIdLayout::DenseCanonical || layout == FeatureTrackIdLayout::OrderedOriginalIds);
    for (std::size_t row = 0; row < tracks.size(); ++row) {
        const std::uint64_t id = tracks[row].track_id;
        // clang-format off
        RASSERT(id <= static_cast<std::size_t>(std::numeric_limits<int>::max()) && (row == 0U || tracks.at(row - 1U).track_id < id) && (layout != FeatureTrackIdLayout::DenseCanonical || id == row),
                row, id, tracks.size());
        // clang-format on
        if (id != row) {
            ids_equal_rows_ = false;
        }
    }
}

const FeatureTrack* FeatureTrackLookup::find(const int id) const noexcept {
    const std::vector<FeatureTrack>& tracks = *tracks_;
    if (ids_equal_rows_) {
        // A negative id turns into a huge unsigned value and misses.
        const auto row = static_cast<std::size_t>(static_cast<unsigned int>(id));
        return id >= 0 && row < tracks.size() ? &tracks[row] : nullptr;
    }
    if (id < 0) {
        return nullptr;
    }
    const auto sought = static_cast<std::uint64_t>(id);
    const auto found = std::lower_bound(tracks.begin(), tracks.end(), sought,
                                        [](const FeatureTrack& track, const std::uint64_t value) {
                                            return track.track_id < value;
                                        });
    return found != tracks.end() && found->track_id == sought ? &*found : nullptr;
}

std::size_t FeatureTrackLookup::originalExtent() const noexcept {
    return tracks_->empty() ? 0U : static_cast<std::size_t>(tracks_->back().track_id) + 1U;
}

}  // namespace kestrivan::algorithms::sfm
