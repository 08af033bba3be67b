#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "algorithms/sfm/engine_scene.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"
#include "algorithms/sfm/rassert_capture.h"
#include "algorithms/sfm/stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::EngineScene;
using testing::ScriptedStages;

struct EngineRun {
    IncrementalSfmEngineResult result;
    std::string out;
    std::string err;
};

EngineRun run(const EngineScene& e, ScriptedStages& stages) {
    testing::StreamCapture out(std::cout);
    testing::StreamCapture err(std::cerr);
    EngineRun r{testing::runEngine(e, stages), "", ""};
    r.out = out.text();
    r.err = err.text();
    return r;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

std::size_t occurrences(const std::vector<std::string>& calls, const std::string& call) {
    return static_cast<std::size_t>(std::count(calls.begin(), calls.end(), call));
}

std::vector<std::int32_t> imageIds(const std::vector<RegisteredCamera>& cameras) {
    std::vector<std::int32_t> ids;
    for (const RegisteredCamera& camera : cameras) {
        ids.push_back(camera.image_id);
    }
    return ids;
}

// Image 5 shares no track with any other image.
void isolateImage5(EngineScene& e) {
    for (std::uint64_t other = 0; other < 6; ++other) {
        e.covis.covisibility_matrix.at(5 + other * 6) = 0;
        e.covis.covisibility_matrix.at(other + 5 * 6) = 0;
    }
}

TEST(IncrementalSfmEngineRoundLoopTest, OnlySeedImagesAllowedStopsAtOnceAndDispatchesTheFinalAdjustment) {
    EngineScene e = testing::makeEngineScene();
    e.config.allowed_image_ids = {0, 1};
    ScriptedStages stages;
    const EngineRun r = run(e, stages);
    EXPECT_TRUE(contains(r.out, "[reconstruct-dataset] all allowed images registered; stopping\n"));
    EXPECT_EQ(stages.calls, (std::vector<std::string>{"ba:final@0"}));
    EXPECT_EQ(imageIds(r.result.cameras), (std::vector<std::int32_t>{0, 1}));
    EXPECT_FALSE(r.result.final_ba_reused_complete_state);
}

TEST(IncrementalSfmEngineRoundLoopTest, GrowsInAscendingImageOrderAndSwitchesPhaseAtTheFourthCamera) {
    EngineScene e = testing::makeEngineScene();
    e.config.initial_step_diagnostic_sequence = 10;
    e.config.initial_registration_step_sequence = 20;
    std::vector<std::string> callback_seen;
    e.config.step_callback = [&callback_seen](const IncrementalSfmStepDiagnostic& diagnostic,
                                              const std::vector<RegisteredCamera>& cameras,
                                              const std::vector<TriangulatedPoint>&,
                                              const CameraInsertionCalibrationState&) {
        callback_seen.push_back(std::to_string(diagnostic.image_id) + "@" + std::to_string(cameras.size()));
        return "seen " + std::to_string(diagnostic.sequence);
    };
    ScriptedStages stages;
    const EngineRun r = run(e, stages);
    EXPECT_EQ(stages.calls, (std::vector<std::string>{"register:2/4", "trial:2", "register:3/3", "trial:3",
                                                      "register:4/2", "trial:4", "register:5/1", "trial:5",
                                                      "ba:final@4"}));
    EXPECT_EQ(imageIds(r.result.cameras), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5}));
    EXPECT_TRUE(contains(r.out, "[reconstruct-dataset] baseline threshold (4 cameras) reached, switching to retry "
                                "Phase 2\n"));
    // The camera that completes the image set ends the loop without the
    // "all registered" line.
    EXPECT_FALSE(contains(r.out, "all allowed images registered"));
    EXPECT_EQ(callback_seen, (std::vector<std::string>{"2@3", "3@4", "4@5", "5@6"}));

    ASSERT_EQ(r.result.step_diagnostics.size(), 4U);
    const std::vector<std::int32_t> phases = {1, 1, 2, 2};
    for (std::size_t i = 0; i < 4; ++i) {
        const IncrementalSfmStepDiagnostic& d = r.result.step_diagnostics[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(d.sequence, static_cast<std::int32_t>(10 + i));
        EXPECT_EQ(d.round, static_cast<std::int32_t>(i));
        EXPECT_EQ(d.registration_phase, phases[i]);
        EXPECT_EQ(d.step_kind, "add_camera");
        EXPECT_EQ(d.image_id, static_cast<std::int32_t>(2 + i));
        EXPECT_EQ(d.registered_cameras, static_cast<std::int32_t>(3 + i));
        EXPECT_EQ(d.correspondences, 40);
        EXPECT_EQ(d.inliers, 30);
        EXPECT_DOUBLE_EQ(d.inlier_ratio, 0.75);
        EXPECT_EQ(d.pose, e.trueCamera(d.image_id).pose);
        EXPECT_EQ(d.pose_source, "independent_pnp");
        EXPECT_EQ(d.callback_text, "seen " + std::to_string(10 + i));
        EXPECT_EQ(d.registered_image_ids, imageIds(std::vector<RegisteredCamera>(r.result.cameras.begin(),
                                                                                 r.result.cameras.begin() + 3 + i)));
    }
    EXPECT_EQ(r.result.successful_registrations, 4);
    EXPECT_EQ(r.result.step_diagnostic_sequence, 14);
    EXPECT_EQ(r.result.registration_step_sequence, 24);
}

