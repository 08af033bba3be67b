#include "algorithms/sfm/incremental_sfm_engine_trial.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/engine_registration_scene.h"
#include "algorithms/sfm/pose_algebra.h"
#include "algorithms/sfm/stream_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::StreamCapture;

// ---------------------------------------------------------------------------
// Admission checks

LocalBundleAdjustmentReport cleanReport() {
    LocalBundleAdjustmentReport report;
    report.success = true;
    report.observations = 100;
    report.initial_cost = 50.0;  // 0.5 per observation
    report.final_cost = 40.0;
    report.new_cam_obs = 40;
    return report;
}

TEST(CameraAdmissionTest, ChecksAndTheFirstRejectionReason) {
    struct Case {
        const char* name;
        std::int32_t phase;
        double baseline;
        void (*edit)(LocalBundleAdjustmentReport&);
        bool pairwise_fails;
        std::array<bool, 5> flags;  // gauge, cost, behind, rotation, pairwise
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"clean", 2, 0.2, [](LocalBundleAdjustmentReport&) {}, false, {false, false, false, false, false}, ""},
        {"phase 1 spike only",
         1,
         0.1,
         [](LocalBundleAdjustmentReport& r) { r.pose_delta_R = 60.0; r.new_camera_fixed = true; },
         true,
         {false, true, false, false, false},
         "post-registration BA cost spike (5.000000\u00d7 > 3.000000\u00d7)"},
        {"phase 2 spike and rotation: the cost message wins",
         2,
         0.1,
         [](LocalBundleAdjustmentReport& r) { r.pose_delta_R = 50.0; },
         false,
         {false, true, false, true, false},
         "post-registration BA cost spike (5.000000\u00d7 > 3.000000\u00d7)"},
        {"no baseline never spikes", 2, 0.0, [](LocalBundleAdjustmentReport&) {}, false, {}, ""},
        {"gauge",
         2,
         0.2,
         [](LocalBundleAdjustmentReport& r) {
             r.new_camera_fixed = true;
             r.fixed_cameras = {3, 5};
         },
         false,
         {true, false, false, false, false},
         "ADMISSION_GAUGE_FIXED_NEW_CAMERA (camera=7, fixed=2)"},
        {"behind: ten observations do not apply",
         2,
         0.2,
         [](LocalBundleAdjustmentReport& r) { r.behind = 9; r.new_cam_obs = 1; },
         false,
         {},
         ""},
        {"behind: eleven observations",
         2,
         0.2,
         [](LocalBundleAdjustmentReport& r) { r.behind = 9; r.new_cam_obs = 2; },
         false,
         {false, false, true, false, false},
         "new camera behind-camera ratio too high (0.818182 > 0.800000)"},
        {"rotation of exactly 45 degrees passes", 2, 0.2,
         [](LocalBundleAdjustmentReport& r) { r.pose_delta_R = 45.0; }, false, {}, ""},
        {"rotation",
         2,
         0.2,
         [](LocalBundleAdjustmentReport& r) { r.pose_delta_R = 45.5; },
         false,
         {false, false, false, true, false},
         "new camera pose delta rotation too large (45.500000deg > 45.000000deg)"},
        {"pairwise",
         2,
         0.2,
         [](LocalBundleAdjustmentReport&) {},
         true,
         {false, false, false, false, true},
         "pairwise_pose_consistency: PAIRWISE_RELATIVE_POSE_CONTRADICTION_MAJORITY"},
    };
    for (const Case& c : cases) {
        LocalBundleAdjustmentReport report = cleanReport();
        c.edit(report);
        int pairwise_calls = 0;
        const PairwiseConsistencyCheck pairwise = [&](const std::array<double, 7>&) {
            ++pairwise_calls;
            PairwisePoseConsistencyReport verdict;
            verdict.accepted = !c.pairwise_fails;
            verdict.strong_edges = 3;
            verdict.contradictions = c.pairwise_fails ? 2 : 0;
            verdict.reason = c.pairwise_fails ? "PAIRWISE_RELATIVE_POSE_CONTRADICTION_MAJORITY" : "";
            return verdict;
        };
        StreamCapture err(std::cerr);
        const CameraAdmissionVerdict verdict =
            evaluateCameraAdmission(7, c.phase, report, c.baseline, 3.0, {1, 0, 0, 0, 0, 0, 0}, pairwise);
        const IncrementalCameraAdmissionRecord& r = verdict.record;
        EXPECT_EQ(r.reject_reason, c.reason) << c.name;
        EXPECT_EQ((std::array<bool, 5>{r.would_reject_gauge, r.would_reject_cost, r.would_reject_behind,
                                       r.would_reject_pose_delta, r.would_reject_pairwise}),
                  c.flags)
            << c.name;
        EXPECT_DOUBLE_EQ(verdict.cost_per_observation, 0.5) << c.name;
        // The pairwise check runs in phase 2 while nothing rejected yet.
        const bool pairwise_due = c.phase == 2 && (c.reason.empty() || c.flags[4]);
        EXPECT_EQ(pairwise_calls, pairwise_due ? 1 : 0) << c.name;
        EXPECT_EQ(r.pairwise_strong_edges, pairwise_due ? 3 : 0) << c.name;
    }
}

