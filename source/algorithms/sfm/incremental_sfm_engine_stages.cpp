#include <algorithm>
#include <unordered_map>
#include <utility>

#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/held_out_validator.h"
#include "algorithms/sfm/incremental_sfm_engine_complete_ba.h"
#include "algorithms/sfm/incremental_sfm_engine_id_lists.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"

namespace kestrivan::algorithms::sfm {

namespace {

// Each registered image's group calibration as stored (principal point in
// absolute pixels).
std::unordered_map<int, MetashapeFrameCalibration> groupCalibrationsOfRegisteredImages(
    const IncrementalSfmEngineState& state) {
    std::unordered_map<int, MetashapeFrameCalibration> calibrations;
    const CameraInsertionCalibrationState& insertion = state.insertion_calibrations;
    for (const RegisteredCamera& camera : state.registered_cams) {
        const auto owner = insertion.group_by_image.find(camera.image_id);
        KESTRIVAN_ENGINE_RASSERT(owner != insertion.group_by_image.end(), camera.image_id);
        const auto group =
            std::find_if(insertion.groups.begin(), insertion.groups.end(),
                         [&owner](const CameraInsertionCalibrationGroup& entry) { return entry.id == owner->second; });
        KESTRIVAN_ENGINE_RASSERT(group != insertion.groups.end(), owner->second);
        calibrations.emplace(camera.image_id, group->calibration);
    }
    return calibrations;
}

}  // namespace

IncrementalFinalBaReport runCompleteStateBa(IncrementalSfmEngineState& state, const CompleteBaTrigger trigger,
                                            const IncrementalFinalBaConfig& options,
                                            const std::int32_t configured_interval) {
    // The adjustment works on the run's calibration form; the refined
    // calibrations go back into the insertion groups, which keep their masks.
    SfmCalibrationState calibrations = toSfmCalibrationState(state.insertion_calibrations);
    const IncrementalFinalBaReport report = runIncrementalFinalBa(
        &state.registered_cams, &state.points_3d_reg, &calibrations, *state.active_tracks, state.keypoints,
        state.default_intrinsics, state.config.seed_image_a, state.config.seed_image_b, options, state.stale_track_ids,
        state.config.use_retained_points_after_failed_retriangulation, trigger, state.accepted_camera_additions,
        configured_interval);
    if (report.applied) {
        for (const SfmCalibrationGroup& refined : calibrations.groups) {
            if (CameraInsertionCalibrationGroup* group = findGroup(state.insertion_calibrations, refined.group_id)) {
                group->calibration = refined.calibration;
            }
        }
    }
    return report;
}

IncrementalSfmEngineStages defaultIncrementalSfmEngineStages() {
    IncrementalSfmEngineStages stages;
    stages.reactivate_tracks = [](IncrementalSfmEngineState&) {};
    stages.prepare_registration_round = [](IncrementalSfmEngineState&) {};
    stages.register_camera = [](IncrementalSfmEngineState&, const std::vector<std::int32_t>&) {
        EngineRegistrationOutcome outcome;
        outcome.reason = "NO_VALID_CANDIDATES";
        return outcome;
    };
    stages.report_registration_step = [](IncrementalSfmEngineState&, const EngineRegistrationOutcome&,
                                         const std::vector<std::int32_t>&) {};
    stages.try_camera = [](IncrementalSfmEngineState&, const RegisteredCamera&, const EngineRegistrationOutcome&) {
        return EngineCameraTrialOutcome{};
    };
    // Without a rig model there is nothing to complete, activate or solve.
    stages.complete_rig_captures = [](IncrementalSfmEngineState&, std::int32_t, bool) { return 0; };
    stages.run_rig_lifecycle = [](IncrementalSfmEngineState&, const IncrementalRigLifecycleRequest&) { return false; };
    stages.activate_rigs_at_progress_fixed_point = [](IncrementalSfmEngineState&) { return false; };
    stages.run_stall_recovery = [](IncrementalSfmEngineState&, bool) { return false; };
    stages.dispatch_complete_state_ba = [](IncrementalSfmEngineState& state, const CompleteBaTrigger trigger,
                                           const IncrementalFinalBaConfig& options, std::int32_t,
                                           const std::int32_t configured_interval) {
        return runCompleteStateBa(state, trigger, options, configured_interval);
    };
    stages.apply_bounded_track_working_set = [](IncrementalSfmEngineState&, const std::string&,
                                                const IncrementalFinalBaReport&) {};
    stages.apply_intermediate_stable_consensus = [](IncrementalSfmEngineState&, const std::string&) {};
    // Keeps every point: the report retains them all and updates none.
    stages.filter_final_tie_points = [](IncrementalSfmEngineState& state) {
        EngineFinalTiePointFilterOutcome outcome;
        outcome.report.input_points = state.points_3d_reg.size();
        outcome.report.output_points = state.points_3d_reg.size();
        outcome.report.retained_track_ids = sortedPointTrackIds(state.points_3d_reg);
        return outcome;
    };
    stages.restore_terminal_tracks = [](IncrementalSfmEngineState& state, const std::vector<FeatureTrack>& candidates) {
        TriangulationGrowthConfig options;
        options.min_triangulation_angle_deg = 2.0;
        options.max_reprojection_error_px = 8.0;
        options.require_positive_depth = true;
        options.reject_conflicting_observations = true;
        options.locate_first_view_camera = true;
        options.min_registered_observations = 2;
        options.maximum_workers = static_cast<int>(std::max<std::size_t>(1U, state.config.total_thread_budget));
        options.validation = TriangulationValidation::ObservingTrackStrict;
        return retriangulateTracksFrame(state.registered_cams, candidates, state.keypoints,
                                        groupCalibrationsOfRegisteredImages(state), options);
    };
    return stages;
}

}  // namespace kestrivan::algorithms::sfm
