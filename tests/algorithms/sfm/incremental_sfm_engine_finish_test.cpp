#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "algorithms/sfm/engine_scene.h"
#include "algorithms/sfm/incremental_sfm_engine_id_lists.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"
#include "algorithms/sfm/stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::EngineScene;
using testing::ScriptedStages;

struct FinishedRun {
    IncrementalSfmEngineResult result;
    std::string out;
    std::string err;
};

FinishedRun finish(const EngineScene& e, ScriptedStages& stages,
                   const std::function<void(IncrementalSfmEngineStages&)>& adjust = {}) {
    testing::StreamCapture out(std::cout);
    testing::StreamCapture err(std::cerr);
    IncrementalSfmEngineStages s = stages.stages(e);
    if (adjust) {
        adjust(s);
    }
    FinishedRun r{internal::runIncrementalSfmEngineWithStages(e.image_count, e.seed_cameras, e.seed_points, e.tracks,
                                                              e.covis, e.keypoints, nullptr, nullptr,
                                                              e.default_intrinsics, e.config, s),
                  "", ""};
    r.out = out.text();
    r.err = err.text();
    return r;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST(IncrementalSfmEngineFinishTest, AFinalAdjustmentThatIsNotAppliedSkipsTheFilterAndWarns) {
    struct Case {
        const char* name;
        bool enabled;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"enabled", true,
         {"WARN_INCREMENTAL_FINAL_BA_NOT_APPLIED_REASON=SOLVER_FAILED:test",
          "WARN_INCREMENTAL_FINAL_BA_CORE8_NOT_APPLIED"}},
        {"disabled", false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineScene e = testing::makeEngineScene();
        e.config.final_ba.enabled = c.enabled;
        e.config.final_ba.bounded_track_lifecycle = BoundedTrackLifecycle::RestoreAfterFinalAlignment;
        ScriptedStages stages;
        stages.complete_ba_applied = false;
        const FinishedRun r = finish(e, stages);
        EXPECT_TRUE(contains(r.err, "[final-tie-point-filter] skipped=1 reason=final_ba_not_applied "
                                    "final_ba_state=ROLLED_BACK final_ba_reason=SOLVER_FAILED:test\n"));
        EXPECT_FALSE(contains(r.out, "TERMINAL_TRACK_RESTORE"));
        EXPECT_FALSE(contains(r.err, "stable observation consensus"));
        EXPECT_EQ(r.result.warnings, c.warnings);
        EXPECT_EQ(r.result.ba_summaries.back(),
                  "incremental_final_ba: state=ROLLED_BACK applied=0 reason=SOLVER_FAILED:test cost=2.500000->1.250000");
        EXPECT_EQ(r.result.cameras.size(), 6U);
        EXPECT_TRUE(r.result.verified_track_ids.empty());
    }
}

TEST(IncrementalSfmEngineFinishTest, FilteredPointsReplaceTheirOriginalsAndRemovedOnesTurnStale) {
    EngineScene e = testing::makeEngineScene();
    ASSERT_GE(e.seed_points.size(), 4U);
    const std::int32_t kept = e.seed_points[0].track_id;
    const std::int32_t updated = e.seed_points[1].track_id;
    const std::int32_t removed = e.seed_points[2].track_id;
    const std::int32_t was_stale = e.seed_points[3].track_id;
    e.config.initial_stale_retained_point_track_ids = {kept, was_stale};
    std::sort(e.config.initial_stale_retained_point_track_ids.begin(),
              e.config.initial_stale_retained_point_track_ids.end());
    ScriptedStages stages;
    const FinishedRun r = finish(e, stages, [&](IncrementalSfmEngineStages& s) {
        s.filter_final_tie_points = [&](IncrementalSfmEngineState& state) {
            EngineFinalTiePointFilterOutcome outcome;
            TriangulatedPoint moved = *findPointByTrackId(state.points_3d_reg, updated);
            moved.xyz = {7.0, 8.0, 9.0};
            moved.label = "rescued";
            outcome.points.push_back(moved);
            outcome.report.input_points = state.points_3d_reg.size();
            outcome.report.output_points = state.points_3d_reg.size() - 1;
            outcome.report.removed_points = 1;
            outcome.report.retained_track_ids = sortedPointTrackIds(state.points_3d_reg);
            removeId(outcome.report.retained_track_ids, removed);
            outcome.report.removed_track_ids = {removed};
            outcome.report.updated_track_ids = {updated};
            return outcome;
        };
    });
    const IncrementalSfmEngineResult& result = r.result;
    const TriangulatedPoint* point = findPointByTrackId(result.points, updated);
    ASSERT_NE(point, nullptr);
    EXPECT_EQ(point->xyz, (std::array<double, 3>{7.0, 8.0, 9.0}));
    EXPECT_EQ(point->label, "rescued");
    // The removed point stays, as a stale one.
    EXPECT_NE(findPointByTrackId(result.points, removed), nullptr);
    std::vector<std::int32_t> stale = {kept, removed, was_stale};
    std::sort(stale.begin(), stale.end());
    EXPECT_EQ(result.stale_track_ids, stale);
    for (const std::int32_t id : stale) {
        EXPECT_FALSE(std::binary_search(result.verified_track_ids.begin(), result.verified_track_ids.end(), id)) << id;
    }
    EXPECT_TRUE(std::binary_search(result.verified_track_ids.begin(), result.verified_track_ids.end(), updated));
    EXPECT_EQ(result.verified_track_ids.size(), e.seed_points.size() - 3);
    EXPECT_EQ(result.final_ba_report.final_tie_point_filter.removed_track_ids, (std::vector<std::int32_t>{removed}));
    EXPECT_TRUE(contains(r.err, "[final-tie-point-filter] stable observation consensus: points=" +
                                    std::to_string(e.seed_points.size()) + "->" +
                                    std::to_string(e.seed_points.size() - 1) + " removed_points=1 "));
    EXPECT_TRUE(contains(r.err, "[final-tie-point-filter] stage_complete=1 elapsed_ms="));
    EXPECT_TRUE(contains(r.err, " retained_track_ids=" + std::to_string(e.seed_points.size() - 3) + "\n"));
}

TEST(IncrementalSfmEngineFinishTest, TerminalRestoreFollowsTheLifecycle) {
    struct Case {
        BoundedTrackLifecycle lifecycle;
        bool skip_filter;
        const char* expected;  // part of the TERMINAL_TRACK_RESTORE line; nullptr: no line
    };
    const std::vector<Case> cases = {
        {BoundedTrackLifecycle::ReconcileEveryCompleteBa, false, nullptr},
        {BoundedTrackLifecycle::SelectedOnly, false,
         "[incremental-sfm-engine] TERMINAL_TRACK_RESTORE mode=selected_only attempted_tracks=0 accepted_tracks=0 "
         "output_points="},
        {BoundedTrackLifecycle::RestoreAfterFinalAlignment, false,
         "[incremental-sfm-engine] TERMINAL_TRACK_RESTORE mode=restore_after_final_alignment bounded_points="},
        {BoundedTrackLifecycle::RestoreAfterFinalAlignment, true,
         "[incremental-sfm-engine] TERMINAL_TRACK_RESTORE mode=restore_after_final_alignment bounded_points="},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toString(c.lifecycle));
        EngineScene e = testing::makeEngineScene();
        e.config.final_ba.bounded_track_lifecycle = c.lifecycle;
        e.config.diagnostic_skip_final_tie_point_filter = c.skip_filter;
        ScriptedStages stages;
        const FinishedRun r = finish(e, stages);
        EXPECT_EQ(contains(r.out, "TERMINAL_TRACK_RESTORE"), c.expected != nullptr);
        if (c.expected != nullptr) {
            EXPECT_TRUE(contains(r.out, c.expected)) << r.out;
        }
        EXPECT_EQ(contains(r.err, "[final-tie-point-filter] skipped=1 reason=diagnostic_skip_requested "
                                  "production_default=stable_observation_consensus upstream_final_ba_applied=1\n"),
                  c.skip_filter);
        EXPECT_EQ(firstNonIncreasingPoint(r.result.points), r.result.points.end());
    }
}

