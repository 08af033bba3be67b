#include "algorithms/sfm/camera_insertion_cheap_screening.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <tuple>

#include "algorithms/sfm/cheap_evidence_storage.h"
#include "algorithms/sfm/indexed_parallel_jobs.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
}

// The moment order: existing-point tracks, then registered tracks, then
// registered observations.
auto momentKey(const CheapEvidenceScore& score) {
    return std::make_tuple(score.existing_point_tracks, score.registered_tracks, score.registered_observations);
}

// Every track in order on the calling thread, into `reference`, and checks
// that the merged workspace holds exactly the same scores and sets.
void proveAgainstSerialPass(const CheapEvidenceContext& context,
                            const CheapEvidenceWorkspace& merged,
                            CheapEvidenceWorkspace& reference,
                            std::size_t candidates,
                            std::size_t moments) {
    for (const FeatureTrack& track : context.tracks) {
        if (context.exclusion.excludes(track.track_id)) {
            continue;
        }
        accumulateCheapTrackEvidence(context, track, reference);
    }
    const std::vector<CheapEvidenceScore>& cheap_scores = merged.scores;
    const std::vector<std::vector<CheapEvidenceScore>>& temporal_scores = merged.temporal_scores;
    const std::vector<CheapConnectivitySet>& future_connected_cameras = merged.future;
    const std::vector<std::vector<CheapConnectivitySet>>& temporal_future_connected_cameras = merged.temporal_future;
    RASSERT(cheap_scores == reference.scores && temporal_scores == reference.temporal_scores);
    for (std::size_t candidate = 0; candidate < candidates; ++candidate) {
        RASSERT(future_connected_cameras.at(candidate).sameMembership(reference.future.at(candidate)), candidate);
        if (!context.temporal_candidates) {
            continue;
        }
        for (std::size_t moment = 0; moment < moments; ++moment) {
            RASSERT(temporal_future_connected_cameras.at(candidate).at(moment).sameMembership(
                        reference.temporal_future.at(candidate).at(moment)),
                    candidate, moment);
        }
    }
}

}  // namespace

