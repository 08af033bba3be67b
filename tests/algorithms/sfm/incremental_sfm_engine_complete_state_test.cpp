// The engine-side steps around the complete bundle adjustment: the
// complete-state dispatch (focal continuation, joint rig or independent
// path, observer), the bounded track working set and the intermediate
// stable observation consensus.

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/incremental_sfm_engine_complete_state_dispatch.h"
#include "algorithms/sfm/incremental_sfm_engine_stable_consensus.h"
#include "algorithms/sfm/incremental_sfm_engine_track_working_set.h"
#include "complete_ba_scene.h"
#include "rassert_capture.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

std::vector<std::string> linesWith(const std::string& text, const std::string& tag) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (line.rfind(tag, 0) == 0) {
            lines.push_back(line);
        }
        if (end == std::string::npos) {
            break;
        }
        start = end + 1;
    }
    return lines;
}

// An engine state over the one-group complete adjustment scene.
struct EngineStateFixture {
    testing::CompleteBaScene scene;
    CovisibilityReport covis;
    IncrementalSfmEngineConfig config;
    std::unique_ptr<IncrementalSfmEngineState> state;

    explicit EngineStateFixture(BoundedTrackLifecycle lifecycle = BoundedTrackLifecycle::ReconcileEveryCompleteBa,
                                unsigned perturbation = 5) {
        scene = testing::makeOneGroupScene(perturbation, 8);
        covis = computeCovisibilityReport(scene.tracks, scene.cameras.size(), CovisibilityStorage::Dense);
        config.seed_image_a = 0;
        config.seed_image_b = 1;
        config.final_ba = testing::smallCompleteBaConfig();
        config.final_ba.bounded_track_lifecycle = lifecycle;
        config.bounded_track_lifecycle = lifecycle;
        state = std::make_unique<IncrementalSfmEngineState>(static_cast<std::int32_t>(scene.cameras.size()),
                                                            scene.tracks, covis, scene.keypoints, config);
        IncrementalSfmEngineState& s = *state;
        s.default_intrinsics = scene.intrinsics;
        s.registered_cams = scene.cameras;
        s.points_3d_reg = scene.points;
        for (const TriangulatedPoint& point : s.points_3d_reg) {
            s.triangulated_track_ids.insert(point.track_id);
        }
        s.insertion_calibrations = makeCameraInsertionCalibrationState(scene.calibration, focalOnlyIntrinsicsFreeMask());
        s.active_tracks_storage = scene.tracks;
        s.active_tracks = &s.active_tracks_storage;
        s.active_covisibility_storage = covis;
        s.active_covisibility = &s.active_covisibility_storage;
        s.lifecycle_policy = trackLifecyclePolicy(lifecycle);
    }
};

struct Observed {
    std::int32_t sequence;
    std::int32_t phase;
    std::string state;
    std::size_t fixed_cameras;
};

TEST(CompleteStateDispatch, IndependentPathAppliesThroughTheEngineState) {
    EngineStateFixture f;
    std::vector<Observed> observed;
    const CompleteStateObserver observer = [&](const CompleteStateTransactionDiagnostic& d,
                                               const std::vector<RegisteredCamera>&,
                                               const std::vector<TriangulatedPoint>&,
                                               const CameraInsertionCalibrationState&) {
        observed.push_back({d.sequence, d.phase, d.state, d.fixed_camera_ids.size()});
    };
    std::int32_t sequence = 0;
    CompleteStateDispatchContext context = makeCompleteStateDispatchContext(*f.state, sequence, &observer);
    const std::vector<RegisteredCamera> before = f.state->registered_cams;
    const double rms_before = testing::cameraCentreRms(before, f.scene.true_cameras);
    testing::StreamCapture out(std::cout);
    testing::StreamCapture err(std::cerr);
    const IncrementalFinalBaReport report =
        dispatchCompleteStateBa(context, CompleteBaTrigger::Periodic, f.config.final_ba, 1, 3);
    ASSERT_EQ(report.state, "APPLIED") << report.reason;
    EXPECT_EQ(report.trigger, CompleteBaTrigger::Periodic);
    EXPECT_EQ(report.configured_camera_interval, 3);
    EXPECT_LT(testing::cameraCentreRms(f.state->registered_cams, f.scene.true_cameras), 0.5 * rms_before);
    // The group keeps the free mask insertion gave it.
    ASSERT_EQ(f.state->insertion_calibrations.groups.size(), 1U);
    EXPECT_EQ(f.state->insertion_calibrations.groups[0].free, focalOnlyIntrinsicsFreeMask());
    EXPECT_EQ(sequence, 1);
    ASSERT_EQ(observed.size(), 2U);
    EXPECT_EQ(observed[0].phase, 0);
    EXPECT_EQ(observed[0].state, "BEFORE_TRANSACTION");
    EXPECT_EQ(observed[1].phase, 1);
    EXPECT_EQ(observed[1].state, "APPLIED");
    const std::string dispatch = linesWith(out.text(), "[incremental-complete-state] dispatch").front();
    EXPECT_NE(dispatch.find(" rig_model_present=0 joint_eligible=0"), std::string::npos);
    EXPECT_NE(dispatch.find(" reason=no_rig_model seed=2391"), std::string::npos);
}

