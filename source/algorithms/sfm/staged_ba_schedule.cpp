// The staged global bundle adjustment: a fixed schedule of stages, each
// solved on its own problem and either taken or rolled back, so that the
// result is always the last state that passed every guard.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>

#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/sfm/staged_ba.h"
#include "algorithms/sfm/staged_ba_check.h"

namespace kestrivan::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

bool healthy(const StagedBaStageReport& report) { return report.final_cost > 0.0 && !report.rejected; }

double relativeFocalChange(double f, double f_ref) {
    return f_ref > 1.0 ? std::abs(f - f_ref) / f_ref : std::abs(f - f_ref);
}

bool allFinite(const PinholeIntrinsicsValues& values) {
    for (const double v : values) {
        if (!std::isfinite(v)) {
            return false;
        }
    }
    return true;
}

using DistortionStage = StagedBaStageReport (*)(const StagedBaConfig&,
                                                const PinholeIntrinsicsValues&,
                                                const std::vector<RegisteredCamera>&,
                                                const std::vector<TriangulatedPoint>&,
                                                const std::vector<FeatureTrack>&,
                                                const KeypointMap&,
                                                const ObservationWeights&,
                                                int,
                                                int,
                                                const FrameCameraCalibrations&,
                                                std::vector<RegisteredCamera>&,
                                                std::vector<TriangulatedPoint>&,
                                                PinholeIntrinsicsValues&);

struct WorkingState {
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    std::vector<PinholeCalibrationGroup> calibration_groups;
    std::vector<FrameCalibrationGroup> frame_calibration_groups;
    PinholeIntrinsicsValues intrinsics{};
};

// One of Stages 2 to 4 with its verdict: an unusable solve or a runaway
// (which includes non-finite intrinsics or cost and a focal length that is
// not positive) restores the state from before the stage.
void runGuardedStage(int index,
                     DistortionStage run,
                     WorkingState& state,
                     const StagedBaInput& input,
                     const StagedBaConfig& config,
                     StagedBaResult& result) {
    const std::vector<RegisteredCamera> kept_cameras = state.cameras;
    const std::vector<TriangulatedPoint> kept_points = state.points;
    const PinholeIntrinsicsValues kept_intrinsics = state.intrinsics;
    std::vector<RegisteredCamera> cameras_out;
    std::vector<TriangulatedPoint> points_out;
    PinholeIntrinsicsValues intrinsics_out{};
    StagedBaStageReport report = run(config, state.intrinsics, state.cameras, state.points, input.tracks,
                                     input.keypoints, input.observation_weights, input.seed_image_a,
                                     input.seed_image_b, input.frame_camera_calibrations, cameras_out, points_out,
                                     intrinsics_out);
    const double f_ref = input.bootstrap_intrinsics[0];
    const std::string rejection = distortionStageRejection(report, intrinsics_out, f_ref, config);
    if (!rejection.empty()) {
        report.rejected = true;
        report.warnings.push_back(rejection);
        state.cameras = kept_cameras;
        state.points = kept_points;
        state.intrinsics = kept_intrinsics;
    }
    if (rejection == "REJECTED_SOLVER_SOLUTION_UNUSABLE") {
        SfmLogLine line(std::cerr);
        line << "[staged-ba] REJECT stage" << index << ": solver solution unusable\n";
    } else if (!rejection.empty()) {
        if (index == 2) {
            SfmLogLine line(std::cerr);
            line << "[staged-ba] REJECT stage2: intrinsics runaway (focal_rel=" << relativeFocalChange(report.focal, f_ref)
                 << " k1=" << report.k1 << " k2=" << report.k2 << ")\n";
        }
    } else {
        state.cameras = std::move(cameras_out);
        state.points = std::move(points_out);
        state.intrinsics = intrinsics_out;
    }
    result.stage_reports.push_back(std::move(report));
}

