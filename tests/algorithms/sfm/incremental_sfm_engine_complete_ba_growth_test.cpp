// The engine's growth with the complete bundle adjustment in place: the
// final adjustment (and the periodic ones with a bounded working set and the
// stable consensus) run through the complete-state dispatch and are applied.

#include <gtest/gtest.h>

#include <iostream>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/engine_scene.h"
#include "algorithms/sfm/incremental_sfm_engine_complete_state_dispatch.h"
#include "algorithms/sfm/incremental_sfm_engine_stable_consensus.h"
#include "algorithms/sfm/incremental_sfm_engine_track_working_set.h"
#include "algorithms/sfm/incremental_sfm_engine_trial.h"
#include "algorithms/sfm/stream_capture.h"
#include "complete_ba_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

std::size_t countLines(const std::string& text, const std::string& tag) {
    std::size_t count = 0;
    for (std::size_t at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
        ++count;
    }
    return count;
}

IncrementalSfmEngineStages stagesWithCompleteBa() {
    IncrementalSfmEngineStages stages = defaultIncrementalSfmEngineStages();
    installRegistrationAndTrialStages(stages, std::make_shared<EngineRegistrationStageContext>());
    stages.dispatch_complete_state_ba = makeCompleteStateDispatchStage();
    stages.apply_bounded_track_working_set = applyBoundedTrackWorkingSet;
    stages.apply_intermediate_stable_consensus = [](IncrementalSfmEngineState& state, const std::string& trigger) {
        applyIntermediateStableConsensus(trigger, state.registered_cams, &state.points_3d_reg, *state.active_tracks,
                                         state.keypoints, state.insertion_calibrations, &state.stale_track_ids);
    };
    return stages;
}

TEST(EngineGrowthWithCompleteBa, FinalAdjustmentIsAppliedOnAOneGroupRun) {
    struct Case {
        const char* name;
        std::int32_t periodic_interval;
        std::int32_t target_projections;
        BoundedTrackLifecycle lifecycle;
        bool consensus;
    };
    const Case cases[] = {
        {"final only", 0, 0, BoundedTrackLifecycle::ReconcileEveryCompleteBa, false},
        {"periodic, bounded working set, consensus", 2, 100, BoundedTrackLifecycle::RestoreAfterFinalAlignment, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testing::EngineScene e = testing::makeEngineScene(6);
        std::unordered_map<std::int32_t, PinholeIntrinsics> pinhole;
        for (std::int32_t image = 0; image < e.image_count; ++image) {
            pinhole[image] = e.default_intrinsics;
        }
        e.config.final_ba = testing::smallCompleteBaConfig();
        e.config.final_ba.target_projections_per_camera = c.target_projections;
        e.config.final_ba.bounded_track_lifecycle = c.lifecycle;
        e.config.target_projections_per_camera = c.target_projections;
        e.config.bounded_track_lifecycle = c.lifecycle;
        e.config.periodic_full_ba_camera_interval = c.periodic_interval;
        e.config.stable_consensus_after_each_accepted_complete_ba = c.consensus;
        IncrementalSfmEngineResult result;
        std::string out_text;
        {
            testing::StreamCapture out(std::cout);
            testing::StreamCapture err(std::cerr);
            result = internal::runIncrementalSfmEngineWithStages(e.image_count, e.seed_cameras, e.seed_points,
                                                                 e.tracks, e.covis, e.keypoints, &pinhole, nullptr,
                                                                 e.default_intrinsics, e.config, stagesWithCompleteBa());
            out_text = out.text();
        }
        ASSERT_EQ(result.cameras.size(), static_cast<std::size_t>(e.image_count));
        EXPECT_EQ(result.final_ba_report.state, "APPLIED") << result.final_ba_report.reason;
        EXPECT_EQ(result.final_ba_report.trigger, CompleteBaTrigger::Final);
        EXPECT_FALSE(result.final_ba_report.final_ba_verified_track_ids.empty());
        EXPECT_GE(countLines(out_text, "[incremental-final-ba] RESULT"), 1U);
        if (c.periodic_interval > 0) {
            ASSERT_FALSE(result.periodic_complete_ba_reports.empty());
            EXPECT_EQ(result.periodic_complete_ba_reports.front().state, "APPLIED")
                << result.periodic_complete_ba_reports.front().reason;
            EXPECT_GE(countLines(out_text, "[incremental-sfm-engine] BOUNDED_TRACK_WORKING_SET"), 1U);
            EXPECT_GE(countLines(out_text, "[stable-observation-consensus] intermediate_apply"), 1U);
        }
        for (const RegisteredCamera& camera : result.cameras) {
            const RegisteredCamera truth = e.trueCamera(camera.image_id);
            EXPECT_LT(std::hypot(camera.pose[4] - truth.pose[4], camera.pose[5] - truth.pose[5],
                                 camera.pose[6] - truth.pose[6]),
                      0.04)
                << camera.image_id;
        }
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
