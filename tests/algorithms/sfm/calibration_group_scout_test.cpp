#include "algorithms/sfm/calibration_group_scout.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <iostream>
#include <string>
#include <vector>

#include "algorithms/sfm/calibration_group_scout_run_config.h"
#include "algorithms/sfm/calibration_group_scout_stages.h"
#include "algorithms/sfm/calibration_group_scout_trials.h"
#include "algorithms/sfm/fisheye_native_seed_selector.h"
#include "algorithms/sfm/fisheye_scout_scene.h"
#include "algorithms/sfm/rassert_capture.h"
#include "algorithms/sfm/stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::FisheyeScoutScene;

constexpr double kStartScale = 1.1;  // the group starts 10 % long

const FisheyeScoutScene& scoutScene() {
    static const FisheyeScoutScene scene = testing::makeFisheyeScoutScene(testing::fisheyeSceneOptions(8, 23));
    return scene;
}

// One scout call over the scene with the group's calibration `scale` times
// the truth; the forced seed is the native fisheye seed pair, as the
// alignment runner passes it.
struct ScoutCall {
    const FisheyeScoutScene& scene = scoutScene();
    SfmCalibrationState state = testing::fisheyeCalibrationState(scene.scene.options, kStartScale);
    std::vector<std::int32_t> geometry = scene.image_ids;
    std::vector<double> scales = productionCalibrationScoutFocalScales();
    std::vector<double> k1 = productionCalibrationScoutK1Values();
    std::vector<double> k2{0.0};
    std::vector<double> k3{0.0};
    std::vector<double> k4{0.0};
    std::pair<std::int32_t, std::int32_t> seed_pair{-1, -1};
    EquidistantCalibrationScoutConfig config;

    explicit ScoutCall(std::int32_t threads = 1) {
        config.stages.seed = testing::centralSeed;
        config.coarse_candidate_workers = threads;
        config.dense_total_thread_budget = threads;
        config.core8_solver_threads = productionCalibrationScoutCore8SolverThreads(threads);
        const test_support::SyntheticScene* generated = &scene.scene;
        config.stages.run_incremental_sfm = [generated](const CalibrationScoutRunRequest& request,
                                                        const IncrementalSfmConfig& run_config) {
            return testing::sceneIncrementalRun(*generated, request, run_config);
        };
        config.stages.run_final_ba = testing::stagedFinalBa;
    }

    EquidistantCalibrationScoutResult run() {
        const SfmProjectionAdapters adapters =
            buildSfmProjectionAdapters(state, static_cast<std::int32_t>(scene.image_ids.size()), true);
        if (seed_pair.first < 0) {
            const FisheyeNativeSeedSelection native = selectFisheyeNativeSeedPair(
                scene.image_ids, scene.pairs, scene.keypoints, adapters.metashape_by_image, 2);
            EXPECT_TRUE(native.success) << native.reason;
            seed_pair = native.selected_pair;
        }
        testing::StreamCapture quiet(std::cout);
        return estimateEquidistantCalibrationFromSeedAndThirdView(
            scene.image_ids, scene.tracks, scene.covisibility, scene.pairs, scene.keypoints, adapters.pinhole_by_image,
            adapters.metashape_by_image, state, scene.image_sizes, geometry, scales, k1, k2, k3, k4, seed_pair.first,
            seed_pair.second, 4, config);
    }
};

double scoutedFocal(const EquidistantCalibrationScoutResult& result) {
    return result.calibration_state.groups.at(0).calibration.f;
}

