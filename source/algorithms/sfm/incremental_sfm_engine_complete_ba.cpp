// Assembly of the complete bundle adjustment: checks, the START, GROUP and
// RETAINED_POINT_POLICY lines, the staged-adjustment input built from the
// engine state and the staged configuration with its per-group masks.

#include "algorithms/sfm/incremental_sfm_engine_complete_ba.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <map>
#include <sstream>

#include "algorithms/sfm/incremental_sfm_engine_complete_ba_steps.h"
#include "algorithms/sfm/incremental_sfm_engine_names.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

bool maskHasFreeFlag(const IntrinsicsFreeMask& mask) {
    return std::any_of(mask.begin(), mask.end(), [](bool free) { return free; });
}

int flag(bool value) { return value ? 1 : 0; }

void logStart(const complete_ba::Transaction& tx,
              std::int32_t seed_a,
              std::int32_t seed_b,
              std::size_t camera_count,
              std::size_t point_count) {
    const IncrementalFinalBaConfig& c = *tx.config;
    const IncrementalFinalBaReport& r = tx.report;
    const std::int32_t focal_continuation = c.complete_ba_focal_continuation_max_iterations >= 1
                                                ? c.complete_ba_focal_continuation_max_iterations
                                                : c.complete_ba_intrinsics_max_iterations;
    const bool refit_effective = c.post_ba_three_sigma_refit && tx.trigger == CompleteBaTrigger::Final;
    SfmLogLine line(std::cout);
    line << "[incremental-final-ba] START trigger=" << complete_ba::triggerName(tx)
         << " accepted_camera_additions=" << r.accepted_camera_additions
         << " configured_camera_interval=" << r.configured_camera_interval << " required=1"
         << " cameras=" << camera_count << " points=" << point_count
         << " retained_stale_points=" << tx.stale_track_ids->size()
         << " use_retained_points_after_failed_retriangulation=" << flag(tx.use_retained_points)
         << " requested_policy=" << r.requested_policy << " requested_free_dimensions=" << r.requested_free_dimensions
         << " geometry_iterations=" << c.complete_ba_geometry_max_iterations
         << " intrinsics_iterations=" << c.complete_ba_intrinsics_max_iterations
         << " focal_continuation_iterations=" << focal_continuation << " solver_threads=" << c.final_ba_solver_threads
         << " requested_linear_solver=" << ba::baLinearSolverKindName(static_cast<ba::BaLinearSolverKind>(r.requested_linear_solver))
         << " effective_linear_solver=" << ba::baLinearSolverKindName(static_cast<ba::BaLinearSolverKind>(r.effective_linear_solver))
         << " dense_schur_maximum_independent_cameras=" << r.dense_schur_maximum_independent_cameras
         << " dense_schur_selected=" << flag(r.bounded_dense_schur_selected) << " linear_solver_policy="
         << (r.bounded_dense_schur_selected ? "bounded_small_independent_complete_ba" : "requested_solver")
         << " target_projections_per_camera=" << c.target_projections_per_camera
         << " observation_budget_mode=" << (c.target_projections_per_camera != 0 ? "spatial_whole_track" : "all")
         << " control_track_ranking=" << baControlTrackRankingName(c.control_track_ranking)
         << " bounded_track_lifecycle=" << toString(c.bounded_track_lifecycle) << " selection_seed=2391"
         << " initial_gate_px=" << c.initial_gate_px << " huber_delta_px=" << c.huber_delta_px
         << " post_ba_three_sigma_refit_requested=" << flag(c.post_ba_three_sigma_refit)
         << " post_ba_three_sigma_refit_effective=" << flag(refit_effective)
         << " select_core8_against_fixed=" << flag(c.select_core8_against_fixed)
         << " focal_only_before_required_intrinsics=" << flag(c.focal_only_before_required_intrinsics)
         << " focal_only_group_count=" << c.focal_only_group_ids.size()
         << " focal_only_fixed_camera_count=" << c.fixed_camera_ids.size() << " seed_a=" << seed_a
         << " seed_b=" << seed_b << " held_out_enabled=" << flag(c.held_out_complete_ba)
         << " held_out_seed=" << c.held_out_seed << " held_out_stride=" << c.held_out_partition_stride
         << " held_out_minimum_tracks=" << c.minimum_held_out_tracks
         << " held_out_min_valid_tracks_ratio=" << c.held_out_thresholds.minimum_valid_tracks_ratio
         << " held_out_min_valid_observations_ratio=" << c.held_out_thresholds.minimum_valid_observations_ratio
         << " held_out_max_median_ratio=" << c.held_out_thresholds.maximum_median_reprojection_ratio
         << " held_out_max_p95_ratio=" << c.held_out_thresholds.maximum_p95_reprojection_ratio
         << " held_out_strong_p95_ratio=" << c.held_out_strong_p95_ratio
         << " held_out_strong_p95_max_median_ratio=" << c.held_out_strong_p95_max_median_ratio << "\n";
}

