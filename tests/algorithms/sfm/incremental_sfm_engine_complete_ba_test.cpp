// The complete bundle adjustment transaction of the incremental engine: an
// applied solve improves a perturbed reconstruction, every rollback leaves
// the caller's state exactly as it was, the solver and control selection
// choices, passive tracks, held-out validation and thread independence.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/incremental_sfm_engine_complete_ba.h"
#include "algorithms/sfm/incremental_sfm_engine_final_ba_report.h"
#include "complete_ba_scene.h"
#include "rassert_capture.h"
#include "stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::CompleteBaRun;
using testing::CompleteBaScene;

CompleteBaRun runOn(CompleteBaScene& s,
                    const IncrementalFinalBaConfig& config,
                    CompleteBaTrigger trigger = CompleteBaTrigger::Final,
                    bool use_retained = false,
                    std::int32_t seed_a = 0,
                    std::int32_t seed_b = 1) {
    CompleteBaRun run;
    testing::StreamCapture out(std::cout);
    testing::StreamCapture err(std::cerr);
    run.report = runIncrementalFinalBa(&s.cameras, &s.points, &s.calibration, s.tracks, s.keypoints, s.intrinsics,
                                       seed_a, seed_b, config, s.stale, use_retained, trigger, 4, 2);
    run.out = out.text();
    return run;
}

// The lines of `text` that start with `tag`.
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

bool sameBytes(const std::vector<RegisteredCamera>& a, const std::vector<RegisteredCamera>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].image_id != b[i].image_id || std::memcmp(a[i].pose.data(), b[i].pose.data(), sizeof(a[i].pose)) != 0) {
            return false;
        }
    }
    return true;
}

bool sameBytes(const std::vector<TriangulatedPoint>& a, const std::vector<TriangulatedPoint>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].track_id != b[i].track_id || std::memcmp(a[i].xyz.data(), b[i].xyz.data(), sizeof(a[i].xyz)) != 0) {
            return false;
        }
    }
    return true;
}

bool sameBytes(const SfmCalibrationState& a, const SfmCalibrationState& b) {
    if (a.groups.size() != b.groups.size() || a.group_by_image != b.group_by_image) {
        return false;
    }
    for (std::size_t i = 0; i < a.groups.size(); ++i) {
        if (a.groups[i].group_id != b.groups[i].group_id || a.groups[i].free_mask != b.groups[i].free_mask ||
            std::memcmp(&a.groups[i].calibration, &b.groups[i].calibration, sizeof(MetashapeFrameCalibration)) != 0) {
            return false;
        }
    }
    return true;
}

// One calibration group, every camera and point moved off the truth: the
// complete adjustment is applied and brings cameras and points back towards
// the truth. (With both group lists carrying the same id this once failed in
// Stage 0 and rolled every complete adjustment back.)
TEST(IncrementalCompleteBa, OneGroupPerturbedSceneIsAppliedAndMovesTowardsTheTruth) {
    CompleteBaScene s = testing::makeOneGroupScene(5);
    const double points_before = testing::pointRms(s.points, s.true_points);
    const double cameras_before = testing::cameraCentreRms(s.cameras, s.true_cameras);
    const CompleteBaRun run = runOn(s, testing::smallCompleteBaConfig());
    const IncrementalFinalBaReport& r = run.report;
    ASSERT_EQ(r.state, "APPLIED") << r.reason;
    EXPECT_TRUE(r.applied);
    EXPECT_FALSE(r.rolled_back);
    EXPECT_TRUE(r.solver_success);
    EXPECT_TRUE(r.reason == "ALL_INTERNAL_GATES_PASSED" || r.reason == "GEOMETRY_APPLIED_CORE8_ROLLED_BACK") << r.reason;
    EXPECT_GE(r.stages, 1);
    EXPECT_LT(r.cost_after, r.cost_before);
    EXPECT_GT(r.final_active_observations, 0);
    EXPECT_EQ(r.calibration_groups, 1);
    EXPECT_EQ(r.cameras, 6);
    EXPECT_GT(r.camera_center_p95_movement, 0.0);
    EXPECT_LT(testing::pointRms(s.points, s.true_points), 0.5 * points_before);
    EXPECT_LT(testing::cameraCentreRms(s.cameras, s.true_cameras), 0.5 * cameras_before);
    EXPECT_FALSE(r.final_ba_verified_track_ids.empty());
    EXPECT_TRUE(std::is_sorted(r.final_ba_verified_track_ids.begin(), r.final_ba_verified_track_ids.end()));
    ASSERT_EQ(linesWith(run.out, "[incremental-final-ba] RESULT").size(), 1U);
    EXPECT_NE(run.out.find("[incremental-final-ba] RESULT trigger=final accepted_camera_additions=4 "
                           "configured_camera_interval=2 state=APPLIED"),
              std::string::npos);
    EXPECT_EQ(linesWith(run.out, "[incremental-final-ba] GROUP").size(), 1U);
}