// The main road: a group started 10 % long is scouted back to its focal
// length, identically at thread budgets 1 and 8.
TEST(EquidistantCalibrationScout, RecoversAFocalStartedTenPercentOff) {
    ScoutCall one(1);
    const EquidistantCalibrationScoutResult result = one.run();
    ASSERT_TRUE(result.accepted) << result.reason;
    EXPECT_EQ(result.reason, "DENSE_SHADOW_REFINEMENT_GAIN_ACCEPTED");
    ASSERT_EQ(result.candidates.size(), 91U);
    const EquidistantCalibrationCandidateReport& selected =
        result.candidates.at(static_cast<std::size_t>(result.selected_candidate_id));
    EXPECT_EQ(selected.exponent, -1);
    EXPECT_TRUE(selected.selected);
    EXPECT_TRUE(selected.coarse_winner);
    EXPECT_TRUE(selected.transfer_authorized);
    EXPECT_EQ(selected.transfer_reason, "REFINED_DENSE_SHADOW_TRANSFER_GATES_PASSED");
    EXPECT_EQ(result.selected_shadow_cameras, 8);
    const double truth = scoutScene().scene.options.focal_px;
    EXPECT_LT(std::abs(scoutedFocal(result) - truth) / truth, 1e-3) << scoutedFocal(result);
    std::cout << "[acceptance] equidistant scout from f x 1.1: selected_exponent=" << selected.exponent
              << " focal_px=" << scoutedFocal(result) << " truth_px=" << truth
              << " relative_error=" << std::abs(scoutedFocal(result) - truth) / truth
              << " dense_p95_px=" << selected.p95_px_before << " refined_p95_px=" << selected.p95_px_after << " elapsed_seconds=" << result.elapsed_seconds << "\n";
    EXPECT_EQ(result.shadow_image_ids, scoutScene().image_ids);
    // The baseline keeps the input calibration and exponent 0; every dense
    // finalist also had its micro shadow, now replaced by the dense one.
    EXPECT_TRUE(result.candidates[0].baseline);
    EXPECT_EQ(result.candidates[0].exponent, 0);
    EXPECT_EQ(result.candidates[1].exponent, -6);
    int finalists = 0;
    for (const EquidistantCalibrationCandidateReport& report : result.candidates) {
        if (report.unified_dense_shortlisted) {
            ++finalists;
            EXPECT_TRUE(report.unified_micro_attempted);
            EXPECT_EQ(report.shadow_cameras, 8);
            EXPECT_EQ(report.shadow_rounds, 6);
        }
    }
    EXPECT_EQ(finalists, 3);
    EXPECT_EQ(result.dense_workers, 1);
    EXPECT_EQ(result.coarse_candidate_workers, 1);

    // The scout's own parallel stages at a budget of 8; the adjustment keeps
    // its solver threads, whose sums are its own business.
    ScoutCall eight(8);
    eight.config.core8_solver_threads = one.config.core8_solver_threads;
    const EquidistantCalibrationScoutResult parallel = eight.run();
    EXPECT_EQ(parallel.dense_workers, 3);
    EXPECT_EQ(parallel.dense_threads_per_finalist, 2);
    EXPECT_EQ(parallel.selected_candidate_id, result.selected_candidate_id);
    EXPECT_EQ(scoutedFocal(parallel), scoutedFocal(result));
    EXPECT_EQ(parallel.calibration_state.groups.at(0).calibration.k1, result.calibration_state.groups.at(0).calibration.k1);
    ASSERT_EQ(parallel.candidates.size(), result.candidates.size());
    for (std::size_t i = 0; i < result.candidates.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& a = result.candidates[i];
        const auto& b = parallel.candidates[i];
        EXPECT_EQ(a.seed_validated_points, b.seed_validated_points);
        EXPECT_EQ(a.shadow_cameras, b.shadow_cameras);
        EXPECT_EQ(a.shadow_points, b.shadow_points);
        EXPECT_EQ(a.shadow_reliable_points_20px, b.shadow_reliable_points_20px);
        EXPECT_EQ(a.shadow_p95_px, b.shadow_p95_px);
        EXPECT_EQ(a.unified_dense_rank, b.unified_dense_rank);
        EXPECT_EQ(a.selection_rank, b.selection_rank);
    }
}

