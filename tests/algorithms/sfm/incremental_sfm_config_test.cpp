#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "algorithms/sfm/incremental_sfm.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;

constexpr const char* kEngineConfigCondition =
    "config.total_thread_budget >= 1 && config.solver_threads >= 1 && config.candidate_ba_solver_threads >= 1 && "
    "config.intermediate_ba_solver_threads >= 0 && config.final_ba_solver_threads >= 0 && config.solver_threads <= "
    "config.total_thread_budget && config.candidate_ba_solver_threads <= config.total_thread_budget && "
    "config.camera_insertion_cheap_evidence_workers > 0 && config.camera_insertion_maximum_initializer_candidates > 0 "
    "&& config.camera_insertion_maximum_bundle_candidates > 0 && config.camera_insertion_bundle_max_iterations > 0 && "
    "std::is_sorted( config.camera_insertion_focal_sweep_excluded_group_ids.begin(), "
    "config.camera_insertion_focal_sweep_excluded_group_ids.end()) && std::adjacent_find( "
    "config.camera_insertion_focal_sweep_excluded_group_ids.begin(), "
    "config.camera_insertion_focal_sweep_excluded_group_ids.end()) == "
    "config.camera_insertion_focal_sweep_excluded_group_ids.end() && (!config.camera_insertion_adaptive_bundle.enabled "
    "|| (config.camera_insertion_adaptive_bundle .minimum_factor_observations > 0U && "
    "config.camera_insertion_adaptive_bundle .minimum_existing_points > 0)) && config.stall_recovery_full_ba_cycles >= "
    "0 && config.complete_ba_dense_schur_maximum_independent_cameras >= 0 && config.target_projections_per_camera >= 0 "
    "&& config.complete_ba_camera_interval >= 0 && config.minimum_camera_additions_before_complete_ba >= 0 && "
    "config.maximum_remaining_images_before_final_ba >= 0 && config.complete_ba_geometry_max_iterations > 0 && "
    "config.complete_ba_intrinsics_max_iterations > 0 && config.complete_ba_focal_continuation_max_iterations > 0";

IncrementalSfmConfig profileConfig(const std::int32_t budget) {
    return makeStandaloneQualityIncrementalSfmExecutionProfile(budget).config;
}

IncrementalSfmEngineConfig derive(const IncrementalSfmConfig& config) {
    return internal::makeIncrementalSfmEngineConfig(config, IncrementalSfmEngineConfig{});
}