// Stages 3 and 4 only start from intrinsics that are still plausible.
bool preGuardAllows(int index, const WorkingState& state, const StagedBaInput& input, const StagedBaConfig& config) {
    const double focal_rel = relativeFocalChange(state.intrinsics[0], input.bootstrap_intrinsics[0]);
    if (focal_rel > config.max_focal_relative_change ||
        std::abs(state.intrinsics[3]) > config.max_abs_radial_distortion ||
        std::abs(state.intrinsics[4]) > config.max_abs_radial_distortion) {
        SfmLogLine line(std::cerr);
        line << "[staged-ba] SKIP stage" << index << ": pre-guard rejects (focal_rel=" << focal_rel
             << " k1=" << state.intrinsics[3] << " k2=" << state.intrinsics[4] << ")\n";
        return false;
    }
    return true;
}

void logThreeSigma(const PostBaThreeSigmaSummary& s) {
    {
        SfmLogLine line(std::cerr);
        line << "[staged-ba:post-three-sigma] summary statistic=median_plus_scaled_mad multiplier=" << s.multiplier
             << " minimum_camera_samples=" << s.minimum_camera_samples << " input_observations=" << s.input_observations
             << " valid_samples=" << s.valid_samples << " behind_or_invalid=" << s.behind_or_invalid
             << " removed=" << s.removed << " affected_tracks=" << s.affected_tracks
             << " underconstrained_tracks=" << s.underconstrained_tracks << " first_pass_ms=" << s.first_pass_ms
             << "\n";
    }
    for (const PostBaThreeSigmaCameraStats& camera : s.cameras) {
        SfmLogLine line(std::cerr);
        line << "[staged-ba:post-three-sigma] camera image_id=" << camera.image_id << " samples=" << camera.samples
             << " invalid=" << camera.invalid << " median_px=" << camera.median_px
             << " scaled_mad_px=" << camera.scaled_mad_px << " threshold_px=" << camera.threshold_px
             << " removed=" << camera.removed << "\n";
    }
}

}  // namespace

std::string distortionStageRejection(const StagedBaStageReport& report,
                                     const PinholeIntrinsicsValues& intrinsics_out,
                                     double reference_focal,
                                     const StagedBaConfig& config) {
    if (!report.solver_solution_usable) {
        return "REJECTED_SOLVER_SOLUTION_UNUSABLE";
    }
    // The report carries f, k1 and k2 only; a principal point the solver
    // left non-finite would poison every later stage just the same.
    if (intrinsicsRunawayDetected(report, reference_focal, config) || !allFinite(intrinsics_out)) {
        return "REJECTED_INTRINSICS_RUNAWAY";
    }
    return {};
}

