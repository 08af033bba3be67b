#include "algorithms/sfm/camera_insertion_unified_registration.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "algorithms/sfm/engine_registration_scene.h"
#include "algorithms/sfm/incremental_sfm_engine_registration.h"
#include "algorithms/sfm/pose_algebra.h"
#include "algorithms/sfm/stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::StreamCapture;

std::vector<std::string> linesWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(prefix)) {
            lines.push_back(line);
        }
    }
    return lines;
}

void configureUnified(IncrementalSfmEngineConfig& config, const std::size_t threads) {
    config.camera_insertion_mode = CameraInsertionMode::UnifiedBundle;
    config.total_thread_budget = threads;
    config.ba_total_thread_budget = threads;
    config.maximum_ba_solver_threads = static_cast<std::int32_t>(threads);
    config.camera_insertion_maximum_initializer_candidates = 2;
    config.camera_insertion_maximum_bundle_candidates = 2;
    config.camera_insertion_bundle_max_iterations = 30;
    config.track_id_layout = FeatureTrackIdLayout::OrderedOriginalIds;
}

std::unique_ptr<testing::EngineRegistrationScene> unifiedScene(const std::size_t threads) {
    auto s = testing::makeEngineRegistrationScene(0.5);
    s->frame.clear();
    configureUnified(s->config, threads);
    testing::buildState(*s);
    s->state->source_track_lookup.emplace(s->g.tracks, FeatureTrackIdLayout::OrderedOriginalIds);
    return s;
}

TEST(UnifiedRegistrationSettingsTest, SelectionFollowsTheEngineAndTheRoundsPnpSettings) {
    struct Case {
        double gate_px;
        double median_gate_px;
        double terminal_limit;
    };
    for (const Case c : {Case{4.0, 16.0, 96.0}, Case{2.5, 10.0, 60.0}}) {
        IncrementalSfmEngineConfig config;
        configureUnified(config, 3);
        config.camera_insertion_metric_pnp_solver = geometry::PnpSolver::OpenCvEpnp;
        config.camera_insertion_metric_pnp_seed = 77;
        config.large_graph_hint_optimization_tracks = 500;
        RegistrationOptions options = engineRegistrationOptions(config, false);
        options.pnp_reprojection_error_px = c.gate_px;
        options.pnp_solver = geometry::PnpSolver::OpenCvIterative;
        const CameraInsertionSelectionConfig selection = engineCameraInsertionSelectionConfig(config, options);
        EXPECT_EQ(selection.bundle.maximum_residual_median_px, c.median_gate_px);
        EXPECT_EQ(terminalGrossCostLimit(selection), c.terminal_limit);
        EXPECT_EQ(selection.initializer.pnp_gate_px, c.gate_px);
        EXPECT_EQ(selection.initializer.pnp_seed, 77U);
        EXPECT_EQ(selection.initializer.deterministic_seed, 2391U);
        EXPECT_EQ(selection.initializer.metric_pnp_solver, static_cast<std::int32_t>(geometry::PnpSolver::OpenCvEpnp));
        EXPECT_EQ(selection.initializer.anchor_retriangulated_pnp_solver,
                  static_cast<std::int32_t>(geometry::PnpSolver::OpenCvIterative));
        EXPECT_EQ(selection.initializer.pnp_min_inliers, 12);
        EXPECT_EQ(selection.initializer.anchor_retriangulated_minimum_observations, 3);
        EXPECT_FALSE(selection.initializer.enable_anchor_retriangulated_pnp);
        EXPECT_EQ(selection.bundle.optimization_track_limit, 500U);
        EXPECT_EQ(selection.bundle.solver_num_threads, 3);
        EXPECT_EQ(selection.primary_initializer_candidate_count, 2);
        EXPECT_EQ(selection.maximum_shortlisted_candidate_cost_ratio, 1.5);
        EXPECT_EQ(selection.minimum_primary_baseline_expansion_ratio, 1.4);
    }
}

struct UnifiedRun {
    RegistrationResult result;
    std::string out;
    std::string err;
    CameraInsertionEvidence pending_evidence;
    std::vector<TriangulatedPoint> pending_points;
};

UnifiedRun runUnified(const std::size_t threads, const std::vector<std::int32_t>& candidates) {
    auto s = unifiedScene(threads);
    IncrementalSfmEngineState& state = *s->state;
    EngineRegistrationContext context;
    UnifiedRun run;
    {
        StreamCapture out(std::cout);
        StreamCapture err(std::cerr);
        prepareRegistration(state, context);
        run.result = registerCameraAttempt(state, context, candidates);
        run.out = out.text();
        run.err = err.text();
    }
    run.pending_evidence = state.pending_insertion_evidence;
    run.pending_points = state.pending_committable_points;
    return run;
}