TEST(IncrementalSfmExecutionProfile, StandaloneQualityValues) {
    const IncrementalSfmExecutionProfile profile = makeStandaloneQualityIncrementalSfmExecutionProfile(12);
    const IncrementalSfmConfig& c = profile.config;
    EXPECT_EQ(profile.name, "standalone_quality_v5");

    struct IntField {
        const char* name;
        std::int64_t actual;
        std::int64_t expected;
    };
    const IntField ints[] = {
        {"complete_ba_backend", c.complete_ba_backend, 0},
        {"complete_ba_solver", c.complete_ba_solver, 1},
        {"dense_schur_maximum_independent_cameras", c.complete_ba_dense_schur_maximum_independent_cameras, 128},
        {"complete_ba_solver_parameter", c.complete_ba_solver_parameter, 0},
        {"complete_ba_geometry_max_iterations", c.complete_ba_geometry_max_iterations, 20},
        {"complete_ba_intrinsics_max_iterations", c.complete_ba_intrinsics_max_iterations, 20},
        {"complete_ba_focal_continuation_max_iterations", c.complete_ba_focal_continuation_max_iterations, 100},
        {"admission_profile", static_cast<std::int64_t>(c.admission_profile), 1},
        {"camera_insertion_mode", static_cast<std::int64_t>(c.camera_insertion_mode), 1},
        {"camera_insertion_cheap_evidence_workers", c.camera_insertion_cheap_evidence_workers, 24},
        {"camera_insertion_maximum_initializer_candidates", c.camera_insertion_maximum_initializer_candidates, 2},
        {"camera_insertion_maximum_bundle_candidates", c.camera_insertion_maximum_bundle_candidates, 1},
        {"camera_insertion_bundle_max_iterations", c.camera_insertion_bundle_max_iterations, 10},
        {"large_graph_hint_minimum_tracks", static_cast<std::int64_t>(c.large_graph_hint_minimum_tracks), 6000},
        {"large_graph_hint_optimization_tracks", static_cast<std::int64_t>(c.large_graph_hint_optimization_tracks),
         1000},
        {"large_graph_hint_pose_information_tracks",
         static_cast<std::int64_t>(c.large_graph_hint_pose_information_tracks), 1024},
        {"adaptive minimum_factor_observations",
         static_cast<std::int64_t>(c.camera_insertion_adaptive_bundle.minimum_factor_observations), 100000},
        {"adaptive minimum_existing_points", c.camera_insertion_adaptive_bundle.minimum_existing_points, 1000},
        {"temporal moment_count", c.camera_insertion_temporal_evidence.moment_count, 0},
        {"stall_recovery_full_ba_cycles", c.stall_recovery_full_ba_cycles, 0},
        {"stall_full_ba_minimum_camera_additions", c.stall_full_ba_minimum_camera_additions, 60},
        {"track_id_layout", static_cast<std::int64_t>(c.track_id_layout), 0},
        {"total_thread_budget", c.total_thread_budget, 12},
        {"solver_threads", c.solver_threads, 12},
        {"candidate_ba_solver_threads", c.candidate_ba_solver_threads, 1},
        {"intermediate_ba_solver_threads", c.intermediate_ba_solver_threads, 0},
        {"final_ba_solver_threads", c.final_ba_solver_threads, 0},
        {"target_projections_per_camera", c.target_projections_per_camera, 4000},
        {"bounded_track_lifecycle", static_cast<std::int64_t>(c.bounded_track_lifecycle), 3},
        {"complete_ba_camera_interval", c.complete_ba_camera_interval, 180},
        {"minimum_camera_additions_before_complete_ba", c.minimum_camera_additions_before_complete_ba, 180},
        {"maximum_remaining_images_before_final_ba", c.maximum_remaining_images_before_final_ba, 30},
    };
    for (const IntField& field : ints) {
        EXPECT_EQ(field.actual, field.expected) << field.name;
    }

    struct BoolField {
        const char* name;
        bool actual;
        bool expected;
    };
    const BoolField bools[] = {
        {"complete_ba_solver_flag", c.complete_ba_solver_flag, false},
        {"final_ba_mandatory", c.final_ba_mandatory, true},
        {"first_complete_ba_focal_only_then_core8", c.first_complete_ba_focal_only_then_core8, true},
        {"every_complete_ba_focal_only_then_core8", c.every_complete_ba_focal_only_then_core8, false},
        {"focal_only_new_groups_since_latest_complete_ba", c.focal_only_new_groups_since_latest_complete_ba, false},
        {"focal_only_fix_previous_complete_ba_cameras", c.focal_only_fix_previous_complete_ba_cameras, false},
        {"focal_only_fix_previous_complete_ba_points", c.focal_only_fix_previous_complete_ba_points, false},
        {"final_ba_flag", c.final_ba_flag, true},
        {"dense_cheap_evidence_image_lookup", c.camera_insertion_dense_cheap_evidence_image_lookup, true},
        {"bitset_cheap_evidence_connectivity", c.camera_insertion_bitset_cheap_evidence_connectivity, true},
        {"camera_insertion_focal_sweep", c.camera_insertion_focal_sweep, true},
        {"initial_state_declared_established", c.initial_state_declared_established, false},
        {"large_graph_hint_freeze_existing_points", c.large_graph_hint_freeze_existing_points, true},
        {"large_graph_hint_flag", c.large_graph_hint_flag, false},
        {"adaptive enabled", c.camera_insertion_adaptive_bundle.enabled, true},
        {"anchor_retriangulated_pnp", c.anchor_retriangulated_pnp, false},
        {"anchor_retriangulated_pnp_always", c.anchor_retriangulated_pnp_always, false},
        {"held_out_complete_ba", c.held_out_complete_ba, false},
        {"pre_growth_complete_ba", c.pre_growth_complete_ba, false},
        {"geometry_track_view_singleton_filter", c.geometry_track_view_singleton_filter, true},
        {"engine_option_flag", c.engine_option_flag, false},
        {"use_retained_points_after_failed_retriangulation", c.use_retained_points_after_failed_retriangulation, true},
        {"ladder_like_pnp_good_point_filter", c.ladder_like_pnp_good_point_filter, true},
        {"exclude_pnp_rejected_existing_tracks", c.exclude_pnp_rejected_existing_tracks_from_insertion, true},
        {"ladder_retriangulation", c.ladder_retriangulation, true},
        {"rig_capture_completion", c.rig_capture_completion, true},
        {"final_ba_callback set", static_cast<bool>(c.final_ba_callback), false},
        {"engine_callback set", static_cast<bool>(c.engine_callback), false},
        {"progress_callback set", static_cast<bool>(c.progress_callback), false},
        {"snapshot_callback set", static_cast<bool>(c.snapshot_callback), false},
        {"camera_insertion_callback set", static_cast<bool>(c.camera_insertion_callback), false},
    };
    for (const BoolField& field : bools) {
        EXPECT_EQ(field.actual, field.expected) << field.name;
    }

    // Core8: f, cx, cy, k1, k2, k3, p1, p2 of f, cx, cy, b1, b2, k1, k2, k3, k4, p1, p2, p3, p4.
    EXPECT_EQ(c.required_intrinsics, (IntrinsicsFreeMask{true, true, true, false, false, true, true, true, false, true,
                                                          true, false, false}));
    EXPECT_TRUE(c.camera_insertion_focal_sweep_excluded_group_ids.empty());
    EXPECT_TRUE(c.allowed_image_ids.empty());
    EXPECT_EQ(c.camera_insertion_temporal_evidence.track_moments.originalIdExtent(), 0U);
}