// The keypoint lookups of one kept observation: its pixel and, where the
// map holds them, its scale, response and per-keypoint value.
void recordKeypoint(KeypointMap& lookups,
                    const KeypointMap& source,
                    std::uint64_t image,
                    std::uint64_t keypoint,
                    const KeypointPixel& pixel) {
    lookups.insert(image, keypoint, pixel);
    const auto copy_value = [&](const KeypointValueMap& from, KeypointValueMap& to) {
        const auto row = from.find(image);
        if (row == from.end()) {
            return;
        }
        const auto value = row->second.find(keypoint);
        if (value != row->second.end()) {
            to[image][keypoint] = value->second;
        }
    };
    copy_value(source.keypoint_scale, lookups.keypoint_scale);
    copy_value(source.keypoint_value, lookups.keypoint_value);
    copy_value(source.keypoint_response, lookups.keypoint_response);
}

}  // namespace

namespace complete_ba {

const char* triggerName(const Transaction& tx) { return toString(tx.trigger); }

double millisecondsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

IncrementalFinalBaReport rollBack(Transaction& tx, const std::string& reason) {
    tx.report.state = "ROLLED_BACK";
    tx.report.rolled_back = true;
    tx.report.reason = reason;
    tx.report.elapsed_ms = millisecondsSince(tx.start);
    logFinalBaResult(tx.report);
    return tx.report;
}

}  // namespace complete_ba

