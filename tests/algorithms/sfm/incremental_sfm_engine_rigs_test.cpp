// Rigs during incremental growth on a two-camera rig scene: captures that
// complete with synthesized cameras and a rig refined by an applied rig
// transaction; transactions that fail and leave the state as it was; the
// lifecycle's choices; reconciliation of stale and verified track ids;
// activation at the progress fixed point; the ordered byte hash; and
// results that do not depend on the thread budget.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/incremental_sfm_engine_rigs.h"
#include "engine_rig_scene.h"
#include "rassert_capture.h"
#include "rig_test_poses.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::buildRigState;
using testing::EngineRigScene;
using testing::makeEngineRigScene;

const RegisteredCamera* cameraOf(const IncrementalSfmEngineState& state, const std::int32_t image_id) {
    const auto found = std::find_if(state.registered_cams.begin(), state.registered_cams.end(),
                                    [image_id](const RegisteredCamera& c) { return c.image_id == image_id; });
    return found == state.registered_cams.end() ? nullptr : &*found;
}

std::vector<std::int32_t> sortedImageIds(const IncrementalSfmEngineState& state) {
    std::vector<std::int32_t> ids;
    for (const RegisteredCamera& camera : state.registered_cams) {
        ids.push_back(camera.image_id);
    }
    std::sort(ids.begin(), ids.end());
    return ids;
}

std::size_t countOf(const std::string& text, const std::string& needle) {
    std::size_t count = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) {
        ++count;
    }
    return count;
}

// Everything a rolled-back transaction must leave exactly as it found it.
struct ReconstructionCopy {
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    CameraInsertionCalibrationState calibrations;
    std::unordered_set<std::int32_t> triangulated;
    std::unordered_set<std::int32_t> stale;
    std::int32_t complete_ba_count = 0;
    std::int32_t accepted_camera_additions = 0;

    explicit ReconstructionCopy(const IncrementalSfmEngineState& s)
        : cameras(s.registered_cams),
          points(s.points_3d_reg),
          calibrations(s.insertion_calibrations),
          triangulated(s.triangulated_track_ids),
          stale(s.stale_track_ids),
          complete_ba_count(s.complete_ba_count),
          accepted_camera_additions(s.accepted_camera_additions) {}
};

bool samePoints(const std::vector<TriangulatedPoint>& a, const std::vector<TriangulatedPoint>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.track_id == y.track_id && std::memcmp(x.xyz.data(), y.xyz.data(), sizeof(x.xyz)) == 0;
           });
}

bool sameCameras(const std::vector<RegisteredCamera>& a, const std::vector<RegisteredCamera>& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](const auto& x, const auto& y) {
               return x.image_id == y.image_id && std::memcmp(x.pose.data(), y.pose.data(), sizeof(x.pose)) == 0;
           });
}

void expectUnchanged(const ReconstructionCopy& before, const IncrementalSfmEngineState& state) {
    EXPECT_TRUE(sameCameras(before.cameras, state.registered_cams));
    EXPECT_TRUE(samePoints(before.points, state.points_3d_reg));
    ASSERT_EQ(before.calibrations.groups.size(), state.insertion_calibrations.groups.size());
    for (std::size_t g = 0; g < before.calibrations.groups.size(); ++g) {
        EXPECT_EQ(before.calibrations.groups[g].id, state.insertion_calibrations.groups[g].id);
        EXPECT_EQ(std::memcmp(&before.calibrations.groups[g].calibration,
                              &state.insertion_calibrations.groups[g].calibration,
                              sizeof(MetashapeFrameCalibration)),
                  0);
    }
    EXPECT_EQ(before.calibrations.group_by_image, state.insertion_calibrations.group_by_image);
    EXPECT_EQ(before.triangulated, state.triangulated_track_ids);
    EXPECT_EQ(before.stale, state.stale_track_ids);
    EXPECT_EQ(before.complete_ba_count, state.complete_ba_count);
    EXPECT_EQ(before.accepted_camera_additions, state.accepted_camera_additions);
}

