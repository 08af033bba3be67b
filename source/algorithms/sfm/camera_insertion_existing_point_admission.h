#pragma once

// The existing-point track admission of a unified camera insertion attempt:
// which established tracks the insertion may not use as evidence (the
// PnP-rejected ones when the engine asks for it, the stale ones while stale
// information is dormant), built into the engine's exclusion storage and
// reported in the attempt's stage line.

#include <cstdint>
#include <span>

#include "algorithms/sfm/camera_insertion_track_exclusion.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"

namespace kestrivan::algorithms::sfm {

struct ExistingPointTrackAdmission {
    // Views the state's insertion_excluded_track_ids or
    // insertion_excluded_track_mask; valid until the next admission. Empty
    // (excluding nothing) when the dense form marked nothing.
    CameraInsertionTrackExclusion exclusion;
    bool sorted_form = false;
    std::uint64_t pnp_rejected_existing_tracks = 0;
    std::uint64_t dormant_stale_tracks = 0;
    std::uint64_t excluded_insertion_track_count = 0;
    double exclusion_build_seconds = 0.0;
};

// `information_points` are the existing points offered to PnP quality
// screening (the stale ones already left out of the
// `information_points_before_stale_filter` current points), `pnp_good_points`
// those the good-point filter kept. The sorted form serves ordered original
// ids without online reactivation unless `dense_insertion_exclusion` asks
// for the byte mask. Writes the stage line to standard output.
ExistingPointTrackAdmission admitExistingPointTracks(IncrementalSfmEngineState& state,
                                                     std::span<const TriangulatedPoint> information_points,
                                                     std::size_t information_points_before_stale_filter,
                                                     std::span<const TriangulatedPoint> pnp_good_points,
                                                     bool dense_insertion_exclusion);

}  // namespace kestrivan::algorithms::sfm