IncrementalFinalBaReport runIncrementalFinalBa(std::vector<RegisteredCamera>* cameras,
                                               std::vector<TriangulatedPoint>* points,
                                               SfmCalibrationState* calibration_state,
                                               const std::vector<FeatureTrack>& tracks,
                                               const KeypointMap& keypoints,
                                               const PinholeIntrinsics& default_intrinsics,
                                               std::int32_t seed_a,
                                               std::int32_t seed_b,
                                               const IncrementalFinalBaConfig& config,
                                               const std::unordered_set<std::int32_t>& stale_track_ids,
                                               bool use_retained_points_after_failed_retriangulation,
                                               CompleteBaTrigger trigger,
                                               std::int32_t accepted_camera_additions,
                                               std::int32_t configured_camera_interval) {
    // 1. Checks and report set-up.
    RASSERT(cameras != nullptr && points != nullptr && calibration_state != nullptr);
    const IncrementalTrackLifecyclePolicy lifecycle_policy = trackLifecyclePolicy(config.bounded_track_lifecycle);
    RASSERT(lifecycle_policy.valid, static_cast<std::int32_t>(config.bounded_track_lifecycle));

    complete_ba::Transaction tx;
    tx.cameras = cameras;
    tx.points = points;
    tx.calibration_state = calibration_state;
    tx.source_keypoints = &keypoints;
    tx.config = &config;
    tx.stale_track_ids = &stale_track_ids;
    tx.use_retained_points = use_retained_points_after_failed_retriangulation;
    tx.lifecycle = lifecycle_policy;
    tx.trigger = trigger;
    IncrementalFinalBaReport& report = tx.report;
    report.trigger = trigger;
    report.accepted_camera_additions = accepted_camera_additions;
    report.configured_camera_interval = configured_camera_interval;
    report.enabled = config.enabled;
    report.requested_policy = toString(config.requested_policy);
    report.requested_free_dimensions =
        config.requested_policy == FinalBaIntrinsicsPolicy::Core8 ? freeMaskText(config.required_intrinsics) : "none";
    report.held_out_enabled = config.held_out_complete_ba;
    report.held_out_seed = config.held_out_seed;
    report.held_out_stride = config.held_out_partition_stride;
    report.target_projections_per_camera = config.target_projections_per_camera;
    report.bounded_track_lifecycle = config.bounded_track_lifecycle;
    report.control_selection_enabled = config.target_projections_per_camera >= 1;
    RASSERT(config.target_projections_per_camera >= 0, config.target_projections_per_camera);
    if (config.held_out_complete_ba) {
        RASSERT(config.held_out_seed == 2391U && config.held_out_partition_stride >= 2 && config.minimum_held_out_tracks >= 3 && config.held_out_strong_p95_ratio > 0.0 && config.held_out_strong_p95_ratio <= 1.0 && config.held_out_strong_p95_max_median_ratio >= 1.0,
                config.held_out_seed, config.held_out_partition_stride, config.minimum_held_out_tracks,
                config.held_out_strong_p95_ratio, config.held_out_strong_p95_max_median_ratio);
    }
    report.cameras = static_cast<std::int32_t>(cameras->size());
    report.points = static_cast<std::int32_t>(points->size());

    // 2. Disabled: no clock is read.
    if (!config.enabled) {
        report.state = "SKIPPED_DISABLED";
        report.reason = "CONFIG_DISABLED";
        logFinalBaResult(report);
        return report;
    }

    // 3. Linear solver, with the bounded dense Schur choice for small
    // problems.
    report.attempted = true;
    RASSERT(config.dense_schur_maximum_independent_cameras >= 0, config.dense_schur_maximum_independent_cameras);
    report.requested_linear_solver = config.complete_ba_solver;
    report.effective_linear_solver = report.requested_linear_solver;
    report.dense_schur_maximum_independent_cameras = config.dense_schur_maximum_independent_cameras;
    if (report.requested_linear_solver == static_cast<std::int32_t>(ba::BaLinearSolverKind::SparseSchur) &&
        config.complete_ba_backend == 0 &&
        config.dense_schur_maximum_independent_cameras > 0 &&
        cameras->size() <= static_cast<std::size_t>(config.dense_schur_maximum_independent_cameras)) {
        report.effective_linear_solver = static_cast<std::int32_t>(ba::BaLinearSolverKind::DenseSchur);
        report.bounded_dense_schur_selected = true;
    }

    // 4. START.
    tx.start = complete_ba::Clock::now();
    logStart(tx, seed_a, seed_b, cameras->size(), points->size());

    // 5. Effective calibration: the transaction's private copy.
    tx.effective.groups = calibration_state->groups;
    tx.effective.group_by_image = calibration_state->group_by_image;
    tx.effective.image_extent_by_image = calibration_state->image_extent_by_image;
    const SfmCalibrationState& effective_calibrations = tx.effective;
    RASSERT(!effective_calibrations.groups.empty());
    std::unordered_map<std::int32_t, const SfmCalibrationGroup*> calibration_by_group;
    for (const SfmCalibrationGroup& group : tx.effective.groups) {
        if (!calibration_by_group.emplace(group.group_id, &group).second) {
            return complete_ba::rollBack(tx, "DUPLICATE_CALIBRATION_GROUP");
        }
    }

    // 6. Cameras.
    StagedBaInput& input = tx.input;
    input.cameras = *cameras;
    input.points = *points;
    input.seed_image_a = seed_a;
    input.seed_image_b = seed_b;
    input.bootstrap_intrinsics = {default_intrinsics.f, default_intrinsics.cx, default_intrinsics.cy,
                                  default_intrinsics.k1, default_intrinsics.k2};
    std::unordered_set<std::uint64_t> registered;
    std::map<std::int32_t, std::int32_t> cameras_by_group;
    for (const RegisteredCamera& camera : *cameras) {
        registered.insert(static_cast<std::uint64_t>(camera.image_id));
        const auto owner = tx.effective.group_by_image.find(camera.image_id);
        if (owner == tx.effective.group_by_image.end() || !calibration_by_group.contains(owner->second)) {
            return complete_ba::rollBack(tx, "INCOMPLETE_CALIBRATION_OWNERSHIP");
        }
        input.calibration_group_by_image[camera.image_id] = owner->second;
        ++cameras_by_group[owner->second];
        MetashapeFrameCalibration frame = calibration_by_group.at(owner->second)->calibration;
        frame.cx -= 0.5 * static_cast<double>(frame.width);
        frame.cy -= 0.5 * static_cast<double>(frame.height);
        input.frame_camera_calibrations[camera.image_id] = frame;
    }

    // 7. Tracks: observations in registered images with a known keypoint.
    std::unordered_set<std::int32_t> point_track_ids;
    point_track_ids.reserve(points->size());
    for (const TriangulatedPoint& point : *points) {
        point_track_ids.insert(point.track_id);
    }
    for (const FeatureTrack& track : tracks) {
        if (track.track_id > static_cast<std::uint64_t>(std::numeric_limits<int>::max()) ||
            !point_track_ids.contains(static_cast<std::int32_t>(track.track_id))) {
            continue;
        }
        FeatureTrack kept = track;
        kept.observations.clear();
        for (const FeatureTrackObservation& observation : track.observations) {
            if (!registered.contains(observation.image_index)) {
                continue;
            }
            const std::optional<KeypointPixel> pixel = keypoints.pixel(observation.image_index, observation.keypoint_index);
            if (!pixel) {
                continue;
            }
            recordKeypoint(input.keypoints, keypoints, observation.image_index, observation.keypoint_index, *pixel);
            kept.observations.push_back(observation);
            ++report.observations;
        }
        if (kept.observations.size() >= 2) {
            input.tracks.push_back(std::move(kept));
        }
    }
    report.tracks = static_cast<std::int32_t>(input.tracks.size());

    // 8. Held-out partition.
    if (config.held_out_complete_ba && !complete_ba::partitionHeldOutTracks(tx)) {
        return report;
    }

    // 9. Calibration groups used by the cameras, ascending by id.
    for (const auto& [group_id, owned_cameras] : cameras_by_group) {
        const auto canonical = calibration_by_group.find(group_id);
        RASSERT(canonical != calibration_by_group.end(), group_id);
        const SfmCalibrationGroup& group = *canonical->second;
        const MetashapeFrameCalibration& c = group.calibration;
        const PinholeIntrinsicsValues pinhole{c.f, c.cx, c.cy, c.k1, c.k2};
        input.calibration_groups.push_back(PinholeCalibrationGroup{group_id, pinhole, pinhole});
        input.frame_calibration_groups.push_back(group);
        tx.used_group_ids.push_back(group_id);
        SfmLogLine line(std::cout);
        line << "[incremental-final-ba] GROUP trigger=" << complete_ba::triggerName(tx) << " group_id=" << group_id
             << " cameras=" << owned_cameras << " calibration_source=canonical_input_required"
             << " dimensions=" << c.width << "x" << c.height << " f=" << c.f << " principal_x=" << c.cx
             << " principal_y=" << c.cy << " requested_free_dimensions=" << report.requested_free_dimensions << "\n";
    }
    report.calibration_groups = static_cast<std::int32_t>(tx.used_group_ids.size());

    // 10. Track index.
    tx.ba_track_ids.reserve(input.tracks.size());
    for (const FeatureTrack& track : input.tracks) {
        RASSERT(track.track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max()), track.track_id);
        const auto inserted = tx.ba_track_id_set.insert(static_cast<std::int32_t>(track.track_id));
        RASSERT(inserted.second, track.track_id);
        tx.ba_track_ids.push_back(static_cast<std::int32_t>(track.track_id));
    }
    report.control_selection_tracks_before = static_cast<std::int32_t>(tx.ba_track_ids.size());
    report.control_selection_tracks_after = report.tracks;
    report.control_selection_projections_before = report.observations;
    report.control_selection_projections_after = report.observations;
    if (config.held_out_complete_ba) {
        tx.training_passive_track_ids = tx.partition.held_out_track_ids;
    }

    // 11. Control selection.
    if (!complete_ba::selectControlTracks(tx)) {
        return report;
    }

    // 12. Retained stale points.
    std::int32_t stale_tracks = 0;
    std::int64_t stale_observations = 0;
    for (const FeatureTrack& track : input.tracks) {
        const auto id = static_cast<std::int32_t>(track.track_id);
        if (!stale_track_ids.contains(id)) {
            continue;
        }
        ++stale_tracks;
        stale_observations += static_cast<std::int64_t>(track.observations.size());
        if (!use_retained_points_after_failed_retriangulation) {
            input.partition_excluded_track_ids.insert(id);
            tx.training_passive_track_ids.insert(id);
        }
    }
    {
        SfmLogLine line(std::cout);
        line << "[incremental-final-ba] RETAINED_POINT_POLICY trigger=" << complete_ba::triggerName(tx)
             << " stale_input_tracks=" << stale_track_ids.size() << " stale_complete_ba_tracks=" << stale_tracks
             << " stale_complete_ba_observations=" << stale_observations << " information_use="
             << (use_retained_points_after_failed_retriangulation ? "enabled_compatibility"
                                                                  : "disabled_until_retriangulated")
             << " retriangulation_retry=enabled\n";
    }

    // 13. Staged configuration.
    StagedBaConfig& staged = tx.staged;
    staged.solve_observer = config.final_ba_callback;
    staged.use_euclidean_point_chart = true;
    staged.ba_backend = config.complete_ba_backend;
    staged.trust_region_strategy = config.complete_ba_solver_parameter;
    staged.allow_uphill_steps = config.complete_ba_solver_flag;
    staged.linear_solver = report.effective_linear_solver;
    staged.max_iterations = config.complete_ba_geometry_max_iterations;
    staged.num_threads = config.final_ba_solver_threads;
    staged.initial_reprojection_gate_px = config.initial_gate_px;
    staged.huber_delta_px = config.huber_delta_px;
    staged.grouped_intrinsics_max_iterations = config.complete_ba_intrinsics_max_iterations;
    staged.stage2_max_iterations = config.complete_ba_intrinsics_max_iterations;
    staged.stage3_max_iterations = config.complete_ba_intrinsics_max_iterations;
    staged.stage4_max_iterations = config.complete_ba_intrinsics_max_iterations;
    staged.focal_continuation_max_iterations = config.complete_ba_focal_continuation_max_iterations;
    staged.post_ba_three_sigma_refit = config.post_ba_three_sigma_refit && trigger == CompleteBaTrigger::Final;
    staged.accept_unbounded_calibration = true;
    staged.canonical_mask_target = 7;
    staged.seed_a = seed_a;
    staged.seed_b = seed_b;
    if (config.requested_policy == FinalBaIntrinsicsPolicy::Fixed) {
        staged.skip_intrinsics_stages = true;
        staged.intrinsics_mode = 1;
    } else {
        staged.intrinsics_mode = 0;
        // The mask is a plain flag array, so "empty" means no free flag.
        KESTRIVAN_RASSERT_CHECK_(::kestrivan::base::rassert::detail::compileTimeSiteCode(
                                     __FILE__, static_cast<std::int32_t>(__LINE__), "!config.required_intrinsics.empty()"),
                                 maskHasFreeFlag(config.required_intrinsics), "!config.required_intrinsics.empty()");
        for (const std::int32_t group_id : tx.used_group_ids) {
            IntrinsicsFreeMask mask = config.required_intrinsics;
            if (!config.explicit_group_free_masks.empty()) {
                const auto explicit_mask = config.explicit_group_free_masks.find(group_id);
                RASSERT(explicit_mask != config.explicit_group_free_masks.end(), group_id);
                mask = explicit_mask->second;
            }
            const auto inserted = staged.explicit_group_free_masks.emplace(group_id, mask);
            RASSERT(inserted.second, group_id);
        }
        staged.explicit_masks_proof_only = config.explicit_masks_proof_only;
        staged.focal_only_before_explicit_masks = config.focal_only_before_required_intrinsics;
        if (config.focal_only_before_required_intrinsics && !config.focal_only_group_ids.empty()) {
            for (const std::int32_t group_id : tx.used_group_ids) {
                const auto inserted = staged.explicit_focal_only_group_free_masks.emplace(
                    group_id, config.focal_only_group_ids.contains(group_id) ? focalOnlyIntrinsicsFreeMask()
                                                                            : fixedIntrinsicsFreeMask());
                RASSERT(inserted.second, group_id);
            }
        }
        staged.continuation_fixed_boundary_cameras = config.fixed_camera_ids;
        staged.continuation_fixed_boundary_tracks = config.fixed_point_track_ids;
    }

    // 14. Held-out gate and candidate choice.
    StagedBaConfig full_solve = staged;
    if (config.held_out_complete_ba) {
        std::optional<StagedBaConfig> chosen = complete_ba::chooseHeldOutConfiguration(tx);
        if (!chosen) {
            return report;
        }
        full_solve = std::move(*chosen);
    }

    // 15. Solve, gates and commit.
    return complete_ba::solveGateAndCommit(tx, full_solve);
}