StagedBaResult runStagedBA(const StagedBaInput& input, const StagedBaConfig& config) {
    RASSERT(config.focal_continuation_max_iterations >= 0, config.focal_continuation_max_iterations);
    const Clock::time_point start = Clock::now();
    StagedBaResult result;
    result.success = false;
    result.status = 2;

    {
        SfmLogLine line(std::cerr);
        line << "[staged-ba:active-config] cameras=" << input.cameras.size() << " points=" << input.points.size()
             << " calibration_groups=" << input.calibration_groups.size() << " seed_a=" << config.seed_a
             << " seed_b=" << config.seed_b
             << " accept_unbounded_calibration=" << (config.accept_unbounded_calibration ? 1 : 0)
             << " focal_only_before_explicit_masks=" << (config.focal_only_before_explicit_masks ? 1 : 0)
             << " hard_reject_nonfinite=1 hard_reject_nonpositive_focal=1 production_default=1\n";
    }

    // 3. Input size.
    if (input.cameras.size() < static_cast<std::size_t>(std::max(config.min_cameras, 0))) {
        result.reason = "INSUFFICIENT_CAMERAS";
        result.elapsed_ms = millisecondsSince(start);
        return result;
    }
    if (input.points.size() < static_cast<std::size_t>(std::max(config.min_points, 0))) {
        result.reason = "INSUFFICIENT_POINTS";
        result.elapsed_ms = millisecondsSince(start);
        return result;
    }

    // 4. Stage 0 must succeed.
    WorkingState state;
    StagedBaStageReport stage0 = runStage0(input, config, state.cameras, state.points, state.calibration_groups,
                                           state.frame_calibration_groups);
    const std::vector<FrameCalibrationGroup> reference_frame_groups =
        input.frame_calibration_groups.empty() ? state.frame_calibration_groups : input.frame_calibration_groups;
    result.stage_reports.push_back(stage0);
    std::string failure;
    if (!stage0.solver_solution_usable) {
        failure = "STAGE0_SOLVER_SOLUTION_UNUSABLE";
    } else if (!std::isfinite(stage0.final_cost) || stage0.final_cost < 0.0) {
        failure = "STAGE0_NEGATIVE_OR_NONFINITE_COST";
    }
    if (!failure.empty()) {
        result.reason = stage0.warnings.empty() ? failure : stage0.warnings.front();
        result.status = 6;
        result.elapsed_ms = millisecondsSince(start);
        return result;
    }

    // 5. - 6.
    if (state.calibration_groups.empty()) {
        state.intrinsics = input.bootstrap_intrinsics;
    } else if (state.calibration_groups.size() == 1) {
        state.intrinsics = state.calibration_groups.front().current;
    }
    const bool grouped_input = !input.calibration_groups.empty();
    if (grouped_input) {
        SfmLogLine line(std::cerr);
        line << "[staged-ba] grouped-intrinsics: group_count=" << state.calibration_groups.size()
             << " canonical_mask_runner=enabled target=" << config.canonical_mask_target << "\n";
    }

    // 7. Skip decisions.
    bool skip_intrinsics = config.skip_intrinsics_stages;
    if (skip_intrinsics) {
        SfmLogLine line(std::cerr);
        line << "[staged-ba] SKIP intrinsics stages: skip_intrinsics_stages=true (intrinsics frozen at bootstrap)\n";
    }
    if (result.stage_reports.back().final_cost > 0.0) {
        StagedBaStageReport& last = result.stage_reports.back();
        if (config.focal_from_max_dim_fallback) {
            SfmLogLine line(std::cerr);
            line << "[staged-ba] SKIP intrinsics stages: focal source is max_dim_fallback "
                 << "(bootstrap focal already accurate to ~6%; avoiding sparse-geometry runaway)\n";
            last.warnings.emplace_back("WARN_INTRINSICS_REFINEMENT_SKIPPED_FALLBACK");
            skip_intrinsics = true;
        } else if (!skip_intrinsics && last.active_observations < config.min_observations_for_intrinsics) {
            SfmLogLine line(std::cerr);
            line << "[staged-ba] SKIP intrinsics stages: active observations=" << last.active_observations
                 << " < threshold=" << config.min_observations_for_intrinsics << "\n";
            last.warnings.push_back("WARN_INSUFFICIENT_OBSERVATIONS_FOR_INTRINSICS=" +
                                    std::to_string(last.active_observations));
            skip_intrinsics = true;
        }
    }

    // 8. - 13. The intrinsics stages.
    const bool stage0_has_cost = result.stage_reports.back().final_cost > 0.0;
    if (stage0_has_cost && !skip_intrinsics) {
        int stage_counter = 1;
        GroupedIntrinsicsStageContext context{state.cameras,
                                              state.points,
                                              state.calibration_groups,
                                              state.frame_calibration_groups,
                                              state.intrinsics,
                                              input,
                                              config,
                                              stage_counter,
                                              result};
        const std::unordered_map<int, IntrinsicsFreeMask> no_masks;
        bool accepted_grouped = false;
        if (!config.explicit_group_free_masks.empty()) {
            if (config.focal_only_before_explicit_masks) {
                STAGED_BA_CHECK(
                    "config.explicit_focal_only_group_free_masks.empty() || "
                    "config.explicit_focal_only_group_free_masks.size()== config.explicit_group_free_masks.size()",
                    config.explicit_focal_only_group_free_masks.empty() ||
                        config.explicit_focal_only_group_free_masks.size() == config.explicit_group_free_masks.size(),
                    config.explicit_focal_only_group_free_masks.size(), config.explicit_group_free_masks.size());
                std::unordered_map<int, IntrinsicsFreeMask> focal_only;
                for (const auto& [group_id, mask] : config.explicit_group_free_masks) {
                    IntrinsicsFreeMask chosen = focalOnlyIntrinsicsFreeMask();
                    if (!config.explicit_focal_only_group_free_masks.empty()) {
                        const auto selected = config.explicit_focal_only_group_free_masks.find(group_id);
                        STAGED_BA_CHECK("selected!= config.explicit_focal_only_group_free_masks.end()",
                                        selected != config.explicit_focal_only_group_free_masks.end(), group_id);
                        chosen = selected->second;
                    }
                    const auto inserted = focal_only.emplace(group_id, chosen);
                    RASSERT(inserted.second, group_id);
                }
                accepted_grouped = runGroupedIntrinsicsStage(context, 8, focal_only, true);
                if (accepted_grouped) {
                    runGroupedIntrinsicsStage(context, 8, config.explicit_group_free_masks, false);
                } else {
                    SfmLogLine line(std::cerr);
                    line << "[staged-ba] SKIP requested explicit-mask stage: "
                         << "focal-only continuation stage rejected\n";
                }
            } else {
                accepted_grouped = runGroupedIntrinsicsStage(context, 8, config.explicit_group_free_masks, false);
            }
        } else {
            accepted_grouped = runGroupedIntrinsicsStage(context, 0, no_masks, false);
        }
        if (grouped_input) {
            if (config.explicit_group_free_masks.empty() && accepted_grouped && config.canonical_mask_target != 0) {
                const bool first = runGroupedIntrinsicsStage(context, 1, no_masks, false);
                if (first) {
                    switch (config.canonical_mask_target) {
                        case 1:
                            break;
                        case 8:
                            for (const int target : {2, 3, 4, 5, 8}) {
                                if (!runGroupedIntrinsicsStage(context, target, no_masks, false)) {
                                    break;
                                }
                            }
                            break;
                        case 6:
                            if (runGroupedIntrinsicsStage(context, 5, no_masks, false)) {
                                runGroupedIntrinsicsStage(context, 6, no_masks, false);
                            }
                            break;
                        default:
                            runGroupedIntrinsicsStage(context, config.canonical_mask_target, no_masks, false);
                            break;
                    }
                }
            }
            SfmLogLine line(std::cerr);
            line << "[staged-ba] STOP after canonical grouped intrinsics stage="
                 << result.stage_reports.back().stage_index << "\n";
            skip_intrinsics = true;
        } else if (healthy(result.stage_reports.back())) {
            // 10. Distortion-stage gate.
            if (config.min_cameras_for_distortion > 0 &&
                state.cameras.size() < static_cast<std::size_t>(config.min_cameras_for_distortion)) {
                SfmLogLine line(std::cerr);
                line << "[staged-ba] SKIP distortion stages (2-4): registered cameras=" << state.cameras.size()
                     << " < threshold=" << config.min_cameras_for_distortion << "\n";
                result.stage_reports.back().warnings.push_back(
                    "WARN_DISTORTION_UNOBSERVABLE=" + std::to_string(state.cameras.size()) +
                    "_required=" + std::to_string(config.min_cameras_for_distortion));
                skip_intrinsics = true;
            }
            // 11. Stage 2.
            if (!skip_intrinsics && healthy(result.stage_reports.back())) {
                runGuardedStage(2, &runStage2, state, input, config, result);
            }
        }
    }
    // 12. - 13. Stages 3 and 4 (after any of the exits above they find
    // `skip_intrinsics` set or an unhealthy last report).
    if (!skip_intrinsics && healthy(result.stage_reports.back()) && preGuardAllows(3, state, input, config)) {
        runGuardedStage(3, &runStage3, state, input, config, result);
    }
    if (!skip_intrinsics && healthy(result.stage_reports.back()) && preGuardAllows(4, state, input, config)) {
        runGuardedStage(4, &runStage4, state, input, config, result);
    }

    // 14. Calibration proposal.
    if (!result.stage_reports.back().calibration_groups.empty()) {
        result.calibration_proposal =
            buildCanonicalCalibrationProposalState(input, reference_frame_groups, state.frame_calibration_groups,
                                                   state.cameras, result.stage_reports);
    }

    // 15. First-pass result.
    result.cameras = std::move(state.cameras);
    result.points = std::move(state.points);
    result.intrinsics = state.intrinsics;
    result.calibration_groups = std::move(state.calibration_groups);
    result.optimized_frame_calibration_groups = std::move(state.frame_calibration_groups);
    const StagedBaStageReport& first = result.stage_reports.front();
    result.success = first.solver_solution_usable && std::isfinite(first.final_cost) && !result.cameras.empty() &&
                     !result.points.empty();
    if (result.success) {
        result.status = 0;
    } else {
        result.status = 6;
        if (result.reason.empty()) {
            result.reason = "NO_VALID_ACCEPTED_STAGED_BA_STATE";
        }
    }
    result.elapsed_ms = millisecondsSince(start);

    // 16. Three-sigma refit.
    if (!config.post_ba_three_sigma_refit || !result.success) {
        return result;
    }
    if (result.optimized_frame_calibration_groups.empty()) {
        result.post_three_sigma.requested = true;
        result.post_three_sigma.verdict = "NO_CANONICAL_FRAME_CALIBRATION_GROUPS";
        return result;
    }
    PostBaThreeSigmaFilterResult filtered = buildPostBaThreeSigmaFilteredTracks(
        input, result.cameras, result.points, result.optimized_frame_calibration_groups, config);
    PostBaThreeSigmaSummary summary = filtered.summary;
    summary.first_pass_ms = result.elapsed_ms;
    logThreeSigma(summary);
    if (summary.removed == 0) {
        summary.accepted = true;
        summary.verdict = "NO_THREE_SIGMA_OUTLIERS";
        result.post_three_sigma = std::move(summary);
        return result;
    }

    StagedBaInput refit_input = input;
    refit_input.cameras = result.cameras;
    refit_input.points = result.points;
    refit_input.bootstrap_intrinsics = result.intrinsics;
    refit_input.frame_calibration_groups = result.optimized_frame_calibration_groups;
    refit_input.tracks = std::move(filtered.tracks);
    for (PinholeCalibrationGroup& group : refit_input.calibration_groups) {
        const auto frame = std::find_if(
            result.optimized_frame_calibration_groups.begin(), result.optimized_frame_calibration_groups.end(),
            [&](const FrameCalibrationGroup& candidate) { return candidate.group_id == group.group_id; });
        STAGED_BA_CHECK("frame != result.optimized_frame_calibration_groups.end()",
                        frame != result.optimized_frame_calibration_groups.end(), group.group_id);
        group.current = {frame->calibration.f, frame->calibration.cx, frame->calibration.cy, frame->calibration.k1,
                         frame->calibration.k2};
    }
    StagedBaConfig refit_config = config;
    refit_config.post_ba_three_sigma_refit = false;
    StagedBaResult refit = runStagedBA(refit_input, refit_config);
    summary.accepted = refit.success;
    summary.refit_ms = refit.elapsed_ms;
    summary.verdict = refit.success ? "THREE_SIGMA_REFIT_ACCEPTED" : "THREE_SIGMA_REFIT_FAILED_KEEP_FIRST_PASS";
    if (!refit.success) {
        result.post_three_sigma = std::move(summary);
        return result;
    }

    std::unordered_map<int, const CalibrationProposalGroup*> original_proposal_by_group;
    for (const CalibrationProposalGroup& group : result.calibration_proposal.groups) {
        const auto inserted = original_proposal_by_group.emplace(group.group_id, &group);
        RASSERT(inserted.second, group.group_id);
    }
    for (CalibrationProposalGroup& group : refit.calibration_proposal.groups) {
        const auto original = original_proposal_by_group.find(group.group_id);
        RASSERT(original != original_proposal_by_group.end(), group.group_id);
        group.before = original->second->before;
        mergeIntrinsicsFreeMasks(group.free_mask, original->second->free_mask);
    }
    std::vector<std::int32_t> image_ids;
    image_ids.reserve(refit.cameras.size());
    for (const RegisteredCamera& camera : refit.cameras) {
        image_ids.push_back(camera.image_id);
    }
    refit.calibration_proposal = canonicalizeCalibrationProposalState(std::move(refit.calibration_proposal), image_ids);
    refit.elapsed_ms += result.elapsed_ms;
    refit.post_three_sigma = std::move(summary);
    return refit;
}

}  // namespace kestrivan::algorithms::sfm