IncrementalRigLifecycleRequest forcedRequest(const std::string& trigger) {
    IncrementalRigLifecycleRequest request;
    request.trigger = trigger;
    request.forced_transaction = true;
    request.solver_threads = 1;
    request.calibration_policy = 1;
    return request;
}

std::vector<RigCalibrationState> ordinaryStates(const EngineRigScene& s, const IncrementalSfmEngineState& state) {
    const testing::StreamCapture quiet(std::cout);
    return updateRigCalibrationState(s.model, state.registered_cams, {}, RigActivationEvaluation::OrdinaryGrowth);
}

// ---- Capture completion with an applied rig transaction --------------------

TEST(IncrementalSfmEngineRigs, AcceptedImageCompletesCapturesOfNewlyActivatedRigAndRefinesIt) {
    auto s = makeEngineRigScene();
    IncrementalSfmEngineState& state = buildRigState(*s, {0, 1, 2, 3, 4, 6});
    // Tracks the synthesized cameras see start without points, so that the
    // completion has tracks to triangulate.
    std::set<std::int32_t> opened;
    for (const FeatureTrack& track : s->tracks) {
        for (const FeatureTrackObservation& observation : track.observations) {
            if (observation.image_index == 5U || observation.image_index == 7U) {
                opened.insert(static_cast<std::int32_t>(track.track_id));
            }
        }
    }
    std::erase_if(state.points_3d_reg, [&opened](const TriangulatedPoint& p) { return opened.count(p.track_id) != 0; });
    for (const std::int32_t id : opened) {
        state.triangulated_track_ids.erase(id);
    }
    const std::size_t points_before = state.points_3d_reg.size();
    const testing::StreamCapture capture(std::cout);
    const std::int32_t committed = completeRigCaptures(state, 6, false);
    const std::string out = capture.text();

    ASSERT_EQ(committed, 2) << out;
    EXPECT_EQ(sortedImageIds(state), (std::vector<std::int32_t>{0, 1, 2, 3, 4, 5, 6, 7}));
    for (const std::int32_t image : {5, 7}) {
        const RegisteredCamera* camera = cameraOf(state, image);
        ASSERT_NE(camera, nullptr);
        const RegisteredCamera& truth = s->truth[static_cast<std::size_t>(image)];
        EXPECT_LT(rig_test::rotationErrorDegrees(camera->pose, truth.pose), 0.3) << image;
        EXPECT_LT(rig_test::centreError(camera->pose, truth.pose), 0.05) << image;
    }
    // Every opened track seen twice by the registered cameras has a point
    // again, and every point sits near the truth (relative to its distance
    // from the first seed, which the gauge holds at the origin).
    std::size_t reopened = 0;
    for (const TriangulatedPoint& point : state.points_3d_reg) {
        const auto& truth = s->point_truth[static_cast<std::size_t>(point.track_id)];
        const double error = std::hypot(point.xyz[0] - truth[0], point.xyz[1] - truth[1], point.xyz[2] - truth[2]);
        EXPECT_LT(error, 0.02 * std::hypot(truth[0], truth[1], truth[2])) << point.track_id;
        EXPECT_EQ(state.triangulated_track_ids.count(point.track_id), 1U);
        reopened += opened.count(point.track_id);
    }
    EXPECT_EQ(state.points_3d_reg.size(), points_before + reopened);
    EXPECT_GT(reopened, opened.size() / 2);
    EXPECT_EQ(state.triangulated_track_ids.size(), state.points_3d_reg.size());
    EXPECT_TRUE(std::is_sorted(state.points_3d_reg.begin(), state.points_3d_reg.end(),
                               [](const auto& a, const auto& b) { return a.track_id < b.track_id; }));

    // The rig was activated by its two complete captures and refined once.
    ASSERT_EQ(state.result.rig_states.size(), 1U);
    EXPECT_TRUE(state.result.rig_states[0].activated);
    EXPECT_EQ(state.result.rig_states[0].complete_captures, 4);
    ASSERT_EQ(state.result.rig_transactions.size(), 1U);
    EXPECT_EQ(state.result.rig_transactions[0].trigger, "capture_completion");
    EXPECT_EQ(state.result.rig_transactions[0].report.trigger, "capture_completion");
    EXPECT_TRUE(state.result.rig_transactions[0].applied);
    EXPECT_EQ(state.complete_ba_count, 1);
    EXPECT_TRUE(state.result.warnings.empty());

    // Captures whose members were all registered propose nothing; the two
    // partial ones are committed.
    ASSERT_EQ(state.result.rig_capture_proposals.size(), 2U);
    const std::array<std::array<std::int32_t, 4>, 2> rig_values{{{3, 12, 4, 0}, {3, 13, 6, 0}}};
    for (std::size_t p = 0; p < 2; ++p) {
        const RigCaptureCompletionProposal& proposal = state.result.rig_capture_proposals[p];
        EXPECT_TRUE(proposal.engine_flag);
        EXPECT_EQ(proposal.reason, "APPLIED_ATOMIC_RIG_CAPTURE_TRANSACTION");
        const IncrementalSfmStepDiagnostic& step = state.result.step_diagnostics.at(p);
        EXPECT_EQ(step.step_kind, "rig_capture_propagated");
        EXPECT_EQ(step.pose_source, "rig_capture_propagated");
        EXPECT_EQ(step.registration_phase, 3);
        EXPECT_EQ(step.sequence, static_cast<std::int32_t>(p));
        EXPECT_EQ(step.image_id, p == 0 ? 5 : 7);
        EXPECT_EQ(step.rig_values, rig_values[p]);
        EXPECT_EQ(step.registered_cameras, 8);
        EXPECT_EQ(step.points_before, static_cast<std::int32_t>(points_before));
    }
    EXPECT_EQ(state.step_diagnostic_sequence, 2);
    EXPECT_EQ(countOf(out, "[incremental-rig] capture_completion_proposal "), 4U) << out;
    EXPECT_NE(out.find("[incremental-rig] capture_completion_commit synthesized_cameras=2 registered_cameras=8"),
              std::string::npos);
    EXPECT_NE(out.find(" rig_ba_applied=1 rig_ba_deferred=0\n"), std::string::npos);
    EXPECT_NE(out.find("[incremental-rig] transaction trigger=capture_completion joint_complete_state=0 "
                       "local_recovery=0 local_variable_images=0 attempted=1 applied=1 reason=RIG_BA_APPLIED"),
              std::string::npos)
        << out;
}