TEST(UnifiedRegistrationTest, RegistersASceneCameraAtItsTruePoseWithItsLines) {
    const UnifiedRun run = runUnified(4, {3, 4, 5});
    ASSERT_TRUE(run.result.registered) << run.result.reason << run.err;
    EXPECT_EQ(run.result.status, 0);
    auto s = testing::makeEngineRegistrationScene(0.5);
    const RegisteredCamera truth = testing::registeredCameraOf(
        run.result.image_id, s->g.scene.cameras[static_cast<std::size_t>(run.result.image_id)]);
    EXPECT_LT(rotationDistanceDegrees(run.result.rotation, {truth.pose[0], truth.pose[1], truth.pose[2], truth.pose[3]}),
              0.05);
    EXPECT_LT(std::hypot(run.result.translation[0] - truth.pose[4], run.result.translation[1] - truth.pose[5],
                         run.result.translation[2] - truth.pose[6]),
              0.01);

    // One attempt record per candidate in order; only the selected one is
    // marked and carries no reason.
    ASSERT_EQ(run.result.candidates.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        const RegistrationAttempt& attempt = run.result.candidates[i];
        EXPECT_EQ(attempt.image_id, static_cast<std::int32_t>(3 + i));
        EXPECT_EQ(attempt.selected, attempt.image_id == run.result.image_id);
        EXPECT_EQ(attempt.reason.empty(), attempt.selected) << attempt.reason;
    }
    // The trial receives the selected candidate's evidence and new points.
    EXPECT_TRUE(run.pending_evidence.valid);
    EXPECT_EQ(run.pending_evidence.candidate_image_id, run.result.image_id);
    EXPECT_FALSE(run.pending_points.empty());

    EXPECT_EQ(linesWith(run.out, "[camera-insertion] stage=existing_point_track_admission round=0 "
                                 "policy=v4_raw_track_compatibility active_tracks=")
                  .size(),
              1U)
        << run.out;
    EXPECT_EQ(linesWith(run.out, "[camera-insertion-adaptive] enabled=0 round=0 applied=0 "
                                 "configured_bundle_candidates=2 candidates_before_adaptive=")
                  .size(),
              1U);
    const std::vector<std::string> mode = linesWith(run.err, "[camera-insertion] mode=unified_bundle ");
    ASSERT_EQ(mode.size(), 1U) << run.err;
    EXPECT_TRUE(mode[0].starts_with("[camera-insertion] mode=unified_bundle mini_group=-1 candidates=3 "));
    for (const char* part :
         {" maximum_initializer_candidates=2 maximum_bundle_candidates=2 primary_initializer_candidates=2"
          " candidate_cost_ratio_max=1.5 baseline_expansion_ratio_min=1.4 terminal_gross_cost_limit=96"
          " cross_initializer_pnp_ratio_min=0.25 cross_initializer_line_median_scene_ratio_max=0.25"
          " total_thread_budget=4 ba_total_thread_budget=4 maximum_ba_solver_threads=4",
          " shared_existing_point_index=1 pnp_existing_point_policy=accepted_network_good_tracks"
          " existing_point_track_admission=v4_raw_track_compatibility large_graph_hint_minimum_tracks=0"
          " large_graph_hint_freeze_existing_points=0 optimization_track_limit=0"
          " optimization_sampling=spatial_grid_round_robin full_evidence_post_gate=1 pose_information_track_limit=0"
          " pose_information_sampling=spatial_grid_round_robin pnp_existing_points_input=",
          " valid_ratio_min=0.8 behind_ratio_max=0.2 numerical_ratio_max=0.02 median_gate_px=16 evidence_seconds=",
          " evidence_timing=contiguous_wall_partition cheap_image_lookup=hash_reference"}) {
        EXPECT_NE(mode[0].find(part), std::string::npos) << part << "\n" << mode[0];
    }
    EXPECT_NE(mode[0].find(" selected=" + std::to_string(run.result.image_id) + " committable_points=" +
                           std::to_string(run.pending_points.size()) + " "),
              std::string::npos);
    // Every initializer-screened candidate has its line, one line per
    // initializer and one per proposal; PnP paths wrote nothing.
    const std::vector<std::string> candidate_lines = linesWith(run.err, "[camera-insertion] candidate=");
    ASSERT_FALSE(candidate_lines.empty());
    EXPECT_TRUE(candidate_lines[0].starts_with("[camera-insertion] candidate=3 mini_group=-1 evidence_moment_id=-1 "));
    EXPECT_NE(candidate_lines[0].find(" initializer_screened=1 initializer_screen_rank="), std::string::npos);
    const std::vector<std::string> initializer_lines = linesWith(run.err, "[camera-insertion] candidate_initializer=");
    ASSERT_FALSE(initializer_lines.empty());
    EXPECT_NE(initializer_lines[0].find(" initializer=metric_pnp metric_pnp_solver=opencv_current anchor_pnp_solver="
                                        "opencv_current anchor_retriangulated_minimum_observations=3"
                                        " two_anchor_requires_prior_complete_ba=1 pnp_solver_used=opencv_current"
                                        " pnp_seed=2391 available="),
              std::string::npos)
        << initializer_lines[0];
    EXPECT_FALSE(linesWith(run.err, "[camera-insertion] candidate_proposal=").empty());
    EXPECT_EQ(run.err.find("rescue_unfiltered"), std::string::npos);
}