TEST(EquidistantCalibrationScout, EntryGatesEndBeforeAnyTrial) {
    struct Case {
        const char* name;
        std::function<void(ScoutCall&)> change;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"one geometry image twice", [](ScoutCall& c) { c.geometry = {3, 3}; }, "FEWER_THAN_TWO_SCALABLE_IMAGES"},
        {"frame group",
         [](ScoutCall& c) { c.state.groups[0].calibration.projection = CentralCameraProjection::Frame; },
         "PROJECTION_NOT_FISHEYE"},
        {"two distinct scales", [](ScoutCall& c) { c.scales = {1.0, 1.0, 1.1}; }, "INSUFFICIENT_CALIBRATION_CANDIDATES"},
        {"no k4", [](ScoutCall& c) { c.k4.clear(); }, "INSUFFICIENT_CALIBRATION_CANDIDATES"},
        {"failing seed",
         [](ScoutCall& c) {
             c.config.stages.seed = [](const CalibrationScoutSeedRequest&) {
                 CalibrationScoutSeed seed;
                 seed.failure_reason = "NO_VALID_ESSENTIAL_SEED";
                 return seed;
             };
         },
         "BASELINE_SEED_FAILED:NO_VALID_ESSENTIAL_SEED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScoutCall call;
        call.seed_pair = {0, 1};
        std::atomic<int> runs{0};
        c.change(call);
        call.config.stages.run_incremental_sfm = [&runs](const CalibrationScoutRunRequest&, const IncrementalSfmConfig&) {
            ++runs;
            return CalibrationScoutRunOutcome{};
        };
        const EquidistantCalibrationScoutResult result = call.run();
        EXPECT_FALSE(result.accepted);
        EXPECT_EQ(result.reason, c.reason);
        EXPECT_TRUE(result.candidates.empty());
        EXPECT_EQ(runs.load(), 0);
        EXPECT_EQ(result.calibration_state.groups[0].calibration.f, call.state.groups[0].calibration.f);
    }
    // The policy line names the distinct images and the one group.
    ScoutCall frame;
    frame.seed_pair = {0, 1};
    frame.state.groups[0].calibration.projection = CentralCameraProjection::Frame;
    const SfmProjectionAdapters adapters = buildSfmProjectionAdapters(frame.state, 8, true);
    testing::StreamCapture lines(std::cout);
    estimateEquidistantCalibrationFromSeedAndThirdView(
        frame.scene.image_ids, frame.scene.tracks, frame.scene.covisibility, frame.scene.pairs, frame.scene.keypoints,
        adapters.pinhole_by_image, adapters.metashape_by_image, frame.state, frame.scene.image_sizes, {1, 2, 2, 5},
        frame.scales, frame.k1, frame.k2, frame.k3, frame.k4, 0, 1, 4, frame.config);
    EXPECT_EQ(lines.text(),
              "[calibration-group-scout] RESULT accepted=0 reason=PROJECTION_NOT_FISHEYE policy=fisheye_central_only "
              "scalable_images=3 calibration_groups=1 action=keep_initial seed=2391\n");
}

// A candidate whose seed succeeds without a single point must only lose its
// shadow: the incremental run refuses such a seed, and that refusal used to
// end the whole scout (and the alignment) from inside the micro stage.
TEST(EquidistantCalibrationScout, PointlessCandidateSeedOnlyLosesItsShadow) {
    ScoutCall call(4);
    call.config.stages.seed = [](const CalibrationScoutSeedRequest& request) {
        // The smallest focal scale leaves a posed pair without a point in
        // front of both cameras.
        CalibrationScoutSeed seed = testing::centralSeed(request);
        if (request.metashape_by_image->at(request.forced_image_a).f < 220.0 * 1.1 * std::pow(1.1, -5.5)) {
            seed.seed_points.clear();
        }
        return seed;
    };
    const EquidistantCalibrationScoutResult result = call.run();
    ASSERT_TRUE(result.accepted) << result.reason;
    for (const EquidistantCalibrationCandidateReport& report : result.candidates) {
        if (report.exponent == -6) {
            EXPECT_TRUE(report.seed_success);
            EXPECT_FALSE(report.shadow_evaluated);
            EXPECT_FALSE(report.unified_micro_attempted);
            EXPECT_FALSE(report.selection_eligible);
        }
    }
}