CheapEvidenceScreening screenCheapEvidence(const CheapEvidenceScreeningInput& input,
                                           CameraInsertionSelectionResult& result) {
    const CameraInsertionSelectionConfig& config = input.config;
    RASSERT(!config.verify_dense_cheap_evidence_image_lookup || config.dense_cheap_evidence_image_lookup);
    RASSERT(config.cheap_evidence_workers >= 1 && config.total_thread_budget >= 1, config.cheap_evidence_workers,
            config.total_thread_budget);
    const std::size_t candidates = result.candidates.size();
    std::vector<std::int32_t> candidate_image_ids;
    candidate_image_ids.reserve(candidates);
    for (const CameraInsertionCandidate& candidate : result.candidates) {
        candidate_image_ids.push_back(candidate.image_id);
    }

    CheapEvidenceScreening screening;
    CheapEvidenceImageTable table;
    if (config.dense_cheap_evidence_image_lookup) {
        table = buildCheapEvidenceImageTable(candidate_image_ids, input.registered_image_ids);
        SfmLogLine(std::cerr) << "[cheap-evidence-image-index] policy=dense_prefix_sparse_fallback"
                              << " candidate_images=" << candidates
                              << " registered_images=" << input.registered_image_ids.size()
                              << " maximum_image_id=" << table.maximum_image_id << " slots=" << table.slots.size()
                              << " slot_limit=" << kCheapImageSlotLimit
                              << " bytes=" << kCheapImageSlotBytes * table.slots.size()
                              << " outside_prefix=original_hash"
                              << " per_observation_reference_verify="
                              << (config.verify_dense_cheap_evidence_image_lookup ? 1 : 0) << '\n';
    }
    screening.image_lookup_slots = table.slots.size();

    const CameraInsertionTemporalEvidence& temporal = config.temporal_evidence;
    const bool temporal_mode = temporal.track_moments.originalIdExtent() != 0U;
    if (temporal_mode) {
        RASSERT(temporal.moment_count >= 2 && temporal.moment_count == temporal.track_moments.momentCount(),
                temporal.moment_count, temporal.track_moments.momentCount());
    }
    const std::size_t moments = temporal_mode ? static_cast<std::size_t>(temporal.moment_count) : 0U;

    const std::span<const FeatureTrack> tracks = input.tracks;
    std::size_t planned_workers = 1;
    if (candidates > 0U) {
        planned_workers = std::min({config.cheap_evidence_workers, config.total_thread_budget,
                                    std::max<std::size_t>(1U, tracks.size())});
    }
    const bool planned_shadow = planned_workers > 1U && config.verify_bitset_cheap_evidence_connectivity;
    const std::size_t copies = planned_workers + (planned_shadow ? 1U : 0U);
    const std::size_t row_sets = temporal_mode ? moments + 1U : 1U;
    const CheapConnectivityPlan plan = planCheapConnectivity(candidates, row_sets, copies);
    const bool bitset = config.bitset_cheap_evidence_connectivity && plan.within_cap;
    screening.connectivity_bitset = bitset;
    if (config.bitset_cheap_evidence_connectivity) {
        SfmLogLine(std::cerr) << "[cheap-evidence-connectivity] requested=bitset"
                              << " selected=" << (bitset ? "bitset" : "hash_reference") << " candidates=" << candidates
                              << " row_sets=" << row_sets << " worker_copies=" << planned_workers
                              << " serial_shadow_copies=" << (planned_shadow ? 1 : 0)
                              << " words_per_row=" << plan.words_per_row
                              << " payload_limit_bytes=" << kCheapConnectivityPayloadLimitBytes
                              << " payload_bytes=" << (bitset ? plan.payload_bytes : 0U)
                              << " cap_exceeded=" << (plan.within_cap ? 0 : 1) << " per_insert_reference_verify="
                              << (config.verify_bitset_cheap_evidence_connectivity ? 1 : 0) << '\n';
    }
    // Hash sets cannot be merged: without bitsets one worker does the whole
    // pass, and there is no bitset to verify.
    const std::size_t workers = bitset ? planned_workers : 1U;
    const bool verify_sets = bitset && config.verify_bitset_cheap_evidence_connectivity;
    const bool shadow = bitset && planned_shadow;

    const CheapConnectivitySet prototype(candidates, bitset, verify_sets);
    std::vector<CheapEvidenceWorkspace> cheap_workspaces(workers);
    RASSERT(!cheap_workspaces.empty());
    for (CheapEvidenceWorkspace& workspace : cheap_workspaces) {
        prepareCheapEvidenceWorkspace(workspace, candidates, prototype, temporal.moment_count, temporal_mode);
    }
    const CheapEvidenceContext context{table.slots,
                                       input.registered_image_ids,
                                       input.candidate_index_by_image,
                                       config,
                                       input.existing_point_track_ids,
                                       temporal_mode,
                                       result,
                                       tracks,
                                       input.exclusion};
    runIndexedCandidateJobs(workers, workers, [&](std::size_t worker) {
        runCheapEvidenceWorker(context, cheap_workspaces, worker);
    });
    screening.workers_used = workers;
    screening.min_worker_seconds = cheap_workspaces.front().active_seconds;
    screening.max_worker_seconds = cheap_workspaces.front().active_seconds;
    for (const CheapEvidenceWorkspace& workspace : cheap_workspaces) {
        screening.min_worker_seconds = std::min(screening.min_worker_seconds, workspace.active_seconds);
        screening.max_worker_seconds = std::max(screening.max_worker_seconds, workspace.active_seconds);
    }
    mergeCheapEvidenceWorkspaces(cheap_workspaces, candidates, temporal_mode, temporal.moment_count);
    CheapEvidenceWorkspace& merged = cheap_workspaces.front();

    if (shadow) {
        const auto start = std::chrono::steady_clock::now();
        CheapEvidenceWorkspace reference;
        prepareCheapEvidenceWorkspace(reference, candidates, prototype, temporal.moment_count, temporal_mode);
        proveAgainstSerialPass(context, merged, reference, candidates, moments);
        SfmLogLine(std::cerr) << "[cheap-evidence-serial-shadow] all_scores_and_memberships=equal"
                              << " candidates=" << candidates << " row_sets=" << row_sets
                              << " parallel_workers=" << workers << " seconds=" << secondsSince(start)
                              << " proof_only_timing=1" << '\n';
    }
    if (config.cheap_evidence_workers > 1U) {
        SfmLogLine(std::cerr) << "[cheap-evidence-workers] requested=" << config.cheap_evidence_workers
                              << " effective=" << workers << " total_budget=" << config.total_thread_budget
                              << " tracks=" << tracks.size() << " partition=stable_contiguous"
                              << " merge=checked_integer_sum_bitset_union"
                              << " min_active_seconds=" << screening.min_worker_seconds
                              << " max_active_seconds=" << screening.max_worker_seconds << '\n';
    }

    if (temporal_mode) {
        for (std::size_t candidate = 0; candidate < candidates; ++candidate) {
            const std::vector<CheapEvidenceScore>& by_moment = merged.temporal_scores[candidate];
            std::size_t best = 0;
            for (std::size_t moment = 1; moment < moments; ++moment) {
                if (momentKey(by_moment[moment]) > momentKey(by_moment[best])) {
                    best = moment;
                }
            }
            merged.scores[candidate] = by_moment[best];
            merged.future[candidate] = merged.temporal_future[candidate][best];
            result.candidates[candidate].evidence_moment_id = static_cast<std::int32_t>(best);
        }
    }
    screening.scores = std::move(merged.scores);
    screening.future = std::move(merged.future);
    return screening;
}

std::size_t cheapFutureCameras(const CheapEvidenceScreening& screening, std::size_t index) {
    const std::vector<CheapEvidenceScore>& cheap_scores = screening.scores;
    const std::vector<CheapConnectivitySet>& future_connected_cameras = screening.future;
    RASSERT(index < cheap_scores.size() && index < future_connected_cameras.size(), index, cheap_scores.size(),
            future_connected_cameras.size());
    return future_connected_cameras[index].size();
}

}  // namespace kestrivan::algorithms::sfm
