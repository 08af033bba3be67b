// Where a calibration group's observations lie in undistorted normalised
// coordinates, and whether that coverage supports the intrinsics its mask
// would free: distortion needs observations far from the principal point,
// principal point, affinity and tangential terms need every image quadrant.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "algorithms/sfm/camera_model.h"
#include "algorithms/sfm/staged_ba.h"

namespace kestrivan::algorithms::sfm {
namespace {

std::string fixedSix(double value) {
    char text[64];
    std::snprintf(text, sizeof(text), "%f", value);
    return text;
}

}  // namespace

void addCalibrationRadiusSample(StageCalibrationGroupReport& report,
                                std::vector<double>& radii,
                                const FrameCalibrationGroup& group,
                                const KeypointPixel& pixel) {
    // The undistortion takes the principal point relative to the image
    // centre; the group keeps it from the top-left corner.
    MetashapeFrameCalibration centred = group.calibration;
    centred.cx -= static_cast<double>(group.calibration.width) / 2.0;
    centred.cy -= static_cast<double>(group.calibration.height) / 2.0;
    domain::UndistortOptions options;
    options.maxIterations = 50;
    options.tolerance = 1e-10;
    double x = 0.0;
    double y = 0.0;
    if (!domain::undistortPixelIteratively(centred, &x, &y, options, pixel[0], pixel[1])) {
        ++report.undistort_failures;
        return;
    }
    const double radius = std::hypot(x, y);
    if (!std::isfinite(radius)) {
        ++report.undistort_failures;
        return;
    }
    radii.push_back(radius);
    ++report.quadrants[(x >= 0.0 ? 1 : 0) + (y >= 0.0 ? 2 : 0)];
}

void summarizeCalibrationCoverage(StageCalibrationGroupReport& report,
                                  std::vector<double>& radii,
                                  const FrameCalibrationGroup& group,
                                  const StagedBaConfig& config) {
    std::sort(radii.begin(), radii.end());
    const std::size_t n = radii.size();
    if (n == 0) {
        report.radius_p10 = -1.0;
        report.radius_p50 = -1.0;
        report.radius_p90 = -1.0;
        report.radius_max = -1.0;
        report.outer_count = 0;
        report.high_outer_count = 0;
    } else {
        const auto at = [&](double q) { return radii[static_cast<std::size_t>(q * static_cast<double>(n - 1))]; };
        report.radius_p10 = at(0.1);
        report.radius_p50 = at(0.5);
        report.radius_p90 = at(0.9);
        report.radius_max = radii.back();
        report.outer_count = static_cast<std::int32_t>(
            std::count_if(radii.begin(), radii.end(), [&](double r) { return r >= config.k1_outer_radius; }));
        report.high_outer_count = static_cast<std::int32_t>(std::count_if(
            radii.begin(), radii.end(), [&](double r) { return r >= config.high_radial_outer_radius; }));
    }
    report.tangential_magnitude = std::hypot(group.calibration.p1, group.calibration.p2);
}

CalibrationEvidence calibrationEvidenceFor(const StageCalibrationGroupReport& report,
                                           const IntrinsicsFreeMask& mask,
                                           const StagedBaConfig& config) {
    namespace i = intrinsic;
    CalibrationEvidence evidence;
    if (mask[i::kK1]) {
        evidence.k1 = report.radius_p90 >= config.k1_min_p90_radius &&
                      report.radius_p90 - report.radius_p10 >= config.k1_min_radius_span &&
                      report.outer_count >= config.k1_min_outer_observations;
    }
    if (mask[i::kK3] || mask[i::kK4]) {
        evidence.high_radial = report.radius_p90 >= config.high_radial_min_p90_radius &&
                               report.high_outer_count >= config.high_radial_min_outer_observations;
    }
    if (mask[i::kCx] || mask[i::kCy] || mask[i::kB1] || mask[i::kB2] || mask[i::kP1] || mask[i::kP2] ||
        mask[i::kP3] || mask[i::kP4]) {
        evidence.quadrants = std::all_of(report.quadrants.begin(), report.quadrants.end(),
                                         [&](std::int32_t count) { return count >= config.quadrant_min_observations; });
    }
    if (mask[i::kP3] || mask[i::kP4]) {
        evidence.tangential = report.tangential_magnitude >= config.tangential_min_magnitude;
    }
    return evidence;
}

CalibrationSelection selectCalibrationGroup(const StageCalibrationGroupReport& report,
                                            const IntrinsicsFreeMask& mask,
                                            const StagedBaConfig& config,
                                            bool stage_has_explicit_masks,
                                            bool single_implicit_group) {
    const bool frees_any = !allIntrinsicsFixed(mask);
    if (stage_has_explicit_masks && config.explicit_masks_proof_only) {
        return CalibrationSelection{frees_any, frees_any};
    }
    if (single_implicit_group) {
        return CalibrationSelection{frees_any, false};
    }
    if (!frees_any) {
        return CalibrationSelection{};
    }
    if (report.cameras < config.min_group_cameras || report.factor_observations < config.min_group_observations) {
        return CalibrationSelection{};
    }
    return CalibrationSelection{calibrationEvidenceFor(report, mask, config).all(), false};
}

void recordCalibrationSelection(StageCalibrationGroupReport& report,
                                const IntrinsicsFreeMask& mask,
                                const CalibrationSelection& selection,
                                const StagedBaConfig& config,
                                const std::string& stage_label) {
    report.selected = selection.selected;
    if (selection.selected) {
        report.status = "candidate";
        if (selection.proof_only) {
            report.notes.emplace_back("PROOF_ONLY_EXPLICIT_MASK_BYPASSED_GROUP_EVIDENCE");
        }
        return;
    }
    report.status = allIntrinsicsFixed(mask) ? "fixed_selected_model" : "frozen_insufficient_evidence";
    report.free_intrinsics = "none";
    report.fixed_intrinsics = "f,principal_x,principal_y,b1,b2,k1,k2,k3,k4,p1,p2,p3,p4";
    if (report.status == "frozen_insufficient_evidence") {
        report.notes.push_back("GROUPED_INTRINSICS_FROZEN target=" + stage_label +
                               " cameras=" + std::to_string(report.cameras) +
                               " required=" + std::to_string(config.min_group_cameras) +
                               " observations=" + std::to_string(report.factor_observations) +
                               " required=" + std::to_string(config.min_group_observations) +
                               " radius_p10=" + fixedSix(report.radius_p10) + " radius_p90=" +
                               fixedSix(report.radius_p90) + " radius_span=" +
                               fixedSix(report.radius_p90 - report.radius_p10) +
                               " outer_count=" + std::to_string(report.outer_count) +
                               " undistort_failures=" + std::to_string(report.undistort_failures));
    }
}

}  // namespace kestrivan::algorithms::sfm