TEST(EquidistantCalibrationScout, TransferGateDecidesTheOutcome) {
    const auto with_ba = [](std::function<void(CalibrationScoutFinalBaReport&, std::vector<RegisteredCamera>&)> edit) {
        return [edit](std::vector<RegisteredCamera>& cameras, std::vector<TriangulatedPoint>& points,
                      CameraInsertionCalibrationState& calibration, const CalibrationScoutFinalBaRequest& request) {
            CalibrationScoutFinalBaReport report = testing::stagedFinalBa(cameras, points, calibration, request);
            edit(report, cameras);
            return report;
        };
    };
    struct Case {
        const char* name;
        std::function<void(ScoutCall&)> change;
        bool accepted;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"refinement disabled", [](ScoutCall& c) { c.config.enable_focal_k1_refinement = false; }, false,
         "NO_CANDIDATE_IMPROVED_GROWTH_SHADOW"},
        {"near-null dimension",
         [&](ScoutCall& c) {
             c.config.stages.run_final_ba = with_ba([](auto& report, auto&) { report.near_null_dimensions = 1; });
         },
         false, "CALIBRATION_SCOUT_TRANSFER_REJECTED:REFINEMENT_NEAR_NULL_CALIBRATION"},
        {"adjustment not applied",
         [&](ScoutCall& c) {
             c.config.stages.run_final_ba = with_ba([](auto& report, auto&) {
                 report.applied = false;
                 report.reason = "COST_GREW";
             });
         },
         false, "CALIBRATION_SCOUT_TRANSFER_REJECTED:REFINEMENT_TRANSACTION_NOT_APPLIED:COST_GREW"},
        {"a camera lost",
         [&](ScoutCall& c) { c.config.stages.run_final_ba = with_ba([](auto&, auto& cameras) { cameras.pop_back(); }); },
         false, "CALIBRATION_SCOUT_TRANSFER_REJECTED:REFINED_DENSE_SHADOW_INCOMPLETE"},
        {"p95 gate below the noise",
         [](ScoutCall& c) { c.config.core8_transfer_maximum_complete_p95_px = 1e-3; }, false,
         "CALIBRATION_SCOUT_TRANSFER_REJECTED:REFINED_DENSE_SHADOW_P95_ABOVE_GATE"},
        {"winner on the grid boundary", [](ScoutCall& c) { c.scales = {std::pow(1.1, -1), 1.0, 1.1}; }, false,
         "BOUNDARY_FOCAL_CANDIDATE_SELECTED"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScoutCall call(4);
        c.change(call);
        const EquidistantCalibrationScoutResult result = call.run();
        EXPECT_EQ(result.accepted, c.accepted);
        EXPECT_EQ(result.reason, c.reason);
        const auto& selected = result.candidates.at(static_cast<std::size_t>(result.selected_candidate_id));
        if (std::string(c.reason) != "BOUNDARY_FOCAL_CANDIDATE_SELECTED") {
            // The baseline's dense shadow calibration comes back: the input one.
            EXPECT_TRUE(selected.baseline);
            EXPECT_EQ(scoutedFocal(result), call.state.groups[0].calibration.f);
        } else {
            EXPECT_EQ(selected.exponent, -1);
            EXPECT_TRUE(selected.transfer_authorized);
        }
    }
}

