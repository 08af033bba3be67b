#include "algorithms/sfm/incremental_sfm_engine.h"

namespace kestrivan::algorithms::sfm {

const char* toString(BoundedTrackLifecycle lifecycle) noexcept {
    switch (lifecycle) {
        case BoundedTrackLifecycle::ReconcileEveryCompleteBa:
            return "reconcile_every_complete_ba";
        case BoundedTrackLifecycle::RestoreAfterFinalAlignment:
            return "restore_after_final_alignment";
        case BoundedTrackLifecycle::SelectedOnly:
            return "selected_only";
        case BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment:
            return "wide_insertion_restore_after_final_alignment";
    }
    return "unknown";
}

}  // namespace kestrivan::algorithms::sfm
