#include "algorithms/sfm/incremental_sfm_engine_unified_trial.h"

#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "algorithms/sfm/camera_insertion_evidence.h"
#include "algorithms/sfm/camera_insertion_pose.h"
#include "algorithms/sfm/engine_registration_scene.h"
#include "algorithms/sfm/stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::StreamCapture;

constexpr std::int32_t kNewImage = 3;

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

StagedBaResult unchanged(const StagedBaInput& input) {
    StagedBaResult result;
    result.success = true;
    result.stage_reports.resize(2);
    result.cameras = input.cameras;
    result.points = input.points;
    result.optimized_frame_calibration_groups = input.frame_calibration_groups;
    return result;
}

// Every camera but the two seeds turned and moved: held-out anchor evidence
// gets worse, so a guarded transaction is refused.
StagedBaResult worseAnchors(const StagedBaInput& input) {
    StagedBaResult result = unchanged(input);
    for (RegisteredCamera& camera : result.cameras) {
        if (camera.image_id != input.seed_image_a && camera.image_id != input.seed_image_b) {
            InsertionPose pose = perturbPose(camera.pose, 0, 0.02, 1.0);
            camera.pose = perturbPose(pose, 3, 0.2, 1.0);
        }
    }
    return result;
}

// Cameras 0, 1, 2, 4 and 5 registered, camera 3 appended at its true pose
// with its insertion evidence pending, as a unified insertion hands it over.
std::unique_ptr<testing::EngineRegistrationScene> trialScene(const bool transaction) {
    auto s = testing::makeEngineRegistrationScene(0.3);
    s->config.camera_insertion_mode = CameraInsertionMode::UnifiedBundle;
    s->config.camera_insertion_neighborhood_ba = true;
    s->config.camera_insertion_anchor_transaction = transaction;
    testing::buildState(*s, {0, 1, 2, 4, 5});
    IncrementalSfmEngineState& state = *s->state;
    state.pending_insertion_evidence =
        buildCameraInsertionEvidence(kNewImage, state.registered_cams, state.points_3d_reg, s->g.tracks,
                                     s->g.keypoints, state.insertion_calibrations, nullptr, CameraInsertionTrackExclusion());
    state.registered_cams.push_back(
        testing::registeredCameraOf(kNewImage, s->g.scene.cameras[static_cast<std::size_t>(kNewImage)]));
    return s;
}

TEST(UnifiedNeighborhoodBaTest, SettingsOfTheEngine) {
    struct Case {
        bool transaction;
        bool freeze;
        bool transaction_enabled;
    };
    for (const Case c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
        IncrementalSfmEngineConfig config;
        config.ba_total_thread_budget = 6;
        config.maximum_ba_solver_threads = 4;
        config.seed_image_a = 2;
        config.camera_insertion_anchor_transaction = c.transaction;
        config.camera_insertion_freeze_existing_anchors = c.freeze;
        config.camera_insertion_core8_intrinsics = true;
        const CameraInsertionNeighborhoodConfig options = engineNeighborhoodConfig(config);
        EXPECT_EQ(options.anchor_transaction_enabled, c.transaction_enabled);
        EXPECT_EQ(options.freeze_existing_anchors, c.freeze);
        EXPECT_EQ(options.solver_num_threads, 4);
        EXPECT_EQ(options.max_geometry_iterations, 30);
        EXPECT_EQ(options.max_intrinsics_iterations, 10);
        EXPECT_EQ(options.maximum_anchor_cameras, 12);
        EXPECT_TRUE(options.core8_requested);
        EXPECT_EQ(options.anchor_transaction_partition_seed, 2391U);
        EXPECT_EQ(options.fixed_image_ids, (std::vector<int>{2}));
    }
}

