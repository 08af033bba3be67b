// Held-out validation of the complete bundle adjustment: the track
// partition, the candidate solves on the training tracks, their judgement on
// the held-out tracks (shadow gate, one-pass against three-sigma refit,
// core8 against fixed) and the configuration the full solve then runs with.

#include <iostream>
#include <string>

#include "algorithms/sfm/held_out_validator.h"
#include "algorithms/sfm/incremental_sfm_engine_complete_ba_steps.h"
#include "algorithms/sfm/sfm_log_line.h"

namespace kestrivan::algorithms::sfm::complete_ba {
namespace {

int flag(bool value) { return value ? 1 : 0; }

struct Judgement {
    HeldOutEvaluation evaluation;
    bool strong_p95_pareto = false;
};

// The candidate judged against the reference on the held-out tracks (per
// calibration group), with the strong p95 Pareto test applied to a
// median-only rejection.
Judgement judge(const Transaction& tx,
                const std::vector<RegisteredCamera>& reference_cameras,
                const std::vector<FrameCalibrationGroup>& reference_groups,
                const StagedBaResult& candidate,
                const HeldOutAcceptanceThresholds& thresholds) {
    TriangulationGrowthConfig options;
    options.min_triangulation_angle_deg = 2.0;
    options.max_reprojection_error_px = 8.0;
    options.require_positive_depth = true;
    options.reject_conflicting_observations = true;
    options.locate_first_view_camera = true;
    options.min_registered_observations = 2;
    options.maximum_workers = 1;
    options.validation = TriangulationValidation::BestAnglePair;
    const auto& ownership = tx.input.calibration_group_by_image;
    Judgement judgement;
    judgement.evaluation = evaluateHeldOutProposalFrameByGroup(
        reference_cameras, candidate.cameras, tx.input.tracks, tx.input.keypoints, tx.partition,
        groupCalibrationsByImage(reference_cameras, reference_groups, ownership),
        groupCalibrationsByImage(candidate.cameras, candidate.optimized_frame_calibration_groups, ownership),
        ownership, options, thresholds);
    const HeldOutEvaluation& e = judgement.evaluation;
    const IncrementalFinalBaConfig& config = *tx.config;
    judgement.strong_p95_pareto = !e.accepted && e.reason == "HELD_OUT_MEDIAN_NOT_IMPROVED" &&
                                  e.baseline_median_px > 0.0 && e.baseline_p95_px > 0.0 &&
                                  e.baseline_median_px * config.held_out_strong_p95_max_median_ratio >
                                      e.candidate_median_px &&
                                  e.baseline_p95_px * config.held_out_strong_p95_ratio > e.candidate_p95_px;
    return judgement;
}

void copyStatistics(IncrementalFinalBaReport& report, const Judgement& judgement) {
    const HeldOutEvaluation& e = judgement.evaluation;
    report.held_out_valid_tracks_before = e.baseline_valid_tracks;
    report.held_out_valid_tracks_after = e.candidate_valid_tracks;
    report.held_out_common_valid_observations = e.common_valid_observations;
    report.held_out_behind_before = e.baseline_behind_observations;
    report.held_out_behind_after = e.candidate_behind_observations;
    report.held_out_numerical_before = e.baseline_numerical_failures;
    report.held_out_numerical_after = e.candidate_numerical_failures;
    report.held_out_median_px_before = e.baseline_median_px;
    report.held_out_median_px_after = e.candidate_median_px;
    report.held_out_p95_px_before = e.baseline_p95_px;
    report.held_out_p95_px_after = e.candidate_p95_px;
}

template <typename Line>
void writeStatistics(Line& line, const Judgement& judgement, bool with_observations_and_ratios) {
    const HeldOutEvaluation& e = judgement.evaluation;
    line << " valid_tracks=" << e.baseline_valid_tracks << "->" << e.candidate_valid_tracks
         << " valid_observations=" << e.baseline_valid_observations << "->" << e.candidate_valid_observations;
    if (with_observations_and_ratios) {
        line << " common_valid_observations=" << e.common_valid_observations;
    }
    line << " behind=" << e.baseline_behind_observations << "->" << e.candidate_behind_observations
         << " numerical=" << e.baseline_numerical_failures << "->" << e.candidate_numerical_failures
         << " median_px=" << e.baseline_median_px << "->" << e.candidate_median_px;
    if (with_observations_and_ratios) {
        line << " median_ratio=" << e.median_ratio;
    }
    line << " p95_px=" << e.baseline_p95_px << "->" << e.candidate_p95_px;
    if (with_observations_and_ratios) {
        line << " p95_ratio=" << e.p95_ratio;
    }
    line << " elapsed_seconds=" << e.elapsed_seconds;
}

StagedBaInput trainingInput(const Transaction& tx) {
    StagedBaInput training = tx.input;
    training.partition_excluded_track_ids = tx.training_passive_track_ids;
    return training;
}

std::int32_t observationsOf(const std::vector<FeatureTrack>& tracks, const std::unordered_set<std::int32_t>& ids) {
    std::int32_t observations = 0;
    for (const FeatureTrack& track : tracks) {
        if (ids.contains(static_cast<std::int32_t>(track.track_id))) {
            observations += static_cast<std::int32_t>(track.observations.size());
        }
    }
    return observations;
}

StagedBaConfig fixedCandidate(const StagedBaConfig& one_pass) {
    StagedBaConfig fixed = one_pass;
    fixed.skip_intrinsics_stages = true;
    fixed.intrinsics_mode = 1;
    fixed.explicit_group_free_masks.clear();
    fixed.explicit_focal_only_group_free_masks.clear();
    fixed.explicit_masks_proof_only = false;
    return fixed;
}

// The shadow gate: the full solve runs only when the training solve holds
// up on the held-out tracks.
std::optional<StagedBaConfig> shadowGate(Transaction& tx) {
    IncrementalFinalBaReport& report = tx.report;
    {
        SfmLogLine line(std::cout);
        line << "[incremental-final-ba] HELD_OUT_SHADOW_START trigger=" << triggerName(tx)
             << " training_tracks=" << report.training_tracks << " held_out_tracks=" << report.held_out_tracks
             << " full_refit_after_pass=1\n";
    }
    const StagedBaResult candidate = runStagedBA(trainingInput(tx), tx.staged);
    if (!isStructurallyValidCandidate(candidate, tx.input)) {
        report.held_out_attempted = false;
        report.held_out_reason = "SHADOW_STRUCTURAL_CANDIDATE_INVALID";
    } else {
        report.held_out_attempted = true;
        const Judgement judgement =
            judge(tx, tx.input.cameras, tx.input.frame_calibration_groups, candidate, tx.config->held_out_thresholds);
        const bool ordinary = judgement.evaluation.accepted;
        report.held_out_accepted = ordinary || judgement.strong_p95_pareto;
        report.held_out_reason = ordinary                      ? "ALL_HELD_OUT_GATES_PASSED"
                                 : judgement.strong_p95_pareto ? "STRONG_P95_PARETO_PASS"
                                                               : judgement.evaluation.reason;
        copyStatistics(report, judgement);
        SfmLogLine line(std::cout);
        line << "[incremental-final-ba] HELD_OUT_GATE trigger=" << triggerName(tx)
             << " accepted=" << flag(report.held_out_accepted) << " ordinary_accepted=" << flag(ordinary)
             << " strong_p95_pareto_pass=" << flag(judgement.strong_p95_pareto) << " reason=" << report.held_out_reason
             << " training_tracks=" << report.training_tracks << " held_out_tracks=" << report.held_out_tracks
             << " training_observations=" << report.training_observations
             << " held_out_observations=" << report.held_out_observations;
        writeStatistics(line, judgement, true);
        line << "\n";
    }
    if (!report.held_out_accepted) {
        report.solver_success = candidate.success;
        rollBack(tx, report.held_out_reason);
        return std::nullopt;
    }
    SfmLogLine line(std::cout);
    line << "[incremental-final-ba] HELD_OUT_FULL_REFIT trigger=" << triggerName(tx) << " tracks=" << report.tracks
         << " observations=" << report.observations << " shadow_pass=1 action=run_full_data_ba_from_before_state\n";
    return tx.staged;
}

void announceFullSolve(const Transaction& tx, const char* selected) {
    SfmLogLine line(std::cout);
    line << "[incremental-final-ba] REFIT_SELECTOR_FULL_SOLVE trigger=" << triggerName(tx) << " selected=" << selected
         << " tracks=" << tx.report.tracks << " observations=" << tx.report.observations
         << " action=run_selected_full_data_ba_from_before_state\n";
}

// One-pass against the three-sigma refit, then optionally core8 against
// fixed intrinsics. Never rolls back.
StagedBaConfig refitSelector(Transaction& tx) {
    IncrementalFinalBaReport& report = tx.report;
    const IncrementalFinalBaConfig& config = *tx.config;
    {
        SfmLogLine line(std::cout);
        line << "[incremental-final-ba] REFIT_SELECTOR_START trigger=" << triggerName(tx)
             << " training_tracks=" << report.training_tracks << " held_out_tracks=" << report.held_out_tracks
             << " candidates=one_pass,three_sigma_refit\n";
    }
    const StagedBaInput training = trainingInput(tx);
    StagedBaConfig one_pass = tx.staged;
    one_pass.post_ba_three_sigma_refit = false;
    StagedBaConfig refit = tx.staged;
    refit.post_ba_three_sigma_refit = true;
    const StagedBaResult one_pass_result = runStagedBA(training, one_pass);
    const StagedBaResult refit_result = runStagedBA(training, refit);
    const bool one_pass_valid = isStructurallyValidCandidate(one_pass_result, tx.input);
    const bool refit_valid = isStructurallyValidCandidate(refit_result, tx.input);
    report.held_out_attempted = one_pass_valid && refit_valid;
    bool refit_selected = false;
    if (one_pass_valid && refit_valid) {
        HeldOutAcceptanceThresholds thresholds = config.held_out_thresholds;
        thresholds.maximum_median_reprojection_ratio = 1.0;
        thresholds.maximum_p95_reprojection_ratio = 1.0;
        const Judgement judgement =
            judge(tx, one_pass_result.cameras, one_pass_result.optimized_frame_calibration_groups, refit_result,
                  thresholds);
        const bool meaningful = judgement.evaluation.median_ratio <= 0.98 || judgement.evaluation.p95_ratio <= 0.98;
        const bool ordinary = judgement.evaluation.accepted && meaningful;
        refit_selected = ordinary || judgement.strong_p95_pareto;
        std::string reason;
        if (ordinary) {
            reason = "THREE_SIGMA_REFIT_SELECTED";
        } else if (judgement.strong_p95_pareto) {
            reason = "THREE_SIGMA_REFIT_SELECTED_STRONG_P95_PARETO";
        } else {
            reason = std::string("ONE_PASS_BASELINE_SELECTED:") +
                     (judgement.evaluation.accepted ? std::string("INSUFFICIENT_HELD_OUT_GAIN")
                                                    : judgement.evaluation.reason);
        }
        report.held_out_reason = reason;
        copyStatistics(report, judgement);
        SfmLogLine line(std::cout);
        line << "[incremental-final-ba] REFIT_SELECTOR_GATE trigger=" << triggerName(tx)
             << " selected=" << (refit_selected ? "three_sigma_refit" : "one_pass")
             << " ordinary_refit_accepted=" << flag(ordinary) << " meaningful_refit_gain=" << flag(meaningful)
             << " strong_p95_pareto_pass=" << flag(judgement.strong_p95_pareto) << " reason=" << reason;
        writeStatistics(line, judgement, false);
        line << "\n";
    } else {
        report.held_out_reason = "ONE_PASS_BASELINE_SELECTED:SHADOW_STRUCTURAL_INVALID";
        SfmLogLine line(std::cout);
        line << "[incremental-final-ba] REFIT_SELECTOR_GATE trigger=" << triggerName(tx)
             << " selected=one_pass one_pass_valid=" << flag(one_pass_valid) << " refit_valid=" << flag(refit_valid)
             << " reason=" << report.held_out_reason << "\n";
    }
    const StagedBaConfig& core8 = refit_selected ? refit : one_pass;
    const StagedBaResult& core8_result = refit_selected ? refit_result : one_pass_result;
    const bool core8_valid = refit_selected ? refit_valid : one_pass_valid;

    if (!config.select_core8_against_fixed) {
        report.held_out_accepted = true;
        report.held_out_reason =
            refit_selected ? "REQUIRED_CORE8_THREE_SIGMA_REFIT_SELECTED" : "REQUIRED_CORE8_ONE_PASS_SELECTED";
        {
            SfmLogLine line(std::cout);
            line << "[incremental-final-ba] CORE8_SELECTOR_GATE trigger=" << triggerName(tx)
                 << " selected=required_core8 core8_refit=" << flag(refit_selected)
                 << " fixed_comparison=disabled_whole_scene_contract reason=" << report.held_out_reason << "\n";
        }
        announceFullSolve(tx, refit_selected ? "core8_three_sigma_refit" : "core8_one_pass");
        return core8;
    }

    // Core8 against fixed intrinsics.
    const StagedBaConfig fixed = fixedCandidate(one_pass);
    const StagedBaResult fixed_result = runStagedBA(training, fixed);
    const bool fixed_valid = isStructurallyValidCandidate(fixed_result, tx.input);
    report.held_out_attempted = fixed_valid && core8_valid;
    bool core8_chosen = false;
    if (fixed_valid && core8_valid) {
        HeldOutAcceptanceThresholds thresholds = config.held_out_thresholds;
        thresholds.maximum_median_reprojection_ratio = 0.9;
        thresholds.maximum_p95_reprojection_ratio = 1.05;
        const Judgement judgement =
            judge(tx, fixed_result.cameras, fixed_result.optimized_frame_calibration_groups, core8_result, thresholds);
        const bool ordinary = judgement.evaluation.accepted;
        core8_chosen = ordinary || judgement.strong_p95_pareto;
        report.held_out_reason = ordinary                      ? "CORE8_SELECTED_OVER_FIXED"
                                 : judgement.strong_p95_pareto ? "CORE8_SELECTED_OVER_FIXED_STRONG_P95_PARETO"
                                                               : "FIXED_SELECTED_OVER_CORE8:" + judgement.evaluation.reason;
        copyStatistics(report, judgement);
        SfmLogLine line(std::cout);
        line << "[incremental-final-ba] CORE8_SELECTOR_GATE trigger=" << triggerName(tx)
             << " selected=" << (core8_chosen ? "core8" : "fixed") << " core8_refit=" << flag(refit_selected)
             << " ordinary_core8_accepted=" << flag(ordinary)
             << " strong_p95_pareto_pass=" << flag(judgement.strong_p95_pareto) << " reason=" << report.held_out_reason;
        writeStatistics(line, judgement, false);
        line << "\n";
    } else {
        report.held_out_reason = "FIXED_SELECTED_OVER_CORE8:SHADOW_STRUCTURAL_INVALID";
        SfmLogLine line(std::cout);
        line << "[incremental-final-ba] CORE8_SELECTOR_GATE trigger=" << triggerName(tx)
             << " selected=fixed fixed_valid=" << flag(fixed_valid) << " core8_valid=" << flag(core8_valid)
             << " reason=" << report.held_out_reason << "\n";
    }
    report.held_out_accepted = true;
    if (!core8_chosen) {
        announceFullSolve(tx, "fixed_one_pass");
        return fixed;
    }
    announceFullSolve(tx, refit_selected ? "core8_three_sigma_refit" : "core8_one_pass");
    return core8;
}

}  // namespace

bool partitionHeldOutTracks(Transaction& tx) {
    const IncrementalFinalBaConfig& config = *tx.config;
    IncrementalFinalBaReport& report = tx.report;
    tx.partition = buildBaObservationPartition(tx.input.tracks, config.held_out_seed, config.held_out_partition_stride);
    report.held_out_ordered_hash = tx.partition.ordered_hash;
    report.held_out_canonical_hash = tx.partition.canonical_hash;
    report.training_tracks = static_cast<std::int32_t>(tx.partition.training_track_ids.size());
    report.held_out_tracks = static_cast<std::int32_t>(tx.partition.held_out_track_ids.size());
    report.training_observations = observationsOf(tx.input.tracks, tx.partition.training_track_ids);
    report.held_out_observations = observationsOf(tx.input.tracks, tx.partition.held_out_track_ids);
    {
        SfmLogLine line(std::cout);
        line << "[incremental-final-ba] HELD_OUT_PARTITION trigger=" << triggerName(tx)
             << " seed=" << config.held_out_seed << " stride=" << config.held_out_partition_stride
             << " training_tracks=" << report.training_tracks << " held_out_tracks=" << report.held_out_tracks
             << " ordered_hash=" << tx.partition.ordered_hash << " canonical_hash=" << tx.partition.canonical_hash
             << " minimum_held_out_tracks=" << config.minimum_held_out_tracks << "\n";
    }
    if (report.held_out_tracks < config.minimum_held_out_tracks) {
        report.held_out_reason = "INSUFFICIENT_HELD_OUT_TRACKS";
        rollBack(tx, "HELD_OUT_INSUFFICIENT_TRACKS");
        return false;
    }
    return true;
}

std::optional<StagedBaConfig> chooseHeldOutConfiguration(Transaction& tx) {
    const IncrementalFinalBaConfig& config = *tx.config;
    const bool three_sigma_effective = config.post_ba_three_sigma_refit && tx.trigger == CompleteBaTrigger::Final;
    if (tx.trigger == CompleteBaTrigger::Final && config.requested_policy == FinalBaIntrinsicsPolicy::Core8 &&
        !config.select_core8_against_fixed && !three_sigma_effective) {
        tx.report.held_out_accepted = true;
        tx.report.held_out_reason = "REQUIRED_CORE8_DIRECT_FULL_SOLVE";
        SfmLogLine line(std::cout);
        line << "[incremental-final-ba] CORE8_SELECTOR_GATE trigger=" << triggerName(tx)
             << " selected=required_core8 core8_refit=0 training_shadow=skipped_discarded_state"
             << " full_state_transaction=required reason=" << tx.report.held_out_reason << "\n";
        return tx.staged;
    }
    if (three_sigma_effective) {
        return refitSelector(tx);
    }
    return shadowGate(tx);
}

}  // namespace kestrivan::algorithms::sfm::complete_ba
