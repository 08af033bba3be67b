#pragma once

// One registration attempt in the unified bundle insertion mode: every
// candidate goes to the first-owner focal policy (which runs the camera
// insertion selection), a failed outcome may be repeated once with the
// anchor-retriangulated initializer switched on, and the outcome is turned
// into the registration result the PnP paths fill, one attempt record per
// candidate.

#include <chrono>
#include <optional>

#include "algorithms/sfm/first_owner_focal_insertion_policy.h"
#include "algorithms/sfm/incremental_camera_registration.h"

namespace kestrivan::algorithms::sfm {

// Status of a unified attempt that found no camera.
inline constexpr std::int32_t kUnifiedInsertionFailedStatus = 9;

struct UnifiedInsertionAttempt {
    FocalPolicyInsertionOutcome outcome;  // the fallback's when it ran
    bool fallback_ran = false;
    RegistrationResult registration;
    // The selected candidate's evidence, kept for the trial's triangulation.
    std::optional<CameraInsertionEvidence> selected_evidence;
};

// The registration result of an insertion outcome: success, image and pose
// (centre as translation), the outcome's reason, status 0 or 9, and per
// candidate in order an attempt record: correspondences = its existing
// points, eligible = its evidence tracks, the pose and support (as PnP
// inliers) of its first metric PnP initializer, its evidence rejection as
// reason (the selected one: none; one left without a reason: its bundle
// reason when shortlisted, else "NOT_BUNDLE_SHORTLISTED" when
// initializer-screened, else "NOT_INITIALIZER_SCREENED"), selected for the
// chosen image only. An accepted image missing from the candidates is a
// runtime check.
RegistrationResult registrationResultFromInsertion(const CameraInsertionSelectionResult& insertion,
                                                   double elapsed_seconds);

// The attempt: the policy over every candidate; when it failed, the
// fallback switch is on and the anchor-retriangulated initializer is not
// already always tried, once more with it switched on (its outcome replaces
// the first, failed or not; the fallback line tells). Then the adaptive
// line. Elapsed seconds run from `start`.
UnifiedInsertionAttempt runUnifiedCameraInsertionAttempt(const FocalPolicyInsertionContext& context,
                                                         const CameraInsertionSelectionConfig& selection,
                                                         bool anchor_retriangulated_fallback,
                                                         std::chrono::steady_clock::time_point start);

}  // namespace kestrivan::algorithms::sfm
