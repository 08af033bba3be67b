// The calibration gate of a grouped intrinsics stage: a solved group
// calibration is accepted, accepted with a warning, or marks the stage for
// rollback, and every decision that is not a plain acceptance is written to
// the group's notes and the error stream.

#include <cmath>
#include <iostream>
#include <sstream>

#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/sfm/staged_ba.h"

namespace kestrivan::algorithms::sfm {
namespace {

const char* projectionName(CentralCameraProjection projection) {
    switch (static_cast<std::int32_t>(projection)) {
        case 0:
            return "frame";
        case 1:
            return "equidistant";
        case 2:
            return "equisolid";
        default:
            return "invalid";
    }
}

void writeIntrinsics(std::ostringstream& text, const char* prefix, std::span<const double, 13> values) {
    static constexpr std::array<const char*, 13> kKeys = {"f",  "principal_x", "principal_y", "b1", "b2",
                                                          "k1", "k2",          "k3",          "k4", "p1",
                                                          "p2", "p3",          "p4"};
    for (std::size_t i = 0; i < 13; ++i) {
        text << " " << prefix << kKeys[i] << "=" << values[i];
    }
}

void logGateLine(const std::string& text) {
    SfmLogLine line(std::cerr);
    line << "[staged-ba:calibration-gate] " << text << "\n";
}

}  // namespace

CalibrationGateOutcome applyCalibrationGate(StagedBaStageReport& stage,
                                            StageCalibrationGroupReport& report,
                                            const PinholeCalibrationGroup& pinhole,
                                            const FrameCalibrationGroup& before,
                                            std::span<const double> candidate_values,
                                            int stage_index,
                                            const std::string& stage_label,
                                            const StagedBaConfig& config,
                                            FrameCalibrationGroup& frame_out,
                                            PinholeCalibrationGroup& pinhole_out) {
    CalibrationGateOutcome outcome;
    if (candidate_values.size() < 13) {
        return outcome;
    }
    outcome.ran = true;
    std::array<double, 13> candidate{};
    std::copy_n(candidate_values.begin(), 13, candidate.begin());
    const std::array<double, 13> before_values = frameIntrinsicsValues(before.calibration);
    const double f = candidate[intrinsic::kF];

    const bool coupling = report.jacobian_near_null_dimensions > 0 ||
                          !std::isfinite(report.jacobian_condition_proxy) || report.jacobian_condition_proxy > 1e12;
    bool finite_candidate = true;
    for (const double value : candidate) {
        finite_candidate = finite_candidate && std::isfinite(value);
    }
    const bool nonpositive_focal = 0.0 >= f;
    const double bootstrap_f = pinhole.bootstrap[0];
    double focal_change = std::abs(f - bootstrap_f);
    if (bootstrap_f > 1.0) {
        focal_change /= bootstrap_f;
    }
    const double width = before.calibration.width > 0 ? static_cast<double>(before.calibration.width) : 1.0;
    const double height = before.calibration.height > 0 ? static_cast<double>(before.calibration.height) : 1.0;
    const double principal_shift_ratio =
        std::max(std::abs(candidate[intrinsic::kCx] - before_values[intrinsic::kCx]) / width,
                 std::abs(candidate[intrinsic::kCy] - before_values[intrinsic::kCy]) / height);
    double affine_ratio = std::max(std::abs(candidate[intrinsic::kB1]), std::abs(candidate[intrinsic::kB2]));
    if (f > 1.0) {
        affine_ratio /= f;
    }
    bool distortion_runaway = false;
    for (std::size_t i = intrinsic::kK1; i <= intrinsic::kP4; ++i) {
        distortion_runaway = distortion_runaway || std::abs(candidate[i]) > config.max_abs_radial_distortion;
    }
    const bool focal_bound_exceeded = focal_change > config.max_group_focal_relative_change;
    const bool principal_bound_exceeded = principal_shift_ratio > config.max_principal_shift_ratio;
    const bool affine_bound_exceeded = affine_ratio > config.max_affine_ratio;
    const bool finite_positive = finite_candidate && f > 0.0;

    const bool within_bounds = !focal_bound_exceeded && !principal_bound_exceeded && !affine_bound_exceeded &&
                               !coupling && !distortion_runaway;
    // A candidate that is not finite or has no positive focal length is never
    // taken, whatever the policy on bounds.
    const bool accept = within_bounds ? finite_positive : finite_positive && config.accept_unbounded_calibration;

    if (accept) {
        if (!within_bounds) {
            std::ostringstream text;
            text << "CALIBRATION_BOUND_WARNING_ACCEPTED policy=accept_finite_positive_ba_candidate production_accepted=1"
                 << " stage_index=" << stage_index << " target=" << stage_label << " group_id=" << pinhole.group_id;
            writeIntrinsics(text, "candidate_", candidate);
            text << " coupling_rejected=" << (coupling ? 1 : 0)
                 << " focal_bound_exceeded=" << (focal_bound_exceeded ? 1 : 0)
                 << " principal_bound_exceeded=" << (principal_bound_exceeded ? 1 : 0)
                 << " affine_bound_exceeded=" << (affine_bound_exceeded ? 1 : 0)
                 << " distortion_runaway=" << (distortion_runaway ? 1 : 0);
            report.notes.push_back(text.str());
            logGateLine(text.str());
            outcome.warned = true;
        }
        report.status = "optimized";
        frame_out = before;
        setFrameIntrinsicsValues(frame_out.calibration, candidate);
        pinhole_out = pinhole;
        pinhole_out.current = {f, candidate[intrinsic::kCx], candidate[intrinsic::kCy], candidate[intrinsic::kK1],
                               candidate[intrinsic::kK2]};
        report.final = pinhole_out.current;
        outcome.accepted = true;
        return outcome;
    }

    report.status = "rollback_required";
    stage.rejected = true;
    std::string reasons;
    const auto reason = [&reasons](bool holds, const char* name) {
        if (!holds) {
            return;
        }
        if (!reasons.empty()) {
            reasons += ",";
        }
        reasons += name;
    };
    reason(!finite_candidate, "non_finite_candidate");
    reason(nonpositive_focal, "nonpositive_focal");
    reason(coupling, "jacobian_coupling");
    reason(focal_bound_exceeded, "focal_change");
    reason(principal_bound_exceeded, "principal_shift");
    reason(affine_bound_exceeded, "affine_ratio");
    reason(distortion_runaway, "distortion_runaway");
    if (reasons.empty()) {
        reasons = "none";
    }
    std::ostringstream text;
    text << "CALIBRATION_BOUND_REJECT stage_index=" << stage_index << " target=" << stage_label
         << " group_id=" << pinhole.group_id << " projection=" << projectionName(before.calibration.projection)
         << " dimensions=" << before.calibration.width << "x" << before.calibration.height
         << " bootstrap_f=" << pinhole.bootstrap[0] << " bootstrap_cx=" << pinhole.bootstrap[1]
         << " bootstrap_cy=" << pinhole.bootstrap[2] << " bootstrap_k1=" << pinhole.bootstrap[3]
         << " bootstrap_k2=" << pinhole.bootstrap[4];
    writeIntrinsics(text, "before_", before_values);
    writeIntrinsics(text, "candidate_", candidate);
    text << " finite_candidate=" << (finite_candidate ? 1 : 0) << " nonpositive_focal=" << (nonpositive_focal ? 1 : 0)
         << " focal_change=" << focal_change << " focal_change_limit=" << config.max_group_focal_relative_change
         << " focal_bound_exceeded=" << (focal_bound_exceeded ? 1 : 0)
         << " principal_shift_ratio=" << principal_shift_ratio
         << " principal_shift_limit=" << config.max_principal_shift_ratio
         << " principal_bound_exceeded=" << (principal_bound_exceeded ? 1 : 0) << " affine_ratio=" << affine_ratio
         << " affine_ratio_limit=" << config.max_affine_ratio
         << " affine_bound_exceeded=" << (affine_bound_exceeded ? 1 : 0)
         << " distortion_abs_limit=" << config.max_abs_radial_distortion
         << " distortion_runaway=" << (distortion_runaway ? 1 : 0)
         << " jacobian_observations=" << report.jacobian_observations
         << " jacobian_near_null_dimensions=" << report.jacobian_near_null_dimensions
         << " jacobian_max_abs_correlation=" << report.jacobian_max_abs_correlation
         << " jacobian_condition_proxy=" << report.jacobian_condition_proxy << " jacobian_condition_limit=1e12"
         << " coupling_rejected=" << (coupling ? 1 : 0) << " rejection_reasons=" << reasons;
    report.notes.push_back(text.str());
    logGateLine(text.str());
    return outcome;
}

}  // namespace kestrivan::algorithms::sfm