TEST(UnifiedRegistrationTest, SameCameraAndPointsAtOneAndEightThreads) {
    const UnifiedRun one = runUnified(1, {3, 4, 5});
    const UnifiedRun eight = runUnified(8, {3, 4, 5});
    ASSERT_TRUE(one.result.registered);
    EXPECT_EQ(one.result.image_id, eight.result.image_id);
    EXPECT_EQ(std::memcmp(one.result.rotation.data(), eight.result.rotation.data(), sizeof(one.result.rotation)), 0);
    EXPECT_EQ(std::memcmp(one.result.translation.data(), eight.result.translation.data(),
                          sizeof(one.result.translation)),
              0);
    ASSERT_EQ(one.pending_points.size(), eight.pending_points.size());
    for (std::size_t i = 0; i < one.pending_points.size(); ++i) {
        EXPECT_EQ(one.pending_points[i].track_id, eight.pending_points[i].track_id);
        EXPECT_EQ(std::memcmp(one.pending_points[i].xyz.data(), eight.pending_points[i].xyz.data(),
                              sizeof(one.pending_points[i].xyz)),
                  0);
    }
    ASSERT_EQ(one.result.candidates.size(), eight.result.candidates.size());
    for (std::size_t i = 0; i < one.result.candidates.size(); ++i) {
        EXPECT_EQ(one.result.candidates[i].reason, eight.result.candidates[i].reason);
        EXPECT_EQ(one.result.candidates[i].pnp_inliers, eight.result.candidates[i].pnp_inliers);
    }
}

// One registered camera and no points leave no initializer: the attempt
// fails with status 9, and the fallback runs only when switched on and the
// anchor-retriangulated initializer is not tried anyway.
TEST(UnifiedRegistrationTest, FailedAttemptFallbackAndReasons) {
    struct Case {
        bool fallback;
        bool always;
        std::size_t fallback_lines;
    };
    for (const Case c : {Case{true, false, 1U}, Case{false, false, 0U}, Case{true, true, 0U}}) {
        auto s = testing::makeEngineRegistrationScene(0.5);
        s->frame.clear();
        configureUnified(s->config, 2);
        s->config.camera_insertion_anchor_retriangulated_fallback = c.fallback;
        s->config.anchor_retriangulated_pnp_always = c.always;
        testing::buildState(*s, {0});
        IncrementalSfmEngineState& state = *s->state;
        state.source_track_lookup.emplace(s->g.tracks, FeatureTrackIdLayout::OrderedOriginalIds);
        state.points_3d_reg.clear();
        state.triangulated_track_ids.clear();
        state.pending_committable_points.push_back(TriangulatedPoint{});  // a stale hand-over is cleared
        EngineRegistrationContext context;
        StreamCapture out(std::cout);
        StreamCapture err(std::cerr);
        prepareRegistration(state, context);
        const RegistrationResult result = registerCameraAttempt(state, context, {3, 4});
        EXPECT_FALSE(result.registered);
        EXPECT_EQ(result.status, 9);
        EXPECT_FALSE(result.reason.empty());
        ASSERT_EQ(result.candidates.size(), 2U);
        for (const RegistrationAttempt& attempt : result.candidates) {
            EXPECT_FALSE(attempt.selected);
            EXPECT_FALSE(attempt.reason.empty());
        }
        EXPECT_TRUE(state.pending_committable_points.empty());
        EXPECT_FALSE(state.pending_insertion_evidence.valid);
        EXPECT_EQ(state.pending_insertion_evidence.candidate_image_id, -1);
        const std::vector<std::string> fallback =
            linesWith(out.text(), "[camera-insertion-anchor-retriangulated-fallback] ");
        ASSERT_EQ(fallback.size(), c.fallback_lines) << out.text();
        if (!fallback.empty()) {
            EXPECT_TRUE(fallback[0].starts_with(
                "[camera-insertion-anchor-retriangulated-fallback] round=0 registered_cameras=1 candidate_count=2 "
                "normal_reason="))
                << fallback[0];
            EXPECT_NE(fallback[0].find(" fallback_success=0 fallback_selected=-1 fallback_reason=" + result.reason +
                                       " elapsed_seconds="),
                      std::string::npos);
            EXPECT_TRUE(fallback[0].ends_with(" proof_only=1 production_acceptance_allowed=0"));
        }
        const std::vector<std::string> mode = linesWith(err.text(), "[camera-insertion] mode=unified_bundle ");
        ASSERT_EQ(mode.size(), 1U);
        EXPECT_NE(mode[0].find(" selected=-1 committable_points=0 "), std::string::npos);
        EXPECT_NE(mode[0].find(" reason=" + result.reason + " elapsed_seconds="), std::string::npos);
        // A candidate line exactly for each initializer-screened candidate.
        std::size_t screened = 0;
        for (const RegistrationAttempt& attempt : result.candidates) {
            screened += attempt.reason == "NOT_INITIALIZER_SCREENED" ? 0U : 1U;
        }
        EXPECT_EQ(linesWith(err.text(), "[camera-insertion] candidate=").size(), screened);
    }
}

