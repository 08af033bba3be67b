#include <gtest/gtest.h>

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

// A prepared state of six allowed images, as the round loop sees it.
struct ScheduleFixture {
    EngineScene scene = testing::makeEngineScene();
    ScriptedStages scripted;
    std::optional<IncrementalSfmEngineState> state;

    void prepare(const std::int32_t registered) {
        state.emplace(scene.image_count, scene.tracks, scene.covis, scene.keypoints, scene.config);
        state->stages = scripted.stages(scene);
        state->allowed_image_count = scene.image_count;
        for (std::int32_t image = 0; image < registered; ++image) {
            state->registered_cams.push_back(scene.trueCamera(image));
        }
        state->points_3d_reg = scene.seed_points;
    }
};

TEST(IncrementalSfmEngineCompleteBaScheduleTest, DueTestCountsAdditionsFromTheLatestCompleteAdjustment) {
    struct Case {
        const char* name;
        std::int32_t interval;
        std::int32_t minimum;
        std::int32_t latest;  // additions at the latest complete adjustment, -1 none
        std::int32_t before;
        std::int32_t after;
        bool due;
    };
    const std::vector<Case> cases = {
        {"interval zero", 0, 0, -1, 3, 9, false},
        {"first below minimum", 5, 8, -1, 4, 5, false},
        {"first at minimum", 5, 8, -1, 7, 8, true},
        {"first at interval without minimum", 5, 0, -1, 4, 5, true},
        {"one short of the epoch interval", 5, 0, 12, 15, 16, false},
        {"epoch interval reached", 5, 0, 12, 16, 17, true},
        {"batch crossing the epoch interval", 5, 0, 12, 14, 18, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduleFixture f;
        f.scene.config.periodic_full_ba_camera_interval = c.interval;
        f.scene.config.periodic_full_ba_minimum_additions = c.minimum;
        f.prepare(2);
        f.state->accepted_additions_at_latest_complete_ba = c.latest;
        f.state->accepted_camera_additions = c.after;
        testing::StreamCapture out(std::cout);
        const bool applied = runPeriodicCompleteBaIfDue(*f.state, c.before, false);
        EXPECT_EQ(applied, c.due);
        EXPECT_EQ(f.scripted.calls.size(), c.due ? 1U : 0U);
        EXPECT_EQ(out.text().empty(), !c.due) << out.text();
        EXPECT_EQ(f.state->accepted_additions_at_latest_complete_ba, c.due ? c.after : c.latest);
    }
}

TEST(IncrementalSfmEngineCompleteBaScheduleTest, AnAdjustmentThatIsNotAppliedStillOpensTheEpoch) {
    ScheduleFixture f;
    f.scene.config.periodic_full_ba_camera_interval = 5;
    f.scripted.complete_ba_applied = false;
    f.prepare(3);
    f.state->accepted_additions_at_latest_complete_ba = 12;
    f.state->accepted_camera_additions = 17;
    f.state->stall_local_recovery_additions = 15;
    f.state->unresolved_retry_spent = true;
    testing::StreamCapture out(std::cout);
    EXPECT_FALSE(runPeriodicCompleteBaIfDue(*f.state, 16, false));
    IncrementalSfmEngineState& state = *f.state;
    EXPECT_EQ(state.accepted_additions_at_latest_complete_ba, 17);
    EXPECT_EQ(state.stall_local_recovery_additions, -1);
    EXPECT_FALSE(state.unresolved_retry_spent);
    ASSERT_TRUE(state.latest_complete_ba_report.has_value());
    EXPECT_EQ(state.latest_complete_ba_report->state, "ROLLED_BACK");
    EXPECT_EQ(state.result.periodic_complete_ba_reports.size(), 1U);
    EXPECT_EQ(state.complete_ba_count, 1);
    EXPECT_EQ(state.cameras_at_latest_complete_ba, (std::unordered_set<std::int32_t>{0, 1, 2}));
    EXPECT_EQ(state.point_tracks_at_latest_complete_ba.size(), state.points_3d_reg.size());
    EXPECT_EQ(state.result.ba_summaries,
              (std::vector<std::string>{"incremental_periodic_full_ba_additions=17: state=ROLLED_BACK applied=0 "
                                        "reason=SOLVER_FAILED:test cost=2.500000->1.250000"}));
    EXPECT_EQ(state.result.warnings,
              (std::vector<std::string>{"WARN_INCREMENTAL_PERIODIC_FULL_BA_NOT_APPLIED_ADDITIONS=17_REASON=SOLVER_"
                                        "FAILED:test",
                                        "WARN_INCREMENTAL_PERIODIC_FULL_BA_CORE8_NOT_APPLIED_ADDITIONS=17"}));
    EXPECT_EQ(out.text(),
              "[incremental-sfm-engine] periodic_complete_ba_due additions_before_batch=16 force_before_growth=0 "
              "accepted_camera_additions=17 camera_interval=5 minimum_additions=0 "
              "batch_boundary_policy=latest_complete_ba_epoch_relative registered_cameras=3 "
              "remaining_allowed_images=3 seed=2391\n");
    // The next one needs a full interval of new additions.
    state.accepted_camera_additions = 21;
    EXPECT_FALSE(runPeriodicCompleteBaIfDue(state, 20, false));
    state.accepted_camera_additions = 22;
    runPeriodicCompleteBaIfDue(state, 21, false);
    EXPECT_EQ(f.scripted.calls, (std::vector<std::string>{"ba:periodic@17", "ba:periodic@22"}));
}

TEST(IncrementalSfmEngineCompleteBaScheduleTest, NearTheEndThePeriodicAdjustmentDefersToTheFinalOne) {
    struct Case {
        const char* name;
        std::int32_t maximum_remaining;
        bool final_enabled;
        bool forced;
        bool deferred;
    };
    const std::vector<Case> cases = {
        {"three remaining, maximum three", 3, true, false, true},
        {"three remaining, maximum two", 2, true, false, false},
        {"maximum zero", 0, true, false, false},
        {"final adjustment disabled", 3, false, false, false},
        {"forced", 3, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScheduleFixture f;
        f.scene.config.periodic_full_ba_camera_interval = 1;
        f.scene.config.periodic_full_ba_max_remaining_images = c.maximum_remaining;
        f.scene.config.final_ba.enabled = c.final_enabled;
        f.prepare(3);
        f.state->accepted_camera_additions = 1;
        testing::StreamCapture out(std::cout);
        runPeriodicCompleteBaIfDue(*f.state, c.forced ? 0 : 0, c.forced);
        EXPECT_EQ(f.scripted.calls.empty(), c.deferred);
        if (c.deferred) {
            EXPECT_EQ(out.text(), "[incremental-sfm-engine] near_final_periodic_ba_deferred accepted_camera_additions=1 "
                                  "additions_before_batch=0 registered_cameras=3 remaining_allowed_images=3 "
                                  "maximum_remaining_images=3 camera_interval=1 final_ba_remains_required=1 "
                                  "production_policy=1\n");
            EXPECT_EQ(f.state->accepted_additions_at_latest_complete_ba, -1);
        }
        if (!c.final_enabled) {
            EXPECT_TRUE(f.state->result.warnings.empty());
        }
    }
}

TEST(IncrementalSfmEngineCompleteBaScheduleTest, BrokenCountersFailTheirChecks) {
    ScheduleFixture f;
    f.scene.config.periodic_full_ba_camera_interval = 2;
    f.prepare(3);
    f.state->accepted_camera_additions = 4;
    EXPECT_EQ(testing::failedCondition([&] { runPeriodicCompleteBaIfDue(*f.state, 5, false); }),
              "additions_before >= 0 && additions_after >= additions_before");
    f.state->accepted_additions_at_latest_complete_ba = 6;
    EXPECT_EQ(testing::failedCondition([&] { runPeriodicCompleteBaIfDue(*f.state, 3, false); }),
              "additions_after >= accepted_additions_at_latest_complete_ba");
    f.state->allowed_image_count = 2;
    EXPECT_EQ(testing::failedCondition([&] { runPeriodicCompleteBaIfDue(*f.state, 0, true); }),
              "remaining_allowed_images >= 0");
}

TEST(IncrementalSfmEngineCompleteBaScheduleTest, AnAppliedAdjustmentUpdatesTheStaleSet) {
    ScheduleFixture f;
    f.scene.config.periodic_full_ba_camera_interval = 1;
    f.prepare(3);
    const std::int32_t a = f.scene.seed_points[0].track_id;
    const std::int32_t b = f.scene.seed_points[1].track_id;
    const std::int32_t c = f.scene.seed_points[2].track_id;
    f.state->stale_track_ids = {a, b};
    f.state->stages.dispatch_complete_state_ba = [&](IncrementalSfmEngineState&, CompleteBaTrigger,
                                                     const IncrementalFinalBaConfig&, std::int32_t, std::int32_t) {
        IncrementalFinalBaReport report;
        report.attempted = true;
        report.applied = true;
        report.intrinsics_stage_applied = true;
        report.passive_retriangulated_track_ids = {a};
        report.passive_retained_track_ids = {c, b};
        return report;
    };
    f.state->accepted_camera_additions = 1;
    testing::StreamCapture out(std::cout);
    EXPECT_TRUE(runPeriodicCompleteBaIfDue(*f.state, 0, false));
    EXPECT_EQ(f.state->stale_track_ids, (std::unordered_set<std::int32_t>{b, c}));
    EXPECT_TRUE(f.state->result.warnings.empty());
}

TEST(IncrementalSfmEngineCompleteBaScheduleTest, PreGrowthAdjustmentIsForcedAndWarnsWhenNotApplied) {
    for (const bool applied : {true, false}) {
        SCOPED_TRACE(applied);
        EngineScene e = testing::makeEngineScene();
        e.config.pre_growth_complete_ba = true;
        e.config.allowed_image_ids = {0, 1};
        ScriptedStages stages;
        stages.complete_ba_applied = applied;
        testing::StreamCapture out(std::cout);
        testing::StreamCapture err(std::cerr);
        const IncrementalSfmEngineResult result = testing::runEngine(e, stages);
        EXPECT_EQ(stages.calls.front(), "ba:periodic@0");
        const std::string expected = std::string("[incremental-sfm-engine] pre_growth_complete_ba requested=1 applied=") +
                                     (applied ? "1" : "0") + " registered_physical_cameras=2 points=" +
                                     std::to_string(e.seed_points.size()) +
                                     " cadence_reset_after_restart=1 seed=2391\n";
        EXPECT_NE(out.text().find(expected), std::string::npos) << out.text();
        const bool warned = std::find(result.warnings.begin(), result.warnings.end(),
                                      "WARN_PRE_GROWTH_COMPLETE_BA_NOT_APPLIED") != result.warnings.end();
        EXPECT_EQ(warned, !applied);
        EXPECT_EQ(result.periodic_complete_ba_reports.size(), 1U);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