TEST(CameraAdmissionTest, OnlyAnAdjustmentThatMeasuredSomethingMayMoveTheBaseline) {
    struct Case {
        const char* name;
        bool success;
        int observations;
        bool allowed;
    };
    const std::vector<Case> cases = {{"solved", true, 100, true},
                                     {"failed", false, 100, false},
                                     {"refused before the solver", false, 0, false},
                                     {"nothing observed", true, 0, false}};
    for (const Case& c : cases) {
        LocalBundleAdjustmentReport report = cleanReport();
        report.success = c.success;
        report.observations = c.observations;
        if (c.observations == 0) {
            report.initial_cost = 0.0;
        }
        const CameraAdmissionVerdict verdict = evaluateCameraAdmission(7, 1, report, 0.5, 3.0, {}, {});
        EXPECT_EQ(verdict.baseline_update_allowed, c.allowed) << c.name;
    }
}

TEST(CameraAdmissionTest, LocalBaCostTextKeepsTheIntegerPart) {
    const std::vector<std::pair<double, std::string>> cases = {
        {1234.56789, "1234.567"}, {12.5, "12.50000"}, {0.0, "0.000000"}, {123456789.0, "123456789"},
        {12345678.9, "12345678"}};
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(localBaCostText(value), text) << value;
    }
}

// ---------------------------------------------------------------------------
// Trials on the scene

struct StateCopy {
    std::vector<RegisteredCamera> cams;
    std::vector<TriangulatedPoint> points;
    std::unordered_set<std::int32_t> stale;
    std::unordered_set<std::int32_t> triangulated;
    CameraInsertionCalibrationState calibrations;
};

StateCopy copyOf(const IncrementalSfmEngineState& state) {
    return {state.registered_cams, state.points_3d_reg, state.stale_track_ids, state.triangulated_track_ids,
            state.insertion_calibrations};
}

void expectSameCopy(const StateCopy& a, const StateCopy& b) {
    ASSERT_EQ(a.cams.size(), b.cams.size());
    for (std::size_t i = 0; i < a.cams.size(); ++i) {
        EXPECT_EQ(a.cams[i].image_id, b.cams[i].image_id);
        EXPECT_EQ(a.cams[i].pose, b.cams[i].pose);
    }
    ASSERT_EQ(a.points.size(), b.points.size());
    for (std::size_t i = 0; i < a.points.size(); ++i) {
        EXPECT_EQ(a.points[i].track_id, b.points[i].track_id);
        EXPECT_EQ(a.points[i].xyz, b.points[i].xyz);
    }
    EXPECT_EQ(a.stale, b.stale);
    EXPECT_EQ(a.triangulated, b.triangulated);
    ASSERT_EQ(a.calibrations.groups.size(), b.calibrations.groups.size());
    for (std::size_t i = 0; i < a.calibrations.groups.size(); ++i) {
        EXPECT_EQ(a.calibrations.groups[i].id, b.calibrations.groups[i].id);
        EXPECT_EQ(a.calibrations.groups[i].calibration.f, b.calibrations.groups[i].calibration.f);
    }
    EXPECT_EQ(a.calibrations.group_by_image, b.calibrations.group_by_image);
}