TEST(IncrementalSfmExecutionProfile, RefusesABudgetBelowOne) {
    for (const std::int32_t budget : {0, -3}) {
        try {
            (void)makeStandaloneQualityIncrementalSfmExecutionProfile(budget);
            ADD_FAILURE() << "budget " << budget << " was accepted";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), "total_thread_budget >= 1");
            EXPECT_EQ(error.function(), "makeStandaloneQualityIncrementalSfmExecutionProfile");
            EXPECT_EQ(error.message(), std::to_string(budget));
        }
    }
}

TEST(IncrementalSfmEngineConfigDerivation, ThreadCountsFollowTheBudget) {
    struct Case {
        std::int32_t budget;
        std::size_t total;
        std::size_t ba_total;
        std::int32_t candidate;
        std::int32_t intermediate;
        std::int32_t final_threads;
        std::size_t cheap_workers;
    };
    const Case cases[] = {
        {1, 1, 1, 1, 1, 1, 1},
        {12, 12, 12, 1, 12, 12, 12},
        {64, 64, 16, 1, 16, 16, 24},
    };
    for (const Case& expected : cases) {
        const IncrementalSfmEngineConfig engine = derive(profileConfig(expected.budget));
        SCOPED_TRACE(expected.budget);
        EXPECT_EQ(engine.total_thread_budget, expected.total);
        EXPECT_EQ(engine.ba_total_thread_budget, expected.ba_total);
        EXPECT_EQ(engine.maximum_ba_solver_threads, expected.candidate);
        EXPECT_EQ(engine.intermediate_ba_solver_num_threads, expected.intermediate);
        EXPECT_EQ(engine.final_ba.final_ba_solver_threads, expected.final_threads);
        EXPECT_EQ(engine.bundle_adjustment.final_ba_solver_threads, expected.final_threads);
        EXPECT_EQ(engine.camera_insertion_cheap_evidence_workers, expected.cheap_workers);
    }

    // An explicit count replaces the solver-thread fallback; it may exceed
    // the budget, which bounds only the solver and candidate counts.
    IncrementalSfmConfig config = profileConfig(8);
    config.solver_threads = 7;
    EXPECT_EQ(derive(config).intermediate_ba_solver_num_threads, 7);
    config.intermediate_ba_solver_threads = 3;
    config.final_ba_solver_threads = 5;
    EXPECT_EQ(derive(config).intermediate_ba_solver_num_threads, 3);
    EXPECT_EQ(derive(config).final_ba.final_ba_solver_threads, 5);
    config.intermediate_ba_solver_threads = 40;
    EXPECT_EQ(derive(config).intermediate_ba_solver_num_threads, 40);
}