TEST(IncrementalSfmEngineRoundLoopTest, ARejectedCameraLeavesThePoolForTheRoundOnly) {
    EngineScene e = testing::makeEngineScene();
    ScriptedStages stages;
    stages.rejected = {2};
    const EngineRun r = run(e, stages);
    EXPECT_EQ(std::vector<std::string>(stages.calls.begin(), stages.calls.begin() + 4),
              (std::vector<std::string>{"register:2/4", "trial:2", "register:3/3", "trial:3"}));
    EXPECT_TRUE(contains(r.err, "[reconstruct-dataset] removed rejected img=2 from pool, 3 remaining\n"));
    // Image 2 is tried again in every later round; when it is the last one,
    // the round has no admissible camera and, with no complete adjustment
    // yet, goes to stall recovery, which gives up here.
    EXPECT_EQ(occurrences(stages.calls, "trial:2"), 4U);
    EXPECT_EQ(stages.calls.back(), "ba:final@3");
    EXPECT_EQ(occurrences(stages.calls, "stall:0"), 1U);
    EXPECT_EQ(imageIds(r.result.cameras), (std::vector<std::int32_t>{0, 1, 3, 4, 5}));
    // A rejection never switches the phase: the baseline line comes from the
    // fourth camera.
    EXPECT_TRUE(contains(r.out, "baseline threshold (4 cameras)"));
}

TEST(IncrementalSfmEngineRoundLoopTest, AFailedRegistrationSwitchesToPhaseTwoAndRetriesOnce) {
    EngineScene e = testing::makeEngineScene();
    ScriptedStages stages;
    stages.unregistrable = {2, 3, 4, 5};
    const EngineRun r = run(e, stages);
    EXPECT_EQ(stages.calls,
              (std::vector<std::string>{"register:2/4", "register:2/4", "stall:0", "ba:final@0"}));
    EXPECT_TRUE(contains(r.out, "[reconstruct-dataset] registration round 0 PnP failed for all 4 candidates (last "
                                "img=-1): NO_VALID_CANDIDATES\n"
                                "[reconstruct-dataset] Phase 1 PnP exhausted, switching to retry Phase 2\n"));
    EXPECT_EQ(std::count(r.result.warnings.begin(), r.result.warnings.end(),
                         "WARN_REGISTRATION_FAILED: round=0 reason=NO_VALID_CANDIDATES"),
              2);
}

TEST(IncrementalSfmEngineRoundLoopTest, StallCycleCapStopsTheLoop) {
    EngineScene e = testing::makeEngineScene();
    e.config.stall_recovery_full_ba_cycles = 1;
    ScriptedStages stages;
    stages.unregistrable = {2, 3, 4, 5};
    stages.stall_recovery = [](IncrementalSfmEngineState& state, bool) {
        ++state.stall_full_ba_cycles;
        return true;
    };
    const EngineRun r = run(e, stages);
    EXPECT_EQ(stages.calls, (std::vector<std::string>{"register:2/4", "register:2/4", "stall:0", "register:2/4",
                                                      "ba:final@0"}));
    EXPECT_TRUE(contains(r.out, "[incremental-sfm-engine] progress_bounded_stop reason=explicit_diagnostic_stall_ba_cap"
                                " accepted_camera_additions=0 configured_cycle_cap=1 cycles_used=1\n"));
}

TEST(IncrementalSfmEngineRoundLoopTest, RoundsAreBoundedWhenRecoveryNeverProgresses) {
    EngineScene e = testing::makeEngineScene();
    ScriptedStages stages;
    stages.unregistrable = {2, 3, 4, 5};
    stages.stall_recovery = [](IncrementalSfmEngineState&, bool) { return true; };
    const EngineRun r = run(e, stages);
    // 2 x 6 allowed images + 10 rounds, each ending in a stall recovery.
    EXPECT_EQ(occurrences(stages.calls, "stall:0"), 22U);
    EXPECT_EQ(stages.calls.back(), "ba:final@0");
    EXPECT_FALSE(r.result.final_ba_reused_complete_state);
}

