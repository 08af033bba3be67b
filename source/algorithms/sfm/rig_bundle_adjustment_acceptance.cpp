// Judging a solved rig adjustment, writing it back in the seed gauge, and
// repairing the points that the solve did not place but whose cameras moved.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <unordered_map>
#include <unordered_set>

#include "algorithms/sfm/held_out_validator.h"
#include "algorithms/sfm/pose_algebra.h"
#include "algorithms/sfm/rig_bundle_adjustment_steps.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::rig_ba {

namespace {

constexpr std::size_t kMetashapeIntrinsicsCount = 13;

std::array<double, kMetashapeIntrinsicsCount> intrinsicsOf(const MetashapeFrameCalibration& c) {
    return {c.f, c.cx, c.cy, c.b1, c.b2, c.k1, c.k2, c.k3, c.k4, c.p1, c.p2, c.p3, c.p4};
}

MetashapeFrameCalibration withIntrinsics(MetashapeFrameCalibration c, const std::vector<double>& v) {
    c.f = v[0];
    c.cx = v[1];
    c.cy = v[2];
    c.b1 = v[3];
    c.b2 = v[4];
    c.k1 = v[5];
    c.k2 = v[6];
    c.k3 = v[7];
    c.k4 = v[8];
    c.p1 = v[9];
    c.p2 = v[10];
    c.p3 = v[11];
    c.p4 = v[12];
    return c;
}

// Residual norms of every reprojection term at the solved values.
void evaluateSolvedRigReprojectionFactors(const RigBaWork& work) {
    RigBundleAdjustmentReport& report = work.report;
    std::vector<double> residuals;
    for (const ba::FactorEntry& factor : work.problem.factors()) {
        if (factor.kind != ba::FactorKind::Reprojection && factor.kind != ba::FactorKind::MetashapeReprojection &&
            factor.kind != ba::FactorKind::RigReprojection) {
            continue;
        }
        RASSERT(factor.implementation != nullptr && factor.implementation->residualCount() == 2, factor.id);
        std::vector<const double*> values;
        for (const std::uint32_t block : factor.parameters) {
            RASSERT(static_cast<std::size_t>(block) < work.problem.parameterBlockCount(), block,
                    work.problem.parameterBlockCount());
            values.push_back(solvedBlockValues(work, static_cast<ba::ParameterBlockId>(block)).data());
        }
        double r[2] = {0.0, 0.0};
        const bool evaluated = factor.implementation->evaluate(values.data(), r, nullptr);
        const double norm = std::hypot(r[0], r[1]);
        if (evaluated && std::isfinite(norm)) {
            residuals.push_back(norm);
        } else {
            ++report.final_invalid_observations;
        }
    }
    report.final_valid_observations = static_cast<std::int32_t>(residuals.size());
    if (residuals.empty()) {
        return;
    }
    std::sort(residuals.begin(), residuals.end());
    const double last = static_cast<double>(residuals.size() - 1);
    const auto median_index = static_cast<std::size_t>(0.5 * last);
    const auto p95_index = static_cast<std::size_t>(0.95 * last);
    for (const std::size_t index : {median_index, p95_index}) {
        RASSERT(index < residuals.size(), index, residuals.size());
    }
    report.final_median_reprojection_px = residuals[median_index];
    report.final_p95_reprojection_px = residuals[p95_index];
}

void writeCostNotPreservedLine(const RigBundleAdjustmentReport& report, const RigBaCostVerdict& verdict) {
    SfmLogLine(std::cout) << "[rig-ba] COST_NOT_PRESERVED" << " trigger=" << report.trigger
                          << " cost_before=" << report.cost_before << " cost_after=" << report.cost_after
                          << " cost_delta=" << verdict.cost_delta << " cost_ratio=" << verdict.cost_ratio
                          << " action=accept_if_remaining_integrity_gates_pass"
                          << " cost_gate_policy=diagnostic_only_trust_successful_ba\n";
}

void writeCalibrationRangeWarningLine(const RigBundleAdjustmentReport& report,
                                      std::int32_t group_id,
                                      const MetashapeFrameCalibration& before,
                                      const MetashapeFrameCalibration& candidate,
                                      const RigBaCalibrationVerdict& verdict) {
    SfmLogLine(std::cout) << "[rig-ba] CALIBRATION_RANGE_WARNING" << " trigger=" << report.trigger
                          << " group_id=" << group_id << " before_f=" << before.f << " candidate_f=" << candidate.f
                          << " candidate_principal_x=" << candidate.cx << " candidate_principal_y=" << candidate.cy
                          << " candidate_b1=" << candidate.b1 << " candidate_b2=" << candidate.b2
                          << " candidate_k1=" << candidate.k1 << " candidate_k2=" << candidate.k2
                          << " candidate_k3=" << candidate.k3 << " candidate_k4=" << candidate.k4
                          << " candidate_p1=" << candidate.p1 << " candidate_p2=" << candidate.p2
                          << " candidate_p3=" << candidate.p3 << " candidate_p4=" << candidate.p4
                          << " focal_range_warning=" << (verdict.focal_range_warning ? 1 : 0)
                          << " principal_range_warning=" << (verdict.principal_range_warning ? 1 : 0)
                          << " affinity_range_warning=" << (verdict.affinity_range_warning ? 1 : 0)
                          << " radial_range_warning=" << (verdict.radial_range_warning ? 1 : 0)
                          << " tangential_range_warning=" << (verdict.tangential_range_warning ? 1 : 0)
                          << " focal_ratio_min=" << 0.5 << " focal_ratio_max=" << 2
                          << " principal_dimension_multiplier_max=" << 3 << " affinity_abs_max=" << 5
                          << " radial_abs_max=" << 50 << " tangential_abs_max=" << 10
                          << " action=accept_if_remaining_integrity_gates_pass"
                          << " range_gate_policy=diagnostic_only_trust_successful_ba\n";
}

std::array<double, 7> poseOf(const std::vector<double>& values) {
    return {values[0], values[1], values[2], values[3], values[4], values[5], values[6]};
}

}  // namespace

