#include "algorithms/sfm/calibration_group_scout.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <set>

#include "algorithms/sfm/calibration_group_scout_context.h"
#include "algorithms/sfm/calibration_group_scout_refinement.h"
#include "algorithms/sfm/calibration_group_scout_shadow_domain.h"
#include "algorithms/sfm/calibration_group_scout_trials.h"
#include "algorithms/sfm/pairwise_relative_pose_estimation.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

constexpr double kScaleTolerance = 1e-12;

bool isFisheyeProjection(CentralCameraProjection projection) {
    return projection == CentralCameraProjection::Equidistant || projection == CentralCameraProjection::Equisolid;
}

void logPolicyResult(const EquidistantCalibrationScoutResult& result, std::size_t images, std::size_t groups) {
    SfmLogLine(std::cout) << "[calibration-group-scout] RESULT accepted=0 reason=" << result.reason
                          << " policy=fisheye_central_only scalable_images=" << images
                          << " calibration_groups=" << groups << " action=keep_initial seed=2391\n";
}

}  // namespace

std::vector<double> productionCalibrationScoutFocalScales() {
    std::vector<double> scales;
    for (const int exponent : {-6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4, 5, 7}) {
        scales.push_back(std::pow(1.1, exponent));
    }
    return scales;
}

std::vector<double> productionCalibrationScoutK1Values() {
    return {-0.2, -0.1, -0.03, 0.0, 0.03, 0.1, 0.2};
}

std::vector<EquidistantCalibrationCandidate> equidistantCalibrationCandidateGrid(const std::vector<double>& focal_scales,
                                                                                 const std::vector<double>& k1_values,
                                                                                 const std::vector<double>& k2_values,
                                                                                 const std::vector<double>& k3_values,
                                                                                 const std::vector<double>& k4_values) {
    std::vector<double> scales = focal_scales;
    std::sort(scales.begin(), scales.end());
    scales.erase(std::unique(scales.begin(), scales.end()), scales.end());
    std::vector<EquidistantCalibrationCandidate> grid{{1.0, 0.0, 0.0, 0.0, 0.0, true}};
    for (const double scale : scales) {
        for (const double k1 : k1_values) {
            for (const double k2 : k2_values) {
                for (const double k3 : k3_values) {
                    for (const double k4 : k4_values) {
                        if (!std::isfinite(scale) || !(scale > 0.0) || !std::isfinite(k1) || !std::isfinite(k2) ||
                            !std::isfinite(k3) || !std::isfinite(k4)) {
                            continue;
                        }
                        if (std::abs(scale - 1.0) <= kScaleTolerance && k1 == 0.0 && k2 == 0.0 && k3 == 0.0 &&
                            k4 == 0.0) {
                            continue;  // the baseline, already entry 0
                        }
                        grid.push_back({scale, k1, k2, k3, k4, false});
                    }
                }
            }
        }
    }
    return grid;
}