void expectSameState(const StateCopy& a, const IncrementalSfmEngineState& state) {
    expectSameCopy(a, copyOf(state));
}

RegisteredCamera truthCamera(const testing::EngineRegistrationScene& s, int image) {
    return testing::registeredCameraOf(image, s.g.scene.cameras[static_cast<std::size_t>(image)]);
}

TEST(CameraTrialTest, AcceptedCameraGrowsTheReconstructionAndMovesTheBaseline) {
    auto s = testing::makeEngineRegistrationScene(0.5);
    s->config.admission_initial_baseline_cost = 0.0;
    testing::buildState(*s);
    IncrementalSfmEngineState& state = *s->state;
    state.registration_phase = 2;
    const std::size_t points_before = state.points_3d_reg.size();
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    const EngineCameraTrialOutcome outcome = tryCamera(state, truthCamera(*s, 3), CameraTrialSettings{});
    EXPECT_TRUE(outcome.accepted) << outcome.admission.reject_reason;
    ASSERT_EQ(state.registered_cams.size(), 4U);
    EXPECT_EQ(state.registered_cams.back().image_id, 3);
    EXPECT_GT(state.points_3d_reg.size(), points_before);
    EXPECT_EQ(outcome.triangulated_points, static_cast<int>(state.points_3d_reg.size() - points_before));
    EXPECT_GT(state.admission_baseline_cost, 0.0);
    EXPECT_EQ(state.admission_baseline_cost,
              outcome.admission.local_ba_initial_cost / outcome.admission.local_ba_observations);
    EXPECT_NE(out.text().find("[reconstruct-dataset] trial img=3 total=4/8\n"), std::string::npos);
    EXPECT_NE(out.text().find("[reconstruct-dataset] triangulation_update accepted_tracks="), std::string::npos);
    EXPECT_NE(err.text().find("[admission-pairwise] candidate=3 neighbors=3 "), std::string::npos);
    ASSERT_FALSE(state.result.ba_summaries.empty());
    EXPECT_EQ(state.result.ba_summaries.back().rfind("local_ba_r0: cost ", 0), 0U);
    EXPECT_TRUE(state.result.warnings.empty());
    for (const TriangulatedPoint& point : state.points_3d_reg) {
        EXPECT_EQ(state.triangulated_track_ids.count(point.track_id), 1U);
    }
}

