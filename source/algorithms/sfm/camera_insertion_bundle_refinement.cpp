#include "algorithms/sfm/camera_insertion_bundle_refinement.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <unordered_set>
#include <utility>

#include "algorithms/sfm/camera_insertion_audit.h"
#include "algorithms/sfm/camera_insertion_bundle_proposal.h"
#include "algorithms/sfm/camera_insertion_geometry.h"
#include "algorithms/sfm/geometry/opencv_adapter/multi_view_dlt_triangulation.h"
#include "algorithms/sfm/indexed_parallel_jobs.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

// The multi-view DLT as the anchor-provenance audit asks for it.
std::vector<std::array<double, 4>> triangulateAnchorTrack(std::span<const InsertionProjectionMatrix> matrices,
                                                          std::span<const std::array<double, 2>> pixels,
                                                          std::span<const MetashapeFrameCalibration> calibrations) {
    std::vector<geometry::CameraExtrinsics> cameras;
    std::vector<std::vector<std::array<double, 2>>> observations;
    cameras.reserve(matrices.size());
    observations.reserve(pixels.size());
    for (const InsertionProjectionMatrix& m : matrices) {
        geometry::CameraExtrinsics& view = cameras.emplace_back();
        std::copy(m.begin(), m.begin() + 9, view.rotation.begin());
        std::copy(m.begin() + 9, m.end(), view.translation.begin());
    }
    for (const std::array<double, 2>& pixel : pixels) {
        observations.push_back({pixel});
    }
    return geometry::triangulateMultiViewDlt(cameras, observations,
                                             std::vector<MetashapeFrameCalibration>(calibrations.begin(),
                                                                                    calibrations.end()))
        .points;
}

bool admissible(const CameraInsertionBundleProposal& proposal, const CameraInsertionInitializerRefinementConfig& config) {
    const double n = proposal.factor_observations;
    const bool counted = proposal.factor_observations > 0;
    const double valid_ratio = counted ? proposal.valid / n : 0.0;
    const double behind_ratio = counted ? proposal.behind / n : 1.0;
    const double numerical_ratio = counted ? proposal.numerical / n : 1.0;
    return proposal.solved && proposal.valid > 0 && proposal.pose_info_rank > 5 &&
           valid_ratio >= config.minimum_valid_observation_ratio &&
           behind_ratio <= config.maximum_behind_observation_ratio &&
           numerical_ratio <= config.maximum_numerical_failure_ratio && std::isfinite(proposal.median_px) &&
           proposal.median_px <= config.maximum_residual_median_px;
}

InsertionMat3 proposalRotation(const CameraInsertionBundleProposal& proposal) {
    return quaternionToRotation({proposal.pose[0], proposal.pose[1], proposal.pose[2], proposal.pose[3]});
}

}  // namespace

void selectCameraInsertionBundleProposal(CameraInsertionBundleResult& result,
                                         const CameraInsertionInitializerRefinementConfig& config) {
    result.refined_hypothesis_rotation_difference_deg = -1.0;
    result.refined_hypothesis_center_scene_ratio = -1.0;
    result.selected_proposal_index = -1;
    if (result.proposals.size() == 2U && result.proposals[0].solved && result.proposals[1].solved) {
        const CameraInsertionBundleProposal& a = result.proposals[0];
        const CameraInsertionBundleProposal& b = result.proposals[1];
        result.refined_hypothesis_rotation_difference_deg =
            rotationDifferenceDegrees(proposalRotation(a), proposalRotation(b));
        const double centre_distance = std::hypot(a.pose[4] - b.pose[4], a.pose[5] - b.pose[5], a.pose[6] - b.pose[6]);
        result.refined_hypothesis_center_scene_ratio =
            centre_distance / std::max(0.5 * (a.candidate_baseline_median + b.candidate_baseline_median), 1e-6);
    }

    double best_cost = std::numeric_limits<double>::infinity();
    for (std::size_t index = 0; index < result.proposals.size(); ++index) {
        const CameraInsertionBundleProposal& proposal = result.proposals[index];
        // A NaN cost never compares below the best, so it is never chosen.
        if (admissible(proposal, config) && proposal.robust_cost_per_valid < best_cost) {
            best_cost = proposal.robust_cost_per_valid;
            result.selected_proposal_index = static_cast<std::int32_t>(index);
        }
    }
    result.reason = result.selected_proposal_index < 0 ? "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL"
                                                        : "SHADOW_LOWEST_COMMON_ROBUST_COST";
}