EquidistantCalibrationScoutResult estimateEquidistantCalibrationFromSeedAndThirdView(
    const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covisibility,
    const std::vector<PairwiseMatches>& pairwise_matches,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, PinholeIntrinsics>& pinhole_by_image,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& metashape_by_image,
    const SfmCalibrationState& calibration_state,
    const std::vector<std::pair<std::size_t, std::size_t>>& image_sizes,
    const std::vector<std::int32_t>& geometry_image_ids,
    const std::vector<double>& focal_scales,
    const std::vector<double>& k1_values,
    const std::vector<double>& k2_values,
    const std::vector<double>& k3_values,
    const std::vector<double>& k4_values,
    std::int32_t seed_image_a,
    std::int32_t seed_image_b,
    std::size_t diagnostic_independent_pnp_probe_cap,
    const EquidistantCalibrationScoutConfig& config) {
    const auto start = std::chrono::steady_clock::now();
    checkEquidistantCalibrationScoutConfig(config);
    EquidistantCalibrationScoutResult result;
    result.calibration_state = calibration_state;
    result.core8_solver_threads = config.core8_solver_threads;
    const std::string calibration_error =
        validateSfmCalibrationState(calibration_state, static_cast<std::int32_t>(sorted_image_ids.size()));
    RASSERT(calibration_error.empty(), calibration_error);

    const std::set<std::int32_t> geometry(geometry_image_ids.begin(), geometry_image_ids.end());
    if (geometry.size() < 2U) {
        result.reason = "FEWER_THAN_TWO_SCALABLE_IMAGES";
        return result;
    }
    std::set<std::int32_t> scalable_groups;
    bool all_fisheye = true;
    for (const std::int32_t image : geometry) {
        RASSERT(std::binary_search(sorted_image_ids.begin(), sorted_image_ids.end(), image), image);
        const auto owner = calibration_state.group_by_image.find(image);
        RASSERT(owner != calibration_state.group_by_image.end(), image);
        const auto group = std::find_if(calibration_state.groups.begin(), calibration_state.groups.end(),
                                        [&owner](const SfmCalibrationGroup& g) { return g.group_id == owner->second; });
        RASSERT(group != calibration_state.groups.end(), image, owner->second);
        scalable_groups.insert(owner->second);
        all_fisheye = all_fisheye && isFisheyeProjection(group->calibration.projection);
    }
    RASSERT(scalable_groups.size() == 1U, scalable_groups.size());

    if (!all_fisheye) {
        result.reason = "PROJECTION_NOT_FISHEYE";
        logPolicyResult(result, geometry.size(), scalable_groups.size());
        return result;
    }
    if (!centralRelativePoseBackendAvailable()) {
        result.reason = "FULL_SPHERE_BACKEND_UNAVAILABLE";
        logPolicyResult(result, geometry.size(), scalable_groups.size());
        return result;
    }

    result.camera_cap = config.maximum_shadow_cameras;
    std::vector<double> scales = focal_scales;
    std::sort(scales.begin(), scales.end());
    scales.erase(std::unique(scales.begin(), scales.end()), scales.end());
    if (scales.size() < 3U || k1_values.empty() || k2_values.empty() || k3_values.empty() || k4_values.empty()) {
        result.reason = "INSUFFICIENT_CALIBRATION_CANDIDATES";
        return result;
    }
    const double smallest_scale = scales.front();
    const double largest_scale = scales.back();

    RASSERT(static_cast<bool>(config.stages.seed) && static_cast<bool>(config.stages.run_incremental_sfm),
            geometry.size());
    CalibrationScoutContext context;
    context.sorted_image_ids = &sorted_image_ids;
    context.tracks = &tracks;
    context.covisibility = &covisibility;
    const std::vector<PairwiseMatches> no_pairs;
    // Without a forced pair the seed searches on tracks alone.
    context.pairwise_matches = seed_image_a < 0 ? &no_pairs : &pairwise_matches;
    context.caller_pairwise_matches = &pairwise_matches;
    context.keypoints = &keypoints;
    context.pinhole_by_image = &pinhole_by_image;
    context.metashape_by_image = &metashape_by_image;
    context.calibration_state = &calibration_state;
    context.image_sizes = &image_sizes;
    context.config = &config;
    context.diagnostic_independent_pnp_probe_cap = diagnostic_independent_pnp_probe_cap;
    context.geometry_image_ids.assign(geometry.begin(), geometry.end());
    context.scalable_group_ids = scalable_groups;
    context.scouted_group_id = *scalable_groups.begin();
    context.result = &result;

    // Baseline seed.
    CalibrationScoutSeedRequest seed_request;
    seed_request.sorted_image_ids = &context.geometry_image_ids;
    seed_request.tracks = &tracks;
    seed_request.covisibility = &covisibility;
    seed_request.pairwise_matches = context.pairwise_matches;
    seed_request.keypoints = &keypoints;
    seed_request.pinhole_by_image = &pinhole_by_image;
    seed_request.metashape_by_image = &metashape_by_image;
    seed_request.image_sizes = &image_sizes;
    seed_request.forced_image_a = seed_image_a;
    seed_request.forced_image_b = seed_image_b;
    context.baseline_seed = config.stages.seed(seed_request);
    if (!context.baseline_seed.success) {
        result.reason = "BASELINE_SEED_FAILED:" + context.baseline_seed.failure_reason;
        return result;
    }

    // Shadow domain around the baseline seed pair.
    result.shadow_image_ids = denseConnectedShadowImagesImpl(
        sorted_image_ids, geometry, covisibility, config.maximum_shadow_cameras,
        {context.baseline_seed.image_a, context.baseline_seed.image_b});
    result.shadow_ordered_hash = shadowImageOrderedHash(result.shadow_image_ids);
    if (result.shadow_image_ids.size() < 2U) {
        result.reason = "DENSE_SHADOW_HAS_FEWER_THAN_TWO_CAMERAS";
        return result;
    }
    if (config.enable_strongest_cycle_third_images) {
        context.strongest_cycle_third_images = strongestCycleThirdImages(
            context.baseline_seed.image_a, context.baseline_seed.image_b, result.shadow_image_ids, covisibility);
    }
    context.trials = equidistantCalibrationCandidateGrid(focal_scales, k1_values, k2_values, k3_values, k4_values);

    const std::vector<std::int32_t> refinement_list = runCalibrationScoutTrials(context);
    const auto baseline = std::find_if(result.candidates.begin(), result.candidates.end(),
                                       [](const EquidistantCalibrationCandidateReport& r) { return r.baseline; });
    RASSERT(baseline != result.candidates.end(), result.candidates.size());
    refineCalibrationScoutCandidates(context, refinement_list);

    // Final flags and selection ranks.
    const auto support_floor = static_cast<std::int32_t>(std::floor(0.8 * baseline->seed_validated_points));
    std::vector<EquidistantCalibrationCandidateReport*> eligible;
    for (EquidistantCalibrationCandidateReport& report : result.candidates) {
        report.focal_boundary = !report.baseline && (std::abs(report.focal_scale - smallest_scale) <= kScaleTolerance ||
                                                     std::abs(report.focal_scale - largest_scale) <= kScaleTolerance);
        report.selection_eligible =
            std::isfinite(report.shadow_p95_px) && report.shadow_p95_px >= 0.0 &&
            (report.baseline ||
             (report.seed_success && report.shadow_evaluated && report.seed_validated_points >= support_floor));
        if (report.selection_eligible) {
            eligible.push_back(&report);
        }
    }
    std::stable_sort(eligible.begin(), eligible.end(),
                     [](const auto* a, const auto* b) { return scoutRankingBefore(*a, *b); });
    for (std::size_t rank = 0; rank < eligible.size(); ++rank) {
        eligible[rank]->selection_rank = static_cast<std::int32_t>(rank);
    }

    // Selection among the authorized dense finalists, else the baseline.
    std::vector<EquidistantCalibrationCandidateReport*> authorized;
    for (EquidistantCalibrationCandidateReport& report : result.candidates) {
        if (report.unified_dense_shortlisted && report.transfer_authorized) {
            authorized.push_back(&report);
        }
    }
    std::stable_sort(authorized.begin(), authorized.end(), [](const auto* a, const auto* b) {
        if (a->reliable_points_after != b->reliable_points_after) {
            return a->reliable_points_after > b->reliable_points_after;
        }
        if (a->p95_px_after < b->p95_px_after) {
            return true;
        }
        if (b->p95_px_after < a->p95_px_after) {
            return false;
        }
        if (a->p95_px_after == b->p95_px_after) {
            return a->candidate_id < b->candidate_id;
        }
        // A p95 that does not compare stays behind.
        return !std::isnan(a->p95_px_after) && std::isnan(b->p95_px_after);
    });
    EquidistantCalibrationCandidateReport& selected = authorized.empty() ? *baseline : *authorized.front();
    selected.selected = true;
    result.selected_candidate_id = selected.candidate_id;
    result.selected_scale = selected.focal_scale;
    result.selected_k1 = selected.k1;
    result.selected_k2 = selected.k2;
    result.selected_k3 = selected.k3;
    result.selected_k4 = selected.k4;
    result.selected_seed_a = selected.seed_a;
    result.selected_seed_b = selected.seed_b;
    result.selected_shadow_cameras = selected.shadow_cameras;
    result.selected_shadow_reliable_points_20px = selected.shadow_reliable_points_20px;
    result.selected_shadow_p95_px = selected.shadow_p95_px;
    const auto& selected_state = context.candidate_states.at(static_cast<std::size_t>(selected.candidate_id));
    RASSERT(selected_state.has_value(), selected.candidate_id);
    result.calibration_state =
        selected.transfer_authorized ? selected.refined_calibration_state : selected_state->calibration_state;

    const auto coarse_winner = std::find_if(result.candidates.begin(), result.candidates.end(),
                                            [](const EquidistantCalibrationCandidateReport& r) { return r.coarse_winner; });
    if (selected.baseline) {
        result.accepted = false;
        result.reason = coarse_winner != result.candidates.end() && !coarse_winner->baseline && coarse_winner->shortlisted
                            ? "CALIBRATION_SCOUT_TRANSFER_REJECTED:" + coarse_winner->transfer_reason
                            : "NO_CANDIDATE_IMPROVED_GROWTH_SHADOW";
    } else if (selected.focal_boundary) {
        // A winner at the edge of the grid may lie beyond it: abstain.
        result.accepted = false;
        result.reason = "BOUNDARY_FOCAL_CANDIDATE_SELECTED";
    } else {
        result.accepted = true;
        result.reason = "DENSE_SHADOW_REFINEMENT_GAIN_ACCEPTED";
    }
    result.elapsed_seconds =
        static_cast<double>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count()) /
        1e9;
    return result;
}

}  // namespace kestrivan::algorithms::sfm
