#include "algorithms/sfm/calibration_group_scout_focal_sweep.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <tuple>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/calibration_group_scout_focal_sweep_domain.h"
#include "algorithms/sfm/calibration_group_scout_run_config.h"
#include "algorithms/sfm/calibration_group_scout_shadow_domain.h"
#include "algorithms/sfm/calibration_group_scout_shadow_quality.h"
#include "algorithms/sfm/frame_focal_domain_selector.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

using Clock = std::chrono::steady_clock;

// Largest fixed-focal domain an explicit domain may hold.
constexpr std::size_t kFastRigCalibrationBootstrapCameras = 8;

double secondsSince(Clock::time_point start) {
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count()) /
           1e9;
}

const char* projectionName(CentralCameraProjection projection) {
    switch (projection) {
        case CentralCameraProjection::Frame:
            return "frame";
        case CentralCameraProjection::Equidistant:
            return "equidistant";
        case CentralCameraProjection::Equisolid:
            return "equisolid";
    }
    return "invalid";
}

std::string joined(const std::vector<std::int32_t>& ids) {
    std::string text;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        text += std::to_string(ids[i]);
    }
    return text;
}

// A p95 below 0 (no measurement) or NaN ranks as the worst possible.
double rankedP95(double p95) { return (std::isnan(p95) || p95 < 0.0) ? std::numeric_limits<double>::infinity() : p95; }

// The ranking keys as one tuple, larger is better.
auto rankingKey(const FocalSweepCandidate& c) {
    return std::make_tuple(c.cameras, c.reliable_points_20px, -rankedP95(c.p95_px), c.points, -std::abs(c.exponent),
                           -c.candidate_id);
}

}  // namespace

IncrementalSfmConfig makeFixedFocalShadowRunConfig(const std::vector<std::int32_t>& domain_image_ids) {
    IncrementalSfmConfig config = makeCalibrationScoutRunConfig(1);
    config.allowed_image_ids = domain_image_ids;
    config.target_projections_per_camera = 0;
    config.stall_recovery_full_ba_cycles = 0;
    config.complete_ba_camera_interval = 0;
    config.minimum_camera_additions_before_complete_ba = 0;
    config.maximum_remaining_images_before_final_ba = 0;
    config.final_ba_flag = false;
    config.required_intrinsics = fixedIntrinsicsFreeMask();
    return config;
}

