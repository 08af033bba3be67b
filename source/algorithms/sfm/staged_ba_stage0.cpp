// Stage 0 of the staged adjustment: every pose and point refined with every
// intrinsic held, on the calibration groups the later stages continue.

#include <algorithm>
#include <iostream>
#include <memory>

#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/sfm/staged_ba.h"
#include "algorithms/sfm/staged_ba_check.h"
#include "algorithms/sfm/weighted_ba_loss.h"

namespace kestrivan::algorithms::sfm {
namespace {

const char kAllIntrinsics[] = "f,principal_x,principal_y,b1,b2,k1,k2,k3,k4,p1,p2,p3,p4";

StageCalibrationGroupReport fixedGroupReport(int group_id, const PinholeIntrinsicsValues& values) {
    StageCalibrationGroupReport report;
    report.group_id = group_id;
    report.free_intrinsics = "none";
    report.fixed_intrinsics = kAllIntrinsics;
    report.initial = values;
    report.final = values;
    return report;
}

// The frame groups Stage 0 builds its blocks from: the input's own, each
// routed pinhole group carried over as a frame camera. A pinhole group whose
// id the input already lists continues that frame group (its size and
// projection stay, its pinhole terms follow the group's current values), as
// the grouped stage does; converting it again would give every such input a
// duplicate group and leave the input's own group without cameras.
std::vector<FrameCalibrationGroup> stage0FrameGroups(const StagedBaInput& input, const PinholeGroupRouting& routing) {
    std::vector<FrameCalibrationGroup> groups = input.frame_calibration_groups;
    for (const PinholeCalibrationGroup& pinhole : routing.groups) {
        const auto shared = std::find_if(groups.begin(), groups.end(), [&](const FrameCalibrationGroup& group) {
            return group.group_id == pinhole.group_id;
        });
        FrameCalibrationGroup* target = nullptr;
        if (shared != groups.end()) {
            target = &*shared;
        } else {
            FrameCalibrationGroup converted;
            converted.group_id = pinhole.group_id;
            converted.calibration.projection = CentralCameraProjection::Frame;
            converted.calibration.width = 1;
            converted.calibration.height = 1;
            groups.push_back(converted);
            target = &groups.back();
        }
        target->calibration.f = pinhole.current[0];
        target->calibration.cx = pinhole.current[1];
        target->calibration.cy = pinhole.current[2];
        target->calibration.k1 = pinhole.current[3];
        target->calibration.k2 = pinhole.current[4];
    }
    return groups;
}

void logStage0(const StagedBaStageReport& stage,
               const StagedBaInput& input,
               const StagedBaConfig& config,
               int observations) {
    for (const StageCalibrationGroupReport& group : stage.calibration_groups) {
        SfmLogLine line(std::cerr);
        line << "[staged-ba:stage0-group] group_id=" << group.group_id << " cameras=" << group.cameras
             << " factor_observations=" << group.factor_observations << " f=" << group.final[0]
             << " cx=" << group.final[1] << " cy=" << group.final[2] << " k1=" << group.final[3]
             << " k2=" << group.final[4] << " free_dimensions=none fixed_dimensions=" << kAllIntrinsics << "\n";
    }
    SfmLogLine line(std::cerr);
    line << "[staged-ba:stage0] cams=" << input.cameras.size() << " pts=" << input.points.size()
         << " obs=" << observations << " calibration_blocks=" << stage.calibration_blocks
         << " calibration_block_dimension=13"
         << " cost:" << stage.initial_cost << "->" << stage.final_cost << " data:" << stage.data_cost
         << " prior:" << stage.prior_cost << " med:" << stage.median_px << "px p95:" << stage.p95_px << "px"
         << " active:" << stage.active_observations << " downw:" << stage.downweighted_observations
         << " fixed_points_zero:" << stage.fixed_points_zero << " fixed_points_single:" << stage.fixed_points_single
         << " fixed_boundary_points:" << stage.num_fixed_boundary_points << "/"
         << stage.num_requested_fixed_boundary_points << " initial_gate_rejected:" << stage.initial_gate_rejected
         << " initial_gate_px:" << config.initial_reprojection_gate_px
         << " partition_excluded_tracks:" << stage.partition_excluded_tracks
         << " partition_excluded_observations:" << stage.partition_excluded_observations
         << " solver_iterations:" << stage.solver_iterations << " solver_threads:" << stage.solver_threads_requested
         << "->" << stage.solver_threads_used << " linear_solver:" << stage.linear_solver_requested << "->"
         << stage.linear_solver_used << " dense_linear_algebra:" << stage.dense_linear_algebra
         << " ordering_given:" << stage.ordering_given.size() << " ordering_used:" << stage.ordering_used.size()
         << " schur_structure:" << stage.schur_structure << " terminal_gradient_inf:" << stage.terminal_gradient_inf
         << " terminal_step_norm:" << stage.terminal_step_norm << " solver_total_s:" << stage.solver_total_s
         << " solver_linear_s:" << stage.solver_linear_s << " solver_residual_eval_s:" << stage.solver_residual_eval_s
         << " solver_jacobian_eval_s:" << stage.solver_jacobian_eval_s << " solver_pre_s:" << stage.solver_pre_s
         << " solver_post_s:" << stage.solver_post_s << " " << stage.gauge << "\n";
}

}  // namespace

StagedBaStageReport runStage0(const StagedBaInput& input,
                              const StagedBaConfig& config,
                              std::vector<RegisteredCamera>& cameras_out,
                              std::vector<TriangulatedPoint>& points_out,
                              std::vector<PinholeCalibrationGroup>& groups_out,
                              std::vector<FrameCalibrationGroup>& frame_groups_out) {
    StagedBaStageReport stage;
    stage.stage_index = 0;
    stage.description = "Stage 0 — poses+points, fixed intrinsics, Huber loss";
    if (input.calibration_groups.empty()) {
        stage.focal_before = input.bootstrap_intrinsics[0];
        stage.k1_before = input.bootstrap_intrinsics[3];
        stage.k2_before = input.bootstrap_intrinsics[4];
    }
    checkStageBoundaryPoints(stage, input);
    if (!stageSeedPreconditionHolds(stage, input)) {
        return stage;
    }
    StageProblemFrame frame;
    beginStageProblem(frame, input, input.frame_calibration_groups.size());

    const bool frame_groups_mode = config.intrinsics_mode == 1;
    PinholeGroupRouting routing;
    std::unordered_map<std::int32_t, std::int32_t> group_by_image;
    if (!frame_groups_mode) {
        const std::string error = normalizePinholeGroupRouting(input, routing);
        if (!error.empty()) {
            stage.warnings.push_back(error);
            return stage;
        }
        for (const PinholeCalibrationGroup& group : routing.groups) {
            stage.calibration_groups.push_back(fixedGroupReport(group.group_id, group.current));
        }
        groups_out = routing.groups;
        if (routing.groups.size() == 1) {
            stage.focal_before = routing.groups.front().current[0];
            stage.k1_before = routing.groups.front().current[3];
            stage.k2_before = routing.groups.front().current[4];
        }
        group_by_image.insert(routing.group_by_image.begin(), routing.group_by_image.end());
    } else {
        group_by_image.insert(input.calibration_group_by_image.begin(), input.calibration_group_by_image.end());
    }

    const std::vector<FrameCalibrationGroup> frame_groups =
        frame_groups_mode ? input.frame_calibration_groups : stage0FrameGroups(input, routing);
    std::vector<std::int32_t> image_ids;
    image_ids.reserve(input.cameras.size());
    for (const RegisteredCamera& camera : input.cameras) {
        image_ids.push_back(camera.image_id);
    }
    ba::FrameCalibrationBlocks fixed_routing;
    const std::string block_error =
        ba::addFixedFrameCalibrationGroupBlocks(frame.problem, frame_groups, image_ids, group_by_image, fixed_routing);
    if (!block_error.empty()) {
        stage.warnings.push_back(block_error);
        return stage;
    }
    stage.calibration_blocks = static_cast<int>(fixed_routing.block_by_group.size());
    stage.calibration_block_dimension = 13;
    frame_groups_out = fixed_routing.groups;
    if (frame_groups_mode) {
        for (const FrameCalibrationGroup& group : fixed_routing.groups) {
            const MetashapeFrameCalibration& c = group.calibration;
            stage.calibration_groups.push_back(fixedGroupReport(group.group_id, {c.f, c.cx, c.cy, c.k1, c.k2}));
        }
    }

    addStagePoseBlocks(frame, input, 1);
    addStagePointBlocks(frame, stage, input, "pt");
    for (std::size_t i = 0; i < stage.calibration_groups.size(); ++i) {
        frame.group_report_index[stage.calibration_groups[i].group_id] = i;
    }
    for (const RegisteredCamera& camera : input.cameras) {
        const auto group_it = fixed_routing.group_by_image.find(camera.image_id);
        STAGED_BA_CHECK("group_it != fixed_routing.group_by_image.end()",
                        group_it != fixed_routing.group_by_image.end(), camera.image_id);
        const auto report_it = frame.group_report_index.find(group_it->second);
        STAGED_BA_CHECK("report_it != group_report_index.end()", report_it != frame.group_report_index.end(),
                        group_it->second);
        STAGED_BA_CHECK("report_it->second < stage.calibration_groups.size()",
                        report_it->second < stage.calibration_groups.size(), report_it->second,
                        stage.calibration_groups.size());
        ++stage.calibration_groups[report_it->second].cameras;
    }

    const WeightedBaLoss losses(std::make_shared<ba::HuberLoss>(config.huber_delta_px));
    admitStageObservations(frame, stage, input, config, fixed_routing, losses, "fr");
    classifyStagePoints(frame, stage, input, config);
    applyStageSeedGauge(frame, stage, input, "WARN_SEED_NOT_FOUND: seed cameras not in set, falling back to local gauge",
                        "FALLBACK: fixed lowest-id + max-baseline (seed not found)");
    fixStageBoundaryCameras(frame, stage, input);

    const ba::BaSolveResult summary =
        solveStageProblem(frame.problem, makeStageSolveOptions(config, config.max_iterations), config);
    copySolveSummaryToStage(summary, stage);
    fillStageResidualStatistics(frame.problem, summary, stage);
    writeBackStageSolution(frame, summary, input, cameras_out, points_out);

    if (!frame_groups_mode && routing.groups.size() == 1) {
        stage.focal = routing.groups.front().current[0];
        stage.k1 = routing.groups.front().current[3];
        stage.k2 = routing.groups.front().current[4];
    } else if (frame_groups_mode) {
        // Frame groups carry no pinhole group of their own.
        stage.focal = input.bootstrap_intrinsics[0];
        stage.k1 = input.bootstrap_intrinsics[3];
        stage.k2 = input.bootstrap_intrinsics[4];
    }
    logStage0(stage, input, config, frame.observations);
    return stage;
}

}  // namespace kestrivan::algorithms::sfm