TEST(IncrementalSfmEngineRoundLoopTest, NoCameraAfterACurrentCompleteAdjustmentReusesItAsFinal) {
    EngineScene e = testing::makeEngineScene();
    e.config.periodic_full_ba_camera_interval = 1;
    ScriptedStages stages;
    stages.unregistrable = {5};
    const EngineRun r = run(e, stages);
    EXPECT_EQ(occurrences(stages.calls, "ba:periodic@1"), 1U);
    EXPECT_EQ(occurrences(stages.calls, "ba:periodic@3"), 1U);
    EXPECT_EQ(std::count_if(stages.calls.begin(), stages.calls.end(),
                            [](const std::string& call) { return call.starts_with("ba:final"); }),
              0);
    EXPECT_EQ(stages.calls.back(), "fixed_point");
    EXPECT_TRUE(contains(r.out, "[incremental-sfm-engine] progress_bounded_stop reason=no_camera_added_after_latest_"
                                "complete_ba accepted_camera_additions=3 latest_complete_ba_additions=3 "
                                "latest_complete_ba_reused_as_final=1\n"));
    EXPECT_TRUE(contains(r.out, "[incremental-final-ba] REUSE source_trigger=periodic accepted_camera_additions=3 "
                                "cameras=5 points="));
    EXPECT_TRUE(r.result.final_ba_reused_complete_state);
    EXPECT_EQ(r.result.final_ba_report.trigger, CompleteBaTrigger::Final);
    EXPECT_EQ(r.result.final_ba_report.configured_camera_interval, 1);
    EXPECT_EQ(r.result.periodic_complete_ba_reports.size(), 3U);
    EXPECT_EQ(r.result.complete_ba_count, 3);
    ASSERT_GE(r.result.ba_summaries.size(), 2U);
    EXPECT_EQ(r.result.ba_summaries[r.result.ba_summaries.size() - 2],
              "incremental_final_ba_reused_complete_state: source_trigger=periodic applied=1 reason=APPLIED");
    EXPECT_EQ(r.result.ba_summaries.back(),
              "incremental_final_ba: state=APPLIED applied=1 reason=APPLIED cost=2.500000->1.250000");
}

TEST(IncrementalSfmEngineRoundLoopTest, UnresolvedImagesAreRetriedOnceThenTheFixedPointDecides) {
    EngineScene e = testing::makeEngineScene();
    isolateImage5(e);
    e.config.periodic_full_ba_camera_interval = 1;
    ScriptedStages stages;
    stages.unregistrable = {5};
    int fixed_point_calls = 0;
    stages.fixed_point = [&fixed_point_calls](IncrementalSfmEngineState&) { return ++fixed_point_calls == 1; };
    stages.stall_recovery = [](IncrementalSfmEngineState&, bool) { return true; };
    const EngineRun r = run(e, stages);
    EXPECT_TRUE(contains(r.out, "[reconstruct-dataset] retrying unresolved images after complete BA despite zero "
                                "cached covisibility unresolved=1 complete_ba_epoch_additions=3\n"));
    EXPECT_TRUE(contains(r.out, "[incremental-sfm-engine] progress_fixed_point_rig_retry source=no_admissible_camera_"
                                "after_complete_ba accepted_camera_additions=3 action=joint_complete_state_ba_then_"
                                "insertion_retry seed=2391\n"));
    EXPECT_TRUE(contains(r.out, "[incremental-sfm-engine] progress_bounded_stop reason=no_camera_added_after_latest_"
                                "complete_ba unresolved=1 accepted_camera_additions=3 latest_complete_ba_additions=3 "
                                "latest_complete_ba_reused_as_final=1\n"));
    const std::vector<std::string> tail(stages.calls.end() - 4, stages.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"register:5/1", "fixed_point", "stall:1", "fixed_point"}));
    EXPECT_TRUE(r.result.final_ba_reused_complete_state);
}

TEST(IncrementalSfmEngineRoundLoopTest, AFixedPointWithoutCovisibilityRetriesThroughRecovery) {
    EngineScene e = testing::makeEngineScene();
    isolateImage5(e);
    e.config.periodic_full_ba_camera_interval = 1;
    ScriptedStages stages;
    stages.unregistrable = {5};
    // The retry after the complete adjustment is spent on image 5; then the
    // fixed point activates rigs each time, and the second recovery gives up.
    stages.fixed_point = [](IncrementalSfmEngineState&) { return true; };
    int recoveries = 0;
    stages.stall_recovery = [&recoveries](IncrementalSfmEngineState&, bool) { return ++recoveries == 1; };
    const EngineRun r = run(e, stages);
    EXPECT_TRUE(contains(r.out, "[incremental-sfm-engine] progress_fixed_point_rig_retry source=no_covisibility_after_"
                                "complete_ba unresolved=1 accepted_camera_additions=3 action=joint_complete_state_ba_"
                                "then_insertion_retry seed=2391\n"));
    const std::vector<std::string> tail(stages.calls.end() - 6, stages.calls.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"register:5/1", "fixed_point", "stall:1", "fixed_point", "stall:1",
                                              "ba:final@3"}));
    EXPECT_FALSE(r.result.final_ba_reused_complete_state);
}