TEST(IncrementalSfmEngineFinishTest, TerminalRestoreTriangulatesTheMissingTracksAlikeAtAnyThreadCount) {
    std::vector<IncrementalSfmEngineResult> results;
    for (const std::size_t threads : {1U, 8U}) {
        EngineScene e = testing::makeEngineScene();
        e.config.total_thread_budget = threads;
        e.config.final_ba.bounded_track_lifecycle = BoundedTrackLifecycle::RestoreAfterFinalAlignment;
        ScriptedStages stages;
        const FinishedRun r = finish(e, stages);
        const IncrementalFinalBaReport& report = r.result.final_ba_report;
        EXPECT_GT(report.terminal_restore_accepted_tracks, 0);
        EXPECT_GE(report.terminal_restore_attempted_tracks, report.terminal_restore_accepted_tracks);
        EXPECT_EQ(r.result.points.size(), e.seed_points.size() + report.terminal_restore_accepted_tracks);
        EXPECT_EQ(firstNonIncreasingPoint(r.result.points), r.result.points.end());
        // Every point is verified: the seed ones by the filter, the restored
        // ones by the restore.
        EXPECT_EQ(r.result.verified_track_ids, sortedPointTrackIds(r.result.points));
        EXPECT_TRUE(allPointPositionsFinite(r.result.points));
        results.push_back(r.result);
    }
    ASSERT_EQ(results[0].points.size(), results[1].points.size());
    for (std::size_t i = 0; i < results[0].points.size(); ++i) {
        EXPECT_EQ(results[0].points[i].track_id, results[1].points[i].track_id);
        EXPECT_EQ(results[0].points[i].xyz, results[1].points[i].xyz);
    }
}

