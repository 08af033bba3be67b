#pragma once

// Online track reactivation of a proof run: the tracks the configuration
// brings as candidates wait in the engine's pending list until enough
// cameras are registered; at the start of each round the deferred-track
// validation names the ones that now triangulate well, and they join the
// working state with new dense ids, their points, and their covisibility.

#include <vector>

#include "algorithms/sfm/incremental_sfm_engine_state.h"
#include "algorithms/sfm/track_builder.h"

namespace kestrivan::algorithms::sfm {

struct OnlineTrackReactivationOutcome {
    bool ran = false;  // false: too few cameras or nothing pending, nothing written
    // Copies of the promoted tracks, for the run's reactivated track records.
    // When not empty the caller drops its registration track index, which is
    // rebuilt before the next pinhole registration.
    std::vector<FeatureTrack> promoted_tracks;
};

// Does nothing unless online reactivation is on, at least three cameras are
// registered and tracks are pending. Otherwise validates the pending tracks,
// appends the promoted ones (ids = their rows) to the owned active tracks,
// their points to the reconstruction and their covisibility to the working
// report, rebuilds the track observation index when it exists, drops the
// promoted ones from the pending list and writes the round's line. Broken
// invariants of the validation's result or of the working copies are
// runtime checks.
OnlineTrackReactivationOutcome reactivatePendingTracks(IncrementalSfmEngineState& state);

}  // namespace kestrivan::algorithms::sfm