TEST(UnifiedNeighborhoodBaTest, RefusedTransactionFallsBackOnceToFrozenAnchors) {
    auto s = trialScene(true);
    IncrementalSfmEngineState& state = *s->state;
    std::vector<bool> transaction_calls;
    StreamCapture err(std::cerr);
    const CameraInsertionNeighborhoodResult result =
        runUnifiedNeighborhoodBa(state, kNewImage, [&](const StagedBaInput& input, const StagedBaConfig&) {
            const bool guarded = !input.partition_excluded_track_ids.empty();
            transaction_calls.push_back(guarded);
            return guarded ? worseAnchors(input) : unchanged(input);
        });
    ASSERT_TRUE(result.success) << result.reason << err.text();
    EXPECT_EQ(transaction_calls, (std::vector<bool>{true, false}));
    const std::vector<std::string> transaction = linesWith(err.text(), "[camera-insertion] anchor_transaction ");
    ASSERT_EQ(transaction.size(), 1U);
    EXPECT_TRUE(transaction[0].starts_with("[camera-insertion] anchor_transaction candidate=3 accepted=0 held_out_tracks="))
        << transaction[0];
    EXPECT_TRUE(transaction[0].ends_with(" reason=ANCHOR_TRANSACTION_REJECTED:HELD_OUT_MEDIAN_NOT_IMPROVED"
                                         " fallback=freeze_existing_anchors_and_intrinsics seed=2391"))
        << transaction[0];
    const std::vector<std::string> neighborhood = linesWith(err.text(), "[camera-insertion] neighborhood_grouped_ba ");
    ASSERT_EQ(neighborhood.size(), 1U);
    EXPECT_TRUE(neighborhood[0].starts_with("[camera-insertion] neighborhood_grouped_ba candidate=3 success=1 "));
    EXPECT_NE(neighborhood[0].find(" freeze_existing_anchors=1 anchor_transaction_enabled=0 "
                                   "anchor_transaction_evaluated=0 anchor_transaction_accepted=0 "
                                   "anchor_guard_fallback_used=1 anchor_guard_primary_rejection="
                                   "ANCHOR_TRANSACTION_REJECTED:HELD_OUT_MEDIAN_NOT_IMPROVED cameras="),
              std::string::npos)
        << neighborhood[0];
    EXPECT_TRUE(neighborhood[0].ends_with(" core8_requested=0 reason=" + result.reason));
    ASSERT_FALSE(state.result.ba_summaries.empty());
    EXPECT_EQ(state.result.ba_summaries.back(),
              "unified_neighborhood_ba_r0: anchors " + std::to_string(result.gauge_anchor_image_id) + "-" +
                  std::to_string(result.scale_anchor_image_id) + " stages=2 OK");
}

TEST(UnifiedNeighborhoodBaTest, FailureChangesNothingAndNeedsNoFallbackWithoutTheGuard) {
    auto s = trialScene(false);
    IncrementalSfmEngineState& state = *s->state;
    const std::vector<RegisteredCamera> cameras_before = state.registered_cams;
    const std::vector<TriangulatedPoint> points_before = state.points_3d_reg;
    StreamCapture err(std::cerr);
    int calls = 0;
    const CameraInsertionNeighborhoodResult result =
        runUnifiedNeighborhoodBa(state, kNewImage, [&calls](const StagedBaInput&, const StagedBaConfig&) {
            ++calls;
            StagedBaResult failed;
            failed.success = false;
            return failed;
        });
    EXPECT_FALSE(result.success);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(linesWith(err.text(), "[camera-insertion] anchor_transaction ").empty());
    const std::vector<std::string> neighborhood = linesWith(err.text(), "[camera-insertion] neighborhood_grouped_ba ");
    ASSERT_EQ(neighborhood.size(), 1U);
    EXPECT_NE(neighborhood[0].find(" success=0 "), std::string::npos);
    EXPECT_NE(neighborhood[0].find(" anchor_guard_fallback_used=0 anchor_guard_primary_rejection= cameras="),
              std::string::npos);
    EXPECT_TRUE(state.result.ba_summaries.empty());
    ASSERT_EQ(state.registered_cams.size(), cameras_before.size());
    for (std::size_t i = 0; i < cameras_before.size(); ++i) {
        EXPECT_EQ(state.registered_cams[i].pose, cameras_before[i].pose);
    }
    ASSERT_EQ(state.points_3d_reg.size(), points_before.size());
    for (std::size_t i = 0; i < points_before.size(); ++i) {
        EXPECT_EQ(state.points_3d_reg[i].xyz, points_before[i].xyz);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