CameraInsertionBundleResult refineCameraInsertionInitializers(
    const CameraInsertionEvidence& evidence,
    const std::vector<CameraInsertionInitializer>& initializers,
    const std::vector<RegisteredCamera>& registered,
    const CameraInsertionCalibrationState& calibrations,
    const CameraInsertionInitializerRefinementConfig& config) {
    CameraInsertionBundleResult result;
    if (!evidence.valid) {
        result.reason = evidence.reason;
        return result;
    }
    RASSERT(config.max_iterations > 0 && config.solver_num_threads > 0 && config.maximum_proposal_workers > 0 &&
                std::isfinite(config.huber_delta_px) && config.huber_delta_px > 0.0,
            config.max_iterations, config.solver_num_threads, config.maximum_proposal_workers, config.huber_delta_px);
    RASSERT(std::isfinite(config.minimum_valid_observation_ratio) && config.minimum_valid_observation_ratio >= 0.0 &&
                config.minimum_valid_observation_ratio <= 1.0,
            config.minimum_valid_observation_ratio);
    RASSERT(!evidence.tracks.empty(), evidence.candidate_image_id);
    {
        std::unordered_set<std::int32_t> track_ids;
        for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
            const auto inserted = track_ids.insert(track.track_id);
            RASSERT(inserted.second, track.track_id);
        }
    }
    RASSERT(std::isfinite(config.maximum_behind_observation_ratio) && config.maximum_behind_observation_ratio >= 0.0 &&
                config.maximum_behind_observation_ratio <= 1.0 &&
                std::isfinite(config.maximum_numerical_failure_ratio) &&
                config.maximum_numerical_failure_ratio >= 0.0 && config.maximum_numerical_failure_ratio <= 1.0 &&
                std::isfinite(config.accepted_network_inlier_threshold_px) &&
                config.accepted_network_inlier_threshold_px > 0.0 &&
                std::isfinite(config.maximum_residual_median_px) && config.maximum_residual_median_px > 0.0,
            config.maximum_behind_observation_ratio, config.maximum_numerical_failure_ratio,
            config.accepted_network_inlier_threshold_px, config.maximum_residual_median_px);

    CameraInsertionBundleJobContext context;
    context.initializers = &initializers;
    context.config = &config;
    context.calibrations = &calibrations;
    context.evidence = &evidence;
    context.registered = &registered;
    for (const RegisteredCamera& camera : registered) {
        const auto inserted = context.registered_by_image.emplace(camera.image_id, camera);
        RASSERT(inserted.second, camera.image_id);
    }

    // An observational leftover of one investigation, kept as it was asked
    // for: one scene, one candidate, three registered cameras.
    if (config.anchor_provenance_audit && evidence.candidate_image_id == 39 && registered.size() == 3U) {
        logCameraInsertionAnchorProvenanceAudit(evidence, initializers, registered, calibrations,
                                                config.accepted_network_inlier_threshold_px,
                                                triangulateAnchorTrack);
    }

    // Active images: the candidate and every anchor image, with their owners.
    std::vector<std::int32_t>& active = context.active_image_ids;
    active.push_back(evidence.candidate_image_id);
    for (const CameraInsertionEvidenceTrack& track : evidence.tracks) {
        for (const CameraInsertionAnchorObservation& anchor : track.anchors) {
            active.push_back(anchor.image_id);
        }
    }
    std::sort(active.begin(), active.end());
    active.erase(std::unique(active.begin(), active.end()), active.end());
    std::unordered_set<std::int32_t> active_group_ids;
    for (const std::int32_t image_id : active) {
        const auto owner = calibrations.group_by_image.find(image_id);
        RASSERT(owner != calibrations.group_by_image.end(), image_id);
        context.group_by_image.emplace(image_id, owner->second);
        active_group_ids.insert(owner->second);
    }
    // Only the candidate's pose moves: every calibration is fixed.
    std::vector<SfmCalibrationGroup>& fixed_groups = context.fixed_groups;
    for (const CameraInsertionCalibrationGroup& group : calibrations.groups) {
        if (active_group_ids.count(group.id) != 0U) {
            SfmCalibrationGroup& fixed = fixed_groups.emplace_back();
            fixed.group_id = group.id;
            fixed.calibration = group.calibration;
            fixed.free_mask = fixedIntrinsicsFreeMask();
        }
    }
    RASSERT(fixed_groups.size() == active_group_ids.size(), fixed_groups.size(), active_group_ids.size());

    RASSERT(initializers.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()), initializers.size());
    result.proposal_jobs = static_cast<std::int32_t>(
        std::count_if(initializers.begin(), initializers.end(),
                      [](const CameraInsertionInitializer& initializer) { return initializer.available; }));
    const int maximum_workers = std::max(1, std::min(config.maximum_proposal_workers, result.proposal_jobs));

    std::vector<std::optional<CameraInsertionBundleProposal>> slots(initializers.size());
    const auto start = std::chrono::steady_clock::now();
    if (!initializers.empty()) {
        result.proposal_workers =
            runBoundedIndexedOpenMpJobs(initializers.size(), maximum_workers, [&](std::size_t slot) {
                slots[slot] = evaluateInitializerBundleProposal(context, slot);
            });
    }
    result.wall_seconds =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
        1e9;
    for (std::optional<CameraInsertionBundleProposal>& slot : slots) {
        if (slot.has_value()) {
            result.proposal_seconds += slot->elapsed_seconds;
            result.proposals.push_back(std::move(*slot));
        }
    }

    selectCameraInsertionBundleProposal(result, config);
    return result;
}