TEST(IncrementalSfmEngineRoundLoopTest, WithoutCovisibilityAndCompleteAdjustmentTheLoopAsksForRecovery) {
    struct Case {
        const char* name;
        bool local_recovery;
        std::string expected_line;
        std::vector<std::int32_t> cameras;
    };
    const std::vector<Case> cases = {
        {"recovery gives up", false,
         "[reconstruct-dataset] complete BA required before no-covisibility retry unresolved=1 recovery_cycle=1 "
         "additions_since_latest_complete_ba=3 cycle_cap=0\n",
         {0, 1, 2, 3, 4}},
        {"local recovery opens a retry", true,
         "[incremental-sfm-engine] local_stall_retry unresolved=1 accepted_camera_additions=3 "
         "additions_since_complete=3 cached_covisibility_override=all_unresolved_once seed=2391\n",
         {0, 1, 2, 3, 4, 5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineScene e = testing::makeEngineScene();
        isolateImage5(e);
        ScriptedStages stages;
        const bool local = c.local_recovery;
        stages.stall_recovery = [local](IncrementalSfmEngineState& state, bool) {
            state.stall_local_recovery_applied = local;
            return local;
        };
        const EngineRun r = run(e, stages);
        EXPECT_TRUE(contains(r.out, c.expected_line)) << r.out;
        EXPECT_EQ(imageIds(r.result.cameras), c.cameras);
    }
}

TEST(IncrementalSfmEngineRoundLoopTest, ProofForcedCamerasAreTriedAloneOrStopTheRound) {
    EngineScene e = testing::makeEngineScene();
    e.config.proof_forced_camera_image_ids = {1, 4, 2};
    ScriptedStages stages;
    const EngineRun r = run(e, stages);
    EXPECT_EQ(std::vector<std::string>(stages.calls.begin(), stages.calls.begin() + 6),
              (std::vector<std::string>{"register:4/1", "trial:4", "register:2/1", "trial:2", "register:3/2",
                                        "trial:3"}));
    EXPECT_TRUE(contains(r.err, "[incremental-sfm-engine] proof_forced_camera_candidate image_id=4 round=0 "
                                "normal_candidate_count=4 proof_only=1 production_acceptance_allowed=0\n"));

    EngineScene isolated = testing::makeEngineScene();
    isolateImage5(isolated);
    isolated.config.proof_forced_camera_image_ids = {5};
    ScriptedStages unavailable;
    const EngineRun u = run(isolated, unavailable);
    EXPECT_EQ(unavailable.calls, (std::vector<std::string>{"stall:0", "ba:final@0"}));
    EXPECT_TRUE(contains(u.err, "[incremental-sfm-engine] proof_forced_camera_unavailable image_id=5 round=0 "
                                "candidates=3\n"));
    EXPECT_EQ(u.result.warnings.front(), "WARN_PROOF_FORCED_CAMERA_UNAVAILABLE=5");
}

TEST(IncrementalSfmEngineRoundLoopTest, PoseOverrideMustKeepTheImage) {
    EngineScene e = testing::makeEngineScene();
    std::vector<std::int32_t> asked;
    e.config.proof_camera_pose_override = [&asked](const std::int32_t image_id, const std::vector<RegisteredCamera>&)
        -> std::optional<RegisteredCamera> {
        asked.push_back(image_id);
        return RegisteredCamera{image_id, {1.0, 0.0, 0.0, 0.0, 9.0, 9.0, 9.0}};
    };
    ScriptedStages stages;
    const EngineRun r = run(e, stages);
    EXPECT_EQ(asked, (std::vector<std::int32_t>{2, 3, 4, 5}));
    EXPECT_TRUE(contains(r.out, "[incremental-sfm-engine] proof_camera_pose_override image_id=2 registered_anchors=2 "
                                "proof_only=1 production_acceptance_allowed=0\n"));

    e.config.proof_camera_pose_override = [](const std::int32_t image_id, const std::vector<RegisteredCamera>&)
        -> std::optional<RegisteredCamera> { return RegisteredCamera{image_id + 1, {}}; };
    ScriptedStages wrong;
    EXPECT_EQ(testing::failedCondition([&] { run(e, wrong); }), "override_camera->image_id == new_img");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
