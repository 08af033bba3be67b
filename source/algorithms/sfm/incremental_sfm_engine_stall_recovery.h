#pragma once

// What the engine does when a registration round finds no camera to add: a
// bounded rig adjustment of the cameras added since the latest complete
// adjustment, or a full complete adjustment that opens a new epoch, or (after
// a local recovery that changed nothing) leaving it to the final adjustment.

#include "algorithms/sfm/incremental_sfm_engine_state.h"

namespace kestrivan::algorithms::sfm {

// True when a full complete adjustment ran (applied or not) or the local
// recovery was applied; false when the recovery was deferred to the final
// adjustment or a local recovery was recorded but not applied.
// `force_full_rig_recovery` skips the local recovery.
bool runStallRecovery(IncrementalSfmEngineState& state, bool force_full_rig_recovery);

}  // namespace kestrivan::algorithms::sfm