TEST(IncrementalSfmEngineConfigDerivation, CopiesSettingsAndKeepsEngineDefaults) {
    IncrementalSfmConfig config = profileConfig(4);
    config.complete_ba_camera_interval = 11;
    config.minimum_camera_additions_before_complete_ba = 12;
    config.maximum_remaining_images_before_final_ba = 13;
    config.every_complete_ba_focal_only_then_core8 = true;
    config.held_out_complete_ba = true;
    config.allowed_image_ids = {2, 5, 9};
    config.camera_insertion_focal_sweep_excluded_group_ids = {1, 4};
    config.camera_insertion_temporal_evidence.track_moments = TrackMomentDirectory::dense({0, 1, -1, 1}, 2);
    config.camera_insertion_temporal_evidence.moment_count = 2;

    IncrementalSfmEngineConfig start;
    start.seed_image_a = 3;  // a field the derivation does not own keeps its value
    const IncrementalSfmEngineConfig engine = internal::makeIncrementalSfmEngineConfig(config, start);

    EXPECT_EQ(engine.seed_image_a, 3);
    EXPECT_EQ(engine.seed_image_b, -1);
    EXPECT_EQ(engine.periodic_full_ba_camera_interval, 11);
    EXPECT_EQ(engine.periodic_full_ba_minimum_additions, 12);
    EXPECT_EQ(engine.periodic_full_ba_max_remaining_images, 13);
    EXPECT_TRUE(engine.final_ba.focal_only_before_required_intrinsics);
    EXPECT_TRUE(engine.final_ba.held_out_complete_ba);
    EXPECT_EQ(engine.final_ba.complete_ba_backend, 0);
    EXPECT_EQ(engine.final_ba.complete_ba_solver, 1);
    EXPECT_EQ(engine.bundle_adjustment.complete_ba_solver, 1);
    EXPECT_EQ(engine.final_ba.dense_schur_maximum_independent_cameras, 128);
    EXPECT_EQ(engine.final_ba.complete_ba_focal_continuation_max_iterations, 100);
    EXPECT_EQ(engine.admission_profile, IncrementalAdmissionProfile::LadderLike);
    EXPECT_EQ(engine.camera_insertion_mode, CameraInsertionMode::UnifiedBundle);
    EXPECT_EQ(engine.bounded_track_lifecycle, BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment);
    EXPECT_EQ(engine.target_projections_per_camera, 4000);
    EXPECT_EQ(engine.allowed_image_ids, (std::vector<std::int32_t>{2, 5, 9}));
    EXPECT_EQ(engine.camera_insertion_focal_sweep_excluded_group_ids, (std::vector<std::int32_t>{1, 4}));
    EXPECT_TRUE(engine.camera_insertion_adaptive_bundle.enabled);
    EXPECT_EQ(engine.camera_insertion_adaptive_bundle.minimum_existing_points, 1000);
    EXPECT_EQ(engine.camera_insertion_temporal_evidence.moment_count, 2);
    EXPECT_EQ(engine.camera_insertion_temporal_evidence.track_moments.momentForTrack(3), 1);
    EXPECT_EQ(engine.camera_insertion_temporal_evidence.track_moments.storedRows(),
              config.camera_insertion_temporal_evidence.track_moments.storedRows());

    // The engine-only defaults that the entry relies on.
    EXPECT_EQ(engine.rig_model, nullptr);
    EXPECT_TRUE(engine.camera_insertion_calibrations.groups.empty());
    EXPECT_DOUBLE_EQ(engine.complete_ba_initial_reprojection_gate_px, 100.0);
    EXPECT_EQ(engine.camera_insertion_maximum_metric_pnp_workers, 1);
    EXPECT_EQ(engine.final_ba.held_out_seed, 2391U);
    EXPECT_EQ(engine.final_ba.held_out_partition_stride, 4);
    EXPECT_EQ(engine.final_ba.minimum_held_out_tracks, 12);
    EXPECT_DOUBLE_EQ(engine.final_ba.held_out_strong_p95_ratio, 0.95);
    EXPECT_DOUBLE_EQ(engine.final_ba.held_out_strong_p95_max_median_ratio, 1.02);
    EXPECT_EQ(engine.proof_online_track_reactivation_minimum_registered_observations, 4);
    EXPECT_FALSE(engine.step_callback);
}

