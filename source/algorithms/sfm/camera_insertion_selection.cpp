#include "algorithms/sfm/camera_insertion_selection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "algorithms/sfm/camera_insertion_bundle_refinement.h"
#include "algorithms/sfm/camera_insertion_candidate_scoring.h"
#include "algorithms/sfm/camera_insertion_cheap_screening.h"
#include "algorithms/sfm/camera_insertion_evidence.h"
#include "algorithms/sfm/camera_insertion_selection_orders.h"
#include "algorithms/sfm/indexed_parallel_jobs.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

using Clock = std::chrono::steady_clock;

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count()) / 1e9;
}

const CameraInsertionBundleProposal* selectedProposal(const CameraInsertionCandidate& candidate) {
    const CameraInsertionBundleResult& bundle = candidate.bundle;
    if (bundle.selected_proposal_index < 0) {
        return nullptr;
    }
    RASSERT(static_cast<std::size_t>(bundle.selected_proposal_index) < bundle.proposals.size(),
            bundle.selected_proposal_index, bundle.proposals.size());
    return &bundle.proposals[static_cast<std::size_t>(bundle.selected_proposal_index)];
}

void checkSelectionConfig(const CameraInsertionSelectionConfig& config) {
    const CameraInsertionAdaptiveBundleConfig& adaptive = config.adaptive_bundle;
    RASSERT(config.total_thread_budget >= 1U && config.ba_total_thread_budget >= 1U &&
                config.maximum_ba_solver_threads >= 1 && config.maximum_initializer_candidates > 0 &&
                config.maximum_shortlisted_candidates > 0 &&
                config.maximum_shortlisted_candidates <= config.maximum_initializer_candidates &&
                (!adaptive.enabled || (adaptive.minimum_factor_observations > 0U && adaptive.minimum_existing_points > 0)) &&
                config.primary_initializer_candidate_count > 0 &&
                std::isfinite(config.maximum_shortlisted_candidate_cost_ratio) &&
                config.maximum_shortlisted_candidate_cost_ratio >= 1.0 &&
                std::isfinite(config.minimum_primary_baseline_expansion_ratio) &&
                config.minimum_primary_baseline_expansion_ratio > 1.0,
            config.total_thread_budget, config.ba_total_thread_budget, config.maximum_ba_solver_threads,
            config.maximum_initializer_candidates, config.maximum_shortlisted_candidates,
            config.primary_initializer_candidate_count, config.maximum_shortlisted_candidate_cost_ratio,
            config.minimum_primary_baseline_expansion_ratio);
}

}  // namespace

