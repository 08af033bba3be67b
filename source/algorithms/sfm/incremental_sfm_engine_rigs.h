#pragma once

// Camera rigs during incremental growth: the rig activation states kept up
// to date with the registration, rig bundle adjustments run as atomic
// transactions over the engine state, the completion of rig captures with
// synthesized cameras, and the last-resort activation when growth has come to
// a standstill. Every operation runs on the engine's thread.

#include <cstdint>
#include <vector>

#include "algorithms/sfm/feature_track_lookup.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"

namespace kestrivan::algorithms::sfm {

// The ordered id hash over the little-endian bytes of each id: from
// kOrderedIdHashStart, per id in list order and per byte from the least
// significant, XOR the byte and multiply by kOrderedIdHashFactor (mod 2^64).
std::uint64_t orderedTrackIdByteHash(const std::vector<FeatureTrack>& tracks,
                                     const std::vector<std::size_t>& track_indices);

// Indices of the tracks that observe any of the images, ascending and each
// once, from the per-image rows of `index` (an image outside the index
// contributes nothing).
std::vector<std::size_t> trackIndicesObservedInImages(const TrackObservationIndex& index,
                                                      const std::vector<std::int32_t>& image_ids);

// Brings the rig states up to date with the registration (one lifecycle line
// per rig) and, when an active rig newly gained complete captures or the
// request forces it, runs the rig bundle adjustment as a transaction: only an
// applied solve replaces cameras, points, calibrations and rig states and
// reconciles the stale and verified track ids. Every solve leaves a record in
// the result's rig transactions. Returns whether a transaction was applied.
bool runIncrementalRigLifecycle(IncrementalSfmEngineState& state, const IncrementalRigLifecycleRequest& request);

// Adds the missing members of partially registered captures of active rigs
// as synthesized cameras, triangulates the tracks they newly see, and refines
// the result with a rig transaction (or leaves that to the next complete
// adjustment). `source_image_id` -1 sweeps the newly activated rigs (every
// active rig with `explicit_initial_sweep`). Returns the cameras committed,
// or -1 when the rig transaction was not applied and everything was undone.
std::int32_t completeRigCaptures(IncrementalSfmEngineState& state, std::int32_t source_image_id,
                                 bool explicit_initial_sweep);

// At the progress fixed point: re-evaluates the rigs in the fallback mode
// that activates a rig from one complete capture, and sweeps the captures of
// newly activated rigs. True when at least one rig was newly activated.
bool activateRigsAtProgressFixedPoint(IncrementalSfmEngineState& state);

// Fills the rig lifecycle, capture completion, fixed-point activation and
// stall recovery hooks of the seam with the operations above and
// runStallRecovery.
void installRigAndStallRecoveryStages(IncrementalSfmEngineStages& stages);

}  // namespace kestrivan::algorithms::sfm