TEST(CameraTrialTest, RejectedCameraLeavesTheStateAsItWas) {
    auto s = testing::makeEngineRegistrationScene(0.5);
    testing::buildState(*s);
    IncrementalSfmEngineState& state = *s->state;
    state.registration_phase = 2;
    state.stale_track_ids = {state.points_3d_reg[3].track_id};
    // A focal trial that the rollback must undo as well.
    CameraInsertionCalibrationGroup pending = state.insertion_calibrations.groups[0];
    pending.calibration.f *= 1.01;
    state.pending_insertion_focal_group = pending;
    const StateCopy before = copyOf(state);
    // The true centre, but turned by 20 degrees: its trial adjustment starts
    // far above the running cost baseline.
    state.admission_baseline_cost = 0.3;
    RegisteredCamera wrong = truthCamera(*s, 4);
    const std::array<double, 4> turn{std::cos(0.5 * 20.0 * M_PI / 180.0), 0.0, std::sin(0.5 * 20.0 * M_PI / 180.0),
                                     0.0};
    const std::array<double, 4> q =
        multiplyQuaternions({wrong.pose[0], wrong.pose[1], wrong.pose[2], wrong.pose[3]}, turn);
    wrong.pose = {q[0], q[1], q[2], q[3], wrong.pose[4], wrong.pose[5], wrong.pose[6]};
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    const EngineCameraTrialOutcome outcome = tryCamera(state, wrong, CameraTrialSettings{});
    EXPECT_FALSE(outcome.accepted);
    EXPECT_FALSE(outcome.admission.reject_reason.empty());
    expectSameState(before, state);
    ASSERT_EQ(state.result.warnings.size(), 1U);
    EXPECT_EQ(state.result.warnings[0],
              "WARN_REJECT_ADMISSION=" + outcome.admission.reject_reason + "_camera=4");
    EXPECT_NE(err.text().find("[reconstruct-dataset] rollback to pre-trial state: 3 cameras, " +
                              std::to_string(before.points.size()) + " points\n"),
              std::string::npos);
    EXPECT_NE(err.text().find("[reconstruct-dataset] REJECT camera 4: " + outcome.admission.reject_reason + "\n"),
              std::string::npos);
    EXPECT_NE(out.text().find("[camera-insertion-focal-sweep] TRIAL_APPLY round=0 image_id=4 group_id=0 focal="),
              std::string::npos);

    // The same camera forced through.
    CameraTrialSettings force;
    force.diagnostic_force_accept = true;
    const EngineCameraTrialOutcome forced = tryCamera(state, wrong, force);
    EXPECT_TRUE(forced.accepted);
    EXPECT_EQ(state.registered_cams.size(), 4U);
    EXPECT_NE(err.text().find("[admission-debug] diagnostic_force_accept=1 image_id=4 overriding rejection: "),
              std::string::npos);
}

TEST(CameraTrialTest, AnAdjustmentWithoutObservationsKeepsTheBaseline) {
    // No track observes the new image: its local adjustment is refused
    // before the solver (cost 0 over 0 observations) and must not reset the
    // baseline to 0, which would switch the spike test off for every later
    // camera.
    auto s = testing::makeEngineRegistrationScene(0.5);
    for (FeatureTrack& track : s->g.tracks) {
        std::erase_if(track.observations, [](const FeatureTrackObservation& o) { return o.image_index == 5; });
    }
    testing::buildState(*s);
    IncrementalSfmEngineState& state = *s->state;
    state.registration_phase = 2;
    state.admission_baseline_cost = 0.3;
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    const EngineCameraTrialOutcome outcome = tryCamera(state, truthCamera(*s, 5), CameraTrialSettings{});
    EXPECT_TRUE(outcome.accepted) << outcome.admission.reject_reason;
    EXPECT_EQ(outcome.admission.local_ba_observations, 0);
    EXPECT_EQ(state.admission_baseline_cost, 0.3);
}

TEST(CameraTrialTest, FewCamerasAndLadderLikeAreAcceptedWithoutAdjustment) {
    for (const bool ladder : {false, true}) {
        auto s = testing::makeEngineRegistrationScene(0.5);
        if (ladder) {
            s->config.admission_profile = IncrementalAdmissionProfile::LadderLike;
        }
        testing::buildState(*s, ladder ? std::vector<int>{0, 1, 2} : std::vector<int>{0});
        IncrementalSfmEngineState& state = *s->state;
        state.registration_phase = 2;
        StreamCapture out(std::cout);
        StreamCapture err(std::cerr);
        RegisteredCamera wrong = truthCamera(*s, 5);
        wrong.pose[4] += 3.0;
        EXPECT_TRUE(tryCamera(state, wrong, CameraTrialSettings{}).accepted) << ladder;
        EXPECT_TRUE(state.result.ba_summaries.empty()) << ladder;
        EXPECT_EQ(err.text().find("[admission-pairwise]"), std::string::npos) << ladder;
    }
}