// Every dispatch advances the sequence, a disabled one too, and a disabled
// adjustment leaves the state alone.
TEST(CompleteStateDispatch, DisabledDispatchCountsAndChangesNothing) {
    EngineStateFixture f;
    std::int32_t sequence = 4;
    CompleteStateDispatchContext context = makeCompleteStateDispatchContext(*f.state, sequence, nullptr);
    IncrementalFinalBaConfig options = f.config.final_ba;
    options.enabled = false;
    const std::vector<RegisteredCamera> before = f.state->registered_cams;
    testing::StreamCapture out(std::cout);
    const IncrementalFinalBaReport report = dispatchCompleteStateBa(context, CompleteBaTrigger::Final, options, 1, 0);
    EXPECT_EQ(report.state, "SKIPPED_DISABLED");
    EXPECT_EQ(sequence, 5);
    EXPECT_NE(out.text().find(" reason=complete_ba_disabled"), std::string::npos);
    EXPECT_EQ(f.state->registered_cams.size(), before.size());
    for (std::size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(f.state->registered_cams[i].pose, before[i].pose);
    }
}

// The seam's stage: its own sequence from 0, the configuration's observer.
TEST(CompleteStateDispatch, EngineStageCountsItsDispatchesAndCallsTheConfiguredObserver) {
    EngineStateFixture f;
    std::vector<Observed> observed;
    f.config.complete_state_observer = [&](const CompleteStateTransactionDiagnostic& d,
                                           const std::vector<RegisteredCamera>&,
                                           const std::vector<TriangulatedPoint>&,
                                           const CameraInsertionCalibrationState&) {
        observed.push_back({d.sequence, d.phase, d.state, d.fixed_camera_ids.size()});
    };
    IncrementalFinalBaConfig options = f.config.final_ba;
    options.enabled = false;
    const auto stage = makeCompleteStateDispatchStage();
    testing::StreamCapture out(std::cout);
    stage(*f.state, CompleteBaTrigger::Periodic, options, 1, 2);
    stage(*f.state, CompleteBaTrigger::Final, options, 1, 2);
    ASSERT_EQ(observed.size(), 4U);
    EXPECT_EQ(observed[0].sequence, 0);
    EXPECT_EQ(observed[1].sequence, 0);
    EXPECT_EQ(observed[1].state, "SKIPPED_DISABLED");
    EXPECT_EQ(observed[2].sequence, 1);
    EXPECT_EQ(observed[3].phase, 1);
    // A stage built for another run starts again at 0.
    observed.clear();
    makeCompleteStateDispatchStage()(*f.state, CompleteBaTrigger::Final, options, 1, 2);
    ASSERT_FALSE(observed.empty());
    EXPECT_EQ(observed[0].sequence, 0);
}

