#pragma once

// What each bounded track lifecycle lets the complete bundle adjustments and
// the working set do.

#include "algorithms/sfm/incremental_sfm_engine.h"

namespace kestrivan::algorithms::sfm {

struct BoundedTrackLifecyclePolicy {
    bool valid = false;
    // Unselected control tracks leave the complete adjustment's point state.
    bool bounds_complete_ba_mutable_point_state = false;
    // Tracks, covisibility and observation index shrink with the points.
    bool bounds_camera_insertion_graph = false;
    // Points compacted away stay available to camera insertion in an archive.
    bool retains_wide_camera_insertion_point_evidence = false;
    bool restores_tracks_after_final_alignment = false;
    bool keeps_selected_tracks_only = false;
};

// All flags clear (and `valid` false) for a value outside the enumeration.
BoundedTrackLifecyclePolicy boundedTrackLifecyclePolicy(BoundedTrackLifecycle lifecycle) noexcept;

}  // namespace kestrivan::algorithms::sfm
