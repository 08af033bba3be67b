#include <utility>

#include "algorithms/sfm/incremental_sfm_engine_state.h"

namespace kestrivan::algorithms::sfm {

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
    stages.dispatch_complete_state_ba = [](IncrementalSfmEngineState&, const CompleteBaTrigger trigger,
                                           const IncrementalFinalBaConfig& options, std::int32_t,
                                           const std::int32_t configured_interval) {
        IncrementalFinalBaReport report;
        report.trigger = trigger;
        report.configured_camera_interval = configured_interval;
        report.enabled = options.enabled;
        report.state = options.enabled ? "ROLLED_BACK" : "SKIPPED_DISABLED";
        report.reason = options.enabled ? "COMPLETE_STATE_BA_UNAVAILABLE" : "complete_ba_disabled";
        report.rolled_back = options.enabled;
        return report;
    };
    stages.apply_bounded_track_working_set = [](IncrementalSfmEngineState&, const std::string&,
                                                const IncrementalFinalBaReport&) {};
    stages.apply_intermediate_stable_consensus = [](IncrementalSfmEngineState&, const std::string&) {};
    return stages;
}

void startGrowth(IncrementalSfmEngineState&) {}

void buildRegistrationKeypointAdapter(IncrementalSfmEngineState& state) {
    state.maximum_rounds = 2 * state.allowed_image_count + 10;
}

bool runRegistrationRounds(IncrementalSfmEngineState&) {
    return false;
}

bool runPeriodicCompleteBaIfDue(IncrementalSfmEngineState&, std::int32_t, bool) {
    return false;
}

void finishEngineRun(IncrementalSfmEngineState& state, bool) {
    state.result.cameras = std::move(state.registered_cams);
    state.result.points = std::move(state.points_3d_reg);
    state.result.calibrations = std::move(state.insertion_calibrations);
}

}  // namespace kestrivan::algorithms::sfm