TEST(IncrementalSfmEngineConfigDerivation, IntrinsicsPolicyFollowsTheRequiredMask) {
    IncrementalSfmConfig config = profileConfig(2);
    const IncrementalSfmEngineConfig core8 = derive(config);
    EXPECT_EQ(core8.final_ba_intrinsics_policy, FinalBaIntrinsicsPolicy::Core8);
    EXPECT_STREQ(toString(core8.final_ba_intrinsics_policy), "core8");
    EXPECT_EQ(core8.required_intrinsics, defaultIntrinsicsFreeMask());

    config.required_intrinsics = fixedIntrinsicsFreeMask();
    const IncrementalSfmEngineConfig fixed = derive(config);
    EXPECT_EQ(fixed.final_ba_intrinsics_policy, FinalBaIntrinsicsPolicy::Fixed);
    EXPECT_STREQ(toString(fixed.final_ba_intrinsics_policy), "fixed");
    EXPECT_STREQ(toString(static_cast<FinalBaIntrinsicsPolicy>(7)), "unknown");
}

TEST(IncrementalSfmEngineConfigDerivation, ObserversShareOneStepCallback) {
    const std::vector<RegisteredCamera> cameras(3);
    const std::vector<TriangulatedPoint> points(2);
    const CameraInsertionCalibrationState calibrations;
    const IncrementalSfmStepDiagnostic diagnostic;

    // No observer: the passed step callback stays in place.
    IncrementalSfmEngineConfig start;
    start.step_callback = [](const IncrementalSfmStepDiagnostic&, const std::vector<RegisteredCamera>&,
                             const std::vector<TriangulatedPoint>&,
                             const CameraInsertionCalibrationState&) { return std::string("kept"); };
    const IncrementalSfmEngineConfig kept = internal::makeIncrementalSfmEngineConfig(profileConfig(2), start);
    ASSERT_TRUE(kept.step_callback);
    EXPECT_EQ(kept.step_callback(diagnostic, cameras, points, calibrations), "kept");

    // Only progress: called once per step with the camera count.
    std::vector<std::size_t> progress;
    IncrementalSfmConfig config = profileConfig(2);
    config.progress_callback = [&progress](std::size_t count) { progress.push_back(count); };
    const IncrementalSfmEngineConfig with_progress = internal::makeIncrementalSfmEngineConfig(config, start);
    EXPECT_EQ(with_progress.step_callback(diagnostic, cameras, points, calibrations), "");
    EXPECT_EQ(progress, (std::vector<std::size_t>{3}));

    // Both: the snapshot comes before the progress report.
    std::vector<std::string> calls;
    config.progress_callback = [&calls](std::size_t count) { calls.push_back("progress " + std::to_string(count)); };
    config.snapshot_callback = [&calls](const std::vector<RegisteredCamera>& c, const std::vector<TriangulatedPoint>& p,
                                        const CameraInsertionCalibrationState&) {
        calls.push_back("snapshot " + std::to_string(c.size()) + " " + std::to_string(p.size()));
    };
    const IncrementalSfmEngineConfig with_both = derive(config);
    EXPECT_EQ(with_both.step_callback(diagnostic, cameras, points, calibrations), "");
    EXPECT_EQ(calls, (std::vector<std::string>{"snapshot 3 2", "progress 3"}));
}