// Every orderly rollback leaves cameras, points and calibrations bit for bit
// as they were and still writes exactly one RESULT line.
TEST(IncrementalCompleteBa, RollbacksLeaveTheStateUntouched) {
    struct Case {
        const char* name;
        void (*prepare)(CompleteBaScene&, IncrementalFinalBaConfig&, std::int32_t& seed_b);
        const char* state;
        const char* reason;
        bool start_line;
    };
    const Case cases[] = {
        {"disabled", [](CompleteBaScene&, IncrementalFinalBaConfig& c, std::int32_t&) { c.enabled = false; },
         "SKIPPED_DISABLED", "CONFIG_DISABLED", false},
        {"camera without owner",
         [](CompleteBaScene& s, IncrementalFinalBaConfig&, std::int32_t&) { s.calibration.group_by_image.erase(3); },
         "ROLLED_BACK", "INCOMPLETE_CALIBRATION_OWNERSHIP", true},
        {"owner group missing",
         [](CompleteBaScene& s, IncrementalFinalBaConfig&, std::int32_t&) { s.calibration.group_by_image[3] = 9; },
         "ROLLED_BACK", "INCOMPLETE_CALIBRATION_OWNERSHIP", true},
        {"duplicate group",
         [](CompleteBaScene& s, IncrementalFinalBaConfig&, std::int32_t&) {
             s.calibration.groups.push_back(s.calibration.groups.front());
         },
         "ROLLED_BACK", "DUPLICATE_CALIBRATION_GROUP", true},
        {"seed not registered", [](CompleteBaScene&, IncrementalFinalBaConfig&, std::int32_t& seed_b) { seed_b = 40; },
         "ROLLED_BACK", "GAUGE_BASELINE_CHANGED", true},
        {"too few held-out tracks",
         [](CompleteBaScene&, IncrementalFinalBaConfig& c, std::int32_t&) {
             c.held_out_complete_ba = true;
             c.minimum_held_out_tracks = 100000;
         },
         "ROLLED_BACK", "HELD_OUT_INSUFFICIENT_TRACKS", true},
        {"held-out shadow rejection",
         [](CompleteBaScene&, IncrementalFinalBaConfig& c, std::int32_t&) {
             c.held_out_complete_ba = true;
             c.minimum_held_out_tracks = 3;
             c.held_out_thresholds.maximum_median_reprojection_ratio = 1e-6;
             c.held_out_strong_p95_ratio = 1e-6;
         },
         "ROLLED_BACK", "HELD_OUT_MEDIAN_NOT_IMPROVED", true},
        {"control selection failure",
         [](CompleteBaScene&, IncrementalFinalBaConfig& c, std::int32_t&) {
             c.target_projections_per_camera = 10;
             c.control_track_ranking = static_cast<BaControlTrackRanking>(9);
         },
         "ROLLED_BACK", "CONTROL_SELECTION_FAILED:INVALID_TRACK_RANKING", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CompleteBaScene s = testing::makeOneGroupScene(5);
        IncrementalFinalBaConfig config = testing::smallCompleteBaConfig();
        std::int32_t seed_b = 1;
        c.prepare(s, config, seed_b);
        const CompleteBaScene before = s;
        const CompleteBaRun run = runOn(s, config, CompleteBaTrigger::Periodic, false, 0, seed_b);
        EXPECT_EQ(run.report.state, c.state);
        EXPECT_EQ(run.report.reason, c.reason);
        EXPECT_FALSE(run.report.applied);
        EXPECT_TRUE(run.report.final_ba_verified_track_ids.empty());
        EXPECT_TRUE(sameBytes(s.cameras, before.cameras));
        EXPECT_TRUE(sameBytes(s.points, before.points));
        EXPECT_TRUE(sameBytes(s.calibration, before.calibration));
        EXPECT_EQ(linesWith(run.out, "[incremental-final-ba] RESULT").size(), 1U);
        EXPECT_EQ(linesWith(run.out, "[incremental-final-ba] START").size(), c.start_line ? 1U : 0U);
    }
}

TEST(IncrementalCompleteBa, HeldOutInsufficientTracksNamesBothReasons) {
    CompleteBaScene s = testing::makeOneGroupScene(0);
    IncrementalFinalBaConfig config = testing::smallCompleteBaConfig();
    config.held_out_complete_ba = true;
    config.minimum_held_out_tracks = 100000;
    const CompleteBaRun run = runOn(s, config);
    EXPECT_EQ(run.report.held_out_reason, "INSUFFICIENT_HELD_OUT_TRACKS");
    EXPECT_EQ(run.report.reason, "HELD_OUT_INSUFFICIENT_TRACKS");
    EXPECT_EQ(run.report.stages, 0);
    EXPECT_EQ(run.report.cost_before, -1.0);
    EXPECT_EQ(run.report.point_p95_movement, -1.0);
    EXPECT_EQ(linesWith(run.out, "[incremental-final-ba] HELD_OUT_PARTITION").size(), 1U);
}

TEST(IncrementalCompleteBa, DisabledRunPrintsItsDefaults) {
    CompleteBaScene s = testing::makeOneGroupScene(0);
    IncrementalFinalBaConfig config = testing::smallCompleteBaConfig();
    config.enabled = false;
    config.target_projections_per_camera = 123;
    const CompleteBaRun run = runOn(s, config);
    const std::vector<std::string> result = linesWith(run.out, "[incremental-final-ba] RESULT");
    ASSERT_EQ(result.size(), 1U);
    for (const char* field : {" state=SKIPPED_DISABLED ", " enabled=0 ", " attempted=0 ", " reason=CONFIG_DISABLED ",
                              " target_projections_per_camera=123 ", " cost=-1->-1 ", " point_p95_movement=-1 ",
                              " camera_center_p95_movement=-1 ", " elapsed_ms=0"}) {
        EXPECT_NE(result.front().find(field), std::string::npos) << field;
    }
    EXPECT_EQ(run.report.elapsed_ms, 0.0);
}

// Observations count where the keypoint is known in a registered image; a
// track left with one such observation is no BA track but its observation
// still counts. Without a cap the disabled selection line names the counts.
TEST(IncrementalCompleteBa, TracksAndObservationsOfTheProblem) {
    CompleteBaScene s = testing::makeOneGroupScene(0, 8);
    // Images 6 and 7 are not registered; their points stay.
    s.cameras.resize(6);
    std::int32_t observations = 0;
    std::int32_t ba_tracks = 0;
    std::unordered_set<std::int32_t> with_point;
    for (const TriangulatedPoint& p : s.points) {
        with_point.insert(p.track_id);
    }
    for (const FeatureTrack& track : s.tracks) {
        if (!with_point.contains(static_cast<std::int32_t>(track.track_id))) {
            continue;
        }
        std::int32_t kept = 0;
        for (const FeatureTrackObservation& o : track.observations) {
            kept += o.image_index < 6 ? 1 : 0;
        }
        observations += kept;
        ba_tracks += kept >= 2 ? 1 : 0;
    }
    const CompleteBaRun run = runOn(s, testing::smallCompleteBaConfig());
    ASSERT_EQ(run.report.state, "APPLIED") << run.report.reason;
    EXPECT_EQ(run.report.observations, observations);
    EXPECT_EQ(run.report.tracks, ba_tracks);
    EXPECT_LT(ba_tracks, static_cast<std::int32_t>(s.points.size()));
    EXPECT_EQ(run.report.control_selection_tracks_before, ba_tracks);
    EXPECT_EQ(run.report.control_selection_projections_after, observations);
    EXPECT_FALSE(run.report.control_selection_enabled);
    const std::vector<std::string> selection = linesWith(run.out, "[incremental-final-ba] CONTROL_SELECTION");
    ASSERT_EQ(selection.size(), 1U);
    EXPECT_EQ(selection.front(), "[incremental-final-ba] CONTROL_SELECTION trigger=final domain=full enabled=0 "
                                 "target_projections_per_camera=0 input_tracks=" + std::to_string(ba_tracks) +
                                     " selected_tracks=" + std::to_string(ba_tracks) + " selected_projections=" +
                                     std::to_string(observations) + " policy=all_eligible_observations");
}

TEST(IncrementalCompleteBa, ResultLineNamesAnUnknownTrigger) {
    IncrementalFinalBaReport report;
    report.trigger = static_cast<CompleteBaTrigger>(7);
    report.requested_linear_solver = 9;
    testing::StreamCapture out(std::cout);
    logFinalBaResult(report);
    EXPECT_EQ(out.text().rfind("[incremental-final-ba] RESULT trigger=unknown accepted_camera_additions=0 ", 0), 0U);
    EXPECT_NE(out.text().find(" requested_linear_solver=invalid effective_linear_solver=sparse_schur "),
              std::string::npos);
    EXPECT_NE(out.text().find(" held_out_hashes=0/0 "), std::string::npos);
    EXPECT_EQ(out.text().back(), '\n');
}

// The bounded dense Schur choice switches sparse Schur to dense Schur for at
// most the configured number of cameras (6 here), and never with limit 0 or
// another requested solver.
TEST(IncrementalCompleteBa, BoundedDenseSchurChoice) {
    struct Case {
        std::int32_t solver;
        std::int32_t limit;
        ba::BaLinearSolverKind effective;
        bool selected;
    };
    const Case cases[] = {
        {0, 6, ba::BaLinearSolverKind::DenseSchur, true},
        {0, 5, ba::BaLinearSolverKind::SparseSchur, false},
        {0, 0, ba::BaLinearSolverKind::SparseSchur, false},
        {2, 6, ba::BaLinearSolverKind::IterativeSchur, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        CompleteBaScene s = testing::makeOneGroupScene(0);
        IncrementalFinalBaConfig config = testing::smallCompleteBaConfig();
        config.enabled = true;
        config.complete_ba_solver = c.solver;
        config.dense_schur_maximum_independent_cameras = c.limit;
        s.calibration.group_by_image.erase(2);  // roll back right after the START line
        const CompleteBaRun run = runOn(s, config);
        EXPECT_EQ(run.report.effective_linear_solver, static_cast<std::int32_t>(c.effective));
        EXPECT_EQ(run.report.bounded_dense_schur_selected, c.selected);
        const std::string start = linesWith(run.out, "[incremental-final-ba] START").front();
        EXPECT_NE(start.find(std::string(" effective_linear_solver=") + ba::baLinearSolverKindName(c.effective)),
                  std::string::npos);
    }
}

// With the point state bounded, the control selection's unselected tracks
// are passive, are not re-triangulated (deferred) and are not verified;
// the selected ids are reported ascending.
TEST(IncrementalCompleteBa, ControlSelectionWithBoundedPointState) {
    CompleteBaScene s = testing::makeOneGroupScene(5, 8);
    IncrementalFinalBaConfig config = testing::smallCompleteBaConfig();
    config.target_projections_per_camera = 40;
    config.bounded_track_lifecycle = BoundedTrackLifecycle::SelectedOnly;
    const CompleteBaRun run = runOn(s, config);
    const IncrementalFinalBaReport& r = run.report;
    ASSERT_EQ(r.state, "APPLIED") << r.reason;
    ASSERT_TRUE(r.control_selection_applied);
    EXPECT_LT(r.control_selection_tracks_after, r.control_selection_tracks_before);
    EXPECT_EQ(r.selected_track_ids.size(), static_cast<std::size_t>(r.control_selection_tracks_after));
    EXPECT_TRUE(std::is_sorted(r.selected_track_ids.begin(), r.selected_track_ids.end()));
    EXPECT_EQ(r.passive_retriangulation_tracks, 0);
    for (const std::int32_t id : r.final_ba_verified_track_ids) {
        EXPECT_TRUE(std::binary_search(r.selected_track_ids.begin(), r.selected_track_ids.end(), id)) << id;
    }
    const std::vector<std::string> passive = linesWith(run.out, "[incremental-final-ba] PASSIVE_RETRIANGULATION");
    ASSERT_EQ(passive.size(), 1U);
    EXPECT_NE(passive.front().find(" action=defer_or_discard_until_terminal_policy"), std::string::npos);
    EXPECT_EQ(linesWith(run.out, "[incremental-final-ba] CONTROL_SELECTION trigger=final domain=full enabled=1").size(),
              1U);
}

// Reconciling every complete adjustment: passive tracks are re-triangulated
// against the solved cameras, each either replaced or retained, and the
// replaced ones count as verified; no selected ids are kept.
TEST(IncrementalCompleteBa, ControlSelectionReconciledRetriangulatesPassiveTracks) {
    CompleteBaScene s = testing::makeOneGroupScene(5, 8);
    const CompleteBaScene before = s;
    IncrementalFinalBaConfig config = testing::smallCompleteBaConfig();
    config.target_projections_per_camera = 40;
    const CompleteBaRun run = runOn(s, config);
    const IncrementalFinalBaReport& r = run.report;
    ASSERT_EQ(r.state, "APPLIED") << r.reason;
    ASSERT_TRUE(r.control_selection_applied);
    EXPECT_TRUE(r.selected_track_ids.empty());
    EXPECT_EQ(r.passive_retriangulation_tracks, r.control_selection_tracks_before - r.control_selection_tracks_after);
    EXPECT_EQ(r.passive_retriangulation_replaced_points + r.passive_retriangulation_retained_points,
              r.passive_retriangulation_tracks);
    EXPECT_GT(r.passive_retriangulation_replaced_points, 0);
    for (const std::int32_t id : r.passive_retriangulated_track_ids) {
        EXPECT_TRUE(std::binary_search(r.final_ba_verified_track_ids.begin(), r.final_ba_verified_track_ids.end(), id));
    }
    // The re-triangulated passive points are closer to the truth than the
    // perturbed positions they replaced.
    const auto rms_of = [&](const std::vector<TriangulatedPoint>& points) {
        std::vector<TriangulatedPoint> chosen;
        std::vector<TriangulatedPoint> truth;
        for (const std::int32_t id : r.passive_retriangulated_track_ids) {
            const auto by_id = [&](const TriangulatedPoint& p) { return p.track_id == id; };
            chosen.push_back(*std::find_if(points.begin(), points.end(), by_id));
            truth.push_back(*std::find_if(s.true_points.begin(), s.true_points.end(), by_id));
        }
        return testing::pointRms(chosen, truth);
    };
    EXPECT_LT(rms_of(s.points), 0.7 * rms_of(before.points));
}

// Stale retained points stay passive unless their information may be used.
TEST(IncrementalCompleteBa, StaleTracksArePassiveUnlessRetainedPointsAreUsed) {
    for (const bool use_retained : {false, true}) {
        SCOPED_TRACE(use_retained);
        CompleteBaScene s = testing::makeOneGroupScene(5);
        for (std::size_t i = 0; i < s.points.size(); i += 7) {
            s.stale.insert(s.points[i].track_id);
        }
        const CompleteBaRun run = runOn(s, testing::smallCompleteBaConfig(), CompleteBaTrigger::Final, use_retained);
        ASSERT_EQ(run.report.state, "APPLIED") << run.report.reason;
        const std::string policy = linesWith(run.out, "[incremental-final-ba] RETAINED_POINT_POLICY").front();
        EXPECT_NE(policy.find(use_retained ? " information_use=enabled_compatibility"
                                           : " information_use=disabled_until_retriangulated"),
                  std::string::npos);
        // Stale tracks are retriangulated after the solve either way.
        EXPECT_GT(run.report.passive_retriangulation_tracks, 0);
        const bool stale_direct =
            std::any_of(run.report.direct_ba_variable_track_ids.begin(), run.report.direct_ba_variable_track_ids.end(),
                        [&](std::int32_t id) { return s.stale.contains(id); });
        EXPECT_EQ(stale_direct, use_retained);
    }
}

TEST(IncrementalCompleteBa, FixedPolicyKeepsCalibrationValues) {
    CompleteBaScene s = testing::makeOneGroupScene(5);
    const SfmCalibrationState before = s.calibration;
    IncrementalFinalBaConfig config = testing::smallCompleteBaConfig();
    config.requested_policy = FinalBaIntrinsicsPolicy::Fixed;
    const CompleteBaRun run = runOn(s, config);
    ASSERT_EQ(run.report.state, "APPLIED") << run.report.reason;
    EXPECT_EQ(run.report.requested_free_dimensions, "none");
    EXPECT_EQ(run.report.reason, "ALL_INTERNAL_GATES_PASSED");
    EXPECT_FALSE(run.report.intrinsics_stage_attempted);
    ASSERT_EQ(s.calibration.groups.size(), 1U);
    EXPECT_EQ(std::memcmp(&s.calibration.groups[0].calibration, &before.groups[0].calibration,
                          sizeof(MetashapeFrameCalibration)),
              0);
}

TEST(IncrementalCompleteBa, BrokenSettingsAreRuntimeChecks) {
    struct Case {
        const char* condition;
        void (*prepare)(IncrementalFinalBaConfig&);
    };
    const Case cases[] = {
        {"lifecycle_policy.valid",
         [](IncrementalFinalBaConfig& c) { c.bounded_track_lifecycle = static_cast<BoundedTrackLifecycle>(4); }},
        {"config.target_projections_per_camera >= 0", [](IncrementalFinalBaConfig& c) { c.target_projections_per_camera = -1; }},
        {"config.dense_schur_maximum_independent_cameras >= 0",
         [](IncrementalFinalBaConfig& c) { c.dense_schur_maximum_independent_cameras = -1; }},
        {"!config.required_intrinsics.empty()",
         [](IncrementalFinalBaConfig& c) { c.required_intrinsics = fixedIntrinsicsFreeMask(); }},
        {"explicit_mask != config.explicit_group_free_masks.end()",
         [](IncrementalFinalBaConfig& c) { c.explicit_group_free_masks[5] = focalOnlyIntrinsicsFreeMask(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        CompleteBaScene s = testing::makeOneGroupScene(0);
        IncrementalFinalBaConfig config = testing::smallCompleteBaConfig();
        c.prepare(config);
        EXPECT_EQ(testing::failedCondition([&] { runOn(s, config); }), c.condition);
    }
    CompleteBaScene s = testing::makeOneGroupScene(0);
    EXPECT_EQ(testing::failedCondition([&] {
                  runIncrementalFinalBa(nullptr, &s.points, &s.calibration, s.tracks, s.keypoints, s.intrinsics, 0, 1,
                                        testing::smallCompleteBaConfig(), s.stale, false, CompleteBaTrigger::Final, 0, 0);
              }),
              "cameras != nullptr && points != nullptr && calibration_state != nullptr");
}

// Held-out validation: the periodic adjustment goes through the shadow
// gate; the final one with core8 and no refit solves directly.
TEST(IncrementalCompleteBa, HeldOutPaths) {
    {
        CompleteBaScene s = testing::makeOneGroupScene(5, 8);
        IncrementalFinalBaConfig config = testing::smallCompleteBaConfig();
        config.held_out_complete_ba = true;
        config.minimum_held_out_tracks = 3;
        const CompleteBaRun run = runOn(s, config, CompleteBaTrigger::Periodic);
        EXPECT_EQ(linesWith(run.out, "[incremental-final-ba] HELD_OUT_SHADOW_START").size(), 1U);
        EXPECT_TRUE(run.report.held_out_attempted);
        EXPECT_GT(run.report.held_out_tracks, 0);
        // The shadow solve on training tracks from a perturbed start clearly
        // beats the before-state on the held-out tracks.
        ASSERT_TRUE(run.report.held_out_accepted) << run.report.held_out_reason;
        EXPECT_EQ(run.report.state, "APPLIED") << run.report.reason;
        EXPECT_TRUE(run.report.held_out_full_refit_applied);
        EXPECT_EQ(run.report.reason.rfind("ALL_INTERNAL_AND_HELD_OUT_GATES_PASSED", 0), 0U);
        EXPECT_LT(run.report.held_out_median_px_after, run.report.held_out_median_px_before);
    }
    {
        CompleteBaScene s = testing::makeOneGroupScene(5, 8);
        IncrementalFinalBaConfig config = testing::smallCompleteBaConfig();
        config.held_out_complete_ba = true;
        config.minimum_held_out_tracks = 3;
        const CompleteBaRun run = runOn(s, config, CompleteBaTrigger::Final);
        EXPECT_EQ(run.report.held_out_reason, "REQUIRED_CORE8_DIRECT_FULL_SOLVE");
        EXPECT_EQ(linesWith(run.out, "[incremental-final-ba] HELD_OUT_SHADOW_START").size(), 0U);
        EXPECT_EQ(run.report.state, "APPLIED") << run.report.reason;
    }
    {
        CompleteBaScene s = testing::makeOneGroupScene(5, 8);
        IncrementalFinalBaConfig config = testing::smallCompleteBaConfig();
        config.held_out_complete_ba = true;
        config.minimum_held_out_tracks = 3;
        config.post_ba_three_sigma_refit = true;
        config.select_core8_against_fixed = true;
        const CompleteBaRun run = runOn(s, config, CompleteBaTrigger::Final);
        EXPECT_EQ(linesWith(run.out, "[incremental-final-ba] REFIT_SELECTOR_GATE").size(), 1U);
        EXPECT_EQ(linesWith(run.out, "[incremental-final-ba] CORE8_SELECTOR_GATE").size(), 1U);
        EXPECT_EQ(linesWith(run.out, "[incremental-final-ba] REFIT_SELECTOR_FULL_SOLVE").size(), 1U);
        EXPECT_TRUE(run.report.held_out_accepted);
        EXPECT_EQ(run.report.state, "APPLIED") << run.report.reason;
    }
}

// Everything the transaction decides itself (selection, passive
// re-triangulation with as many workers as solver threads, verified ids,
// gates) is the same with one and with eight threads. The solver's own
// multi-threaded Schur arithmetic sums in another order, so the solved
// values agree to rounding, not bit for bit; repeated runs with one thread
// agree exactly.
TEST(IncrementalCompleteBa, SameDecisionsWithOneAndEightThreads) {
    std::vector<CompleteBaScene> scenes;
    std::vector<IncrementalFinalBaReport> reports;
    for (const std::int32_t threads : {1, 8, 1}) {
        CompleteBaScene s = testing::makeOneGroupScene(5, 8);
        IncrementalFinalBaConfig config = testing::smallCompleteBaConfig();
        config.final_ba_solver_threads = threads;
        config.target_projections_per_camera = 40;
        reports.push_back(runOn(s, config).report);
        scenes.push_back(std::move(s));
    }
    ASSERT_EQ(reports[0].state, "APPLIED");
    for (std::size_t k = 1; k < reports.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(reports[k].state, reports[0].state);
        EXPECT_EQ(reports[k].reason, reports[0].reason);
        EXPECT_EQ(reports[k].final_ba_verified_track_ids, reports[0].final_ba_verified_track_ids);
        EXPECT_EQ(reports[k].passive_retriangulated_track_ids, reports[0].passive_retriangulated_track_ids);
        EXPECT_EQ(reports[k].passive_retained_track_ids, reports[0].passive_retained_track_ids);
        EXPECT_EQ(reports[k].control_selection_camera_order_hash, reports[0].control_selection_camera_order_hash);
        EXPECT_NEAR(reports[k].cost_after, reports[0].cost_after, 1e-9 * reports[0].cost_after);
        for (std::size_t i = 0; i < scenes[0].points.size(); ++i) {
            for (std::size_t a = 0; a < 3; ++a) {
                ASSERT_NEAR(scenes[k].points[i].xyz[a], scenes[0].points[i].xyz[a], 1e-7);
            }
        }
    }
    EXPECT_TRUE(sameBytes(scenes[0].cameras, scenes[2].cameras));
    EXPECT_TRUE(sameBytes(scenes[0].points, scenes[2].points));
    EXPECT_TRUE(sameBytes(scenes[0].calibration, scenes[2].calibration));
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