void chooseCameraInsertionCandidate(CameraInsertionSelectionResult& result,
                                    const CameraInsertionSelectionConfig& config) {
    // A costly proposal is only believable when the existing network supports
    // it, or when it at least connects to cameras still to come.
    const double gross_cost_limit = 2.0 * config.bundle.huber_delta_px * config.bundle.maximum_residual_median_px;
    const std::int32_t minimum_network_inliers = config.initializer.minimum_pnp_evidence_weight;
    std::vector<std::size_t> admissible;
    for (std::size_t i = 0; i < result.candidates.size(); ++i) {
        CameraInsertionCandidate& candidate = result.candidates[i];
        const CameraInsertionBundleProposal* p = selectedProposal(candidate);
        if (p == nullptr) {
            continue;
        }
        RASSERT(candidate.bundle_shortlist_rank >= 0, candidate.image_id, candidate.bundle_shortlist_rank);
        if (!candidate.gross_unsupported_rejected && p->robust_cost_per_valid > gross_cost_limit &&
            (p->accepted_network_inliers < minimum_network_inliers ||
             (p->accepted_network_inliers == 0 && candidate.future_tracks == 0))) {
            candidate.gross_unsupported_rejected = true;
        }
        if (!candidate.gross_unsupported_rejected) {
            admissible.push_back(i);
        }
    }

    // The reference is the cheapest admissible candidate; the first wins ties.
    const CameraInsertionCandidate* reference = nullptr;
    const CameraInsertionBundleProposal* reference_proposal = nullptr;
    for (const std::size_t i : admissible) {
        const CameraInsertionBundleProposal* p = selectedProposal(result.candidates[i]);
        if (reference_proposal == nullptr || p->robust_cost_per_valid < reference_proposal->robust_cost_per_valid) {
            reference = &result.candidates[i];
            reference_proposal = p;
        }
    }

    // A candidate leaves the choice when the reference beats it on both the
    // network cost and the own cost, unless it brings connectivity the
    // reference lacks or a clearly wider baseline.
    const CameraInsertionCandidate* winner = nullptr;
    for (const std::size_t i : admissible) {
        const CameraInsertionCandidate& candidate = result.candidates[i];
        const CameraInsertionBundleProposal* p = selectedProposal(candidate);
        bool dominated = false;
        if (&candidate != reference) {
            const double r_network = reference_proposal->accepted_network_truncated_cost;
            const double c_network = p->accepted_network_truncated_cost;
            const bool worse_network = r_network >= 0.0 && c_network >= 0.0 && c_network > r_network + 1e-12;
            const bool worse_cost = p->robust_cost_per_valid >
                                    reference_proposal->robust_cost_per_valid *
                                            config.maximum_shortlisted_candidate_cost_ratio +
                                        1e-12;
            const std::int32_t min_pairs = config.initializer.min_pair_correspondences;
            const bool connectivity_override =
                candidate.future_tracks >= min_pairs && reference->future_tracks < min_pairs;
            const bool baseline_override =
                reference_proposal->candidate_baseline_median > 0.0 &&
                p->candidate_baseline_median >
                    reference_proposal->candidate_baseline_median * config.minimum_primary_baseline_expansion_ratio;
            dominated = worse_network && worse_cost && !connectivity_override && !baseline_override;
        }
        if (!dominated && (winner == nullptr || candidate.bundle_shortlist_rank < winner->bundle_shortlist_rank)) {
            winner = &candidate;
        }
    }

    result.success = winner != nullptr;
    if (winner == nullptr) {
        result.selected_image_id = -1;
        result.pose = {1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        result.committable_points.clear();
        result.reason = "NO_ADMISSIBLE_SHORTLISTED_CAMERA_INSERTION";
        return;
    }
    const CameraInsertionBundleProposal* chosen = selectedProposal(*winner);
    result.selected_image_id = winner->image_id;
    result.pose = chosen->pose;
    result.committable_points = chosen->committable_points;
    result.reason = "NON_DOMINATED_DIVERSITY_RANK_WITH_CONFIRMED_COST_OVERRIDE";
}

CameraInsertionSelectionResult selectAndRefineCameraInsertion(const std::vector<std::int32_t>& candidate_image_ids,
                                                              const std::vector<RegisteredCamera>& registered,
                                                              const std::vector<TriangulatedPoint>& existing_points,
                                                              const std::vector<FeatureTrack>& tracks,
                                                              const KeypointMap& keypoints,
                                                              const CameraInsertionCalibrationState& calibrations,
                                                              const CameraInsertionSelectionConfig& config,
                                                              const TrackObservationIndex* track_observation_index,
                                                              CameraInsertionTrackExclusion exclusion) {
    CameraInsertionSelectionResult result;
    checkSelectionConfig(config);
    result.total_thread_budget = config.total_thread_budget;
    result.ba_total_thread_budget = config.ba_total_thread_budget;
    result.maximum_ba_solver_threads = config.maximum_ba_solver_threads;
    result.adaptive_bundle = config.adaptive_bundle;

    std::vector<std::int32_t> ids = candidate_image_ids;
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    const Clock::time_point start = Clock::now();
    std::unordered_map<std::int32_t, std::int64_t> candidate_index_by_image;
    candidate_index_by_image.reserve(ids.size());
    result.candidates.reserve(ids.size());
    for (const std::int32_t id : ids) {
        candidate_index_by_image.emplace(id, static_cast<std::int64_t>(result.candidates.size()));
        result.candidates.emplace_back().image_id = id;
    }

    std::unordered_set<std::int32_t> registered_ids;
    registered_ids.reserve(registered.size());
    for (const RegisteredCamera& camera : registered) {
        registered_ids.insert(camera.image_id);
    }
    std::unordered_set<std::int32_t> existing_point_track_ids;
    existing_point_track_ids.reserve(existing_points.size());
    for (const TriangulatedPoint& point : existing_points) {
        existing_point_track_ids.insert(point.track_id);
    }

    // Screening builds its own image lookup; its time counts as indexing.
    const Clock::time_point screening_time = Clock::now();
    const CheapEvidenceScreening screening = screenCheapEvidence(
        {config, candidate_index_by_image, registered_ids, existing_point_track_ids, tracks, exclusion}, result);
    result.cheap_image_lookup_slots = screening.image_lookup_slots;
    result.cheap_connectivity_bitset = screening.connectivity_bitset;
    result.cheap_evidence_workers_used = screening.workers_used;
    result.cheap_min_worker_seconds = screening.min_worker_seconds;
    result.cheap_max_worker_seconds = screening.max_worker_seconds;
    for (std::size_t i = 0; i < result.candidates.size(); ++i) {
        CameraInsertionCandidate& candidate = result.candidates[i];
        candidate.future_cameras = static_cast<std::int32_t>(
            std::min<std::size_t>(cheapFutureCameras(screening, i), std::numeric_limits<std::int32_t>::max()));
        candidate.future_tracks = screening.scores[i].future_tracks;
        candidate.future_observations = screening.scores[i].future_observations;
    }

    std::vector<std::size_t> initializer_order(result.candidates.size());
    for (std::size_t i = 0; i < initializer_order.size(); ++i) {
        initializer_order[i] = i;
    }
    std::sort(initializer_order.begin(), initializer_order.end(), [&](std::size_t a, std::size_t b) {
        return cheapScoreBefore(a, b, screening.scores, result.candidates);
    });
    const std::size_t evidence_candidate_limit = 2U * static_cast<std::size_t>(config.maximum_initializer_candidates);
    const std::vector<std::size_t> evidence_jobs(
        initializer_order.begin(),
        initializer_order.begin() + static_cast<std::ptrdiff_t>(std::min(initializer_order.size(), evidence_candidate_limit)));
    RASSERT(evidence_jobs.size() <= initializer_order.size(), evidence_jobs.size(), initializer_order.size());
    const Clock::time_point ranking_time = Clock::now();

    InsertionPointIndex existing_points_by_track;
    existing_points_by_track.reserve(existing_points.size());
    for (const TriangulatedPoint& point : existing_points) {
        const auto inserted = existing_points_by_track.emplace(point.track_id, point.xyz);
        RASSERT(inserted.second, point.track_id);
    }
    RASSERT(existing_points_by_track.size() == existing_points.size(), existing_points_by_track.size(),
            existing_points.size());

    const Clock::time_point evidence_start = Clock::now();
    const bool temporal_mode = config.temporal_evidence.track_moments.originalIdExtent() != 0U;
    const CameraInsertionEvidenceJobContext evidence_context{evidence_jobs,
                                                             result,
                                                             track_observation_index,
                                                             config,
                                                             temporal_mode,
                                                             registered,
                                                             existing_points,
                                                             tracks,
                                                             keypoints,
                                                             calibrations,
                                                             &existing_points_by_track,
                                                             exclusion};
    result.evidence_workers = std::min(evidence_jobs.size(), config.total_thread_budget);
    runIndexedCandidateJobs(evidence_jobs.size(), config.total_thread_budget,
                            [&](std::size_t job) { runCameraInsertionEvidenceJob(evidence_context, job); });
    result.evidence_screened_candidates = static_cast<std::int32_t>(evidence_jobs.size());
    for (const std::size_t i : evidence_jobs) {
        result.valid_evidence_candidates += result.candidates[i].evidence.valid ? 1 : 0;
    }
    const Clock::time_point evidence_end = Clock::now();

    std::sort(initializer_order.begin(), initializer_order.end(),
              [&](std::size_t a, std::size_t b) { return evidenceBefore(a, b, result.candidates); });
    const Clock::time_point initializer_start = Clock::now();
    std::vector<std::size_t> initializer_jobs;
    for (const std::size_t i : initializer_order) {
        if (initializer_jobs.size() >= static_cast<std::size_t>(config.maximum_initializer_candidates)) {
            break;
        }
        CameraInsertionCandidate& candidate = result.candidates[i];
        if (candidate.evidence.valid) {
            candidate.initializer_screened = true;
            candidate.initializer_screen_rank = static_cast<std::int32_t>(initializer_jobs.size());
            initializer_jobs.push_back(i);
        }
    }
    result.initializer_workers = std::min(initializer_jobs.size(), config.total_thread_budget);
    CameraInsertionInitializerConfig initializer_config = config.initializer;
    if (!initializer_jobs.empty()) {
        // Concurrent candidates share the thread budget with their own
        // inner workers.
        const std::int32_t per_job = static_cast<std::int32_t>(std::min<std::size_t>(
            std::max<std::size_t>(1U, config.total_thread_budget / result.initializer_workers),
            std::numeric_limits<std::int32_t>::max()));
        initializer_config.maximum_bearing_edge_workers =
            std::min(std::max(1, initializer_config.maximum_bearing_anchors), per_job);
        initializer_config.maximum_metric_pnp_workers = std::min(initializer_config.maximum_metric_pnp_workers, per_job);
    }
    runIndexedCandidateJobs(initializer_jobs.size(), config.total_thread_budget, [&](std::size_t job) {
        runCameraInsertionInitializerJob(job, initializer_jobs, result, registered, calibrations, initializer_config);
    });
    result.initializer_candidates = static_cast<std::int32_t>(initializer_jobs.size());
    const Clock::time_point initializer_end = Clock::now();

    // One candidate per initializer family first, so that a family that the
    // evidence order undervalues still gets a bundle; then evidence order.
    std::vector<std::size_t> bundle_order;
    appendBestBearingCandidate(bundle_order, config, result.candidates);
    appendBestMetricPnpCandidate(bundle_order, config, result.candidates);
    for (;;) {
        const std::size_t before = bundle_order.size();
        appendBestBundleCandidate(bundle_order, config, result.candidates);
        if (bundle_order.size() == before ||
            bundle_order.size() >= static_cast<std::size_t>(config.maximum_shortlisted_candidates)) {
            break;
        }
    }
    result.candidates_before_adaptive = static_cast<std::int32_t>(bundle_order.size());

    if (!bundle_order.empty()) {
        RASSERT(bundle_order.front() < result.candidates.size(), bundle_order.front(), result.candidates.size());
        const CameraInsertionCandidate& primary = result.candidates[bundle_order.front()];
        result.primary_existing_points = primary.evidence.existing_points;
        std::size_t factor_observations = 0;
        for (const CameraInsertionEvidenceTrack& track : primary.evidence.tracks) {
            const std::size_t observations = track.anchors.size() + 1U;
            RASSERT(factor_observations <= std::numeric_limits<std::size_t>::max() - observations, factor_observations,
                    observations);
            factor_observations += observations;
        }
        result.adaptive_primary_factor_observations = factor_observations;
        const CameraInsertionAdaptiveBundleConfig& adaptive = config.adaptive_bundle;
        // A large graph makes every extra bundle expensive; the primary
        // candidate is then the only one refined.
        if (adaptive.enabled && bundle_order.size() > 1U &&
            factor_observations >= adaptive.minimum_factor_observations &&
            result.primary_existing_points >= adaptive.minimum_existing_points) {
            bundle_order.resize(1U);
            result.adaptive_applied = true;
        }
    }

    const Clock::time_point bundle_start = Clock::now();
    for (std::size_t n = 0; n < bundle_order.size(); ++n) {
        CameraInsertionCandidate& candidate = result.candidates[bundle_order[n]];
        candidate.bundle_shortlisted = true;
        candidate.bundle_shortlist_rank = static_cast<std::int32_t>(n);
    }
    const std::size_t thread_budget = std::min(config.total_thread_budget, config.ba_total_thread_budget);
    result.bundle_worker_count = std::min(thread_budget, bundle_order.size());
    if (!bundle_order.empty()) {
        result.bundle_solver_threads_per_job = static_cast<std::int32_t>(std::min<std::size_t>(
            std::max<std::size_t>(1U, thread_budget / result.bundle_worker_count),
            static_cast<std::size_t>(config.maximum_ba_solver_threads)));
        RASSERT(result.bundle_worker_count >= 1U && result.bundle_solver_threads_per_job >= 1,
                result.bundle_worker_count, result.bundle_solver_threads_per_job);
        runIndexedCandidateJobs(bundle_order.size(), result.bundle_worker_count, [&](std::size_t job) {
            runCameraInsertionBundleJob(job, bundle_order, config, result, registered, calibrations);
        });
    }
    result.bundle_candidates = static_cast<std::int32_t>(bundle_order.size());
    const Clock::time_point bundle_end = Clock::now();

    chooseCameraInsertionCandidate(result, config);

    result.evidence_seconds = secondsBetween(start, evidence_end);
    result.evidence_index_seconds =
        secondsBetween(start, screening_time) + secondsBetween(ranking_time, evidence_start);
    result.evidence_cheap_score_seconds = secondsBetween(screening_time, ranking_time);
    result.evidence_full_build_seconds = secondsBetween(evidence_start, evidence_end);
    result.initializer_seconds = secondsBetween(initializer_start, initializer_end);
    result.bundle_seconds = secondsBetween(bundle_start, bundle_end);
    return result;
}

}  // namespace kestrivan::algorithms::sfm