void runFixedFocalShadowTrial(const FixedFocalSweepContext& context, std::size_t index) noexcept {
    try {
        const Clock::time_point start = Clock::now();
        const std::int32_t exponent = context.exponents->at(index);
        const double scale = std::pow(1.1, exponent);

        SfmCalibrationState candidate_state = *context.initial_calibration_state;
        const auto group =
            std::find_if(candidate_state.groups.begin(), candidate_state.groups.end(),
                         [&context](const SfmCalibrationGroup& g) { return g.group_id == context.group_id; });
        RASSERT(group != candidate_state.groups.end(), index, context.group_id, candidate_state.groups.size());
        group->calibration.f *= scale;
        group->calibration.b1 *= scale;

        const auto image_count = static_cast<std::int32_t>(context.sorted_image_ids->size());
        const SfmProjectionAdapters adapters = buildSfmProjectionAdapters(candidate_state, image_count, true);
        CalibrationScoutSeedRequest seed_request;
        seed_request.sorted_image_ids = context.domain_image_ids;
        seed_request.tracks = context.tracks;
        seed_request.covisibility = context.covisibility;
        seed_request.pairwise_matches = context.pairwise_matches;
        seed_request.keypoints = context.keypoints;
        seed_request.pinhole_by_image = &adapters.pinhole_by_image;
        seed_request.metashape_by_image = &adapters.metashape_by_image;
        seed_request.image_sizes = context.image_sizes;
        seed_request.forced_image_a = context.forced_seed_image_a;
        seed_request.forced_image_b = context.forced_seed_image_b;
        seed_request.maximum_proxy_candidates = 50;
        seed_request.maximum_third_view_candidates = 20;
        seed_request.maximum_workers = 1;
        seed_request.calibrated_frame_seed = true;
        CalibrationScoutSeed seed = context.stages->seed(seed_request);

        FocalSweepCandidate candidate;
        candidate.candidate_id = static_cast<std::int32_t>(index);
        candidate.exponent = exponent;
        candidate.scale = scale;
        candidate.f = group->calibration.f;
        candidate.seed_success = seed.success;
        candidate.seed_image_a = seed.image_a;
        candidate.seed_image_b = seed.image_b;
        candidate.domain_cameras = static_cast<std::int32_t>(context.domain_image_ids->size());
        candidate.reason = seed.success ? "FIXED_FOCAL_SHADOW_ATTEMPTED" : seed.failure_reason;

        // A seed that succeeded without a point gets no shadow: the run would
        // refuse it outright.
        if (seed.success && seed.seed_cameras.size() == 2U && !seed.seed_points.empty()) {
            CalibrationScoutRunRequest request;
            request.dataset.image_count = image_count;
            request.dataset.tracks = context.tracks;
            request.dataset.covisibility = context.covisibility;
            request.dataset.keypoints = context.keypoints;
            request.dataset.calibration_state = &candidate_state;
            request.dataset.pinhole_calibrations = &adapters.pinhole_by_image;
            request.dataset.frame_calibrations = &adapters.metashape_by_image;
            request.dataset.rig = nullptr;
            request.dataset.compatibility_intrinsics = adapters.compatibility_intrinsics;
            request.seed_image_a = seed.image_a;
            request.seed_image_b = seed.image_b;
            request.seed_cameras = seed.seed_cameras;
            request.seed_points = seed.seed_points;
            CalibrationScoutRunOutcome run =
                context.stages->run_incremental_sfm(request, makeFixedFocalShadowRunConfig(*context.domain_image_ids));
            candidate.cameras = static_cast<std::int32_t>(run.cameras.size());
            candidate.points = static_cast<std::int32_t>(run.points.size());
            const ShadowQuality quality = evaluateShadowQuality(run.cameras, run.points, *context.tracks,
                                                                *context.keypoints, adapters.metashape_by_image);
            candidate.reliable_points_20px = quality.reliable_points_20px;
            candidate.observations = quality.observations;
            candidate.median_px = quality.median_px;
            candidate.p95_px = quality.p95_px;
            candidate.reason = candidate.cameras == candidate.domain_cameras ? "COMPLETE_FIXED_FOCAL_SHADOW"
                                                                             : "PARTIAL_FIXED_FOCAL_SHADOW";
            FocalSweepCandidateState state;
            state.cameras = std::move(run.cameras);
            state.points = std::move(run.points);
            state.calibration_state = std::move(candidate_state);
            state.seed = std::move(seed);
            context.candidate_states->at(index) = std::move(state);
        }
        candidate.elapsed_seconds = secondsSince(start);
        context.result->candidates.at(index) = std::move(candidate);
    } catch (...) {
        (*context.exceptions)[index] = std::current_exception();
    }
}

const std::vector<std::int32_t>& ownerFocalSweepExponents(bool frame_projection) {
    static const std::vector<std::int32_t> kFisheye{-5, -4, -3, -2, -1, 0, 1, 2, 3, 4};
    static const std::vector<std::int32_t> kFrame{-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4};
    return frame_projection ? kFrame : kFisheye;
}

std::pair<std::size_t, std::size_t> staticIndexBlock(std::size_t count, std::size_t threads, std::size_t thread) {
    const std::size_t base = count / threads;
    const std::size_t extra = count % threads;
    if (thread < extra) {
        return {thread * (base + 1U), base + 1U};
    }
    return {extra + thread * base, base};
}

bool focalSweepCandidateBetter(const FocalSweepCandidate& challenger, const FocalSweepCandidate& best) {
    return rankingKey(challenger) > rankingKey(best);
}