// The focal continuation policy: which groups get a focal-only stage first
// and what is held fixed.
TEST(CompleteStateDispatch, FocalContinuationPolicy) {
    struct Case {
        const char* name;
        bool first_only;
        bool direct;
        bool prior;
        bool new_camera;  // one registered camera is new since the prior adjustment
        bool effective;
        std::size_t focal_groups;
        std::size_t fixed_cameras;
        std::size_t fixed_points;
    };
    const Case cases[] = {
        {"first only, no prior", true, false, false, false, true, 0, 0, 0},
        {"first only, with prior", true, false, true, false, false, 0, 0, 0},
        {"direct, nothing new", false, true, true, false, false, 0, 0, 0},
        {"direct, one new camera", false, true, true, true, true, 1, 7, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineStateFixture f(BoundedTrackLifecycle::ReconcileEveryCompleteBa, 0);
        f.config.first_complete_ba_focal_only_then_core8 = c.first_only;
        f.config.focal_only_new_groups_since_latest_complete_ba = true;
        f.config.focal_only_fix_previous_complete_ba_cameras = true;
        f.config.focal_only_fix_previous_complete_ba_points = true;
        if (c.prior) {
            f.state->latest_complete_ba_report = IncrementalFinalBaReport{};
            for (const RegisteredCamera& camera : f.state->registered_cams) {
                if (!(c.new_camera && camera.image_id == 7)) {
                    f.state->cameras_at_latest_complete_ba.insert(camera.image_id);
                }
            }
        }
        IncrementalFinalBaConfig options = f.config.final_ba;
        options.focal_only_before_required_intrinsics = c.direct;
        options.enabled = false;  // the policy is settled before the adjustment runs
        std::vector<Observed> observed;
        const CompleteStateObserver observer = [&](const CompleteStateTransactionDiagnostic& d,
                                                   const std::vector<RegisteredCamera>&,
                                                   const std::vector<TriangulatedPoint>&,
                                                   const CameraInsertionCalibrationState&) {
            observed.push_back({d.sequence, d.phase, d.state, d.fixed_camera_ids.size()});
        };
        std::int32_t sequence = 0;
        CompleteStateDispatchContext context = makeCompleteStateDispatchContext(*f.state, sequence, &observer);
        testing::StreamCapture out(std::cout);
        dispatchCompleteStateBa(context, CompleteBaTrigger::Periodic, options, 1, 0);
        const std::string policy =
            linesWith(out.text(), "[incremental-complete-state] focal_continuation_policy").front();
        EXPECT_NE(policy.find(std::string(" effective=") + (c.effective ? "1" : "0")), std::string::npos) << policy;
        EXPECT_NE(policy.find(" focal_group_count=" + std::to_string(c.focal_groups)), std::string::npos) << policy;
        EXPECT_NE(policy.find(" fixed_previous_cameras=" + std::to_string(c.fixed_cameras)), std::string::npos)
            << policy;
        EXPECT_NE(policy.find(c.effective ? " schedule=g0_focal_only_required_intrinsics"
                                          : " schedule=g0_required_intrinsics"),
                  std::string::npos);
        ASSERT_EQ(observed.size(), 2U);
        EXPECT_EQ(observed[0].fixed_cameras, c.fixed_cameras);
    }
}

// A rig model with capture members makes the joint path eligible; the rig
// transaction decides, or the independent adjustment runs when the rig
// lifecycle recorded no transaction.
TEST(CompleteStateDispatch, JointRigPath) {
    RigModel rig;
    RigCapture capture;
    capture.images = {{0, 0}, {1, 1}};
    rig.captures.push_back(capture);
    struct Case {
        const char* name;
        bool append_record;
        bool attempted;
        bool applied;
        const char* state;
        const char* reason;
        bool rolled_back;
    };
    const Case cases[] = {
        {"applied", true, true, true, "APPLIED", "JOINT_RIG_COMPLETE_STATE_APPLIED", false},
        {"attempted, not applied", true, true, false, "ROLLED_BACK", "JOINT_RIG_COMPLETE_STATE_FAILED:RIG_GATE", true},
        {"not attempted", true, false, false, "ROLLED_BACK", "JOINT_RIG_COMPLETE_STATE_FAILED:RIG_GATE", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineStateFixture f;
        f.config.rig_model = &rig;
        std::int32_t sequence = 0;
        CompleteStateDispatchContext context = makeCompleteStateDispatchContext(*f.state, sequence, nullptr);
        context.run_incremental_rig_lifecycle = [&](const IncrementalRigLifecycleRequest& request) {
            EXPECT_TRUE(request.forced_transaction);
            EXPECT_EQ(request.trigger, "final");
            f.state->result.rig_transactions.push_back({request.trigger, c.attempted, c.applied, "RIG_GATE"});
            return c.applied;
        };
        testing::StreamCapture out(std::cout);
        const IncrementalFinalBaReport report =
            dispatchCompleteStateBa(context, CompleteBaTrigger::Final, f.config.final_ba, 1, 0);
        EXPECT_TRUE(report.joint_rig_transaction);
        EXPECT_EQ(report.state, c.state);
        EXPECT_EQ(report.reason, c.applied ? "JOINT_RIG_COMPLETE_STATE_APPLIED" : c.reason);
        EXPECT_EQ(report.rolled_back, c.rolled_back);
        EXPECT_EQ(linesWith(out.text(), "[incremental-complete-state] joint_rig_dispatch").size(), 1U);
        EXPECT_EQ(linesWith(out.text(), "[incremental-final-ba] RESULT").size(), 1U);
        EXPECT_EQ(linesWith(out.text(), "[incremental-final-ba] START").size(), 0U);
    }
    {
        SCOPED_TRACE("no transaction recorded");
        EngineStateFixture f;
        f.config.rig_model = &rig;
        std::int32_t sequence = 0;
        CompleteStateDispatchContext context = makeCompleteStateDispatchContext(*f.state, sequence, nullptr);
        context.run_incremental_rig_lifecycle = [](const IncrementalRigLifecycleRequest&) { return false; };
        testing::StreamCapture out(std::cout);
        testing::StreamCapture err(std::cerr);
        const IncrementalFinalBaReport report =
            dispatchCompleteStateBa(context, CompleteBaTrigger::Final, f.config.final_ba, 1, 0);
        EXPECT_FALSE(report.joint_rig_transaction);
        EXPECT_EQ(report.state, "APPLIED") << report.reason;
        const std::string dispatch = linesWith(out.text(), "[incremental-complete-state] dispatch").front();
        EXPECT_NE(dispatch.find(" joint_eligible=1"), std::string::npos);
        EXPECT_NE(dispatch.find(" reason=joint_feature_not_supported"), std::string::npos);
    }
    {
        SCOPED_TRACE("captures without members");
        RigModel empty;
        empty.captures.push_back(RigCapture{});
        EngineStateFixture f;
        f.config.rig_model = &empty;
        f.config.final_ba.enabled = false;
        std::int32_t sequence = 0;
        CompleteStateDispatchContext context = makeCompleteStateDispatchContext(*f.state, sequence, nullptr);
        IncrementalFinalBaConfig options = f.config.final_ba;
        options.enabled = true;
        options.complete_ba_geometry_max_iterations = 1;
        testing::StreamCapture out(std::cout);
        testing::StreamCapture err(std::cerr);
        dispatchCompleteStateBa(context, CompleteBaTrigger::Final, options, 1, 0);
        EXPECT_NE(out.text().find(" joint_eligible=0 "), std::string::npos);
        EXPECT_NE(out.text().find(" reason=no_rig_model"), std::string::npos);
    }
}

IncrementalFinalBaReport selectionReport(const std::vector<std::int32_t>& selected, bool applied = true) {
    IncrementalFinalBaReport report;
    report.control_selection_applied = applied;
    report.selected_track_ids = selected;
    report.control_selection_tracks_after = static_cast<std::int32_t>(selected.size());
    return report;
}

std::vector<std::int32_t> everyThirdPointTrack(const std::vector<TriangulatedPoint>& points) {
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < points.size(); i += 3) {
        ids.push_back(points[i].track_id);
    }
    return ids;
}

TEST(BoundedTrackWorkingSet, WhatEachLifecycleReduces) {
    struct Case {
        BoundedTrackLifecycle lifecycle;
        bool control_applied;
        bool reduced_points;
        bool reduced_tracks;
        bool archive;
        const char* graph;
    };
    const Case cases[] = {
        {BoundedTrackLifecycle::ReconcileEveryCompleteBa, true, false, false, false, nullptr},
        {BoundedTrackLifecycle::SelectedOnly, false, false, false, false, nullptr},
        {BoundedTrackLifecycle::SelectedOnly, true, true, true, false, "bounded"},
        {BoundedTrackLifecycle::RestoreAfterFinalAlignment, true, true, true, false, "bounded"},
        {BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment, true, true, false, true, "wide"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(toString(c.lifecycle));
        SCOPED_TRACE(c.control_applied);
        EngineStateFixture f(c.lifecycle, 0);
        IncrementalSfmEngineState& s = *f.state;
        const std::vector<std::int32_t> selected = everyThirdPointTrack(s.points_3d_reg);
        for (const TriangulatedPoint& point : s.points_3d_reg) {
            if (point.track_id % 2 == 0) {
                s.stale_track_ids.insert(point.track_id);
            }
        }
        const std::size_t points_before = s.points_3d_reg.size();
        const std::size_t tracks_before = s.active_tracks->size();
        testing::StreamCapture out(std::cout);
        applyBoundedTrackWorkingSet(s, "periodic", selectionReport(selected, c.control_applied));
        const std::vector<std::string> lines = linesWith(out.text(), "[incremental-sfm-engine] BOUNDED_TRACK_WORKING_SET");
        EXPECT_EQ(s.bounded_working_set_applied, c.graph != nullptr);
        if (c.graph == nullptr) {
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(s.points_3d_reg.size(), points_before);
            continue;
        }
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(s.points_3d_reg.size(), c.reduced_points ? selected.size() : points_before);
        EXPECT_EQ(s.triangulated_track_ids.size(), s.points_3d_reg.size());
        for (const std::int32_t id : s.stale_track_ids) {
            EXPECT_TRUE(std::binary_search(selected.begin(), selected.end(), id));
        }
        EXPECT_EQ(s.active_tracks->size(), c.reduced_tracks ? selected.size() : tracks_before);
        if (c.reduced_tracks) {
            EXPECT_EQ(s.active_covisibility, &s.active_covisibility_storage);
            const CovisibilityReport expected =
                computeCovisibilityReport(*s.active_tracks, s.image_count, CovisibilityStorage::Dense);
            EXPECT_EQ(s.active_covisibility->raw_covisibility_matrix.at(0), expected.raw_covisibility_matrix.at(0));
        }
        EXPECT_EQ(s.wide_insertion_point_archive.size(), c.archive ? points_before : 0U);
        const std::string& line = lines.front();
        EXPECT_NE(line.find(std::string(" mode=") + toString(c.lifecycle) + " "), std::string::npos);
        EXPECT_NE(line.find(std::string(" camera_insertion_graph=") + c.graph), std::string::npos);
        EXPECT_NE(line.find(" points=" + std::to_string(points_before) + "->" + std::to_string(s.points_3d_reg.size())),
                  std::string::npos);
        EXPECT_NE(line.find(c.archive ? " point_evidence_policy=pre_compaction_archive_current_override_pnp_only"
                                      : " point_evidence_policy=mutable_state_only"),
                  std::string::npos);
        EXPECT_NE(line.find(c.reduced_tracks ? " action=restrict_all_downstream_geometry"
                                             : " action=restrict_complete_ba_point_state_only"),
                  std::string::npos);
        EXPECT_NE(line.find(" camera_insertion_point_evidence=" +
                            std::to_string(c.archive ? s.wide_insertion_point_archive.size() : s.points_3d_reg.size())),
                  std::string::npos);
    }
}

TEST(BoundedTrackWorkingSet, BrokenSelectionsAreRuntimeChecks) {
    const std::string list_check =
        "report.control_selection_selected_tracks > 0 && selected_track_ids.size() == static_cast<std::size_t>( "
        "report.control_selection_selected_tracks) && std::is_sorted(selected_track_ids.begin(), "
        "selected_track_ids.end()) && std::adjacent_find(selected_track_ids.begin(), selected_track_ids.end()) == "
        "selected_track_ids.end()";
    {
        EngineStateFixture f(BoundedTrackLifecycle::SelectedOnly, 0);
        EXPECT_EQ(testing::failedCondition([&] { applyBoundedTrackWorkingSet(*f.state, "final", selectionReport({5, 3})); }),
                  list_check);
        EXPECT_EQ(testing::failedCondition([&] { applyBoundedTrackWorkingSet(*f.state, "final", selectionReport({})); }),
                  list_check);
    }
    {
        // A selected id without a track: allowed for the points, not for the
        // bounded insertion graph.
        EngineStateFixture f(BoundedTrackLifecycle::SelectedOnly, 0);
        testing::StreamCapture out(std::cout);
        EXPECT_EQ(testing::failedCondition(
                      [&] { applyBoundedTrackWorkingSet(*f.state, "final", selectionReport({0, 1000000})); }),
                  "bounded_tracks.size() == selected_track_set.size()");
    }
}

TEST(BoundedTrackWorkingSet, ArchiveMergeLetsCurrentPointsOverride) {
    const auto point = [](std::int32_t id, double x) {
        TriangulatedPoint p;
        p.track_id = id;
        p.xyz = {x, 0.0, 0.0};
        return p;
    };
    const std::vector<TriangulatedPoint> merged =
        mergeWideInsertionPointArchive({point(1, 0.1), point(3, 0.3), point(5, 0.5)}, {point(3, 3.0), point(4, 4.0)});
    ASSERT_EQ(merged.size(), 4U);
    const std::vector<std::pair<std::int32_t, double>> expected = {{1, 0.1}, {3, 3.0}, {4, 4.0}, {5, 0.5}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(merged[i].track_id, expected[i].first);
        EXPECT_EQ(merged[i].xyz[0], expected[i].second);
    }
    EXPECT_EQ(testing::failedCondition([&] { mergeWideInsertionPointArchive({point(3, 0), point(1, 0)}, {}); }),
              "std::is_sorted(baseline.begin(), baseline.end(), ordered_by_track) && std::adjacent_find( "
              "baseline.begin(), baseline.end(), same_track) == baseline.end()");
    EXPECT_EQ(testing::failedCondition([&] { mergeWideInsertionPointArchive({}, {point(2, 0), point(2, 0)}); }),
              "std::is_sorted(current.begin(), current.end(), ordered_by_track) && std::adjacent_find( "
              "current.begin(), current.end(), same_track) == current.end()");
}

// A filter stand-in that returns the given consensus points and dormant ids.
IntermediateConsensusFilter fakeFilter(std::vector<TriangulatedPoint> consensus, std::vector<std::int32_t> dormant) {
    return [consensus, dormant](const std::vector<RegisteredCamera>&, const std::vector<TriangulatedPoint>&,
                                const std::vector<FeatureTrack>& view, const KeypointMap&,
                                const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& frames) {
        EXPECT_FALSE(view.empty());
        EXPECT_FALSE(frames.empty());
        EngineFinalTiePointFilterOutcome outcome;
        outcome.points = consensus;
        outcome.report.removed_track_ids = dormant;
        for (const TriangulatedPoint& p : consensus) {
            outcome.report.retained_track_ids.push_back(p.track_id);
        }
        return outcome;
    };
}

TEST(IntermediateStableConsensus, ReplacesPositionsAndMarksDormantTracksStale) {
    EngineStateFixture f(BoundedTrackLifecycle::ReconcileEveryCompleteBa, 0);
    IncrementalSfmEngineState& s = *f.state;
    const TriangulatedPoint first = s.points_3d_reg[0];
    const TriangulatedPoint second = s.points_3d_reg[1];
    TriangulatedPoint moved_first = first;
    moved_first.xyz = {1.0, 2.0, 3.0};
    moved_first.label = "ignored";
    TriangulatedPoint moved_second = second;
    moved_second.xyz = {4.0, 5.0, 6.0};
    s.stale_track_ids = {first.track_id};
    // The second point is both moved and dormant: it ends up stale.
    const std::vector<TriangulatedPoint> points_before = s.points_3d_reg;
    testing::StreamCapture out(std::cout);
    const IntermediateStableConsensusResult result = applyIntermediateStableConsensus(
        "periodic", s.registered_cams, &s.points_3d_reg, *s.active_tracks, s.keypoints, s.insertion_calibrations,
        &s.stale_track_ids, fakeFilter({moved_first, moved_second}, {second.track_id}));
    EXPECT_EQ(result.xyz_replaced, 2U);
    ASSERT_EQ(s.points_3d_reg.size(), points_before.size());
    EXPECT_EQ(s.points_3d_reg[0].xyz, moved_first.xyz);
    EXPECT_EQ(s.points_3d_reg[0].label, first.label);  // only the position changes
    EXPECT_EQ(s.points_3d_reg[1].xyz, moved_second.xyz);
    EXPECT_EQ(s.points_3d_reg[2].xyz, points_before[2].xyz);
    EXPECT_EQ(s.stale_track_ids, (std::unordered_set<std::int32_t>{second.track_id}));
    const std::string line = linesWith(out.text(), "[stable-observation-consensus] intermediate_apply").front();
    EXPECT_NE(line.find(" trigger=periodic cameras=8 points=" + std::to_string(points_before.size()) +
                        " retained=2 dormant=1 xyz_replaced=2 stale_total=1"
                        " policy=accepted_complete_state_only subsequent_stale_information=disabled"),
              std::string::npos)
        << line;
}

TEST(IntermediateStableConsensus, WithoutConsensusPointsOnlyDormantIdsAreAdded) {
    EngineStateFixture f(BoundedTrackLifecycle::ReconcileEveryCompleteBa, 0);
    IncrementalSfmEngineState& s = *f.state;
    const std::vector<TriangulatedPoint> points_before = s.points_3d_reg;
    testing::StreamCapture out(std::cout);
    const IntermediateStableConsensusResult result = applyIntermediateStableConsensus(
        "stall_recovery", s.registered_cams, &s.points_3d_reg, *s.active_tracks, s.keypoints,
        s.insertion_calibrations, &s.stale_track_ids, fakeFilter({}, {points_before[3].track_id}));
    EXPECT_EQ(result.xyz_replaced, 0U);
    for (std::size_t i = 0; i < points_before.size(); ++i) {
        EXPECT_EQ(s.points_3d_reg[i].xyz, points_before[i].xyz);
    }
    EXPECT_EQ(s.stale_track_ids, (std::unordered_set<std::int32_t>{points_before[3].track_id}));
    EXPECT_NE(out.text().find(" xyz_replaced=0 "), std::string::npos);
}

// With the real filter: true cameras, points moved off their positions; the
// consensus positions bring them back while no point leaves the list.
TEST(IntermediateStableConsensus, RealFilterMovesPointsTowardsTheTruth) {
    EngineStateFixture f(BoundedTrackLifecycle::ReconcileEveryCompleteBa, 0);
    IncrementalSfmEngineState& s = *f.state;
    std::mt19937 random(7);
    std::normal_distribution<double> noise(0.0, 0.03);
    for (TriangulatedPoint& point : s.points_3d_reg) {
        for (double& x : point.xyz) {
            x += noise(random);
        }
    }
    const std::size_t count = s.points_3d_reg.size();
    const double before = testing::pointRms(s.points_3d_reg, f.scene.true_points);
    testing::StreamCapture out(std::cout);
    testing::StreamCapture err(std::cerr);
    const IntermediateStableConsensusResult result =
        applyIntermediateStableConsensus("periodic", s.registered_cams, &s.points_3d_reg, *s.active_tracks,
                                         s.keypoints, s.insertion_calibrations, &s.stale_track_ids);
    ASSERT_EQ(s.points_3d_reg.size(), count);
    EXPECT_GT(result.xyz_replaced, count / 2);
    EXPECT_EQ(result.xyz_replaced, result.filter.retained_track_ids.size());
    EXPECT_LT(testing::pointRms(s.points_3d_reg, f.scene.true_points), 0.5 * before);
    for (const std::int32_t id : result.filter.removed_track_ids) {
        EXPECT_TRUE(s.stale_track_ids.contains(id));
    }
}

TEST(IntermediateStableConsensus, BrokenFilterOutputsAreRuntimeChecks) {
    EngineStateFixture f(BoundedTrackLifecycle::ReconcileEveryCompleteBa, 0);
    IncrementalSfmEngineState& s = *f.state;
    TriangulatedPoint stranger;
    stranger.track_id = 1000000;
    TriangulatedPoint twice = s.points_3d_reg[0];
    const auto run = [&](const IntermediateConsensusFilter& filter) {
        return testing::failedCondition([&] {
            applyIntermediateStableConsensus("periodic", s.registered_cams, &s.points_3d_reg, *s.active_tracks,
                                             s.keypoints, s.insertion_calibrations, &s.stale_track_ids, filter);
        });
    };
    EXPECT_EQ(run(fakeFilter({stranger}, {})), "replaced_points == filtered.points.size()");
    EXPECT_EQ(run(fakeFilter({twice, twice}, {})), "inserted.second");
    EXPECT_EQ(testing::failedCondition([&] {
                  applyIntermediateStableConsensus("periodic", s.registered_cams, nullptr, *s.active_tracks,
                                                   s.keypoints, s.insertion_calibrations, &s.stale_track_ids,
                                                   fakeFilter({}, {}));
              }),
              "points != nullptr");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
