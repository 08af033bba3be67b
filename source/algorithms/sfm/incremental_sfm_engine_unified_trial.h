#pragma once

// The parts of a camera trial that only a unified insertion has: the
// neighbourhood of the new camera adjusted as one grouped problem (anchors
// held as the gauge), with the anchor transaction's guard and its one
// fallback that freezes the anchors and the intrinsics.

#include <cstdint>

#include "algorithms/sfm/camera_insertion_neighborhood.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"

namespace kestrivan::algorithms::sfm {

// The grouped adjustment settings of the engine: 30 geometry and 10
// intrinsics iterations, solver threads min(BA budget, BA solver threads),
// 12 anchors, the core-8 request, the anchor transaction (off while anchors
// are frozen), seed 2391, stride 4, 8 tracks, ratios 1.0, and the first seed
// image held fixed.
CameraInsertionNeighborhoodConfig engineNeighborhoodConfig(const IncrementalSfmEngineConfig& config);

// Adjusts the neighbourhood of `new_img` (already registered) with the
// pending insertion evidence. A failure whose reason starts with
// "ANCHOR_TRANSACTION_REJECTED:" while the transaction is on is repeated
// once with anchors and intrinsics frozen (anchor transaction line). Writes
// the neighbourhood line; on success the refined cameras, points and groups
// replace the state's and a summary joins the adjustment summaries. A
// failure changes nothing and is returned for the trial to reject.
CameraInsertionNeighborhoodResult runUnifiedNeighborhoodBa(IncrementalSfmEngineState& state,
                                                           std::int32_t new_img,
                                                           const NeighborhoodStagedBaRunner& run_staged_ba = {});

}  // namespace kestrivan::algorithms::sfm
