#include "algorithms/sfm/camera_insertion_unified_attempt.h"

#include <algorithm>
#include <iostream>

#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

RegistrationResult registrationResultFromInsertion(const CameraInsertionSelectionResult& insertion,
                                                   double elapsed_seconds) {
    RegistrationResult result;
    result.registered = insertion.success;
    result.reason = insertion.reason;
    result.status = insertion.success ? 0 : kUnifiedInsertionFailedStatus;
    result.elapsed_seconds = elapsed_seconds;
    if (insertion.success) {
        const auto selected =
            std::find_if(insertion.candidates.begin(), insertion.candidates.end(),
                         [&insertion](const CameraInsertionCandidate& c) { return c.image_id == insertion.selected_image_id; });
        RASSERT(selected != insertion.candidates.end(), insertion.selected_image_id);
        result.image_id = insertion.selected_image_id;
        std::copy(insertion.pose.begin(), insertion.pose.begin() + 4, result.rotation.begin());
        std::copy(insertion.pose.begin() + 4, insertion.pose.end(), result.translation.begin());
    }
    for (const CameraInsertionCandidate& candidate : insertion.candidates) {
        RegistrationAttempt& attempt = result.candidates.emplace_back();
        attempt.image_id = candidate.image_id;
        attempt.correspondences = candidate.evidence.existing_points;
        attempt.eligible = static_cast<std::int32_t>(candidate.evidence.tracks.size());
        const auto metric = std::find_if(candidate.initializers.begin(), candidate.initializers.end(),
                                         [](const CameraInsertionInitializer& i) {
                                             return i.kind == CameraInsertionInitializerKind::MetricPnp;
                                         });
        if (metric != candidate.initializers.end()) {
            attempt.rotation = metric->rotation;
            attempt.translation = metric->center;
            attempt.pnp_inliers = metric->support;
        }
        attempt.reason = candidate.evidence.reason;
        attempt.selected = insertion.success && candidate.image_id == insertion.selected_image_id;
        if (attempt.selected) {
            std::copy(insertion.pose.begin(), insertion.pose.begin() + 4, attempt.rotation.begin());
            std::copy(insertion.pose.begin() + 4, insertion.pose.end(), attempt.translation.begin());
            attempt.reason.clear();
        } else if (attempt.reason.empty()) {
            attempt.reason = candidate.bundle_shortlisted     ? candidate.bundle.reason
                             : candidate.initializer_screened ? "NOT_BUNDLE_SHORTLISTED"
                                                              : "NOT_INITIALIZER_SCREENED";
        }
    }
    return result;
}

UnifiedInsertionAttempt runUnifiedCameraInsertionAttempt(const FocalPolicyInsertionContext& context,
                                                         const CameraInsertionSelectionConfig& selection,
                                                         bool anchor_retriangulated_fallback,
                                                         std::chrono::steady_clock::time_point start) {
    UnifiedInsertionAttempt attempt;
    attempt.outcome = selectCameraInsertionWithFocalPolicy(context, selection);
    if (!attempt.outcome.insertion.success && anchor_retriangulated_fallback &&
        !context.config.anchor_retriangulated_pnp_always) {
        const auto fallback_start = std::chrono::steady_clock::now();
        CameraInsertionSelectionConfig fallback = selection;
        fallback.initializer.enable_anchor_retriangulated_pnp = true;
        const std::string normal_reason = attempt.outcome.insertion.reason;
        attempt.outcome = selectCameraInsertionWithFocalPolicy(context, fallback);
        attempt.fallback_ran = true;
        SfmLogLine(std::cout) << "[camera-insertion-anchor-retriangulated-fallback] round=" << context.round
                              << " registered_cameras=" << context.registered_cams.size()
                              << " candidate_count=" << context.candidate_image_ids.size()
                              << " normal_reason=" << normal_reason
                              << " fallback_success=" << (attempt.outcome.insertion.success ? 1 : 0)
                              << " fallback_selected=" << attempt.outcome.insertion.selected_image_id
                              << " fallback_reason=" << attempt.outcome.insertion.reason << " elapsed_seconds="
                              << std::chrono::duration<double>(std::chrono::steady_clock::now() - fallback_start).count()
                              << " proof_only=1 production_acceptance_allowed=0\n";
    }
    const CameraInsertionSelectionResult& insertion = attempt.outcome.insertion;
    const CameraInsertionAdaptiveBundleConfig& adaptive = selection.adaptive_bundle;
    SfmLogLine(std::cout) << "[camera-insertion-adaptive] enabled=" << (adaptive.enabled ? 1 : 0)
                          << " round=" << context.round << " applied=" << (insertion.adaptive_applied ? 1 : 0)
                          << " configured_bundle_candidates=" << selection.maximum_shortlisted_candidates
                          << " candidates_before_adaptive=" << insertion.candidates_before_adaptive
                          << " evaluated_bundle_candidates=" << insertion.bundle_candidates
                          << " primary_factor_observations=" << insertion.adaptive_primary_factor_observations
                          << " primary_existing_points=" << insertion.primary_existing_points
                          << " minimum_factor_observations=" << adaptive.minimum_factor_observations
                          << " minimum_existing_points=" << adaptive.minimum_existing_points << " decision="
                          << (insertion.adaptive_applied ? "PRIMARY_ONLY_HIGH_SUPPORT_LARGE_GRAPH" : "FULL_SHORTLIST")
                          << " success=" << (insertion.success ? 1 : 0) << " seed=2391\n";
    attempt.registration = registrationResultFromInsertion(
        insertion, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (insertion.success) {
        const auto selected =
            std::find_if(insertion.candidates.begin(), insertion.candidates.end(),
                         [&insertion](const CameraInsertionCandidate& c) { return c.image_id == insertion.selected_image_id; });
        attempt.selected_evidence = selected->evidence;
    }
    return attempt;
}

}  // namespace kestrivan::algorithms::sfm