CalibrationOwnerFocalSweepResult runCalibrationOwnerFocalSweepThenCore8Impl(
    const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covisibility,
    const std::vector<PairwiseMatches>& pairwise_matches,
    const KeypointMap& keypoints,
    const std::vector<std::pair<std::size_t, std::size_t>>& image_sizes,
    const SfmCalibrationState& initial_calibration_state,
    std::int32_t group_id,
    std::int32_t total_thread_budget,
    bool frame_projection,
    std::span<const std::int32_t> explicit_domain_image_ids,
    std::int32_t forced_seed_image_a,
    std::int32_t forced_seed_image_b,
    const OwnerFocalSweepStages& stages) {
    const Clock::time_point start = Clock::now();
    CalibrationOwnerFocalSweepResult result;
    result.group_id = group_id;
    result.calibration_state = initial_calibration_state;

    RASSERT((forced_seed_image_a < 0 && forced_seed_image_b < 0) ||
                (forced_seed_image_a >= 0 && forced_seed_image_b >= 0 && forced_seed_image_a != forced_seed_image_b),
            forced_seed_image_a, forced_seed_image_b);
    const std::size_t n = sorted_image_ids.size();
    RASSERT(!sorted_image_ids.empty() && sorted_image_ids.size() == image_sizes.size() &&
                sorted_image_ids.size() == covisibility.image_count &&
                std::is_sorted(sorted_image_ids.begin(), sorted_image_ids.end()) && sorted_image_ids.front() == 0 &&
                sorted_image_ids.back() == static_cast<std::int32_t>(sorted_image_ids.size()) - 1 &&
                covisibility.covisibility_matrix.size() == covisibility.image_count * covisibility.image_count &&
                total_thread_budget >= 1,
            n, image_sizes.size(), covisibility.image_count, covisibility.covisibility_matrix.size(),
            total_thread_budget);
    const auto initial_group =
        std::find_if(initial_calibration_state.groups.cbegin(), initial_calibration_state.groups.cend(),
                     [group_id](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
    RASSERT(initial_group != initial_calibration_state.groups.cend() && std::isfinite(initial_group->calibration.f) &&
                initial_group->calibration.f > 0.0,
            group_id, initial_calibration_state.groups.size());

    const CentralCameraProjection projection = initial_group->calibration.projection;
    const char* policy = frame_projection ? "frame_fallback_focal_only" : "fisheye_winner_core8";
    const bool eligible = frame_projection ? projection == CentralCameraProjection::Frame
                                           : (projection == CentralCameraProjection::Equidistant ||
                                              projection == CentralCameraProjection::Equisolid);
    if (!eligible) {
        result.reason = frame_projection ? "PROJECTION_NOT_FRAME" : "PROJECTION_NOT_FISHEYE";
        result.elapsed_seconds = secondsSince(start);
        SfmLogLine(std::cout) << "[calibration-owner-focal-sweep] RESULT group_id=" << group_id
                              << " attempted=0 accepted=0 reason=" << result.reason
                              << " projection=" << projectionName(projection)
                              << " eligible_projection=" << (frame_projection ? "frame" : "fisheye")
                              << " policy=" << policy
                              << " calibration_transfer=keep_initial elapsed_seconds=" << result.elapsed_seconds
                              << " seed=2391\n";
        return result;
    }
    result.attempted = true;
    const std::vector<std::int32_t>& exponents = ownerFocalSweepExponents(frame_projection);

    std::vector<std::int32_t> owner_image_ids;
    for (const auto& [image, owner] : initial_calibration_state.group_by_image) {
        if (owner == group_id) {
            owner_image_ids.push_back(image);
        }
    }
    std::sort(owner_image_ids.begin(), owner_image_ids.end());
    RASSERT(owner_image_ids.size() >= 2U &&
                std::adjacent_find(owner_image_ids.begin(), owner_image_ids.end()) == owner_image_ids.end(),
            group_id, owner_image_ids.size());

    ShadowImageDomain domain;
    if (!explicit_domain_image_ids.empty()) {
        const std::vector<std::int32_t> ids(explicit_domain_image_ids.begin(), explicit_domain_image_ids.end());
        RASSERT(ids.size() >= 3U && ids.size() <= kFastRigCalibrationBootstrapCameras &&
                    std::is_sorted(ids.begin(), ids.end()) && std::adjacent_find(ids.begin(), ids.end()) == ids.end(),
                group_id, ids.size());
        for (const std::int32_t image_id : ids) {
            RASSERT(std::binary_search(owner_image_ids.begin(), owner_image_ids.end(), image_id) &&
                        std::binary_search(sorted_image_ids.begin(), sorted_image_ids.end(), image_id),
                    group_id, image_id);
        }
        domain.image_ids = ids;
        domain.ordered_hash = shadowImageOrderedHash(ids);
    } else {
        domain = ownerFocalSweepDomainCore(sorted_image_ids, covisibility, owner_image_ids, 8U);
    }
    result.domain_image_ids = domain.image_ids;
    result.domain_hash = domain.ordered_hash;

    if (domain.image_ids.size() < 3U) {
        result.reason = "OWNER_POSITIVE_EDGE_COMPONENT_TOO_SMALL";
        result.elapsed_seconds = secondsSince(start);
        SfmLogLine(std::cout) << "[calibration-owner-focal-sweep] RESULT group_id=" << group_id
                              << " accepted=0 reason=" << result.reason << " owner_images=" << owner_image_ids.size()
                              << " domain_images=" << domain.image_ids.size() << " domain_hash=" << domain.ordered_hash
                              << " elapsed_seconds=" << result.elapsed_seconds << " seed=2391\n";
        return result;
    }

    SfmLogLine(std::cout) << "[calibration-owner-focal-sweep] START group_id=" << group_id
                          << " projection=" << projectionName(projection)
                          << " initial_f=" << initial_group->calibration.f
                          << " focal_base=1.1 focal_exponents=" << joined(exponents)
                          << " candidate_count=" << exponents.size() << " owner_images=" << owner_image_ids.size()
                          << " domain_images=" << domain.image_ids.size() << " domain_ids=" << joined(domain.image_ids)
                          << " domain_hash=" << domain.ordered_hash
                          << " candidate_intrinsics=fixed_non_focal_from_first_hypothesis policy=" << policy
                          << " winner_refinement=" << (frame_projection ? "none_fixed_focal_transfer" : "core8")
                          << " geometry_transfer=discard calibration_owner=exact"
                          << " external_reference_evidence=forbidden detected_fiducial_evidence=source_aware_weighted"
                          << " seed=2391\n";

    const std::size_t candidate_count = exponents.size();
    result.candidates.assign(candidate_count, FocalSweepCandidate{});
    std::vector<std::optional<FocalSweepCandidateState>> candidate_states(candidate_count);
    std::vector<std::exception_ptr> exceptions(candidate_count);

    FixedFocalSweepContext context;
    context.exponents = &exponents;
    context.initial_calibration_state = &initial_calibration_state;
    context.group_id = group_id;
    context.sorted_image_ids = &sorted_image_ids;
    context.domain_image_ids = &domain.image_ids;
    context.tracks = &tracks;
    context.covisibility = &covisibility;
    context.pairwise_matches = &pairwise_matches;
    context.keypoints = &keypoints;
    context.image_sizes = &image_sizes;
    context.forced_seed_image_a = forced_seed_image_a;
    context.forced_seed_image_b = forced_seed_image_b;
    context.stages = &stages;
    context.result = &result;
    context.candidate_states = &candidate_states;
    context.exceptions = &exceptions;

    const auto worker_count =
        static_cast<std::int32_t>(std::min<std::size_t>(static_cast<std::size_t>(total_thread_budget), candidate_count));
    {
        const ScopedConcurrentSfmLogging concurrent_logging;
#pragma omp parallel num_threads(worker_count)
        {
            // Contiguous static blocks; each trial writes only its own slots.
            const auto threads = static_cast<std::size_t>(omp_get_num_threads());
            const auto thread = static_cast<std::size_t>(omp_get_thread_num());
            const auto [first, count] = staticIndexBlock(candidate_count, threads, thread);
            for (std::size_t index = first; index < first + count; ++index) {
                runFixedFocalShadowTrial(context, index);
            }
        }
    }
    for (const std::exception_ptr& exception : exceptions) {
        if (exception) {
            std::rethrow_exception(exception);
        }
    }
    for (const FocalSweepCandidate& c : result.candidates) {
        SfmLogLine(std::cout) << "[calibration-owner-focal-sweep] CANDIDATE group_id=" << group_id
                              << " candidate_id=" << c.candidate_id << " exponent=" << c.exponent
                              << " scale=" << c.scale << " f=" << c.f << " seed_success=" << (c.seed_success ? 1 : 0)
                              << " seed=" << c.seed_image_a << "," << c.seed_image_b << " cameras=" << c.cameras
                              << "/" << c.domain_cameras << " points=" << c.points
                              << " reliable_points_20px=" << c.reliable_points_20px
                              << " observations=" << c.observations << " median_px=" << c.median_px
                              << " p95_px=" << c.p95_px << " reason=" << c.reason
                              << " elapsed_seconds=" << c.elapsed_seconds << " worker_count=" << worker_count
                              << " deterministic_seed=2391\n";
    }

    std::size_t winner = candidate_count;
    for (std::size_t i = 0; i < candidate_count; ++i) {
        const FocalSweepCandidate& c = result.candidates[i];
        const bool viable = c.cameras > 2 && candidate_states[i].has_value() &&
                            (!frame_projection || c.cameras == c.domain_cameras);
        if (viable && (winner == candidate_count || focalSweepCandidateBetter(c, result.candidates[winner]))) {
            winner = i;
        }
    }
    if (winner == candidate_count) {
        result.reason = "NO_VIABLE_FIXED_FOCAL_SHADOW";
        result.elapsed_seconds = secondsSince(start);
        SfmLogLine(std::cout) << "[calibration-owner-focal-sweep] RESULT group_id=" << group_id
                              << " accepted=0 reason=" << result.reason << " candidates=" << candidate_count
                              << " viable_candidates=0 elapsed_seconds=" << result.elapsed_seconds << " seed=2391\n";
        return result;
    }
    RASSERT(winner < result.candidates.size() && winner < candidate_states.size() &&
                candidate_states.at(winner).has_value(),
            winner, result.candidates.size(), candidate_states.size());
    const FocalSweepCandidateState selected_state = *candidate_states[winner];
    const FocalSweepCandidate& selected = result.candidates[winner];
    result.selected_candidate_id = selected.candidate_id;
    result.selected_scale = selected.scale;

    if (!frame_projection) {
        // The fisheye ending refines the winner and decides its transfer.
        RASSERT(static_cast<bool>(stages.refine_fisheye_winner), group_id);
        stages.refine_fisheye_winner(result, selected_state, total_thread_budget);
        result.elapsed_seconds = secondsSince(start);
        return result;
    }

    const auto baseline = std::find_if(result.candidates.cbegin(), result.candidates.cend(),
                                       [](const FocalSweepCandidate& c) { return c.exponent == 0; });
    RASSERT(baseline != result.candidates.cend(), group_id, candidate_count);
    const bool interior_winner = winner != 0U && winner + 1U < candidate_count;
    const bool complete_winner = selected.cameras == selected.domain_cameras;
    const bool strict_baseline_gain = rankingKey(*baseline) < rankingKey(selected);
    result.accepted = interior_winner && complete_winner && strict_baseline_gain;
    result.reason = !interior_winner    ? "FRAME_FOCAL_SWEEP_UNBRACKETED_BOUNDARY_WINNER"
                    : !complete_winner  ? "FRAME_FOCAL_SWEEP_INCOMPLETE_WINNER"
                    : !strict_baseline_gain ? "FRAME_FOCAL_SWEEP_NO_STRICT_BASELINE_GAIN"
                                            : "FRAME_FOCAL_SWEEP_FIXED_WINNER_ACCEPTED";
    result.cameras = selected.cameras;
    result.reliable_points_20px = selected.reliable_points_20px;
    result.median_px = selected.median_px;
    result.p95_px = selected.p95_px;
    if (result.accepted) {
        const auto outputGroup =
            std::find_if(result.calibration_state.groups.begin(), result.calibration_state.groups.end(),
                         [group_id](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
        const auto selectedGroup =
            std::find_if(selected_state.calibration_state.groups.cbegin(), selected_state.calibration_state.groups.cend(),
                         [group_id](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
        RASSERT(outputGroup != result.calibration_state.groups.end() &&
                    selectedGroup != selected_state.calibration_state.groups.cend(),
                group_id);
        outputGroup->calibration.f = selectedGroup->calibration.f;
        outputGroup->calibration.b1 = selectedGroup->calibration.b1;
    }
    result.elapsed_seconds = secondsSince(start);
    SfmLogLine(std::cout) << "[calibration-owner-focal-sweep] RESULT group_id=" << group_id
                          << " policy=frame_fallback_focal_only accepted=" << (result.accepted ? 1 : 0)
                          << " reason=" << result.reason << " selected_candidate_id=" << result.selected_candidate_id
                          << " selected_scale=" << result.selected_scale << " selected_fixed_f=" << selected.f
                          << " baseline_f=" << baseline->f << " interior_winner=" << (interior_winner ? 1 : 0)
                          << " complete_winner=" << (complete_winner ? 1 : 0)
                          << " strict_baseline_gain=" << (strict_baseline_gain ? 1 : 0)
                          << " cameras=" << result.cameras << "/" << selected.domain_cameras
                          << " reliable_points_20px=" << result.reliable_points_20px
                          << " median_px=" << result.median_px << " p95_px=" << result.p95_px
                          << " calibration_transfer=" << (result.accepted ? "focal_only_exact_owner" : "keep_initial")
                          << " geometry_transfer=discard elapsed_seconds=" << result.elapsed_seconds
                          << " seed=2391\n";
    return result;
}

CalibrationOwnerFocalSweepResult runCalibrationOwnerFocalSweepThenCore8(
    const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covisibility,
    const std::vector<PairwiseMatches>& pairwise_matches,
    const KeypointMap& keypoints,
    const std::vector<std::pair<std::size_t, std::size_t>>& image_sizes,
    const SfmCalibrationState& initial_calibration_state,
    std::int32_t group_id,
    std::int32_t total_thread_budget,
    bool frame_projection,
    std::span<const std::int32_t> explicit_domain_image_ids,
    const OwnerFocalSweepStages& stages) {
    return runCalibrationOwnerFocalSweepThenCore8Impl(sorted_image_ids, tracks, covisibility, pairwise_matches,
                                                      keypoints, image_sizes, initial_calibration_state, group_id,
                                                      total_thread_budget, frame_projection, explicit_domain_image_ids,
                                                      -1, -1, stages);
}

FrameFocalSweepConsensus selectFrameFocalSweepConsensus(const CalibrationOwnerFocalSweepResult* domain_results,
                                                        std::size_t count) {
    FrameFocalSweepConsensus consensus;
    consensus.domain_count = count;
    if (count != 1U && count != 3U) {
        consensus.reason = "FRAME_FOCAL_UNSUPPORTED_DOMAIN_COUNT";
        return consensus;
    }
    std::vector<std::pair<std::int32_t, std::size_t>> eligible;  // (exponent, domain index)
    for (std::size_t i = 0; i < count; ++i) {
        const CalibrationOwnerFocalSweepResult& result = domain_results[i];
        if (!result.attempted || result.selected_candidate_id < 0) {
            continue;
        }
        const auto candidate =
            std::find_if(result.candidates.cbegin(), result.candidates.cend(), [&result](const FocalSweepCandidate& c) {
                return c.candidate_id == result.selected_candidate_id;
            });
        RASSERT(candidate != result.candidates.cend(), i, result.selected_candidate_id);
        if (candidate->seed_success && candidate->cameras == candidate->domain_cameras &&
            candidate->domain_cameras > 2 && std::isfinite(candidate->median_px) && std::isfinite(candidate->p95_px)) {
            eligible.emplace_back(candidate->exponent, i);
        }
    }
    consensus.eligible_domains = eligible.size();
    if (count == 1U) {
        if (eligible.size() == 1U && domain_results[0].accepted) {
            consensus.representative = eligible[0].second;
            consensus.selected_exponent = eligible[0].first;
            consensus.selected_scale = std::pow(1.1, consensus.selected_exponent);
            consensus.accepted = consensus.selected_exponent != 0;
            consensus.reason = consensus.accepted ? "FRAME_FOCAL_SINGLE_DOMAIN_ACCEPTED"
                                                  : "FRAME_FOCAL_SINGLE_DOMAIN_IDENTITY_NO_CHANGE";
        } else {
            consensus.reason = "FRAME_FOCAL_SINGLE_DOMAIN_REJECTED";
        }
        return consensus;
    }
    if (eligible.size() != 3U) {
        consensus.reason = "FRAME_FOCAL_THREE_DOMAIN_INCOMPLETE";
        return consensus;
    }
    const auto [lowest, highest] = std::minmax_element(eligible.begin(), eligible.end());
    consensus.exponent_span = highest->first - lowest->first;
    std::map<std::int32_t, std::vector<std::size_t>> domains_by_exponent;
    for (const auto& [exponent, index] : eligible) {
        domains_by_exponent[exponent].push_back(index);
    }
    const auto majority = std::find_if(domains_by_exponent.begin(), domains_by_exponent.end(),
                                       [](const auto& entry) { return entry.second.size() >= 2U; });
    if (majority == domains_by_exponent.end()) {
        consensus.reason = "FRAME_FOCAL_THREE_DOMAIN_ALL_DIFFERENT_KEEP_INITIAL";
        return consensus;
    }
    const std::int32_t p = majority->first;
    consensus.representative = majority->second.front();
    consensus.selected_exponent = p;
    consensus.selected_scale = std::pow(1.1, p);
    const std::vector<std::int32_t>& grid = ownerFocalSweepExponents(true);
    if (p == grid.front() || p == grid.back()) {
        // A majority at a grid end is accepted although each domain's own
        // sweep rejected it as unbracketed: two domains agree on it.
        consensus.selected_boundary = true;
        consensus.accepted = true;
        consensus.reason = "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_BOUNDARY_ACCEPTED";
    } else if (p == 0) {
        consensus.reason = "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_INITIAL_NO_CHANGE";
    } else {
        consensus.accepted = true;
        consensus.reason = "FRAME_FOCAL_THREE_DOMAIN_MAJORITY_ACCEPTED";
    }
    return consensus;
}

CalibrationOwnerFocalSweepResult runFrameThreeDomainFocalConsensus(
    const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covisibility,
    const std::vector<PairwiseMatches>& pairwise_matches,
    const KeypointMap& keypoints,
    const std::vector<std::pair<std::size_t, std::size_t>>& image_sizes,
    const SfmCalibrationState& initial_calibration_state,
    std::int32_t group_id,
    std::int32_t total_thread_budget,
    const OwnerFocalSweepStages& stages) {
    const Clock::time_point start = Clock::now();
    std::vector<std::int32_t> owner_image_ids;
    for (const auto& [image, owner] : initial_calibration_state.group_by_image) {
        if (owner == group_id) {
            owner_image_ids.push_back(image);
        }
    }
    std::sort(owner_image_ids.begin(), owner_image_ids.end());
    const SplitStableFrameFocalDomains selected_domains = selectSplitStableFrameFocalDomains(
        owner_image_ids, pairwise_matches, keypoints, covisibility, initial_calibration_state, group_id, 3U, 8U);
    if (!selected_domains.success || selected_domains.domains.size() != 3U) {
        CalibrationOwnerFocalSweepResult result;
        result.attempted = true;
        result.accepted = false;
        result.reason = selected_domains.reason;
        result.group_id = group_id;
        result.calibration_state = initial_calibration_state;
        result.elapsed_seconds = secondsSince(start);
        return result;
    }
    RASSERT(selected_domains.seed_pairs.size() == selected_domains.domains.size(), selected_domains.seed_pairs.size(),
            selected_domains.domains.size());
    std::vector<CalibrationOwnerFocalSweepResult> domain_results;
    for (std::size_t i = 0; i < selected_domains.domains.size(); ++i) {
        const std::vector<std::int32_t>& ids = selected_domains.domains[i];
        SfmLogLine(std::cout) << "[frame-focal-domain] group_id=" << group_id << " domain_index=" << i
                              << " image_ids=" << joined(ids) << " ordered_hash=" << shadowImageOrderedHash(ids)
                              << " seed=2391\n";
        domain_results.push_back(runCalibrationOwnerFocalSweepThenCore8Impl(
            sorted_image_ids, tracks, covisibility, pairwise_matches, keypoints, image_sizes,
            initial_calibration_state, group_id, total_thread_budget, true, std::span<const std::int32_t>(ids),
            selected_domains.seed_pairs[i].first, selected_domains.seed_pairs[i].second, stages));
    }
    const FrameFocalSweepConsensus consensus = selectFrameFocalSweepConsensus(domain_results.data(), domain_results.size());
    SfmLogLine(std::cout) << "[frame-focal-consensus] group_id=" << group_id
                          << " domain_count=" << consensus.domain_count
                          << " eligible_domains=" << consensus.eligible_domains
                          << " exponent_span=" << consensus.exponent_span
                          << " selected_exponent=" << consensus.selected_exponent
                          << " selected_scale=" << consensus.selected_scale
                          << " selected_boundary=" << (consensus.selected_boundary ? 1 : 0) << " boundary_warning="
                          << (consensus.selected_boundary ? "SELECTED_FOCAL_IS_SEARCH_GRID_ENDPOINT" : "none")
                          << " accepted=" << (consensus.accepted ? 1 : 0) << " reason=" << consensus.reason
                          << " elapsed_seconds=" << secondsSince(start)
                          << " external_reference_evidence=forbidden detected_fiducial_evidence=source_aware_weighted"
                          << " seed=2391\n";

    const std::size_t representative = consensus.accepted ? consensus.representative : 0U;
    RASSERT(representative < domain_results.size(), representative, domain_results.size());
    CalibrationOwnerFocalSweepResult result = domain_results[representative];
    result.accepted = consensus.accepted;
    result.reason = consensus.reason;
    result.selected_scale = consensus.selected_scale;
    if (consensus.accepted) {
        const auto selected_candidate =
            std::find_if(result.candidates.cbegin(), result.candidates.cend(),
                         [&consensus](const FocalSweepCandidate& c) { return c.exponent == consensus.selected_exponent; });
        RASSERT(selected_candidate != result.candidates.cend(), group_id, consensus.selected_exponent);
        RASSERT(result.selected_candidate_id == selected_candidate->candidate_id, result.selected_candidate_id,
                selected_candidate->candidate_id);
        const auto initial_group =
            std::find_if(initial_calibration_state.groups.cbegin(), initial_calibration_state.groups.cend(),
                         [group_id](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
        const auto selected_group =
            std::find_if(result.calibration_state.groups.begin(), result.calibration_state.groups.end(),
                         [group_id](const SfmCalibrationGroup& g) { return g.group_id == group_id; });
        RASSERT(initial_group != initial_calibration_state.groups.cend() &&
                    selected_group != result.calibration_state.groups.end(),
                group_id);
        selected_group->calibration.f = initial_group->calibration.f * consensus.selected_scale;
        selected_group->calibration.b1 = initial_group->calibration.b1 * consensus.selected_scale;
    }
    result.elapsed_seconds = secondsSince(start);
    return result;
}

}  // namespace kestrivan::algorithms::sfm
