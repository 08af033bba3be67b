// The stages a run of the incremental engine calls, wired to the real stage
// operations.

#include <algorithm>
#include <iterator>
#include <memory>
#include <unordered_map>
#include <utility>

#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/final_tie_point_filter.h"
#include "algorithms/sfm/held_out_validator.h"
#include "algorithms/sfm/incremental_sfm_engine_complete_ba.h"
#include "algorithms/sfm/incremental_sfm_engine_complete_state_dispatch.h"
#include "algorithms/sfm/incremental_sfm_engine_id_lists.h"
#include "algorithms/sfm/incremental_sfm_engine_registration.h"
#include "algorithms/sfm/incremental_sfm_engine_rigs.h"
#include "algorithms/sfm/incremental_sfm_engine_stable_consensus.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"
#include "algorithms/sfm/incremental_sfm_engine_track_view.h"
#include "algorithms/sfm/incremental_sfm_engine_track_working_set.h"
#include "algorithms/sfm/incremental_sfm_engine_trial.h"
#include "algorithms/sfm/online_track_reactivation.h"

namespace kestrivan::algorithms::sfm {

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

void publishRegistrationRound(IncrementalSfmEngineState& state, const EngineRegistrationContext& context) {
    state.registration_frame_camera_path = context.use_metashape_pnp;
    state.registration_options = context.options;
    state.registration_track_index =
        context.registration_track_index.has_value() ? &*context.registration_track_index : nullptr;
    if (!state.registration_frame_camera_path) {
        const std::optional<RegistrationTrackIndex>& registration_track_index = context.registration_track_index;
        KESTRIVAN_ENGINE_RASSERT(registration_track_index.has_value());
    }
}

IncrementalSfmEngineStages defaultIncrementalSfmEngineStages() {
    IncrementalSfmEngineStages stages;
    auto registration = std::make_shared<EngineRegistrationStageContext>();
    installRegistrationAndTrialStages(stages, registration);
    // Promoted tracks change the working tracks the registration track index
    // was built over: the next pinhole round builds it anew.
    stages.reactivate_tracks = [registration](IncrementalSfmEngineState& state) {
        OnlineTrackReactivationOutcome outcome = reactivatePendingTracks(state);
        if (!outcome.promoted_tracks.empty()) {
            registration->registration.registration_track_index.reset();
            state.registration_track_index = nullptr;
            state.result.reactivated_tracks.insert(state.result.reactivated_tracks.end(),
                                                   std::make_move_iterator(outcome.promoted_tracks.begin()),
                                                   std::make_move_iterator(outcome.promoted_tracks.end()));
        }
    };
    // The round loop reads the round's path, settings and track index from
    // the state.
    stages.prepare_registration_round = [registration](IncrementalSfmEngineState& state) {
        EngineRegistrationContext& context = registration->registration;
        registration->trial.ladder_affected_track_retriangulation =
            state.ladder_like && state.config.ladder_retriangulation;
        prepareRegistration(state, context);
        publishRegistrationRound(state, context);
    };
    const auto register_camera = stages.register_camera;
    stages.register_camera = [registration, register_camera](IncrementalSfmEngineState& state,
                                                             const std::vector<std::int32_t>& candidates) {
        EngineRegistrationOutcome outcome = register_camera(state, candidates);
        outcome.result = registration->last_result;
        return outcome;
    };
    stages.report_registration_step = [](IncrementalSfmEngineState&, const EngineRegistrationOutcome&,
                                         const std::vector<std::int32_t>&) {};

    installRigAndStallRecoveryStages(stages);

    stages.dispatch_complete_state_ba = makeCompleteStateDispatchStage();
    stages.apply_bounded_track_working_set = [](IncrementalSfmEngineState& state, const std::string& trigger,
                                                const IncrementalFinalBaReport& report) {
        applyBoundedTrackWorkingSet(state, trigger, report);
    };
    stages.apply_intermediate_stable_consensus = [](IncrementalSfmEngineState& state, const std::string& trigger) {
        applyIntermediateStableConsensus(trigger, state.registered_cams, &state.points_3d_reg, *state.active_tracks,
                                         state.keypoints, state.insertion_calibrations, &state.stale_track_ids);
    };
    stages.filter_final_tie_points = [](IncrementalSfmEngineState& state) {
        const std::vector<FeatureTrack> track_view =
            finalFilterTrackView(state.registered_cams, state.points_3d_reg, *state.active_tracks);
        FinalTiePointFilterConfig filter;
        filter.minimum_observing_angle_degrees = 2.0;
        filter.maximum_reprojection_error_pixels = 8.0;
        filter.maximum_support_refinement_iterations = 8;
        filter.maximum_pair_seed_count = 10;
        filter.seed = 2391;
        filter.maximum_workers = static_cast<std::int32_t>(std::max<std::size_t>(1U, state.config.total_thread_budget));
        FinalTiePointFilterReport report = filterFinalTiePointsOfTrackView(
            state.registered_cams, state.points_3d_reg, track_view, state.keypoints,
            frameCalibrationsByImage(state.registered_cams, state.insertion_calibrations), filter);
        EngineFinalTiePointFilterOutcome outcome;
        outcome.report = finalTiePointFilterCounters(report);
        outcome.points = std::move(report.points);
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
                                        frameCalibrationsByImage(state.registered_cams, state.insertion_calibrations),
                                        options);
    };
    return stages;
}

}  // namespace kestrivan::algorithms::sfm