TEST(CameraTrialTest, LocalAdjustmentHoldsTheFirstSeedCamera) {
    // Seed A is neither the lowest image id nor the new camera: only the
    // engine's request keeps the local adjustment from moving it.
    auto s = testing::makeEngineRegistrationScene(1.0);
    s->config.seed_image_a = 1;
    testing::buildState(*s, {0, 1, 2, 3});
    IncrementalSfmEngineState& state = *s->state;
    state.registration_phase = 2;
    const RegisteredCamera seed_before = state.registered_cams[1];
    // A slightly wrong new pose, so that the adjustment has work to do.
    RegisteredCamera camera = truthCamera(*s, 4);
    camera.pose[4] += 0.02;
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    state.registered_cams.push_back(camera);
    runTrialTriangulation(state, 4, CameraTrialSettings{});
    const LocalBundleAdjustmentReport report = runTrialLocalBundleAdjustment(state, 4);
    ASSERT_TRUE(report.success) << report.reason;
    bool seed_in_scope = false;
    for (const RegisteredCamera& refined : report.cameras) {
        if (refined.image_id == 1) {
            seed_in_scope = true;
            EXPECT_EQ(refined.pose, seed_before.pose);
        }
    }
    EXPECT_TRUE(seed_in_scope);
}

TEST(CameraTrialTest, LocalAdjustmentUsesTheCurrentGroupCalibrations) {
    // The run's input calibrations are 20 % off in focal length; the groups
    // hold the refined (true) value. Points and poses are true, so the
    // adjustment must start from a cost of pixel noise, not of a wrong lens.
    auto s = testing::makeEngineRegistrationScene(0.5);
    for (auto& [image, calibration] : s->frame) {
        calibration.f *= 1.2;
    }
    testing::buildState(*s);
    IncrementalSfmEngineState& state = *s->state;
    state.registered_cams.push_back(truthCamera(*s, 3));
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    const LocalBundleAdjustmentReport report = runTrialLocalBundleAdjustment(state, 3);
    ASSERT_GT(report.observations, 100);
    // Half the squared error in pixels per observation: about 0.25 for 0.5 px noise.
    EXPECT_LT(report.initial_cost / report.observations, 1.0);
}

TEST(CameraTrialTest, SameTrialAtThreadBudgetsOneAndEight) {
    std::vector<StateCopy> results;
    for (const std::size_t budget : {1U, 8U}) {
        auto s = testing::makeEngineRegistrationScene(0.5);
        s->config.total_thread_budget = budget;
        testing::buildState(*s);
        IncrementalSfmEngineState& state = *s->state;
        state.registration_phase = 2;
        StreamCapture out(std::cout);
        StreamCapture err(std::cerr);
        EXPECT_TRUE(tryCamera(state, truthCamera(*s, 3), CameraTrialSettings{}).accepted);
        results.push_back(copyOf(state));
    }
    expectSameCopy(results[0], results[1]);
}

TEST(CameraTrialTest, InstalledStagesRegisterAndAdmitTheNextCamera) {
    auto s = testing::makeEngineRegistrationScene(0.5);
    testing::buildState(*s);
    IncrementalSfmEngineState& state = *s->state;
    state.registration_phase = 2;
    IncrementalSfmEngineStages stages;
    auto context = std::make_shared<EngineRegistrationStageContext>();
    installRegistrationAndTrialStages(stages, context);
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    stages.prepare_registration_round(state);
    const EngineRegistrationOutcome outcome = stages.register_camera(state, {3, 4, 5, 6, 7});
    ASSERT_TRUE(outcome.success) << outcome.reason;
    EXPECT_EQ(context->last_result.image_id, outcome.image_id);
    EXPECT_EQ(context->last_result.candidates.size(), 5U);
    const EngineCameraTrialOutcome trial =
        stages.try_camera(state, RegisteredCamera{outcome.image_id, outcome.pose}, outcome);
    EXPECT_TRUE(trial.accepted) << trial.admission.reject_reason;
    ASSERT_EQ(state.registered_cams.size(), 4U);
    // The admitted camera, refined by the local adjustment, stays close to
    // its truth.
    const RegisteredCamera& added = state.registered_cams.back();
    const RegisteredCamera truth = truthCamera(*s, added.image_id);
    EXPECT_LT(rotationDistanceDegrees({added.pose[0], added.pose[1], added.pose[2], added.pose[3]},
                                      {truth.pose[0], truth.pose[1], truth.pose[2], truth.pose[3]}),
              0.05);
    EXPECT_LT(std::hypot(added.pose[4] - truth.pose[4], added.pose[5] - truth.pose[5], added.pose[6] - truth.pose[6]),
              0.01);
}