TEST(IncrementalSfmEngineFinishTest, RigFinalContractIsNotRequiredWithoutActivatedRigs) {
    EngineScene e = testing::makeEngineScene();
    ScriptedStages stages;
    std::vector<std::string> lifecycle_triggers;
    const FinishedRun r = finish(e, stages, [&](IncrementalSfmEngineStages& s) {
        s.run_rig_lifecycle = [&](IncrementalSfmEngineState&, const IncrementalRigLifecycleRequest& request) {
            lifecycle_triggers.push_back(request.trigger + ":" + std::to_string(request.calibration_policy) +
                                         (request.forced_transaction ? ":forced" : ""));
            return false;
        };
    });
    EXPECT_TRUE(contains(r.out, "[incremental-rig] final_contract required=0 applied=0 joint_complete_state=0 "
                                "duplicate_terminal_solve=1 reason=NOT_REQUIRED seed=2391\n"));
    EXPECT_FALSE(r.result.final_rig_contract_required);
    EXPECT_EQ(r.result.final_rig_contract_reason, "NOT_REQUIRED");
    EXPECT_EQ(lifecycle_triggers, (std::vector<std::string>{"initial:0", "complete_capture:0", "complete_capture:0",
                                                            "complete_capture:0", "complete_capture:0",
                                                            "final:1:forced"}));
}