// The diagnostic paths production leaves off: a clean replay that decides
// the transfer, the engine replay around the refinement, and a proof-only
// override of the refined values.
TEST(EquidistantCalibrationScout, DiagnosticReplaysAndOverrides) {
    const std::unordered_map<std::int32_t, std::pair<double, double>> overrides{{0, {221.0, 0.0}}};
    struct Case {
        const char* name;
        std::function<void(ScoutCall&)> change;
        std::function<void(const EquidistantCalibrationCandidateReport&)> check;
    };
    const std::vector<Case> cases = {
        {"clean replay over the geometry images",
         [](ScoutCall& c) { c.config.enable_clean_transfer_replay = true; },
         [](const EquidistantCalibrationCandidateReport& r) {
             EXPECT_TRUE(r.clean_full_owner_replay_enabled);
             EXPECT_TRUE(r.clean_replay_seed_success);
             EXPECT_EQ(r.clean_replay_domain_cameras, 8);
             EXPECT_EQ(r.clean_full_owner_replay_cameras, 8);
             EXPECT_EQ(r.clean_full_owner_replay_reason, "COMPLETE_PRODUCTION_ENGINE_REPLAY");
             EXPECT_EQ(r.transfer_reason, "ALL_DIAGNOSTIC_CLEAN_REPLAY_TRANSFER_GATES_PASSED")
                 << r.clean_full_owner_replay_p95_px;
         }},
        {"clean replay with a tight gate",
         [](ScoutCall& c) {
             c.config.enable_clean_transfer_replay = true;
             c.config.core8_transfer_maximum_complete_p95_px = 1e-3;
         },
         [](const EquidistantCalibrationCandidateReport& r) {
             EXPECT_FALSE(r.transfer_authorized);
             EXPECT_EQ(r.transfer_reason, "DIAGNOSTIC_CLEAN_REPLAY_P95_ABOVE_GATE");
         }},
        {"engine replay and continuation",
         [](ScoutCall& c) { c.config.enable_engine_replay = true; },
         [](const EquidistantCalibrationCandidateReport& r) {
             EXPECT_TRUE(r.engine_replay_seed_success);
             EXPECT_EQ(r.engine_replay_cameras, 8);
             EXPECT_EQ(r.engine_replay_reason, "COMPLETE_PRODUCTION_ENGINE_REPLAY");
             EXPECT_EQ(r.continuation_reason, "COMPLETE_PRODUCTION_ENGINE_CONTINUATION");
             EXPECT_TRUE(r.transfer_authorized);
         }},
        {"refinement override",
         [&overrides](ScoutCall& c) { c.config.diagnostic_refinement_overrides = &overrides; },
         [](const EquidistantCalibrationCandidateReport& r) {
             EXPECT_TRUE(r.override_applied);
             EXPECT_EQ(r.override_f_after, 221.0);
             EXPECT_NEAR(r.override_f_before, 220.0, 0.22);
             EXPECT_EQ(r.refined_calibration_state.groups[0].calibration.f, 221.0);
             EXPECT_EQ(r.refined_calibration_state.groups[0].calibration.k1, 0.0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScoutCall call(4);
        c.change(call);
        testing::StreamCapture proof(std::cerr);
        const EquidistantCalibrationScoutResult result = call.run();
        const auto winner = std::find_if(result.candidates.begin(), result.candidates.end(),
                                         [](const auto& report) { return report.coarse_winner; });
        ASSERT_NE(winner, result.candidates.end());
        EXPECT_EQ(winner->exponent, -1);
        c.check(*winner);
    }
}

TEST(EquidistantCalibrationScoutSchedule, ShortlistPrefersDistinctScalesAndBudgetsSplitThreads) {
    std::vector<EquidistantCalibrationCandidateReport> reports(6);
    const std::vector<double> scales{1.0, 1.1, 1.1, 1.0, 0.9, 1.0};
    for (std::size_t i = 0; i < reports.size(); ++i) {
        reports[i].candidate_id = static_cast<std::int32_t>(i);
        reports[i].focal_scale = scales[i];
        reports[i].baseline = i == 0;
    }
    const auto ranked = [&](std::vector<int> order) {
        std::vector<const EquidistantCalibrationCandidateReport*> list;
        for (const int id : order) {
            list.push_back(&reports[static_cast<std::size_t>(id)]);
        }
        return list;
    };
    struct Case {
        const char* name;
        std::vector<int> eligible;
        std::size_t maximum;
        std::int32_t forced;
        std::vector<std::int32_t> expected;
    };
    const std::vector<Case> cases = {
        {"distinct scales first", {3, 2, 1, 0, 4}, 3, -1, {0, 2, 4}},
        {"then the ranking", {3, 2, 1, 0, 4}, 5, -1, {0, 2, 4, 3, 1}},
        {"only the baseline's scale", {5, 3, 0}, 3, -1, {0, 5, 3}},
        {"forced candidate", {3, 2, 1}, 3, 4, {0, 4}},
        {"forced baseline", {3, 2, 1}, 3, 0, {0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(calibrationScoutDenseShortlist(ranked(c.eligible), reports[0], c.maximum, c.forced, reports.size()),
                  c.expected);
    }
    EXPECT_FALSE(testing::failedCondition([&] { calibrationScoutDenseShortlist({}, reports[0], 3, 6, 6); }).empty());

    const std::vector<std::array<std::int32_t, 4>> budgets = {{3, 8, 3, 2}, {3, 2, 2, 1}, {1, 8, 1, 8}, {2, 1, 1, 1}};
    for (const auto& [finalists, budget, workers, threads] : budgets) {
        const CalibrationScoutDenseBudget split =
            calibrationScoutDenseBudget(static_cast<std::size_t>(finalists), budget);
        EXPECT_EQ(split.dense_workers, workers) << finalists << " " << budget;
        EXPECT_EQ(split.dense_threads_per_finalist, threads) << finalists << " " << budget;
    }
    EXPECT_EQ(testing::failedCondition([] { calibrationScoutDenseBudget(0, 8); }),
              "budget.dense_workers >= 1 && budget.dense_threads_per_finalist >= 1");
}

TEST(EquidistantCalibrationScoutGrid, BaselineFirstWithoutRepeatingIt) {
    const std::vector<EquidistantCalibrationCandidate> production = equidistantCalibrationCandidateGrid(
        productionCalibrationScoutFocalScales(), productionCalibrationScoutK1Values(), {0.0}, {0.0}, {0.0});
    EXPECT_EQ(production.size(), 91U);
    EXPECT_TRUE(production.front().baseline);
    const std::vector<EquidistantCalibrationCandidate> small = equidistantCalibrationCandidateGrid(
        {1.0, 1.0, -1.0, std::nan("")}, {0.0, 0.03}, {0.0}, {0.0}, {0.0});
    ASSERT_EQ(small.size(), 2U);
    EXPECT_EQ(small[1].k1, 0.03);
    EXPECT_EQ(small[1].focal_scale, 1.0);
    EXPECT_FALSE(small[1].baseline);
}

TEST(EquidistantCalibrationScoutGeometry, ProbesAndRigDispersion) {
    struct Case {
        std::size_t maximum;
        std::vector<std::int32_t> expected;
    };
    for (const Case& c : std::vector<Case>{{3, {3, 4, 6}}, {10, {3, 4, 5, 6}}, {1, {3}}, {0, {}}, {2, {3, 6}}}) {
        EXPECT_EQ(boundedIndependentProbeImages({1, 2, 3, 4, 5, 6}, 1, 2, c.maximum), c.expected) << c.maximum;
    }
    RelativePoseResult pose;
    pose.success = true;
    pose.translation = {1.0, 0.0, 0.0};
    RelativePoseResult opposite = pose;
    opposite.translation = {-2.0, 0.0, 0.0};
    RelativePoseResult turned = pose;
    turned.rotation = {1, 0, 0, 0, 0, -1, 0, 1, 0};  // 90 degrees about x
    turned.translation = {0.0, 1.0, 0.0};
    EXPECT_EQ(rigRelativePoseDispersion({pose}), std::make_pair(-1.0, -1.0));
    EXPECT_EQ(rigRelativePoseDispersion({pose, pose}), std::make_pair(0.0, 0.0));
    EXPECT_EQ(rigRelativePoseDispersion({pose, opposite}).second, 0.0);
    // Pairs: (pose, opposite) 0/0, (pose, turned) 90/90, (opposite, turned)
    // 90/90: the upper median of three is the middle value.
    const auto three = rigRelativePoseDispersion({pose, opposite, turned});
    EXPECT_NEAR(three.first, 90.0, 1e-9);
    EXPECT_NEAR(three.second, 90.0, 1e-9);
    RelativePoseResult still = pose;
    still.translation = {0.0, 0.0, 0.0};
    EXPECT_EQ(testing::failedCondition([&] { rigRelativePoseDispersion({pose, still}); }),
              "first_norm_squared > 0.0 && second_norm_squared > 0.0");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
