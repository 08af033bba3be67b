// Stall recovery's choice between a bounded local rig recovery, a full
// complete adjustment that opens a new epoch, and deferral to the final
// adjustment, with the complete adjustment and the rig lifecycle replaced by
// recording fakes.

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/incremental_sfm_engine_stall_recovery.h"
#include "engine_rig_scene.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

enum class LocalOutcome { Applied, RecordedNotApplied, NothingRecorded };

struct Case {
    const char* name;
    bool force = false;
    std::int32_t additions_at_latest_complete_ba = 0;  // -1: none yet
    std::int32_t accepted_camera_additions = 2;
    std::int32_t minimum_additions = 3;
    bool rig_model = true;
    std::int32_t local_recovery_additions = -1;
    LocalOutcome local = LocalOutcome::Applied;
    bool ba_applied = true;
    bool ba_joint = false;
    // Expectations.
    bool result = true;
    std::string calls;  // the fakes' calls in order
    bool full_ba = true;
    bool local_applied = false;
};

std::string join(const std::vector<std::int32_t>& ids) {
    std::string text;
    for (const std::int32_t id : ids) {
        text += (text.empty() ? "" : ",") + std::to_string(id);
    }
    return text;
}

TEST(IncrementalSfmEngineStallRecovery, ChoosesLocalRecoveryFullAdjustmentOrDeferral) {
    std::vector<Case> cases;
    cases.push_back({.name = "before the first complete adjustment", .additions_at_latest_complete_ba = -1,
                     .calls = "ba:stall_recovery;rig:stall_recovery"});
    cases.push_back({.name = "forced", .force = true, .calls = "ba:stall_recovery;rig:stall_recovery"});
    cases.push_back({.name = "no camera since the complete adjustment", .additions_at_latest_complete_ba = 2,
                     .calls = "ba:stall_recovery;rig:stall_recovery"});
    cases.push_back({.name = "additions reach the minimum", .accepted_camera_additions = 3,
                     .calls = "ba:stall_recovery;rig:stall_recovery"});
    cases.push_back({.name = "one below the minimum", .additions_at_latest_complete_ba = 1,
                     .accepted_camera_additions = 3, .calls = "rig:stall_local_recovery[4,5]", .full_ba = false,
                     .local_applied = true});
    cases.push_back({.name = "one below the minimum without rigs", .additions_at_latest_complete_ba = 1,
                     .accepted_camera_additions = 3, .rig_model = false,
                     .calls = "ba:stall_recovery;rig:stall_recovery"});
    cases.push_back({.name = "local recovery recorded but not applied", .additions_at_latest_complete_ba = 1,
                     .accepted_camera_additions = 3, .local = LocalOutcome::RecordedNotApplied, .result = false,
                     .calls = "rig:stall_local_recovery[4,5]", .full_ba = false});
    cases.push_back({.name = "local recovery recorded nothing", .additions_at_latest_complete_ba = 1,
                     .accepted_camera_additions = 3, .local = LocalOutcome::NothingRecorded,
                     .calls = "rig:stall_local_recovery[4,5];ba:stall_recovery;rig:stall_recovery"});
    cases.push_back({.name = "second stall without new cameras", .additions_at_latest_complete_ba = 1,
                     .accepted_camera_additions = 3, .local_recovery_additions = 3, .result = false, .calls = "",
                     .full_ba = false});
    cases.push_back({.name = "full adjustment not applied", .additions_at_latest_complete_ba = -1, .ba_applied = false,
                     .calls = "ba:stall_recovery"});
    cases.push_back({.name = "applied joint rig adjustment", .additions_at_latest_complete_ba = -1, .ba_joint = true,
                     .calls = "ba:stall_recovery"});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = testing::makeEngineRigScene();
        s->config.stall_full_ba_minimum_camera_additions = c.minimum_additions;
        if (!c.rig_model) {
            s->config.rig_model = nullptr;
        }
        IncrementalSfmEngineState& state = testing::buildRigState(*s, {0, 1, 2, 3, 4, 5});
        state.accepted_camera_additions = c.accepted_camera_additions;
        state.accepted_additions_at_latest_complete_ba = c.additions_at_latest_complete_ba;
        state.stall_local_recovery_additions = c.local_recovery_additions;
        state.cameras_at_latest_complete_ba = {0, 1, 2, 3};
        state.unresolved_retry_spent = true;
        const std::int32_t stale_retriangulated = state.points_3d_reg[0].track_id;
        const std::int32_t stale_retained = state.points_3d_reg[1].track_id;
        state.stale_track_ids = {stale_retriangulated};

        std::vector<std::string> calls;
        std::vector<std::string> working_sets;
        state.stages.dispatch_complete_state_ba = [&](IncrementalSfmEngineState&, const CompleteBaTrigger trigger,
                                                      const IncrementalFinalBaConfig& options,
                                                      const std::int32_t threads, const std::int32_t interval) {
            calls.push_back(std::string("ba:") + toString(trigger));
            EXPECT_EQ(interval, 0);
            EXPECT_EQ(threads, s->config.intermediate_ba_solver_num_threads);
            EXPECT_EQ(options.final_ba_solver_threads, s->config.intermediate_ba_solver_num_threads);
            IncrementalFinalBaReport report;
            report.trigger = trigger;
            report.attempted = true;
            report.applied = c.ba_applied;
            report.joint_rig_transaction = c.ba_joint;
            report.state = c.ba_applied ? "APPLIED" : "ROLLED_BACK";
            report.reason = c.ba_applied ? "APPLIED" : "SOLVER_FAILED:test";
            report.requested_policy = "core8";
            report.cost_before = 2.5;
            report.cost_after = 1.25;
            report.passive_retriangulated_track_ids = {stale_retriangulated};
            report.passive_retained_track_ids = {stale_retained};
            return report;
        };
        state.stages.apply_bounded_track_working_set = [&](IncrementalSfmEngineState&, const std::string& label,
                                                           const IncrementalFinalBaReport&) {
            working_sets.push_back(label);
        };
        state.stages.run_rig_lifecycle = [&](IncrementalSfmEngineState& st,
                                             const IncrementalRigLifecycleRequest& request) {
            std::string call = "rig:" + request.trigger;
            EXPECT_TRUE(request.forced_transaction);
            EXPECT_EQ(request.calibration_policy, 1);
            EXPECT_EQ(request.joint_complete_config, nullptr);
            if (request.local_variable_image_ids != nullptr) {
                call += "[" + join(*request.local_variable_image_ids) + "]";
                if (c.local != LocalOutcome::NothingRecorded) {
                    IncrementalRigTransactionRecord record;
                    record.trigger = request.trigger;
                    record.attempted = true;
                    record.applied = c.local == LocalOutcome::Applied;
                    record.reason = record.applied ? "RIG_BA_APPLIED" : "RIG_BA_NO_ACTIVE_OBSERVATIONS";
                    record.report.reason = record.reason;
                    record.report.solver_points = 17;
                    st.result.rig_transactions.push_back(record);
                }
                calls.push_back(call);
                return c.local == LocalOutcome::Applied;
            }
            calls.push_back(call);
            return false;
        };

        const testing::StreamCapture capture(std::cout);
        EXPECT_EQ(runStallRecovery(state, c.force), c.result);
        const std::string out = capture.text();
        std::string joined;
        for (const std::string& call : calls) {
            joined += (joined.empty() ? "" : ";") + call;
        }
        EXPECT_EQ(joined, c.calls) << out;
        EXPECT_EQ(state.stall_local_recovery_applied, c.local_applied);
        EXPECT_EQ(state.stall_full_ba_cycles, c.full_ba ? 1 : 0);
        EXPECT_EQ(state.result.stall_recovery_complete_ba_reports.size(), c.full_ba ? 1U : 0U);
        EXPECT_TRUE(state.result.warnings.empty());
        if (c.full_ba) {
            // A new epoch, applied or not.
            EXPECT_EQ(state.accepted_additions_at_latest_complete_ba, c.accepted_camera_additions);
            EXPECT_EQ(state.stall_local_recovery_additions, -1);
            EXPECT_EQ(state.cameras_at_latest_complete_ba.size(), 6U);
            EXPECT_FALSE(state.unresolved_retry_spent);
            EXPECT_EQ(state.complete_ba_count, c.ba_joint ? 0 : 1);
            EXPECT_EQ(state.result.ba_summaries.back(),
                      std::string("incremental_stall_recovery_full_ba_cycle=1: state=") +
                          (c.ba_applied ? "APPLIED applied=1 reason=APPLIED" : "ROLLED_BACK applied=0 reason=SOLVER_FAILED:test") +
                          " cost=2.500000->1.250000");
            EXPECT_NE(out.find(std::string("[incremental-sfm-engine] stall_recovery cycle=1 configured_cycle_cap=0 "
                                           "cap_mode=progress_bounded_no_count_cap accepted_additions_at_epoch=") +
                               std::to_string(c.accepted_camera_additions)),
                      std::string::npos)
                << out;
            EXPECT_EQ(working_sets, c.ba_applied ? std::vector<std::string>{"stall_recovery"}
                                                 : std::vector<std::string>{});
            EXPECT_EQ(state.stale_track_ids, c.ba_applied ? std::unordered_set<std::int32_t>{stale_retained}
                                                          : std::unordered_set<std::int32_t>{stale_retriangulated});
        } else {
            EXPECT_EQ(state.accepted_additions_at_latest_complete_ba, c.additions_at_latest_complete_ba);
            EXPECT_EQ(state.complete_ba_count, 0);
        }
        const bool local_ran = c.calls.rfind("rig:stall_local_recovery", 0) == 0;
        if (local_ran) {
            EXPECT_EQ(state.stall_local_recovery_additions, c.full_ba ? -1 : c.accepted_camera_additions);
            const bool emitted = c.local != LocalOutcome::NothingRecorded;
            EXPECT_NE(out.find(std::string(" report_emitted=") + (emitted ? "1" : "0")), std::string::npos) << out;
            EXPECT_NE(out.find(emitted ? " solver_points=17 " : " reason=NO_ACTIVE_RIG_GRAPH "), std::string::npos)
                << out;
        }
        EXPECT_EQ(out.find("stall_recovery_deferred_to_final") != std::string::npos,
                  c.local_recovery_additions == c.accepted_camera_additions)
            << out;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