void runCameraInsertionBundleJob(std::size_t job,
                                 const std::vector<std::size_t>& bundle_order,
                                 const CameraInsertionSelectionConfig& config,
                                 CameraInsertionSelectionResult& result,
                                 const std::vector<RegisteredCamera>& registered,
                                 const CameraInsertionCalibrationState& calibrations) {
    RASSERT(job < bundle_order.size(), job, bundle_order.size());
    const std::size_t candidate_index = bundle_order[job];
    RASSERT(candidate_index < result.candidates.size(), candidate_index, result.candidates.size());
    CameraInsertionCandidate& candidate = result.candidates[candidate_index];

    CameraInsertionInitializerRefinementConfig refinement = config.bundle;
    const std::size_t solver_threads =
        static_cast<std::size_t>(std::max<std::int32_t>(result.bundle_solver_threads_per_job, 0));
    const std::size_t active_solver_threads = result.bundle_worker_count * solver_threads;
    RASSERT(active_solver_threads >= 1U && active_solver_threads <= config.total_thread_budget &&
                active_solver_threads <= config.ba_total_thread_budget,
            active_solver_threads, config.total_thread_budget, config.ba_total_thread_budget);
    refinement.solver_num_threads = result.bundle_solver_threads_per_job;
    // Concurrent candidates x proposal workers x solver threads stays within
    // both budgets.
    const std::size_t budget = std::min(config.total_thread_budget, config.ba_total_thread_budget);
    const std::size_t q = std::max<std::size_t>(1U, budget / active_solver_threads);
    const std::size_t workers = std::max<std::size_t>(1U, std::min(q, candidate.initializers.size()));
    refinement.maximum_proposal_workers =
        static_cast<std::int32_t>(std::min<std::size_t>(workers, std::numeric_limits<std::int32_t>::max()));

    // A track with neither a registered observation nor an existing point is
    // a single ray that no proposal can place: it would fail every proposal
    // of a candidate that shares tracks with images still to come. The
    // bundles refine the other tracks; the candidate's evidence stays whole.
    const auto unplaceable = [](const CameraInsertionEvidenceTrack& track) {
        return !track.has_point && track.anchors.empty();
    };
    if (!candidate.evidence.valid ||
        std::none_of(candidate.evidence.tracks.begin(), candidate.evidence.tracks.end(), unplaceable)) {
        candidate.bundle = refineCameraInsertionInitializers(candidate.evidence, candidate.initializers, registered,
                                                             calibrations, refinement);
        return;
    }
    CameraInsertionEvidence placeable = candidate.evidence;
    std::erase_if(placeable.tracks, unplaceable);
    if (placeable.tracks.empty()) {
        CameraInsertionBundleResult nothing;
        nothing.reason = "NO_ADMISSIBLE_COMMON_BUNDLE_PROPOSAL";
        candidate.bundle = std::move(nothing);
        return;
    }
    candidate.bundle =
        refineCameraInsertionInitializers(placeable, candidate.initializers, registered, calibrations, refinement);
}

}  // namespace kestrivan::algorithms::sfm