std::string acceptRigBaSolution(RigBaWork& work, RigBaNewState& out) {
    const RigBundleAdjustmentConfig& config = work.config;
    RigBundleAdjustmentReport& report = work.report;
    // Named as the checks below name them.
    const SfmCalibrationState& calibrations = work.calibrations;
    const auto& calibration_blocks = work.calibration_blocks;
    const auto& independent_camera_blocks = work.independent_camera_blocks;
    const auto& capture_block_by_key = work.capture_block_by_key;
    const auto& track_by_id = work.track_by_id;
    const std::int32_t seed_image_a = work.seed_image_a;

    const RigBaCostVerdict cost = evaluateRigBaCostVerdict(report.solver_usable, report.cost_before, report.cost_after);
    if (!cost.accepted) {
        return "RIG_BA_SOLVER_OR_COST_INTEGRITY_FAILED:" + cost.code;
    }
    report.cost_increase_accepted = cost.cost_increased;
    if (cost.cost_increased) {
        writeCostNotPreservedLine(report, cost);
    }

    evaluateSolvedRigReprojectionFactors(work);

    const std::vector<double>& optimized_first_gauge = solvedBlockValues(work, work.gauge_first);
    const std::vector<double>& optimized_second_gauge = solvedBlockValues(work, work.gauge_second);
    RASSERT(optimized_first_gauge.size() == 7U && optimized_second_gauge.size() == 7U, optimized_first_gauge.size(),
            optimized_second_gauge.size());
    report.gauge_baseline_after = std::sqrt((optimized_second_gauge[4] - optimized_first_gauge[4]) * (optimized_second_gauge[4] - optimized_first_gauge[4]) +
                                            (optimized_second_gauge[5] - optimized_first_gauge[5]) * (optimized_second_gauge[5] - optimized_first_gauge[5]) +
                                            (optimized_second_gauge[6] - optimized_first_gauge[6]) * (optimized_second_gauge[6] - optimized_first_gauge[6]));

    // Calibrations: only what the mask frees may move, and it must stay a
    // usable camera model.
    SfmCalibrationState optimized_calibrations = work.calibrations;
    report.calibration_max_abs_change = 0.0;
    for (SfmCalibrationGroup& group : optimized_calibrations.groups) {
        const auto block = work.calibration_blocks.find(group.group_id);
        RASSERT(block != calibration_blocks.end(), group.group_id);
        const std::vector<double>& optimized = solvedBlockValues(work, block->second);
        RASSERT(optimized.size() == kMetashapeIntrinsicsCount, group.group_id, optimized.size());
        const std::array<double, kMetashapeIntrinsicsCount> input = intrinsicsOf(group.calibration);
        for (std::size_t i = 0; i < kMetashapeIntrinsicsCount; ++i) {
            if (!std::isfinite(optimized[i])) {
                return "RIG_BA_NONFINITE_CALIBRATION";
            }
            if (!group.free_mask[i] && optimized[i] != input[i]) {
                return "RIG_BA_FIXED_CALIBRATION_CHANGED";
            }
            report.calibration_max_abs_change =
                std::max(report.calibration_max_abs_change, std::abs(optimized[i] - input[i]));
        }
        const MetashapeFrameCalibration candidate = withIntrinsics(group.calibration, optimized);
        const RigBaCalibrationVerdict verdict = evaluateRigBaCalibrationVerdict(group.calibration, candidate);
        if (!verdict.accepted) {
            return "RIG_BA_CALIBRATION_INTEGRITY_FAILED:" + verdict.code;
        }
        if (verdict.range_warning) {
            ++report.calibration_range_warning_groups;
            writeCalibrationRangeWarningLine(report, group.group_id, group.calibration, candidate, verdict);
        }
        group.calibration = candidate;
    }
    if (config.calibration_policy == static_cast<std::int32_t>(RigBaCalibrationPolicy::FixValuesPreserveAcceptedMasks)) {
        RASSERT(report.variable_calibration_groups == 0 && report.fixed_calibration_groups == report.calibration_groups &&
                    report.calibration_max_abs_change == 0.0,
                report.variable_calibration_groups, report.fixed_calibration_groups, report.calibration_groups,
                report.calibration_max_abs_change);
    }

    // Role poses.
    std::vector<RigCalibrationState> after_states = work.rig_states;
    for (RigCalibrationState& state : after_states) {
        if (!state.activated) {
            continue;
        }
        for (RigRoleExtrinsics& role : state.roles) {
            const auto block = work.role_block_by_key.find(RigKey{state.rig_id, role.role_id});
            if (block == work.role_block_by_key.end()) {
                continue;
            }
            const std::vector<double>& optimized = solvedBlockValues(work, block->second);
            RASSERT(optimized.size() == 7U, state.rig_id, role.role_id, optimized.size());
            role.pose = poseOf(optimized);
            role.engine_flag = !work.problem.parameterBlock(block->second).constant;
        }
    }

    // Cameras: independent ones from their blocks, members as capture o role.
    std::vector<RegisteredCamera> after_cameras = work.cameras;
    std::vector<TriangulatedPoint> after_points = work.points;
    for (RegisteredCamera& camera : after_cameras) {
        const auto assignment = work.rig_assignment_by_image.find(camera.image_id);
        if (assignment == work.rig_assignment_by_image.end()) {
            const auto block = work.independent_camera_blocks.find(camera.image_id);
            RASSERT(block != independent_camera_blocks.end(), camera.image_id);
            const std::vector<double>& optimized = solvedBlockValues(work, block->second);
            RASSERT(optimized.size() == camera.pose.size(), camera.image_id, optimized.size());
            camera.pose = poseOf(optimized);
            continue;
        }
        const RigAssignment& a = assignment->second;
        const auto capture_block = work.capture_block_by_key.find(RigKey{a.rig_id, a.capture_id});
        const RigCalibrationState* state = nullptr;
        for (const RigCalibrationState& candidate : after_states) {
            if (candidate.rig_id == a.rig_id) {
                state = &candidate;
                break;
            }
        }
        RASSERT(capture_block != capture_block_by_key.end() && state != nullptr, camera.image_id, a.rig_id,
                a.capture_id);
        const RigRoleExtrinsics* role = nullptr;
        for (const RigRoleExtrinsics& candidate : state->roles) {
            if (candidate.role_id == a.role_id) {
                role = &candidate;
                break;
            }
        }
        RASSERT(role != nullptr, camera.image_id, a.role_id);
        const std::vector<double>& optimized_capture = solvedBlockValues(work, capture_block->second);
        RASSERT(optimized_capture.size() == 7U, camera.image_id, optimized_capture.size());
        camera.pose = composePose(poseOf(optimized_capture), role->pose);
    }

    for (TriangulatedPoint& point : after_points) {
        const auto block = work.point_block_by_track.find(point.track_id);
        if (block == work.point_block_by_track.end()) {
            continue;
        }
        const std::vector<double>& optimized = solvedBlockValues(work, block->second);
        RASSERT(optimized.size() == 4U, point.track_id, optimized.size());
        const double w = optimized[3];
        if (std::abs(w) <= 1e-15) {
            return "RIG_BA_POINT_AT_INFINITY";
        }
        point.xyz = {optimized[0] / w, optimized[1] / w, optimized[2] / w};
    }

    // The solve drifts as a whole within its gauge; comparing in the seed
    // frame keeps such drift from counting as motion.
    report.seed_gauge_canonicalized = canonicalizeSeedGauge(&after_cameras, &after_points, work.seed_image_a);
    if (!report.seed_gauge_canonicalized) {
        return "RIG_BA_SEED_GAUGE_CANONICALIZATION_FAILED";
    }
    for (const RegisteredCamera& camera : after_cameras) {
        if (!finitePose(camera.pose)) {
            return "RIG_BA_NONFINITE_CAMERA_STATE";
        }
    }

    std::vector<RegisteredCamera> canonical_before_cameras = work.cameras;
    std::vector<TriangulatedPoint> canonical_before_points = work.points;
    RASSERT(canonicalizeSeedGauge(&canonical_before_cameras, &canonical_before_points, seed_image_a),
            seed_image_a);
    std::unordered_map<std::int32_t, const RegisteredCamera*> before_camera_by_image;
    std::unordered_map<std::int32_t, const TriangulatedPoint*> before_point_by_track;
    for (const RegisteredCamera& camera : canonical_before_cameras) {
        const auto inserted = before_camera_by_image.emplace(camera.image_id, &camera);
        RASSERT(inserted.second, camera.image_id);
    }
    for (const TriangulatedPoint& point : canonical_before_points) {
        const auto inserted = before_point_by_track.emplace(point.track_id, &point);
        RASSERT(inserted.second, point.track_id);
    }

    std::unordered_set<std::int32_t> moved;
    for (const RegisteredCamera& camera : after_cameras) {
        const auto before = before_camera_by_image.find(camera.image_id);
        RASSERT(before != before_camera_by_image.end(), camera.image_id);
        const std::array<double, 7>& b = before->second->pose;
        const std::array<double, 7>& a = camera.pose;
        const double before_norm = b[0] * b[0] + b[1] * b[1] + b[2] * b[2] + b[3] * b[3];
        const double after_norm = a[0] * a[0] + a[1] * a[1] + a[2] * a[2] + a[3] * a[3];
        RASSERT(before_norm > 0.0 && after_norm > 0.0, camera.image_id, before_norm, after_norm);
        // |qb . qa| = cos(theta / 2) for unit quaternions.
        const double similarity =
            std::abs(b[0] * a[0] + b[1] * a[1] + b[2] * a[2] + b[3] * a[3]) / std::sqrt(before_norm * after_norm);
        const double dx = a[4] - b[4];
        const double dy = a[5] - b[5];
        const double dz = a[6] - b[6];
        if (dx * dx + dy * dy + dz * dz > 1e-24 || 1.0 - std::min(1.0, similarity) > 1e-12) {
            moved.insert(camera.image_id);
            ++report.moved_cameras;
        }
    }
    std::unordered_set<std::int32_t> changed_groups;
    for (const SfmCalibrationGroup& group : optimized_calibrations.groups) {
        const auto before = std::find_if(work.calibrations.groups.begin(), work.calibrations.groups.end(),
                                         [&group](const SfmCalibrationGroup& g) { return g.group_id == group.group_id; });
        RASSERT(before != calibrations.groups.end(), group.group_id);
        const auto a = intrinsicsOf(group.calibration);
        const auto b = intrinsicsOf(before->calibration);
        for (std::size_t i = 0; i < kMetashapeIntrinsicsCount; ++i) {
            if (!(a[i] == b[i])) {
                changed_groups.insert(group.group_id);
                break;
            }
        }
    }
    if (!changed_groups.empty()) {
        for (const RegisteredCamera& camera : after_cameras) {
            const auto owner = optimized_calibrations.group_by_image.find(camera.image_id);
            RASSERT(owner != optimized_calibrations.group_by_image.end(), camera.image_id);
            if (changed_groups.contains(owner->second)) {
                moved.insert(camera.image_id);
            }
        }
    }

    // Stale points: an observation on something that moved, which the solve
    // did not carry for this point.
    const bool wide_lifecycle =
        config.bounded_track_lifecycle == BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment;
    std::unordered_set<std::int32_t> stale_track_ids;
    for (const TriangulatedPoint& point : after_points) {
        if (wide_lifecycle && !work.selected_track_ids.contains(point.track_id)) {
            ++report.lifecycle_deferred_unselected_points;
            continue;
        }
        const auto track = work.track_by_id.find(point.track_id);
        RASSERT(track != track_by_id.end(), point.track_id);
        const auto before_point = before_point_by_track.find(point.track_id);
        RASSERT(before_point != before_point_by_track.end(), point.track_id);
        const std::array<double, 3>& bx = before_point->second->xyz;
        const double dx = point.xyz[0] - bx[0];
        const double dy = point.xyz[1] - bx[1];
        const double dz = point.xyz[2] - bx[2];
        const double scale = std::max(std::sqrt(bx[0] * bx[0] + bx[1] * bx[1] + bx[2] * bx[2]), 1.0) * 1e-12;
        const bool point_moved = dx * dx + dy * dy + dz * dz > scale * scale;
        const auto block = work.point_block_by_track.find(point.track_id);
        const bool solved =
            block != work.point_block_by_track.end() && !work.problem.parameterBlock(block->second).constant;
        const auto residual_images = work.residual_images_by_track.find(point.track_id);
        for (const FeatureTrackObservation& observation : track->second->observations) {
            if (observation.image_index >= kRigBaImageIndexLimit) {
                continue;
            }
            const auto image = static_cast<std::int32_t>(observation.image_index);
            if (!before_camera_by_image.contains(image)) {
                continue;
            }
            if (!point_moved && !moved.contains(image)) {
                continue;
            }
            if (residual_images == work.residual_images_by_track.end() || !solved ||
                !residual_images->second.contains(image)) {
                stale_track_ids.insert(point.track_id);
                break;
            }
        }
    }
    report.stale_points_detected = static_cast<std::int32_t>(stale_track_ids.size());

    if (!stale_track_ids.empty()) {
        std::vector<FeatureTrack> stale_tracks;
        for (const FeatureTrack& track : work.tracks) {
            if (track.track_id < kRigBaImageIndexLimit &&
                stale_track_ids.contains(static_cast<std::int32_t>(track.track_id))) {
                stale_tracks.push_back(track);
            }
        }
        RASSERT(stale_tracks.size() == stale_track_ids.size(), stale_tracks.size(), stale_track_ids.size());
        std::unordered_map<int, MetashapeFrameCalibration> calibration_by_image;
        for (const RegisteredCamera& camera : after_cameras) {
            const auto owner = optimized_calibrations.group_by_image.find(camera.image_id);
            RASSERT(owner != optimized_calibrations.group_by_image.end(), camera.image_id);
            const auto group =
                std::find_if(optimized_calibrations.groups.begin(), optimized_calibrations.groups.end(),
                             [&owner](const SfmCalibrationGroup& g) { return g.group_id == owner->second; });
            RASSERT(group != optimized_calibrations.groups.end(), camera.image_id, owner->second);
            calibration_by_image.emplace(camera.image_id, group->calibration);
        }
        TriangulationGrowthConfig triangulation;
        triangulation.min_triangulation_angle_deg = 2.0;
        triangulation.max_reprojection_error_px = 8.0;
        triangulation.require_positive_depth = true;
        triangulation.reject_conflicting_observations = true;
        triangulation.locate_first_view_camera = true;
        triangulation.min_registered_observations = 2;
        triangulation.maximum_workers = 1;
        triangulation.validation = TriangulationValidation::ObservingTrackStrict;
        const TriangulationGrowthResult retriangulated =
            retriangulateTracksFrame(after_cameras, stale_tracks, work.keypoints, calibration_by_image, triangulation);
        std::unordered_map<std::int32_t, const TriangulatedPoint*> retriangulated_by_track;
        for (const TriangulatedPoint& point : retriangulated.points) {
            const auto inserted = retriangulated_by_track.emplace(point.track_id, &point);
            RASSERT(inserted.second, point.track_id);
        }
        std::vector<TriangulatedPoint> repaired;
        repaired.reserve(after_points.size());
        for (const TriangulatedPoint& point : after_points) {
            if (!stale_track_ids.contains(point.track_id)) {
                repaired.push_back(point);
                continue;
            }
            const auto found = retriangulated_by_track.find(point.track_id);
            if (found != retriangulated_by_track.end()) {
                repaired.push_back(*found->second);
                report.stale_retriangulated_track_ids.push_back(point.track_id);
                ++report.stale_points_retriangulated;
            } else if (config.retain_stale_points) {
                const auto before = before_point_by_track.find(point.track_id);
                RASSERT(before != before_point_by_track.end(), point.track_id);
                repaired.push_back(*before->second);
                report.stale_retained_track_ids.push_back(point.track_id);
                ++report.stale_points_retained;
            } else {
                report.stale_removed_track_ids.push_back(point.track_id);
                ++report.stale_points_removed;
            }
        }
        std::sort(report.stale_retriangulated_track_ids.begin(), report.stale_retriangulated_track_ids.end());
        std::sort(report.stale_retained_track_ids.begin(), report.stale_retained_track_ids.end());
        std::sort(report.stale_removed_track_ids.begin(), report.stale_removed_track_ids.end());
        RASSERT(report.stale_points_retriangulated + report.stale_points_retained + report.stale_points_removed ==
                        report.stale_points_detected &&
                    report.stale_retriangulated_track_ids.size() ==
                        static_cast<std::size_t>(report.stale_points_retriangulated) &&
                    report.stale_retained_track_ids.size() == static_cast<std::size_t>(report.stale_points_retained) &&
                    report.stale_removed_track_ids.size() == static_cast<std::size_t>(report.stale_points_removed),
                report.stale_points_retriangulated, report.stale_points_retained, report.stale_points_removed,
                report.stale_points_detected);
        after_points = std::move(repaired);
    }

    out.cameras = std::move(after_cameras);
    out.points = std::move(after_points);
    out.calibrations = std::move(optimized_calibrations);
    out.rig_states = std::move(after_states);
    return std::string();
}

}  // namespace kestrivan::algorithms::sfm::rig_ba