TEST(CameraTrialTest, MergeReplacesStalePointsAndAppendsNewTracksInOrder) {
    auto s = testing::makeEngineRegistrationScene(0.5);
    testing::buildState(*s);
    IncrementalSfmEngineState& state = *s->state;
    state.points_3d_reg = {};
    for (const std::int32_t id : {10, 20, 30}) {
        TriangulatedPoint p;
        p.track_id = id;
        p.xyz = {static_cast<double>(id), 0.0, 0.0};
        state.points_3d_reg.push_back(p);
    }
    state.stale_track_ids = {20, 30};
    TriangulatedPoint replaced;
    replaced.track_id = 20;
    replaced.xyz = {-1.0, -1.0, -1.0};
    TriangulatedPoint added;
    added.track_id = 15;
    mergeRetriangulationLifecycle(state, {replaced, added});
    std::vector<std::int32_t> ids;
    for (const TriangulatedPoint& p : state.points_3d_reg) {
        ids.push_back(p.track_id);
    }
    EXPECT_EQ(ids, (std::vector<std::int32_t>{10, 15, 20, 30}));
    EXPECT_EQ(state.points_3d_reg[2].xyz, replaced.xyz);
    EXPECT_EQ(state.stale_track_ids, (std::unordered_set<std::int32_t>{30}));
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm

#include "algorithms/sfm/engine_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

TEST(EngineGrowthTest, RegistersEveryCameraOfTheSceneNearItsTruth) {
    testing::EngineScene e = testing::makeEngineScene(6);
    std::unordered_map<std::int32_t, PinholeIntrinsics> pinhole;
    for (std::int32_t image = 0; image < e.image_count; ++image) {
        pinhole[image] = e.default_intrinsics;
    }
    IncrementalSfmEngineStages stages = defaultIncrementalSfmEngineStages();
    installRegistrationAndTrialStages(stages, std::make_shared<EngineRegistrationStageContext>());
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    const IncrementalSfmEngineResult result = internal::runIncrementalSfmEngineWithStages(
        e.image_count, e.seed_cameras, e.seed_points, e.tracks, e.covis, e.keypoints, &pinhole, nullptr,
        e.default_intrinsics, e.config, stages);
    ASSERT_EQ(result.cameras.size(), static_cast<std::size_t>(e.image_count));
    EXPECT_TRUE(result.warnings.empty());
    // At f = 300 px one pixel subtends 0.19 degrees; the chain of cameras
    // from the seed pair, each posed from about a hundred points with
    // 0.5 px noise, stays within about a pixel of the truth.
    for (const RegisteredCamera& camera : result.cameras) {
        const RegisteredCamera truth = e.trueCamera(camera.image_id);
        EXPECT_LT(rotationDistanceDegrees({camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]},
                                          {truth.pose[0], truth.pose[1], truth.pose[2], truth.pose[3]}),
                  0.3)
            << camera.image_id;
        EXPECT_LT(std::hypot(camera.pose[4] - truth.pose[4], camera.pose[5] - truth.pose[5],
                             camera.pose[6] - truth.pose[6]),
                  0.04)
            << camera.image_id;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm

namespace kestrivan::algorithms::sfm {
namespace {

TEST(EngineGrowthTest, SameReconstructionAtThreadBudgetsOneAndEight) {
    std::vector<IncrementalSfmEngineResult> results;
    for (const std::size_t budget : {1U, 8U}) {
        testing::EngineScene e = testing::makeEngineScene(6);
        e.config.total_thread_budget = budget;
        e.config.ba_total_thread_budget = budget;
        std::unordered_map<std::int32_t, PinholeIntrinsics> pinhole;
        for (std::int32_t image = 0; image < e.image_count; ++image) {
            pinhole[image] = e.default_intrinsics;
        }
        IncrementalSfmEngineStages stages = defaultIncrementalSfmEngineStages();
        installRegistrationAndTrialStages(stages, std::make_shared<EngineRegistrationStageContext>());
        StreamCapture out(std::cout);
        StreamCapture err(std::cerr);
        results.push_back(internal::runIncrementalSfmEngineWithStages(
            e.image_count, e.seed_cameras, e.seed_points, e.tracks, e.covis, e.keypoints, &pinhole, nullptr,
            e.default_intrinsics, e.config, stages));
    }
    ASSERT_EQ(results[0].cameras.size(), results[1].cameras.size());
    for (std::size_t i = 0; i < results[0].cameras.size(); ++i) {
        EXPECT_EQ(results[0].cameras[i].image_id, results[1].cameras[i].image_id);
        EXPECT_EQ(results[0].cameras[i].pose, results[1].cameras[i].pose);
    }
    ASSERT_EQ(results[0].points.size(), results[1].points.size());
    for (std::size_t i = 0; i < results[0].points.size(); ++i) {
        EXPECT_EQ(results[0].points[i].track_id, results[1].points[i].track_id);
        EXPECT_EQ(results[0].points[i].xyz, results[1].points[i].xyz);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm

namespace kestrivan::algorithms::sfm {
namespace {

TEST(CameraTrialTest, TransactionLocalPointsReactivateStaleTracksAndKeepTheOthers) {
    auto s = testing::makeEngineRegistrationScene(0.5);
    testing::buildState(*s);
    IncrementalSfmEngineState& state = *s->state;
    state.points_3d_reg.clear();
    state.triangulated_track_ids.clear();
    for (const std::int32_t id : {10, 20, 30}) {
        TriangulatedPoint p;
        p.track_id = id;
        p.xyz = {static_cast<double>(id), 0.0, 0.0};
        state.points_3d_reg.push_back(p);
        state.triangulated_track_ids.insert(id);
    }
    state.stale_track_ids = {20, 40};
    const auto point = [](std::int32_t id, double x) {
        TriangulatedPoint p;
        p.track_id = id;
        p.xyz = {x, x, x};
        return p;
    };
    // 30 exists and is not stale (kept), 20 is stale (replaced), 40 and 5
    // are new (40 also leaves the stale set).
    StreamCapture err(std::cerr);
    const std::int32_t inserted =
        commitTransactionLocalPoints(state, 6, {point(40, -4.0), point(30, -3.0), point(20, -2.0), point(5, -0.5)});
    EXPECT_EQ(inserted, 2);
    std::vector<std::int32_t> ids;
    for (const TriangulatedPoint& p : state.points_3d_reg) {
        ids.push_back(p.track_id);
    }
    EXPECT_EQ(ids, (std::vector<std::int32_t>{5, 10, 20, 30, 40}));
    EXPECT_EQ(state.points_3d_reg[2].xyz, (std::array<double, 3>{-2.0, -2.0, -2.0}));
    EXPECT_EQ(state.points_3d_reg[3].xyz, (std::array<double, 3>{30.0, 0.0, 0.0}));
    EXPECT_TRUE(state.stale_track_ids.empty());
    EXPECT_EQ(state.triangulated_track_ids, (std::unordered_set<std::int32_t>{5, 10, 20, 30, 40}));
    EXPECT_NE(err.text().find("[camera-insertion] transaction_local_points candidate=6 existing_points_preserved=1 "
                              "inserted=2 reactivated_stale=1 stale_remaining=0 total=5 "
                              "rollback_scope=existing_trial_snapshot\n"),
              std::string::npos);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