TEST(IncrementalSfmEngineConfigDerivation, RefusesBrokenConfigurations) {
    struct Case {
        const char* name;
        std::function<void(IncrementalSfmConfig&)> change;
        bool refused;
    };
    const Case cases[] = {
        {"total budget 0", [](IncrementalSfmConfig& c) { c.total_thread_budget = 0; }, true},
        {"solver threads 0", [](IncrementalSfmConfig& c) { c.solver_threads = 0; }, true},
        {"candidate threads 0", [](IncrementalSfmConfig& c) { c.candidate_ba_solver_threads = 0; }, true},
        {"intermediate threads -1", [](IncrementalSfmConfig& c) { c.intermediate_ba_solver_threads = -1; }, true},
        {"final threads -1", [](IncrementalSfmConfig& c) { c.final_ba_solver_threads = -1; }, true},
        {"solver threads above budget", [](IncrementalSfmConfig& c) { c.solver_threads = 9; }, true},
        {"candidate threads above budget", [](IncrementalSfmConfig& c) { c.candidate_ba_solver_threads = 9; }, true},
        {"intermediate threads above budget", [](IncrementalSfmConfig& c) { c.intermediate_ba_solver_threads = 9; },
         false},
        {"cheap workers 0", [](IncrementalSfmConfig& c) { c.camera_insertion_cheap_evidence_workers = 0; }, true},
        {"initializer candidates 0",
         [](IncrementalSfmConfig& c) { c.camera_insertion_maximum_initializer_candidates = 0; }, true},
        {"bundle candidates 0", [](IncrementalSfmConfig& c) { c.camera_insertion_maximum_bundle_candidates = 0; },
         true},
        {"bundle iterations 0", [](IncrementalSfmConfig& c) { c.camera_insertion_bundle_max_iterations = 0; }, true},
        {"excluded ids repeated",
         [](IncrementalSfmConfig& c) { c.camera_insertion_focal_sweep_excluded_group_ids = {2, 2}; }, true},
        {"excluded ids descending",
         [](IncrementalSfmConfig& c) { c.camera_insertion_focal_sweep_excluded_group_ids = {3, 1}; }, true},
        {"excluded ids empty", [](IncrementalSfmConfig& c) { c.camera_insertion_focal_sweep_excluded_group_ids = {}; },
         false},
        {"adaptive factor observations 0",
         [](IncrementalSfmConfig& c) { c.camera_insertion_adaptive_bundle.minimum_factor_observations = 0; }, true},
        {"adaptive existing points 0",
         [](IncrementalSfmConfig& c) { c.camera_insertion_adaptive_bundle.minimum_existing_points = 0; }, true},
        {"adaptive disabled with zero minimums",
         [](IncrementalSfmConfig& c) {
             c.camera_insertion_adaptive_bundle = {false, 0, 0};
         },
         false},
        {"stall cycles -1", [](IncrementalSfmConfig& c) { c.stall_recovery_full_ba_cycles = -1; }, true},
        {"dense schur cameras -1",
         [](IncrementalSfmConfig& c) { c.complete_ba_dense_schur_maximum_independent_cameras = -1; }, true},
        {"target projections -1", [](IncrementalSfmConfig& c) { c.target_projections_per_camera = -1; }, true},
        {"camera interval -1", [](IncrementalSfmConfig& c) { c.complete_ba_camera_interval = -1; }, true},
        {"minimum additions -1", [](IncrementalSfmConfig& c) { c.minimum_camera_additions_before_complete_ba = -1; },
         true},
        {"remaining images -1", [](IncrementalSfmConfig& c) { c.maximum_remaining_images_before_final_ba = -1; },
         true},
        {"geometry iterations 0", [](IncrementalSfmConfig& c) { c.complete_ba_geometry_max_iterations = 0; }, true},
        {"intrinsics iterations 0", [](IncrementalSfmConfig& c) { c.complete_ba_intrinsics_max_iterations = 0; },
         true},
        {"focal continuation iterations 0",
         [](IncrementalSfmConfig& c) { c.complete_ba_focal_continuation_max_iterations = 0; }, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        IncrementalSfmConfig config = profileConfig(8);
        test.change(config);
        try {
            (void)derive(config);
            EXPECT_FALSE(test.refused) << "accepted";
        } catch (const RuntimeAssertError& error) {
            EXPECT_TRUE(test.refused) << "refused";
            EXPECT_EQ(error.condition(), kEngineConfigCondition);
            EXPECT_EQ(error.function(), "makeIncrementalSfmEngineConfig");
        }
    }
}

TEST(IncrementalSfmEngineConfigDerivation, RefusalNamesTheOperands) {
    IncrementalSfmConfig config = profileConfig(8);
    config.candidate_ba_solver_threads = 9;
    config.camera_insertion_focal_sweep_excluded_group_ids = {3, 1};
    try {
        (void)derive(config);
        ADD_FAILURE() << "accepted";
    } catch (const RuntimeAssertError& error) {
        // budget, solver, candidate, intermediate, final, initializer and
        // bundle candidates, bundle iterations, excluded id count, adaptive
        // minimums, stall cycles, dense Schur cameras, target projections,
        // interval, minimum additions, remaining images, three iteration limits.
        EXPECT_EQ(error.message(), "8 8 9 0 0 2 1 10 2 100000 1000 0 128 4000 180 180 30 20 20 100");
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
