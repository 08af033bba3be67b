#pragma once

// The incremental engine's enumerations with their fixed lower-case names,
// the parser of the track lifecycle word, and the short text of a free
// intrinsics mask. Log lines, the reconstruction driver's configuration line
// and the alignment runner print these words; nothing else spells them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/sfm_dataset.h"

namespace kestrivan::algorithms::sfm {

// The policy of the bounded track working set of the engine's complete
// bundle adjustments.
enum class BoundedTrackLifecycle : std::int32_t {
    ReconcileEveryCompleteBa = 0,                 // "reconcile_every_complete_ba"
    RestoreAfterFinalAlignment = 1,               // "restore_after_final_alignment"
    SelectedOnly = 2,                             // "selected_only"
    WideInsertionRestoreAfterFinalAlignment = 3,  // "wide_insertion_restore_after_final_alignment"
};

// What started a complete bundle adjustment.
enum class CompleteBaTrigger : std::int32_t {
    CalibrationScout = 0,  // "calibration_scout"
    Periodic = 1,          // "periodic"
    StallRecovery = 2,     // "stall_recovery"
    Final = 3,             // "final"
};

// How the complete and final bundle adjustments treat the intrinsics.
enum class FinalBaIntrinsicsPolicy : std::int32_t {
    Core8 = 0,  // the groups' free masks are optimised
    Fixed = 1,  // every intrinsic is held
};

// Which admission rules judge a registered camera.
enum class IncrementalAdmissionProfile : std::int32_t {
    ProductionTriggs = 0,
    LadderLike = 1,
};

// The names above; "unknown" for every value without a name. Total, never
// allocate.
const char* toString(BoundedTrackLifecycle lifecycle) noexcept;
const char* toString(CompleteBaTrigger trigger) noexcept;
const char* toString(FinalBaIntrinsicsPolicy policy) noexcept;
const char* toString(IncrementalAdmissionProfile profile) noexcept;

// The lifecycle whose name is exactly `text` (case and blanks count);
// nothing for any other text, "unknown" and the empty text included.
std::optional<BoundedTrackLifecycle> boundedTrackLifecycleFromString(std::string_view text) noexcept;

// The names of the 13 frame-camera parameters, in parameter order.
inline constexpr std::array<const char*, kMetashapeIntrinsicsCount> kMetashapeIntrinsicNames = {
    "f", "cx", "cy", "b1", "b2", "k1", "k2", "k3", "k4", "p1", "p2", "p3", "p4"};

// The names of the free parameters in parameter order, joined by ","
// without blanks; "none" when no parameter is free.
std::string freeMaskText(const IntrinsicsFreeMask& mask);

}  // namespace kestrivan::algorithms::sfm
