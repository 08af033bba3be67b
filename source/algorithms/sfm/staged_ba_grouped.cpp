// The grouped intrinsics stage: the calibration groups' intrinsics refined
// with every pose and point, one model of the candidate ladder (or one
// explicit mask per group) at a time. Groups without the evidence for their
// mask stay frozen; solved groups must pass the calibration gate. The stage
// is all or nothing: any failure restores the complete previous state.

#include <iostream>
#include <memory>

#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/sfm/staged_ba.h"
#include "algorithms/sfm/staged_ba_check.h"
#include "algorithms/sfm/weighted_ba_loss.h"

namespace kestrivan::algorithms::sfm {
namespace {

IntrinsicsFreeMask ladderMask(int target) {
    switch (target) {
        case 0: return focalOnlyIntrinsicsFreeMask();
        case 1: return focalK1IntrinsicsFreeMask();
        case 2: return focalK1K2IntrinsicsFreeMask();
        case 3: return focalK1PrincipalAffineIntrinsicsFreeMask();
        case 4: return focalK1HighRadialIntrinsicsFreeMask();
        case 5: return focalK1TangentialLowIntrinsicsFreeMask();
        case 6: return focalK1TangentialIntrinsicsFreeMask();
        case 7: return defaultIntrinsicsFreeMask();
        case 8: return allIntrinsicsFreeMask();
        default: return fixedIntrinsicsFreeMask();
    }
}

void logGroupedStage(const StagedBaStageReport& stage,
                     const std::vector<RegisteredCamera>& cameras,
                     const std::vector<TriangulatedPoint>& points,
                     int observations,
                     const std::string& label,
                     bool rollback) {
    SfmLogLine line(std::cerr);
    line << "[staged-ba:stage" << stage.stage_index << "] cams=" << cameras.size() << " pts=" << points.size()
         << " obs=" << observations << " calibration_blocks=" << stage.calibration_blocks
         << " calibration_block_dimension=13 free_mask=" << label << " cost:" << stage.initial_cost << "->"
         << stage.final_cost << " data:" << stage.data_cost << " prior:" << stage.prior_cost
         << " med:" << stage.median_px << "px p95:" << stage.p95_px << "px active:" << stage.active_observations
         << " partition_excluded_tracks:" << stage.partition_excluded_tracks
         << " partition_excluded_observations:" << stage.partition_excluded_observations
         << " fixed_boundary_points:" << stage.num_fixed_boundary_points << "/"
         << stage.num_requested_fixed_boundary_points << " solver_iterations:" << stage.solver_iterations
         << " solver_threads:" << stage.solver_threads_requested << "->" << stage.solver_threads_used
         << " linear_solver:" << stage.linear_solver_requested << "->" << stage.linear_solver_used
         << " dense_linear_algebra:" << stage.dense_linear_algebra << " ordering_given:" << stage.ordering_given.size()
         << " ordering_used:" << stage.ordering_used.size() << " schur_structure:" << stage.schur_structure
         << " terminal_gradient_inf:" << stage.terminal_gradient_inf
         << " terminal_step_norm:" << stage.terminal_step_norm << " solver_total_s:" << stage.solver_total_s
         << " solver_linear_s:" << stage.solver_linear_s << " solver_residual_eval_s:" << stage.solver_residual_eval_s
         << " solver_jacobian_eval_s:" << stage.solver_jacobian_eval_s << " solver_pre_s:" << stage.solver_pre_s
         << " solver_post_s:" << stage.solver_post_s << " groups=" << stage.calibration_groups.size();
    for (const StageCalibrationGroupReport& g : stage.calibration_groups) {
        line << " [g" << g.group_id << ":" << g.status << " f=" << g.initial[0] << "->" << g.final[0]
             << " k1=" << g.initial[3] << "->" << g.final[3] << " k2=" << g.initial[4] << "->" << g.final[4]
             << " cams=" << g.cameras << " obs=" << g.factor_observations << " radius_p10=" << g.radius_p10
             << " radius_p50=" << g.radius_p50 << " radius_p90=" << g.radius_p90 << " radius_max=" << g.radius_max
             << " outer_obs=" << g.outer_count << " radius_undistort_failures=" << g.undistort_failures
             << " high_outer_obs=" << g.high_outer_count << " quadrants=" << g.quadrants[0] << ","
             << g.quadrants[1] << "," << g.quadrants[2] << "," << g.quadrants[3] << " jac_obs=" << g.jacobian_observations
             << " jac_near_null=" << g.jacobian_near_null_dimensions
             << " jac_max_corr=" << g.jacobian_max_abs_correlation << " jac_cond_proxy=" << g.jacobian_condition_proxy
             << "]";
    }
    if (rollback) {
        line << " REJECTED";
    }
    line << " " << stage.gauge << "\n";
}

}  // namespace

std::string groupedIntrinsicsTargetLabel(int target) {
    static const char* const kLabels[] = {"focal",
                                          "focal_k1",
                                          "focal_k1_k2",
                                          "focal_k1_principal_affine",
                                          "focal_k1_high_radial",
                                          "focal_k1_tangential_low",
                                          "focal_k1_tangential",
                                          "core8_f_cx_cy_k1_k2_k3_p1_p2",
                                          "all13"};
    return target >= 0 && target <= 8 ? kLabels[target] : "";
}

bool runGroupedIntrinsicsStage(GroupedIntrinsicsStageContext& state,
                               int target,
                               const std::unordered_map<int, IntrinsicsFreeMask>& explicit_group_free_masks,
                               bool focal_continuation) {
    const StagedBaInput& input = state.input;
    const StagedBaConfig& config = state.config;

    // 1. Snapshot of everything the stage may replace.
    const std::vector<RegisteredCamera> snapshot_cameras = state.cameras;
    const std::vector<TriangulatedPoint> snapshot_points = state.points;
    const std::vector<PinholeCalibrationGroup> snapshot_groups = state.calibration_groups;
    const std::vector<FrameCalibrationGroup> snapshot_frame_groups = state.frame_calibration_groups;
    const PinholeIntrinsicsValues snapshot_intrinsics = state.intrinsics;

    // 2. - 3. Index, name, mask.
    const int n = state.stage_counter++;
    const bool explicit_masks = !explicit_group_free_masks.empty();
    const std::string label = explicit_masks ? std::string("heterogeneous_selected_masks")
                                             : groupedIntrinsicsTargetLabel(target);
    StagedBaStageReport stage;
    stage.stage_index = n;
    stage.description = "Stage " + std::to_string(n) + " — canonical grouped intrinsics " + label;
    if (state.calibration_groups.size() == 1) {
        const PinholeIntrinsicsValues& current = state.calibration_groups.front().current;
        stage.focal_before = current[0];
        stage.k1_before = current[3];
        stage.k2_before = current[4];
    }
    const IntrinsicsFreeMask stage_mask = ladderMask(target);
    bool k1_flag = target != 0;
    if (explicit_masks) {
        k1_flag = false;
        for (const auto& [group_id, mask] : explicit_group_free_masks) {
            k1_flag = k1_flag || mask[intrinsic::kK1];
        }
    }

    // The stage frame reads the reconstruction from a staged input: the
    // working state, with the boundary of a focal continuation when asked.
    StagedBaInput view = input;
    view.cameras = state.cameras;
    view.points = state.points;
    if (focal_continuation) {
        view.fixed_boundary_point_track_ids.insert(config.continuation_fixed_boundary_tracks.begin(),
                                                   config.continuation_fixed_boundary_tracks.end());
        view.fixed_boundary_camera_ids = config.continuation_fixed_boundary_cameras;
    }

    std::vector<RegisteredCamera> out_cameras;
    std::vector<TriangulatedPoint> out_points;
    std::vector<PinholeCalibrationGroup> out_groups;
    std::vector<FrameCalibrationGroup> out_frame_groups;
    bool solved = false;
    bool solution_usable = false;
    bool rollback = false;

    // Runs set-up and solve; false when the stage stops before solving.
    const auto run = [&]() -> bool {
        // 4. - 5.
        checkStageBoundaryPoints(stage, view);
        if (!stageSeedPreconditionHolds(stage, view)) {
            return false;
        }
        StageProblemFrame frame;
        beginStageProblem(frame, view, state.frame_calibration_groups.size());

        // 6. Image groups.
        std::unordered_map<std::int32_t, std::int32_t> effective_group_by_image(
            input.calibration_group_by_image.begin(), input.calibration_group_by_image.end());
        if (effective_group_by_image.empty() && !state.calibration_groups.empty()) {
            const std::vector<PinholeCalibrationGroup>& calibration_groups = state.calibration_groups;
            RASSERT(calibration_groups.size() == 1U, calibration_groups.size());
            for (const RegisteredCamera& camera : state.cameras) {
                effective_group_by_image[camera.image_id] = calibration_groups.front().group_id;
            }
        }

        // 7. Stage frame calibration groups.
        std::vector<FrameCalibrationGroup> stage_groups = state.frame_calibration_groups;
        if (stage_groups.empty()) {
            for (const PinholeCalibrationGroup& pinhole : state.calibration_groups) {
                FrameCalibrationGroup group;
                group.group_id = pinhole.group_id;
                group.calibration.projection = CentralCameraProjection::Frame;
                group.calibration.width = 1;
                group.calibration.height = 1;
                group.free_mask = stage_mask;
                stage_groups.push_back(group);
            }
        }
        std::unordered_map<int, IntrinsicsFreeMask> previous_mask;
        for (const FrameCalibrationGroup& group : state.frame_calibration_groups) {
            previous_mask[group.group_id] = group.free_mask;
        }
        for (FrameCalibrationGroup& group : stage_groups) {
            const PinholeCalibrationGroup* pinhole = nullptr;
            for (const PinholeCalibrationGroup& candidate : state.calibration_groups) {
                if (candidate.group_id == group.group_id) {
                    pinhole = &candidate;
                    break;
                }
            }
            if (pinhole == nullptr) {
                stage.warnings.push_back("MISSING_PINHOLE_STATE_FOR_CANONICAL_G1_GROUP=" +
                                         std::to_string(group.group_id));
                return false;
            }
            group.calibration.f = pinhole->current[0];
            group.calibration.cx = pinhole->current[1];
            group.calibration.cy = pinhole->current[2];
            group.calibration.k1 = pinhole->current[3];
            group.calibration.k2 = pinhole->current[4];
            if (explicit_masks) {
                const auto mask = explicit_group_free_masks.find(group.group_id);
                if (mask == explicit_group_free_masks.end()) {
                    stage.warnings.push_back("MISSING_EXPLICIT_FREE_MASK_FOR_GROUP=" + std::to_string(group.group_id));
                    return false;
                }
                group.free_mask = mask->second;
            } else {
                group.free_mask = stage_mask;
            }
        }

        // 8. Calibration blocks.
        std::vector<std::int32_t> image_ids;
        image_ids.reserve(state.cameras.size());
        for (const RegisteredCamera& camera : state.cameras) {
            image_ids.push_back(camera.image_id);
        }
        ba::FrameCalibrationBlocks index;
        const std::string error =
            ba::addFrameCalibrationGroupBlocks(frame.problem, stage_groups, image_ids, effective_group_by_image, index);
        if (!error.empty()) {
            stage.warnings.push_back(error);
            return false;
        }
        stage.calibration_blocks = static_cast<int>(index.block_by_group.size());
        stage.calibration_block_dimension = 13;

        // 9. - 10. Group reports and lookups.
        std::unordered_map<int, const FrameCalibrationGroup*> canonical_groups;
        std::unordered_map<int, IntrinsicsFreeMask> free_mask_by_group;
        std::unordered_map<int, FrameCalibrationGroup> frame_calibration_by_group;
        for (const FrameCalibrationGroup& group : index.groups) {
            canonical_groups[group.group_id] = &group;
            free_mask_by_group[group.group_id] = group.free_mask;
            frame_calibration_by_group[group.group_id] = group;
        }
        for (const PinholeCalibrationGroup& pinhole : state.calibration_groups) {
            const auto canonical_group = canonical_groups.find(pinhole.group_id);
            STAGED_BA_CHECK("canonical_group!=canonical_groups.end()", canonical_group != canonical_groups.end(),
                            pinhole.group_id);
            StageCalibrationGroupReport report;
            report.group_id = pinhole.group_id;
            report.free_intrinsics = intrinsicsDimensionList(canonical_group->second->free_mask, true);
            report.fixed_intrinsics = intrinsicsDimensionList(canonical_group->second->free_mask, false);
            report.initial = pinhole.current;
            report.final = pinhole.current;
            frame.group_report_index[pinhole.group_id] = stage.calibration_groups.size();
            stage.calibration_groups.push_back(std::move(report));
        }

        // 11. Pose blocks.
        addStagePoseBlocks(frame, view, 1);
        for (const RegisteredCamera& camera : state.cameras) {
            const auto mapping = effective_group_by_image.find(camera.image_id);
            STAGED_BA_CHECK("mapping != effective_group_by_image.end()", mapping != effective_group_by_image.end(),
                            camera.image_id);
            const auto report = frame.group_report_index.find(mapping->second);
            STAGED_BA_CHECK("report != group_report_index.end() && report->second < stage.calibration_groups.size()",
                            report != frame.group_report_index.end() &&
                                report->second < stage.calibration_groups.size(),
                            mapping->second);
            ++stage.calibration_groups[report->second].cameras;
        }

        // 12. Points and observations, each admitted one a radius sample.
        addStagePointBlocks(frame, stage, view, "pt");
        std::unordered_map<int, std::vector<double>> radii;
        const WeightedBaLoss losses(std::make_shared<ba::HuberLoss>(config.huber_delta_px));
        admitStageObservations(frame, stage, view, config, index, losses, "fr",
                               [&](int group_id, const KeypointPixel& pixel) {
                                   const auto frame_calibration = frame_calibration_by_group.find(group_id);
                                   STAGED_BA_CHECK("frame_calibration!=frame_calibration_by_group.end()",
                                                   frame_calibration != frame_calibration_by_group.end(), group_id);
                                   addCalibrationRadiusSample(
                                       stage.calibration_groups[frame.group_report_index.at(group_id)],
                                       radii[group_id], frame_calibration->second, pixel);
                               });

        // 13. Point classes (the behind-camera count is reported after the
        // solve), evidence and freezing, gauge.
        const int behind = frame.behind_camera_skipped;
        frame.behind_camera_skipped = 0;
        classifyStagePoints(frame, stage, view, config);
        frame.behind_camera_skipped = behind;
        for (StageCalibrationGroupReport& report : stage.calibration_groups) {
            const auto current_frame = frame_calibration_by_group.find(report.group_id);
            STAGED_BA_CHECK("current_frame!=frame_calibration_by_group.end()",
                            current_frame != frame_calibration_by_group.end(), report.group_id);
            summarizeCalibrationCoverage(report, radii[report.group_id], current_frame->second, config);
            const auto group_mask = free_mask_by_group.find(report.group_id);
            STAGED_BA_CHECK("group_mask!=free_mask_by_group.end()", group_mask != free_mask_by_group.end(),
                            report.group_id);
            const CalibrationSelection selection = selectCalibrationGroup(
                report, group_mask->second, config, explicit_masks, input.calibration_group_by_image.empty());
            const auto& group_intr_pb = index.block_by_group;
            const auto intrinsics = group_intr_pb.find(report.group_id);
            STAGED_BA_CHECK("intrinsics != group_intr_pb.end()", intrinsics != group_intr_pb.end(), report.group_id);
            recordCalibrationSelection(report, group_mask->second, selection, config, label);
            if (!selection.selected) {
                frame.problem.parameterBlock(intrinsics->second).constant = true;
            }
        }
        applyStageSeedGauge(frame, stage, view, "WARN_SEED_NOT_FOUND: falling back to local gauge in Stage 1",
                            "FALLBACK: fixed lowest-id + max-baseline");
        fixStageBoundaryCameras(frame, stage, view);

        // 14. Solve options.
        int budget = target <= 1 ? (k1_flag ? config.stage2_max_iterations : config.grouped_intrinsics_max_iterations)
                                 : config.stage3_max_iterations;
        if (focal_continuation) {
            const int ordinary = budget;
            if (config.focal_continuation_max_iterations > 0) {
                budget = config.focal_continuation_max_iterations;
            }
            SfmLogLine line(std::cerr);
            line << "[staged-ba] focal-continuation-budget stage=" << n << " selected=" << budget
                 << " requested=" << config.focal_continuation_max_iterations << " ordinary_intrinsics=" << ordinary
                 << " inherited=" << (config.focal_continuation_max_iterations == 0 ? 1 : 0)
                 << " scope=existing_focal_continuation_only seed=2391\n";
        }
        ba::BaSolveOptions options = makeStageSolveOptions(config, budget);
        options.function_tolerance = config.grouped_function_tolerance;
        options.gradient_tolerance = config.grouped_gradient_tolerance;
        options.parameter_tolerance = config.grouped_parameter_tolerance;

        // 15. Solve and write back into copies.
        const ba::BaSolveResult summary = solveStageProblem(frame.problem, options, config);
        copySolveSummaryToStage(summary, stage);
        if (frame.behind_camera_skipped > 0) {
            stage.warnings.push_back("BEHIND_CAMERA_SKIPPED=" + std::to_string(frame.behind_camera_skipped));
        }
        fillStageResidualStatistics(frame.problem, summary, stage);
        writeBackStageSolution(frame, summary, view, out_cameras, out_points);
        out_frame_groups = index.groups;
        out_groups = state.calibration_groups;
        solved = true;
        solution_usable = summary.usable;

        // 16. - 19. Masks, gate, single-group values.
        std::unordered_map<int, std::size_t> frame_group_index;
        for (std::size_t i = 0; i < out_frame_groups.size(); ++i) {
            frame_group_index[out_frame_groups[i].group_id] = i;
        }
        for (std::size_t g = 0; g < out_groups.size(); ++g) {
            PinholeCalibrationGroup& pinhole = out_groups[g];
            StageCalibrationGroupReport& report = stage.calibration_groups[g];
            const auto frame_it = frame_group_index.find(pinhole.group_id);
            STAGED_BA_CHECK("frame_it != frame_group_index.end() && frame_it->second < out_frame_groups.size()",
                            frame_it != frame_group_index.end() && frame_it->second < out_frame_groups.size(),
                            pinhole.group_id);
            FrameCalibrationGroup& frame_out = out_frame_groups[frame_it->second];
            // The mask keeps every intrinsic some accepted stage has freed.
            const auto previous = previous_mask.find(pinhole.group_id);
            frame_out.free_mask = previous != previous_mask.end() ? previous->second : IntrinsicsFreeMask{};
            const auto active_mask = free_mask_by_group.find(pinhole.group_id);
            if (report.selected) {
                STAGED_BA_CHECK("active_mask!=free_mask_by_group.end()", active_mask != free_mask_by_group.end(),
                                pinhole.group_id);
                mergeIntrinsicsFreeMasks(frame_out.free_mask, active_mask->second);
            }
            report.final = pinhole.current;
            const auto block = index.block_by_group.find(pinhole.group_id);
            if (block != index.block_by_group.end() &&
                static_cast<std::size_t>(block->second) < summary.solved_values.size() &&
                !frame.problem.parameterBlock(block->second).constant) {
                const CalibrationJacobianAnalysis analysis = analyzeCalibrationJacobian(
                    frame.problem, summary, block->second, freeIntrinsicIndices(active_mask->second));
                recordCalibrationJacobianAnalysis(report, analysis, config);
                const FrameCalibrationGroup before = frame_out;
                const PinholeCalibrationGroup pinhole_before = pinhole;
                applyCalibrationGate(stage, report, pinhole_before, before, summary.solved_values[block->second], n,
                                     label, config, frame_out, pinhole);
                rollback = rollback || report.status == "rollback_required";
            }
        }
        if (out_groups.size() == 1) {
            stage.focal = stage.calibration_groups.front().final[0];
            stage.k1 = stage.calibration_groups.front().final[3];
            stage.k2 = stage.calibration_groups.front().final[4];
        }

        // 20. - 21.
        for (const StageCalibrationGroupReport& report : stage.calibration_groups) {
            if (!report.status.empty() && report.status != "optimized") {
                stage.warnings.push_back("GROUP_" + std::to_string(report.group_id) + "_" + label + "_" +
                                         report.status);
            }
        }
        logGroupedStage(stage, state.cameras, state.points, frame.observations, label, rollback);
        return true;
    };
    run();

    // 22. Decision.
    std::string reason;
    if (!solved || !solution_usable) {
        reason = "SOLVER_SOLUTION_UNUSABLE";
    } else if (rollback) {
        reason = "GROUP_CALIBRATION_BOUND_TARGET=" + std::to_string(target);
    } else if (config.min_observations_for_intrinsics > 0 &&
               stage.active_observations < config.min_observations_for_intrinsics) {
        reason = "LOW_SUPPORT_INTRINSICS=" + std::to_string(stage.active_observations);
    } else if (input.calibration_groups.empty() &&
               intrinsicsRunawayDetected(stage, input.bootstrap_intrinsics[0], config)) {
        reason = "INTRINSICS_RUNAWAY";
    }

    const bool accepted = reason.empty();
    if (!accepted) {
        // 23. The complete previous state comes back, bit for bit.
        stage.warnings.push_back("REJECTED_" + reason);
        stage.rejected = true;
        state.cameras = snapshot_cameras;
        state.points = snapshot_points;
        state.calibration_groups = snapshot_groups;
        state.frame_calibration_groups = snapshot_frame_groups;
        state.intrinsics = snapshot_intrinsics;
        stage.focal = snapshot_intrinsics[0];
        stage.k1 = snapshot_intrinsics[3];
        stage.k2 = snapshot_intrinsics[4];
        SfmLogLine line(std::cerr);
        line << "[staged-ba] REJECT grouped stage=" << n << " reason=" << reason
             << " restored_complete_pre_stage_state\n";
    } else {
        // 24. The single-group intrinsics stay as they were: the new values
        // live in the groups.
        state.cameras = std::move(out_cameras);
        state.points = std::move(out_points);
        state.calibration_groups = std::move(out_groups);
        state.frame_calibration_groups = std::move(out_frame_groups);
        GroupedIntrinsicsStageSnapshot snapshot;
        snapshot.stage_index = n;
        snapshot.target = target;
        snapshot.name = stage.description;
        snapshot.cameras = state.cameras;
        snapshot.points = state.points;
        snapshot.frame_calibration_groups = state.frame_calibration_groups;
        snapshot.calibration_groups = stage.calibration_groups;
        state.result.grouped_stage_snapshots.push_back(std::move(snapshot));
    }
    state.result.stage_reports.push_back(std::move(stage));
    return accepted;
}

}  // namespace kestrivan::algorithms::sfm
