#include "algorithms/sfm/incremental_sfm_engine_track_lifecycle.h"

namespace kestrivan::algorithms::sfm {

BoundedTrackLifecyclePolicy boundedTrackLifecyclePolicy(BoundedTrackLifecycle lifecycle) noexcept {
    switch (lifecycle) {
        case BoundedTrackLifecycle::ReconcileEveryCompleteBa: return {true, false, false, false, false, false};
        case BoundedTrackLifecycle::RestoreAfterFinalAlignment: return {true, true, true, false, true, false};
        case BoundedTrackLifecycle::SelectedOnly: return {true, true, true, false, false, true};
        case BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment:
            return {true, true, false, true, true, false};
    }
    return {};
}

}  // namespace kestrivan::algorithms::sfm