TEST(InsertionShadowEvaluationTest, ProbesOnlyTheAskedImageAndChangesNothing) {
    struct Case {
        bool probe;
        std::int32_t probe_image;
        bool bundle;
        bool expect_probe;
    };
    for (const Case c : {Case{true, -1, false, true}, Case{true, 3, true, true}, Case{true, 4, false, false},
                         Case{false, -1, true, false}}) {
        auto s = unifiedScene(2);
        s->config.insertion_evidence_probe = c.probe;
        s->config.insertion_evidence_probe_image_id = c.probe_image;
        s->config.insertion_evidence_probe_bundle = c.bundle;
        const IncrementalSfmEngineState& state = *s->state;
        const std::vector<TriangulatedPoint> points_before = state.points_3d_reg;
        const std::size_t cameras_before = state.registered_cams.size();
        EngineRegistrationOutcome outcome;
        outcome.success = true;
        outcome.image_id = 3;
        StreamCapture err(std::cerr);
        runInsertionEvidenceProbe(state, outcome);
        EXPECT_EQ(outcome.insertion_probe_ran, c.expect_probe);
        EXPECT_EQ(state.points_3d_reg.size(), points_before.size());
        EXPECT_EQ(state.registered_cams.size(), cameras_before);
        const std::vector<std::string> shadow = linesWith(err.text(), "[camera-insertion-shadow] ");
        if (!c.expect_probe) {
            EXPECT_TRUE(shadow.empty());
            EXPECT_TRUE(outcome.insertion_probe_evidence.empty());
            continue;
        }
        ASSERT_EQ(outcome.insertion_probe_evidence.size(), 1U);
        EXPECT_TRUE(outcome.insertion_probe_evidence[0].valid);
        EXPECT_EQ(outcome.insertion_probe_image_id, 3);
        ASSERT_GE(shadow.size(), 3U);
        EXPECT_TRUE(shadow[0].starts_with("[camera-insertion-shadow] candidate=3 evidence_valid=1 tracks=")) << shadow[0];
        EXPECT_TRUE(shadow[1].starts_with("[camera-insertion-shadow] candidate=3 initializer=metric_pnp available=1 "));
        EXPECT_TRUE(
            shadow[2].starts_with("[camera-insertion-shadow] candidate=3 initializer=multi_edge_bearing available="));
        for (const std::string& line : shadow) {
            EXPECT_TRUE(line.ends_with(" accepted_geometry_unchanged=1")) << line;
        }
        const std::vector<std::string> bundle = linesWith(err.text(), "[camera-insertion-shadow] candidate=3 bundle_proposals=");
        const std::vector<std::string> refined = linesWith(err.text(), "[camera-insertion-shadow] candidate=3 refined_index=");
        EXPECT_EQ(bundle.size(), c.bundle ? 1U : 0U);
        EXPECT_EQ(refined.size(), c.bundle ? outcome.insertion_probe_evaluations[0].bundle.proposals.size() : 0U);
        if (c.bundle) {
            ASSERT_FALSE(refined.empty());
            EXPECT_TRUE(refined[0].starts_with("[camera-insertion-shadow] candidate=3 refined_index=0 "
                                               "initializer=metric_pnp solved="))
                << refined[0];
        }
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