TEST(IncrementalSfmEngineFinishTest, RequiredRigContractReportsWhyItWasNotMet) {
    EngineScene e = testing::makeEngineScene();
    e.config.rig_capture_completion = true;
    ScriptedStages stages;
    const FinishedRun r = finish(e, stages, [&](IncrementalSfmEngineStages& s) {
        s.run_rig_lifecycle = [&](IncrementalSfmEngineState& state, const IncrementalRigLifecycleRequest& request) {
            if (request.trigger == "initial") {
                RigCalibrationState rig;
                rig.activated = true;
                rig.complete_captures = 1;
                state.result.rig_states.push_back(rig);
            }
            return false;
        };
    });
    EXPECT_TRUE(r.result.final_rig_contract_required);
    EXPECT_FALSE(r.result.final_rig_contract_applied);
    EXPECT_EQ(r.result.final_rig_contract_reason, "REQUIRED_FINAL_RIG_BA_NOT_ATTEMPTED");
    EXPECT_EQ(r.result.warnings.back(),
              "WARN_REQUIRED_FINAL_RIG_BA_NOT_APPLIED_REASON=REQUIRED_FINAL_RIG_BA_NOT_ATTEMPTED");
}

TEST(IncrementalSfmEngineFinishTest, WholeRunsAreReproducible) {
    const auto once = [] {
        EngineScene e = testing::makeEngineScene(8, 77);
        e.config.periodic_full_ba_camera_interval = 2;
        e.config.final_ba.bounded_track_lifecycle = BoundedTrackLifecycle::RestoreAfterFinalAlignment;
        ScriptedStages stages;
        stages.rejected = {3};
        return finish(e, stages);
    };
    const FinishedRun a = once();
    const FinishedRun b = once();
    EXPECT_EQ(a.result.ba_summaries, b.result.ba_summaries);
    EXPECT_EQ(a.result.warnings, b.result.warnings);
    EXPECT_EQ(a.result.stale_track_ids, b.result.stale_track_ids);
    EXPECT_EQ(a.result.verified_track_ids, b.result.verified_track_ids);
    ASSERT_EQ(a.result.cameras.size(), b.result.cameras.size());
    for (std::size_t i = 0; i < a.result.cameras.size(); ++i) {
        EXPECT_EQ(a.result.cameras[i].image_id, b.result.cameras[i].image_id);
        EXPECT_EQ(a.result.cameras[i].pose, b.result.cameras[i].pose);
    }
    ASSERT_EQ(a.result.points.size(), b.result.points.size());
    for (std::size_t i = 0; i < a.result.points.size(); ++i) {
        EXPECT_EQ(a.result.points[i].track_id, b.result.points[i].track_id);
        EXPECT_EQ(a.result.points[i].xyz, b.result.points[i].xyz);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm

namespace kestrivan::algorithms::sfm {
namespace {

TEST(IncrementalSfmEngineFinishTest, TheCompleteAdjustmentStageRefinesTheGrownScene) {
    EngineScene e = testing::makeEngineScene();
    e.config.periodic_full_ba_camera_interval = 2;
    e.config.final_ba.requested_policy = FinalBaIntrinsicsPolicy::Fixed;
    ScriptedStages stages;
    const FinishedRun r = finish(e, stages, [](IncrementalSfmEngineStages& s) {
        s.dispatch_complete_state_ba = defaultIncrementalSfmEngineStages().dispatch_complete_state_ba;
    });
    ASSERT_EQ(r.result.periodic_complete_ba_reports.size(), 2U);
    for (const IncrementalFinalBaReport& report : r.result.periodic_complete_ba_reports) {
        EXPECT_EQ(report.trigger, CompleteBaTrigger::Periodic);
        EXPECT_EQ(report.state, "APPLIED") << report.reason;
    }
    EXPECT_EQ(r.result.final_ba_report.state, "APPLIED") << r.result.final_ba_report.reason;
    EXPECT_EQ(r.result.final_ba_report.trigger, CompleteBaTrigger::Final);
    EXPECT_EQ(r.result.complete_ba_count, 2);
    EXPECT_TRUE(contains(r.out, "[incremental-final-ba] RESULT trigger=final "));
    EXPECT_EQ(r.result.cameras.size(), 6U);
    EXPECT_EQ(r.result.calibrations.groups.size(), 1U);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
