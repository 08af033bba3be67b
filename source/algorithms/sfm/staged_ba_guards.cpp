// Decisions that follow a stage: the runaway test of the single intrinsics
// and the calibration proposal state built from the groups before and after
// the adjustment.

#include <cmath>
#include <unordered_map>

#include "algorithms/sfm/staged_ba.h"
#include "algorithms/sfm/staged_ba_check.h"

namespace kestrivan::algorithms::sfm {

bool intrinsicsRunawayDetected(const StagedBaStageReport& stage, double reference_focal, const StagedBaConfig& config) {
    // The limits below compare with "greater than", which a NaN never is; a
    // solver that returns non-finite intrinsics or cost, or a focal length at
    // or below zero, has run away whatever the limits say.
    if (!std::isfinite(stage.focal) || !std::isfinite(stage.k1) || !std::isfinite(stage.k2) ||
        !std::isfinite(stage.initial_cost) || !std::isfinite(stage.final_cost) || stage.focal <= 0.0) {
        return true;
    }
    if (std::abs(stage.k1) > config.max_abs_radial_distortion || std::abs(stage.k2) > config.max_abs_radial_distortion) {
        return true;
    }
    double drift = std::abs(stage.focal - reference_focal);
    if (reference_focal > 1.0) {
        drift /= reference_focal;
    }
    const double limit =
        config.focal_from_max_dim_fallback ? config.max_focal_relative_change_fallback : config.max_focal_relative_change;
    if (drift > limit) {
        return true;
    }
    return stage.initial_cost > 0.0 && stage.final_cost > stage.initial_cost * config.max_cost_growth_ratio;
}

CalibrationProposalState buildCanonicalCalibrationProposalState(const StagedBaInput& input,
                                                                const std::vector<FrameCalibrationGroup>& before,
                                                                const std::vector<FrameCalibrationGroup>& after,
                                                                const std::vector<RegisteredCamera>& cameras,
                                                                const std::vector<StagedBaStageReport>& reports) {
    std::unordered_map<int, const FrameCalibrationGroup*> before_by_group;
    before_by_group.reserve(before.size());
    for (const FrameCalibrationGroup& group : before) {
        const auto inserted = before_by_group.emplace(group.group_id, &group);
        RASSERT(inserted.second, group.group_id);
    }
    std::unordered_map<int, const StageCalibrationGroupReport*> report_by_group;
    if (!reports.empty()) {
        for (const StageCalibrationGroupReport& report : reports.back().calibration_groups) {
            report_by_group[report.group_id] = &report;
        }
    }

    CalibrationProposalState state;
    state.groups.reserve(after.size());
    for (const FrameCalibrationGroup& group : after) {
        const auto found = before_by_group.find(group.group_id);
        STAGED_BA_CHECK("before!=before_by_group.end()", found != before_by_group.end(), group.group_id);
        CalibrationProposalGroup proposal;
        proposal.group_id = group.group_id;
        proposal.before = found->second->calibration;
        proposal.candidate = group.calibration;
        proposal.free_mask = group.free_mask;
        const auto report = report_by_group.find(group.group_id);
        const bool has_report = report != report_by_group.end();
        proposal.eligible = !allIntrinsicsFixed(group.free_mask) && has_report && report->second->selected;
        proposal.decision = has_report && !report->second->status.empty() ? report->second->status : "fixed";
        state.groups.push_back(std::move(proposal));
    }

    const bool one_group_compatibility = after.size() == 1;
    std::vector<std::int32_t> image_ids;
    image_ids.reserve(cameras.size());
    state.cameras.reserve(cameras.size());
    for (const RegisteredCamera& camera : cameras) {
        const auto assignment = input.calibration_group_by_image.find(camera.image_id);
        RASSERT(assignment!=input.calibration_group_by_image.end() || one_group_compatibility, camera.image_id,
                after.size());
        const int group_id =
            assignment != input.calibration_group_by_image.end() ? assignment->second : after.front().group_id;
        state.cameras.push_back(CalibrationProposalCamera{camera.image_id, group_id});
        image_ids.push_back(camera.image_id);
    }
    return canonicalizeCalibrationProposalState(std::move(state), image_ids);
}

}  // namespace kestrivan::algorithms::sfm
