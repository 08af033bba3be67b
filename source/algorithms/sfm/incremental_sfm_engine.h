#pragma once

// The incremental engine's enumerations that other subsystems print or
// accept. The engine itself grows around them.

#include <cstdint>

namespace kestrivan::algorithms::sfm {

// The policy of the bounded track working set of the engine's complete
// bundle adjustments.
enum class BoundedTrackLifecycle : std::int32_t {
    ReconcileEveryCompleteBa = 0,                 // "reconcile_every_complete_ba"
    RestoreAfterFinalAlignment = 1,               // "restore_after_final_alignment"
    SelectedOnly = 2,                             // "selected_only"
    WideInsertionRestoreAfterFinalAlignment = 3,  // "wide_insertion_restore_after_final_alignment"
};

// The name above; "unknown" for any other value.
const char* toString(BoundedTrackLifecycle lifecycle) noexcept;

}  // namespace kestrivan::algorithms::sfm