IncrementalFinalBaReport runIncrementalFinalBa(std::vector<RegisteredCamera>* cameras,
                                               std::vector<TriangulatedPoint>* points,
                                               SfmCalibrationState* calibration_state,
                                               const std::vector<FeatureTrack>& tracks,
                                               const KeypointMap& keypoints,
                                               const std::unordered_map<std::int32_t, PinholeIntrinsics>&,
                                               const std::unordered_map<std::int32_t, MetashapeFrameCalibration>&,
                                               const PinholeIntrinsics& default_intrinsics,
                                               std::int32_t seed_a,
                                               std::int32_t seed_b,
                                               const IncrementalFinalBaConfig& config,
                                               const std::unordered_set<std::int32_t>& stale_track_ids,
                                               bool use_retained_points_after_failed_retriangulation,
                                               CompleteBaTrigger trigger,
                                               std::int32_t accepted_camera_additions,
                                               std::int32_t configured_camera_interval) {
    return runIncrementalFinalBa(cameras, points, calibration_state, tracks, keypoints, default_intrinsics, seed_a,
                                 seed_b, config, stale_track_ids, use_retained_points_after_failed_retriangulation,
                                 trigger, accepted_camera_additions, configured_camera_interval);
}

}  // namespace kestrivan::algorithms::sfm