TEST(IncrementalSfmEngineRigs, DeferredCaptureCompletionCommitsWithoutRigAdjustment) {
    auto s = makeEngineRigScene();
    s->config.skip_per_addition_capture_lifecycle = true;
    IncrementalSfmEngineState& state = buildRigState(*s, {0, 1, 2, 3, 4});
    const testing::StreamCapture capture(std::cout);
    ASSERT_EQ(completeRigCaptures(state, 4, false), 1);
    const std::string out = capture.text();
    EXPECT_TRUE(state.result.rig_transactions.empty());
    EXPECT_EQ(state.complete_ba_count, 0);
    EXPECT_EQ(state.result.rig_capture_proposals.at(0).reason, "APPLIED_ATOMIC_RIG_CAPTURE_TRANSACTION_BA_DEFERRED");
    // The states count the synthesized camera's capture as complete.
    EXPECT_EQ(state.result.rig_states.at(0).complete_captures, 3);
    EXPECT_NE(out.find("[incremental-rig] capture_completion_ba_deferred synthesized_cameras=1 registered_cameras=6"),
              std::string::npos);
    EXPECT_NE(out.find(" rig_ba_applied=0 rig_ba_deferred=1\n"), std::string::npos);
}

TEST(IncrementalSfmEngineRigs, CaptureCompletionWithNothingToDo) {
    struct Case {
        const char* name;
        std::function<void(IncrementalSfmEngineConfig&)> configure;
        std::vector<int> registered;
        std::int32_t source;
        bool expect_proposal_line;
    };
    const std::vector<Case> cases{
        {"rig growth off", [](IncrementalSfmEngineConfig& c) { c.rig_capture_completion = false; }, {0, 1, 2, 3, 4}, 4,
         false},
        {"no rig model", [](IncrementalSfmEngineConfig& c) { c.rig_model = nullptr; }, {0, 1, 2, 3, 4}, 4, false},
        // The rig waits for its second complete capture: nothing is swept and
        // the accepted image's proposal is not valid.
        {"rig not active", [](IncrementalSfmEngineConfig&) {}, {0, 1, 2}, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = makeEngineRigScene();
        c.configure(s->config);
        IncrementalSfmEngineState& state = buildRigState(*s, c.registered);
        const ReconstructionCopy before(state);
        const testing::StreamCapture capture(std::cout);
        EXPECT_EQ(completeRigCaptures(state, c.source, false), 0);
        const std::string out = capture.text();
        expectUnchanged(before, state);
        EXPECT_TRUE(state.result.rig_capture_proposals.empty());
        EXPECT_EQ(countOf(out, "capture_completion_proposal"), c.expect_proposal_line ? 1U : 0U) << out;
    }
}

// ---- Failed transactions leave the state as it was --------------------------

TEST(IncrementalSfmEngineRigs, FailedRigTransactionLeavesStateIdentical) {
    struct Case {
        const char* name;
        std::function<void(IncrementalSfmEngineConfig&)> configure;
        bool through_capture_completion;
        const char* reason;
    };
    const std::vector<Case> cases{
        {"completion, seed camera not registered", [](IncrementalSfmEngineConfig& c) { c.seed_image_a = 9; }, true,
         "RIG_BA_MISSING_CANONICAL_SEED_CAMERA"},
        {"completion, invalid rig settings",
         [](IncrementalSfmEngineConfig& c) { c.rig_bundle_adjustment.huber_delta_px = 0.0; }, true,
         "INVALID_RIG_BA_CONFIGURATION"},
        {"forced lifecycle, seed camera not registered", [](IncrementalSfmEngineConfig& c) { c.seed_image_a = 9; },
         false, "RIG_BA_MISSING_CANONICAL_SEED_CAMERA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = makeEngineRigScene();
        c.configure(s->config);
        IncrementalSfmEngineState& state = buildRigState(*s, {0, 1, 2, 3, 4, 6});
        state.stale_track_ids.insert(state.points_3d_reg.front().track_id);
        const ReconstructionCopy before(state);
        const testing::StreamCapture capture(std::cout);
        if (c.through_capture_completion) {
            EXPECT_EQ(completeRigCaptures(state, 6, false), -1);
        } else {
            EXPECT_FALSE(runIncrementalRigLifecycle(state, forcedRequest("stall_recovery")));
        }
        expectUnchanged(before, state);
        const std::string trigger = c.through_capture_completion ? "capture_completion" : "stall_recovery";
        ASSERT_EQ(state.result.rig_transactions.size(), 1U);
        EXPECT_TRUE(state.result.rig_transactions[0].attempted);
        EXPECT_FALSE(state.result.rig_transactions[0].applied);
        EXPECT_EQ(state.result.rig_transactions[0].reason, c.reason);
        std::vector<std::string> warnings{"WARN_INCREMENTAL_RIG_BA_NOT_APPLIED_TRIGGER=" + trigger + "_REASON=" +
                                          c.reason};
        if (c.through_capture_completion) {
            warnings.push_back("WARN_INCREMENTAL_RIG_CAPTURE_COMPLETION_NOT_APPLIED");
            ASSERT_EQ(state.result.rig_capture_proposals.size(), 2U);
            for (const RigCaptureCompletionProposal& proposal : state.result.rig_capture_proposals) {
                EXPECT_FALSE(proposal.engine_flag);
                EXPECT_EQ(proposal.reason, "PROPOSED_FROM_ACCEPTED_CAPTURE_POSE:RIG_BA_NOT_APPLIED");
            }
            EXPECT_TRUE(state.result.step_diagnostics.empty());
        }
        EXPECT_EQ(state.result.warnings, warnings);
        // The activation the rollback keeps is the ordinary update of the
        // registration it found.
        ASSERT_EQ(state.result.rig_states.size(), 1U);
        EXPECT_TRUE(state.result.rig_states[0].activated);
        EXPECT_EQ(state.result.rig_states[0].complete_captures, 2);
    }
}

// ---- Lifecycle choices -------------------------------------------------------

TEST(IncrementalSfmEngineRigs, LifecycleRunsTransactionOnlyForNewSupportOrWhenForced) {
    struct Case {
        const char* name;
        bool rig_model;
        std::vector<int> registered;
        bool prime_states;  // the states already know the current registration
        bool forced;
        bool expect_applied;
        bool expect_record;
        std::size_t expect_lines;
        const char* expect_line_tail;  // of the rig's lifecycle line
    };
    const std::vector<Case> cases{
        {"no rig model", false, {0, 1, 2, 3}, false, true, false, false, 0, ""},
        // Support grows while the rig still waits: logged, no transaction.
        {"inactive rig", true, {0, 1, 2}, false, true, false, false, 1,
         " activated=0 activation_source=waiting_for_complete_captures complete_captures=1"},
        {"active, nothing new, not forced", true, {0, 1, 2, 3}, true, false, false, false, 1, " newly_supported=0"},
        {"active, nothing new, forced", true, {0, 1, 2, 3}, true, true, true, true, 1, " newly_supported=0"},
        {"newly supported", true, {0, 1, 2, 3}, false, false, true, true, 1,
         " activated=1 activation_source=robust_aligned_capture_pose complete_captures=2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = makeEngineRigScene();
        if (!c.rig_model) {
            s->config.rig_model = nullptr;
        }
        IncrementalSfmEngineState& state = buildRigState(*s, c.registered);
        if (c.prime_states) {
            state.result.rig_states = ordinaryStates(*s, state);
        }
        IncrementalRigLifecycleRequest request = forcedRequest("complete_capture");
        request.forced_transaction = c.forced;
        const testing::StreamCapture capture(std::cout);
        EXPECT_EQ(runIncrementalRigLifecycle(state, request), c.expect_applied);
        const std::string out = capture.text();
        EXPECT_EQ(countOf(out, "[incremental-rig] lifecycle trigger=complete_capture rig_id=3"), c.expect_lines)
            << out;
        if (c.expect_lines > 0) {
            EXPECT_NE(out.find(c.expect_line_tail), std::string::npos) << out;
        }
        EXPECT_EQ(state.result.rig_states.size(), c.rig_model ? 1U : 0U);
        EXPECT_EQ(state.result.rig_transactions.size(), c.expect_record ? 1U : 0U);
        EXPECT_EQ(state.complete_ba_count, c.expect_applied ? 1 : 0);
    }
}

TEST(IncrementalSfmEngineRigs, CommittedTransactionKeepsOnlyStaleAndVerifiedIdsWithPoints) {
    auto s = makeEngineRigScene();
    IncrementalSfmEngineState& state = buildRigState(*s, {0, 1, 2, 3, 4, 5});
    state.result.rig_states = ordinaryStates(*s, state);
    const std::int32_t kept = state.points_3d_reg[3].track_id;
    const std::int32_t stale = state.points_3d_reg[1].track_id;
    const std::int32_t absent = 1000000;  // no track, no point
    state.stale_track_ids = {stale, absent};
    state.result.final_ba_report.final_ba_verified_track_ids = {kept, absent, stale, kept};
    const testing::StreamCapture capture(std::cout);
    ASSERT_TRUE(runIncrementalRigLifecycle(state, forcedRequest("final")));
    const std::string out = capture.text();
    EXPECT_EQ(state.stale_track_ids, (std::unordered_set<std::int32_t>{stale}));
    EXPECT_EQ(state.result.final_ba_report.final_ba_verified_track_ids, (std::vector<std::int32_t>{kept}));
    EXPECT_NE(out.find("[incremental-rig] point_lifecycle_reconciliation trigger=final points="), std::string::npos);
    EXPECT_NE(out.find(" absent_preexisting_stale_removed=1 stale=2->1 final_verified=4->1 seed=2391\n"),
              std::string::npos)
        << out;
}

TEST(IncrementalSfmEngineRigs, LocalAndJointTransactionsShapeTheRigAdjustment) {
    auto s = makeEngineRigScene();
    IncrementalSfmEngineState& state = buildRigState(*s, {0, 1, 2, 3, 4, 5});
    state.result.rig_states = ordinaryStates(*s, state);
    const std::vector<std::int32_t> local_ids{4, 5};
    IncrementalRigLifecycleRequest local = forcedRequest("stall_local_recovery");
    local.local_variable_image_ids = &local_ids;
    {
        const testing::StreamCapture capture(std::cout);
        runIncrementalRigLifecycle(state, local);
        EXPECT_NE(capture.text().find(" local_recovery=1 local_variable_images=2 "), std::string::npos);
    }
    ASSERT_EQ(state.result.rig_transactions.size(), 1U);
    EXPECT_EQ(state.result.rig_transactions[0].report.requested_variable_images, 2);
    EXPECT_EQ(state.result.rig_transactions[0].report.variable_role_extrinsics, 0);

    // Broken requests.
    IncrementalFinalBaConfig joint;
    joint.explicit_group_free_masks[7] = IntrinsicsFreeMask{};  // none for group 0, which owns cameras
    IncrementalRigLifecycleRequest both = forcedRequest("periodic");
    both.joint_complete_config = &joint;
    both.local_variable_image_ids = &local_ids;
    IncrementalRigLifecycleRequest unmasked = forcedRequest("periodic");
    unmasked.joint_complete_config = &joint;
    const testing::StreamCapture quiet(std::cout);
    EXPECT_EQ(testing::failedCondition([&] { runIncrementalRigLifecycle(state, both); }),
              "joint_complete_config == nullptr || local_variable_image_ids == nullptr");
    EXPECT_EQ(testing::failedCondition([&] { runIncrementalRigLifecycle(state, unmasked); }),
              "!active_group || mask != joint_complete_config ->explicit_group_free_masks.end()");
}

// ---- Progress fixed-point activation ----------------------------------------

TEST(IncrementalSfmEngineRigs, ProgressFixedPointActivation) {
    struct Case {
        const char* name;
        std::function<void(IncrementalSfmEngineConfig&)> configure;
        std::vector<int> registered;
        bool prime_states;
        bool expect_result;
        std::int32_t expect_additions;
        std::vector<const char*> expect_text;
        std::size_t expect_activation_lines;
    };
    const std::vector<Case> cases{
        {"fallback activates and completes", [](IncrementalSfmEngineConfig&) {}, {0, 1, 2}, false, true, 1,
         {" was_active=0 activated=1 activation_source=progress_fixed_point_fallback complete_captures=1 "
          "ordinary_required_captures=2 fallback_minimum_complete_captures=1 zero_complete_capture_activation=0 "
          "newly_activated=1",
          "progress_fixed_point_recovery newly_activated_rigs=1 materialized_cameras=1 accepted_camera_additions=1 "
          "registered_cameras=4 next_action=joint_complete_state_ba_then_insertion_retry "
          "completion_transaction=applied_or_not_needed"},
         1},
        {"completion rolls back", [](IncrementalSfmEngineConfig& c) { c.seed_image_a = 9; }, {0, 1, 2}, false, true, 0,
         {"materialized_cameras=-1 accepted_camera_additions=0 registered_cameras=3",
          "completion_transaction=rolled_back"},
         1},
        {"rig already active", [](IncrementalSfmEngineConfig&) {}, {0, 1, 2, 3}, true, false, 0,
         {" was_active=1 activated=1 activation_source=robust_aligned_capture_pose", " newly_activated=0"}, 1},
        {"rig growth off", [](IncrementalSfmEngineConfig& c) { c.rig_capture_completion = false; }, {0, 1, 2}, false,
         false, 0, {}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto s = makeEngineRigScene();
        c.configure(s->config);
        IncrementalSfmEngineState& state = buildRigState(*s, c.registered);
        if (c.prime_states) {
            state.result.rig_states = ordinaryStates(*s, state);
        }
        const testing::StreamCapture capture(std::cout);
        EXPECT_EQ(activateRigsAtProgressFixedPoint(state), c.expect_result);
        const std::string out = capture.text();
        EXPECT_EQ(state.accepted_camera_additions, c.expect_additions);
        EXPECT_EQ(countOf(out, "[incremental-rig] progress_fixed_point_activation rig_id=3"),
                  c.expect_activation_lines);
        EXPECT_EQ(countOf(out, "progress_fixed_point_recovery"), c.expect_result ? 1U : 0U);
        for (const char* text : c.expect_text) {
            EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
        }
        EXPECT_EQ(cameraOf(state, 3) != nullptr, c.expect_additions == 1 || c.prime_states);
    }
}

// ---- Ordered byte hash and affected tracks ----------------------------------

TEST(IncrementalSfmEngineRigs, OrderedByteHashOverTrackIds) {
    std::vector<FeatureTrack> tracks(3);
    tracks[0].track_id = 1;
    tracks[1].track_id = 258;
    tracks[2].track_id = 0x0102030405060708ULL;
    struct Case {
        std::vector<std::size_t> indices;
        std::uint64_t expected;
    };
    // Values computed apart from the code: FNV-style over each id's eight
    // little-endian bytes, which differs from hashing whole ids.
    const std::vector<Case> cases{
        {{}, 0x14650fb0739d0383ULL},
        {{0}, 0x29034675a49f07c2ULL},
        {{1, 0}, 0x0237886bcaffc9a7ULL},
        {{0, 1}, 0xdb7cfed03ed1529bULL},
        {{2}, 0x361e2e8261da3acbULL},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(orderedTrackIdByteHash(tracks, c.indices), c.expected) << c.indices.size();
    }
    EXPECT_NE(orderedTrackIdByteHash(tracks, {0}), orderedIdHashStep(kOrderedIdHashStart, 1));

    TrackObservationIndex index;
    index.track_indices_by_image = {{0, 4}, {1, 4, 6}, {2}};
    EXPECT_EQ(trackIndicesObservedInImages(index, {1, 0}), (std::vector<std::size_t>{0, 1, 4, 6}));
    EXPECT_EQ(trackIndicesObservedInImages(index, {7}), (std::vector<std::size_t>{}));
}

// ---- Thread budget -------------------------------------------------------------

TEST(IncrementalSfmEngineRigs, CaptureCompletionIsIdenticalAtThreadBudgetsOneAndEight) {
    std::vector<std::vector<RegisteredCamera>> cameras;
    std::vector<std::vector<TriangulatedPoint>> points;
    for (const std::int32_t threads : {1, 8}) {
        auto s = makeEngineRigScene();
        s->config.total_thread_budget = static_cast<std::size_t>(threads);
        IncrementalSfmEngineState& state = buildRigState(*s, {0, 1, 2, 3, 4, 6});
        const testing::StreamCapture quiet(std::cout);
        ASSERT_EQ(completeRigCaptures(state, 6, false), 2);
        cameras.push_back(state.registered_cams);
        points.push_back(state.points_3d_reg);
    }
    EXPECT_TRUE(sameCameras(cameras[0], cameras[1]));
    EXPECT_TRUE(samePoints(points[0], points[1]));
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
