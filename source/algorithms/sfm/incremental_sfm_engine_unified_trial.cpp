#include "algorithms/sfm/incremental_sfm_engine_unified_trial.h"

#include <algorithm>
#include <iostream>
#include <string>
#include <unordered_map>

#include "algorithms/sfm/sfm_log_line.h"

namespace kestrivan::algorithms::sfm {

namespace {

constexpr std::string_view kAnchorTransactionRejected = "ANCHOR_TRANSACTION_REJECTED:";

void applyNeighborhood(IncrementalSfmEngineState& state, const CameraInsertionNeighborhoodResult& result) {
    std::unordered_map<std::int32_t, const RegisteredCamera*> cameras;
    for (const RegisteredCamera& camera : result.cameras) {
        cameras[camera.image_id] = &camera;
    }
    for (RegisteredCamera& camera : state.registered_cams) {
        if (const auto found = cameras.find(camera.image_id); found != cameras.end()) {
            camera.pose = found->second->pose;
        }
    }
    std::unordered_map<std::int32_t, const TriangulatedPoint*> points;
    for (const TriangulatedPoint& point : result.points) {
        points[point.track_id] = &point;
    }
    for (TriangulatedPoint& point : state.points_3d_reg) {
        if (const auto found = points.find(point.track_id); found != points.end()) {
            point = *found->second;
        }
    }
    auto& insertion_calibrations = state.insertion_calibrations;
    for (const SfmCalibrationGroup& refined : result.calibration_groups) {
        const auto current = std::find_if(
            insertion_calibrations.groups.begin(), insertion_calibrations.groups.end(),
            [&refined](const CameraInsertionCalibrationGroup& group) { return group.id == refined.group_id; });
        KESTRIVAN_ENGINE_RASSERT(current != insertion_calibrations.groups.end(), refined.group_id);
        current->calibration = refined.calibration;
        current->free = refined.free_mask;
    }
}

}  // namespace

CameraInsertionNeighborhoodConfig engineNeighborhoodConfig(const IncrementalSfmEngineConfig& config) {
    CameraInsertionNeighborhoodConfig options;
    options.max_geometry_iterations = 30;
    options.max_intrinsics_iterations = 10;
    options.solver_num_threads = std::max<std::int32_t>(
        1, static_cast<std::int32_t>(std::min<std::size_t>(
               config.ba_total_thread_budget, static_cast<std::size_t>(std::max(1, config.maximum_ba_solver_threads)))));
    options.maximum_anchor_cameras = 12;
    options.core8_requested = config.camera_insertion_core8_intrinsics;
    options.anchor_transaction_enabled =
        config.camera_insertion_anchor_transaction && !config.camera_insertion_freeze_existing_anchors;
    options.anchor_transaction_partition_seed = 2391;
    options.anchor_transaction_partition_stride = 4;
    options.minimum_anchor_transaction_tracks = 8;
    options.maximum_anchor_transaction_median_ratio = 1.0;
    options.maximum_anchor_transaction_p95_ratio = 1.0;
    options.freeze_existing_anchors = config.camera_insertion_freeze_existing_anchors;
    // The local adjustment's gauge: the first seed camera never moves.
    if (config.seed_image_a >= 0) {
        options.fixed_image_ids.push_back(config.seed_image_a);
    }
    return options;
}

CameraInsertionNeighborhoodResult runUnifiedNeighborhoodBa(IncrementalSfmEngineState& state,
                                                           const std::int32_t new_img,
                                                           const NeighborhoodStagedBaRunner& run_staged_ba) {
    CameraInsertionNeighborhoodConfig options = engineNeighborhoodConfig(state.config);
    const auto refine = [&](const CameraInsertionNeighborhoodConfig& settings) {
        return run_staged_ba ? refineCameraInsertionNeighborhood(new_img, state.pending_insertion_evidence,
                                                                 state.registered_cams, state.points_3d_reg,
                                                                 state.insertion_calibrations, settings, run_staged_ba)
                             : refineCameraInsertionNeighborhood(new_img, state.pending_insertion_evidence,
                                                                 state.registered_cams, state.points_3d_reg,
                                                                 state.insertion_calibrations, settings);
    };
    CameraInsertionNeighborhoodResult result = refine(options);
    bool fallback_used = false;
    std::string primary_rejection;
    if (!result.success && options.anchor_transaction_enabled &&
        result.reason.size() >= kAnchorTransactionRejected.size() && result.reason.starts_with(kAnchorTransactionRejected)) {
        primary_rejection = result.reason;
        SfmLogLine(std::cerr) << "[camera-insertion] anchor_transaction candidate=" << new_img
                              << " accepted=0 held_out_tracks=" << result.held_out_tracks
                              << " common_observations=" << result.common_observations
                              << " median_px=" << result.held_out_median_px_before << "->"
                              << result.held_out_median_px_after << " p95_px=" << result.held_out_p95_px_before
                              << "->" << result.held_out_p95_px_after << " reason=" << primary_rejection
                              << " fallback=freeze_existing_anchors_and_intrinsics seed="
                              << options.anchor_transaction_partition_seed << '\n';
        options.core8_requested = false;
        options.anchor_transaction_enabled = false;
        options.freeze_existing_anchors = true;
        result = refine(options);
        fallback_used = true;
    }
    SfmLogLine(std::cerr) << "[camera-insertion] neighborhood_grouped_ba candidate=" << new_img
                          << " success=" << (result.success ? 1 : 0) << " gauge_anchor=" << result.gauge_anchor_image_id
                          << " scale_anchor=" << result.scale_anchor_image_id << " baseline=" << result.baseline_before
                          << "->" << result.baseline_after << " anchors_available=" << result.anchors_available
                          << " anchors_selected=" << result.anchors_selected << " fixed_cameras=" << result.fixed_cameras
                          << " freeze_existing_anchors=" << (options.freeze_existing_anchors ? 1 : 0)
                          << " anchor_transaction_enabled=" << (options.anchor_transaction_enabled ? 1 : 0)
                          << " anchor_transaction_evaluated=" << (result.anchor_transaction_evaluated ? 1 : 0)
                          << " anchor_transaction_accepted=" << (result.anchor_transaction_accepted ? 1 : 0)
                          << " anchor_guard_fallback_used=" << (fallback_used ? 1 : 0)
                          << " anchor_guard_primary_rejection=" << primary_rejection
                          << " cameras=" << result.neighborhood_cameras << " points=" << result.neighborhood_points
                          << " tracks=" << result.neighborhood_tracks << " stages=" << result.stages
                          << " core8_requested=" << (options.core8_requested ? 1 : 0) << " reason=" << result.reason
                          << '\n';
    if (result.success) {
        applyNeighborhood(state, result);
        state.result.ba_summaries.push_back("unified_neighborhood_ba_r" + std::to_string(state.round) + ": anchors " +
                                            std::to_string(result.gauge_anchor_image_id) + "-" +
                                            std::to_string(result.scale_anchor_image_id) +
                                            " stages=" + std::to_string(result.stages) + " OK");
    }
    return result;
}

}  // namespace kestrivan::algorithms::sfm
