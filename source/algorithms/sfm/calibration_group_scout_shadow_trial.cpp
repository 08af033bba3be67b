#include "algorithms/sfm/calibration_group_scout_shadow_trial.h"

#include <algorithm>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/calibration_group_scout_run_config.h"
#include "algorithms/sfm/calibration_group_scout_shadow_quality.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

IncrementalSfmConfig makeCalibrationScoutShadowRunConfig(const std::vector<std::int32_t>& shadow_image_ids,
                                                         bool dense,
                                                         std::int32_t inner_thread_budget) {
    IncrementalSfmConfig config = makeCalibrationScoutRunConfig(inner_thread_budget);
    config.allowed_image_ids = shadow_image_ids;
    config.solver_threads = inner_thread_budget;
    config.candidate_ba_solver_threads = dense ? inner_thread_budget : 1;
    config.camera_insertion_maximum_initializer_candidates = dense ? 4 : 2;
    config.camera_insertion_maximum_bundle_candidates = dense ? 2 : 1;
    config.target_projections_per_camera = 4000;
    config.stall_recovery_full_ba_cycles = 1;
    config.complete_ba_camera_interval = 0;
    config.minimum_camera_additions_before_complete_ba = 0;
    config.maximum_remaining_images_before_final_ba = 0;
    // A shadow judges the candidate as given: no final core8 adjustment and
    // every intrinsic held.
    config.final_ba_flag = false;
    config.required_intrinsics = fixedIntrinsicsFreeMask();
    return config;
}

void runCalibrationScoutShadowTrial(CalibrationScoutContext& context,
                                    std::size_t report_index,
                                    const std::vector<std::int32_t>& shadow_image_ids,
                                    bool dense,
                                    std::int32_t dense_rank,
                                    std::int32_t inner_thread_budget) {
    EquidistantCalibrationScoutResult& result = *context.result;
    RASSERT(report_index < result.candidates.size() && report_index < context.trials.size() &&
                report_index < context.trial_seeds.size() && inner_thread_budget >= 1,
            report_index, result.candidates.size(), context.trials.size(), context.trial_seeds.size(),
            inner_thread_budget);
    const CalibrationScoutSeed& seed = context.trial_seeds[report_index];
    // A seed may succeed with no point (every point behind a camera); the
    // incremental run refuses such a seed outright, so the candidate simply
    // gets no shadow instead of ending the whole scout.
    if (!seed.success || seed.seed_cameras.size() != 2U || seed.seed_points.empty()) {
        return;
    }
    const EquidistantCalibrationCandidate& candidate = context.trials[report_index];
    SfmCalibrationState trial_state = *context.calibration_state;
    if (!candidate.baseline) {
        for (SfmCalibrationGroup& group : trial_state.groups) {
            if (context.scalable_group_ids.count(group.group_id) == 0) {
                continue;
            }
            group.calibration.f *= candidate.focal_scale;
            group.calibration.b1 *= candidate.focal_scale;
            group.calibration.k1 = candidate.k1;
            group.calibration.k2 = candidate.k2;
            group.calibration.k3 = candidate.k3;
            group.calibration.k4 = candidate.k4;
        }
    }
    const auto image_count = static_cast<std::int32_t>(context.sorted_image_ids->size());
    const SfmProjectionAdapters adapters = buildSfmProjectionAdapters(trial_state, image_count, true);
    const auto compatibility = adapters.pinhole_by_image.find(seed.image_a);
    RASSERT(compatibility != adapters.pinhole_by_image.end(), seed.image_a, adapters.pinhole_by_image.size(),
            report_index);

    CalibrationScoutRunRequest request;
    request.dataset.image_count = image_count;
    request.dataset.tracks = context.tracks;
    request.dataset.covisibility = context.covisibility;
    request.dataset.keypoints = context.keypoints;
    request.dataset.calibration_state = &trial_state;
    request.dataset.pinhole_calibrations = &adapters.pinhole_by_image;
    request.dataset.frame_calibrations = &adapters.metashape_by_image;
    request.dataset.rig = context.config->rig_model;
    request.dataset.compatibility_intrinsics = compatibility->second;
    request.seed_image_a = seed.image_a;
    request.seed_image_b = seed.image_b;
    request.seed_cameras = seed.seed_cameras;
    request.seed_points = seed.seed_points;
    const IncrementalSfmConfig config = makeCalibrationScoutShadowRunConfig(shadow_image_ids, dense, inner_thread_budget);
    CalibrationScoutRunOutcome run = context.config->stages.run_incremental_sfm(request, config);
    const auto cameras = static_cast<std::int32_t>(run.cameras.size());
    const auto points = static_cast<std::int32_t>(run.points.size());

    EquidistantCalibrationCandidateReport& report = result.candidates[report_index];
    report.shadow_evaluated = true;
    report.unified_micro_attempted = true;
    if (dense) {
        report.unified_dense_shortlisted = true;
        report.unified_dense_rank = dense_rank;
    } else {
        report.unified_micro_cameras = cameras;
    }
    report.shadow_cameras = cameras;
    report.shadow_rounds = std::max(0, cameras - 2);
    report.shadow_points = points;
    const ShadowQuality quality =
        evaluateShadowQuality(run.cameras, run.points, *context.tracks, *context.keypoints, adapters.metashape_by_image);
    report.shadow_reliable_points_20px = quality.reliable_points_20px;
    report.shadow_observations = quality.observations;
    report.shadow_median_px = quality.median_px;
    report.shadow_p95_px = quality.p95_px;
    report.reliable_points_before = quality.reliable_points_20px;
    report.median_px_before = quality.median_px;
    report.p95_px_before = quality.p95_px;

    EquidistantCalibrationCandidateState state;
    state.cameras = std::move(run.cameras);
    state.points = std::move(run.points);
    state.calibration_state = std::move(trial_state);
    context.candidate_states[report_index] = std::move(state);
}

}  // namespace kestrivan::algorithms::sfm
