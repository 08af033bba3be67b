#include "algorithms/sfm/rig_calibration.h"

#include <Eigen/Geometry>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/rig_test_poses.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

using rig_test::centreError;
using rig_test::expectRuntimeCheck;
using rig_test::poseOf;
using rig_test::rotationErrorDegrees;
using test_support::SceneRigRole;

constexpr std::uint64_t kFingerprintStart = 1469598103934665603ULL;

std::array<double, 7> turnAbout(const Eigen::Vector3d& axis, double degrees, const Eigen::Vector3d& centre) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(degrees * EIGEN_PI / 180.0, axis.normalized()));
    return {q.w(), q.x(), q.y(), q.z(), centre.x(), centre.y(), centre.z()};
}

// Roles: 0 the reference, 1 turned 30 degrees about y a little to the right,
// 2 turned down 20 degrees about x, to the left and below.
std::vector<SceneRigRole> threeRoles() {
    SceneRigRole reference;
    SceneRigRole right;
    right.rotation = test_support::axisAngleRotation({0.0, 1.0, 0.0}, 30.0);
    right.centre = {0.2, 0.0, 0.0};
    SceneRigRole down;
    down.rotation = test_support::axisAngleRotation({1.0, 0.0, 0.0}, -20.0);
    down.centre = {-0.15, 0.05, 0.02};
    return {reference, right, down};
}

std::vector<SceneRigRole> twoRoles() {
    std::vector<SceneRigRole> roles = threeRoles();
    roles.pop_back();
    return roles;
}

// A rig with `roles` roles (0 the reference, none fixed), one capture per
// scene camera; capture k holds images k * roles + r. `cameras` are the
// registered cameras of every capture image.
struct RigScenario {
    RigModel model;
    std::vector<RegisteredCamera> cameras;
};

RigScenario rigScenario(const std::vector<SceneRigRole>& roles,
                        int captures,
                        std::int32_t threshold,
                        double rotation_noise_degrees = 0.0,
                        double centre_noise = 0.0,
                        int outlier_capture = -1) {
    test_support::SceneOptions scene_options;
    scene_options.cameras = captures;
    scene_options.points_per_face = 4;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(scene_options);
    test_support::SceneRigOptions rig_options;
    rig_options.roles = roles;
    rig_options.rotation_noise_degrees = rotation_noise_degrees;
    rig_options.centre_noise = centre_noise;
    rig_options.outlier_capture = outlier_capture;
    const test_support::SceneRigCaptures rig = test_support::makeSyntheticRigCaptures(scene, rig_options);

    RigScenario scenario;
    RigDefinition definition;
    definition.rig_id = 0;
    definition.reference_role_id = 0;
    definition.activation_capture_threshold = threshold;
    for (std::size_t r = 0; r < roles.size(); ++r) {
        RigRoleDefinition role;
        role.role_id = static_cast<std::int32_t>(r);
        definition.roles.push_back(role);
    }
    scenario.model.rigs.push_back(definition);
    const auto role_count = static_cast<std::int32_t>(roles.size());
    for (int k = 0; k < captures; ++k) {
        RigCapture capture;
        capture.rig_id = 0;
        capture.capture_id = k;
        for (std::int32_t r = 0; r < role_count; ++r) {
            const std::int32_t image = k * role_count + r;
            capture.images.push_back({image, r});
            const auto& camera = rig.cameras[static_cast<std::size_t>(k)][static_cast<std::size_t>(r)];
            scenario.cameras.push_back({image, poseOf(camera)});
        }
        scenario.model.captures.push_back(capture);
    }
    return scenario;
}

std::vector<RegisteredCamera> camerasOf(const std::vector<RegisteredCamera>& all,
                                        const std::vector<std::int32_t>& images) {
    std::vector<RegisteredCamera> chosen;
    for (const std::int32_t image : images) {
        for (const RegisteredCamera& camera : all) {
            if (camera.image_id == image) {
                chosen.push_back(camera);
            }
        }
    }
    return chosen;
}

// Runs the update and returns the log text it wrote.
std::string updateCapturingLog(const RigModel& model,
                               const std::vector<RegisteredCamera>& cameras,
                               const std::vector<RigCalibrationState>& previous,
                               RigActivationEvaluation evaluation,
                               std::vector<RigCalibrationState>& states) {
    testing::internal::CaptureStdout();
    try {
        states = updateRigCalibrationState(model, cameras, previous, evaluation);
    } catch (...) {
        testing::internal::GetCapturedStdout();
        throw;
    }
    return testing::internal::GetCapturedStdout();
}

TEST(RigExtrinsicsMedian, MiddleValueOrMeanOfTheTwoMiddleValues) {
    struct Case {
        std::vector<double> values;
        double expected;
    };
    const Case cases[] = {{{7.0}, 7.0}, {{3.0, 1.0, 2.0}, 2.0}, {{4.0, 1.0, 3.0, 2.0}, 2.5}, {{-1.0, 5.0}, 2.0}};
    for (const Case& c : cases) {
        EXPECT_DOUBLE_EQ(median(c.values), c.expected);
    }
    expectRuntimeCheck([] { median({}); }, "!values.empty()");
}

TEST(RigExtrinsicsConsensusTest, SmallObservationCountsAreTakenAsTheyAre) {
    const Eigen::Vector3d z(0.0, 0.0, 1.0);
    // One observation: itself, statistics 0 rather than "not computed".
    const RigExtrinsicsConsensus one = robustExtrinsicsConsensus({turnAbout(z, 40.0, {0.1, 0.2, 0.3})}, 1);
    EXPECT_TRUE(one.valid);
    EXPECT_EQ(one.pose, turnAbout(z, 40.0, {0.1, 0.2, 0.3}));
    EXPECT_EQ(one.inlier_indices, std::vector<std::uint64_t>{0});
    EXPECT_EQ(one.rotation_median_deg, 0.0);
    EXPECT_EQ(one.rotation_threshold_deg, 0.0);
    EXPECT_EQ(one.center_median, 0.0);
    EXPECT_EQ(one.center_threshold, 0.0);

    // Two observations however far apart: both inliers, the pose their mean.
    const RigExtrinsicsConsensus two = robustExtrinsicsConsensus(
        {turnAbout(z, 0.0, {0.1, 0.0, 0.0}), turnAbout(z, 20.0, {0.3, 0.0, 0.0})}, 2);
    EXPECT_TRUE(two.valid);
    EXPECT_EQ(two.medoid_index, 0U);
    EXPECT_EQ(two.inlier_indices, (std::vector<std::uint64_t>{0, 1}));
    EXPECT_LT(rotationErrorDegrees(two.pose, turnAbout(z, 10.0, {0.2, 0.0, 0.0})), 1e-6);
    EXPECT_LT(centreError(two.pose, turnAbout(z, 10.0, {0.2, 0.0, 0.0})), 1e-12);
}

TEST(RigExtrinsicsConsensusTest, AnOddObservationIsRejectedAndTheRestAveraged) {
    const Eigen::Vector3d z(0.0, 0.0, 1.0);
    const Eigen::Vector3d c(0.2, 0.0, 0.0);
    // Three agree within a tenth of a degree; index 1 is 10 degrees off.
    const std::vector<std::array<double, 7>> observations = {
        turnAbout(z, 30.0, c), turnAbout(z, 40.05, c), turnAbout(z, 30.05, c), turnAbout(z, 30.1, c)};
    const RigExtrinsicsConsensus result = robustExtrinsicsConsensus(observations, 3);
    EXPECT_TRUE(result.valid);
    EXPECT_EQ(result.medoid_index, 2U);
    EXPECT_EQ(result.inlier_indices, (std::vector<std::uint64_t>{0, 2, 3}));
    EXPECT_NEAR(result.rotation_threshold_deg, 0.25, 1e-12);
    EXPECT_NEAR(result.rotation_median_deg, 0.05, 1e-6);
    EXPECT_LT(rotationErrorDegrees(result.pose, turnAbout(z, 30.05, c)), 1e-6);

    // With three observations all three must agree.
    const RigExtrinsicsConsensus three =
        robustExtrinsicsConsensus({observations[0], observations[1], observations[2]}, 3);
    EXPECT_FALSE(three.valid);
    EXPECT_EQ(three.inlier_indices.size(), 2U);
    EXPECT_EQ(three.pose, (std::array<double, 7>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
    EXPECT_GE(three.rotation_threshold_deg, 0.25);
}

TEST(RigExtrinsicsConsensusTest, AveragingTreatsAQuaternionAndItsNegativeAlike) {
    const Eigen::Vector3d x(1.0, 0.0, 0.0);
    std::vector<std::array<double, 7>> observations;
    for (int k = 0; k < 4; ++k) {
        std::array<double, 7> pose = turnAbout(x, 30.0 + 0.02 * k, {0.0, 0.1, 0.0});
        if (k % 2 == 1) {
            for (int i = 0; i < 4; ++i) {
                pose[i] = -pose[i];
            }
        }
        observations.push_back(pose);
    }
    const RigExtrinsicsConsensus result = robustExtrinsicsConsensus(observations, 3);
    ASSERT_TRUE(result.valid);
    EXPECT_EQ(result.inlier_indices.size(), 4U);
    EXPECT_LT(rotationErrorDegrees(result.pose, turnAbout(x, 30.03, {0.0, 0.1, 0.0})), 1e-6);
}

TEST(RigExtrinsicsConsensusTest, BadArgumentsBreakTheCallersInvariant) {
    const std::array<double, 7> identity{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    const std::string bounds =
        "minimum_inliers >= 1U && minimum_inliers <= 3U && minimum_inliers <= observations.size()";
    expectRuntimeCheck([] { robustExtrinsicsConsensus({}, 1); }, "!observations.empty()");
    expectRuntimeCheck([&] { robustExtrinsicsConsensus({identity}, 0); }, bounds);
    expectRuntimeCheck([&] { robustExtrinsicsConsensus({identity, identity}, 3); }, bounds);
    expectRuntimeCheck([&] { robustExtrinsicsConsensus({identity, identity, identity, identity, identity}, 4); },
                       bounds);
}

TEST(RigCalibrationUpdate, ActivationDecisionFollowsCapturesAndEvaluation) {
    // Two roles, threshold 3; captures 0 and 1 complete, capture 2 holds only
    // role 0 (image 4; image 5 is in no capture).
    RigScenario base = rigScenario(twoRoles(), 3, 3);
    base.model.captures[2].images.pop_back();

    using E = RigActivationEvaluation;
    using S = RigActivationSource;
    struct Case {
        const char* name;
        std::int32_t threshold;
        std::vector<std::int32_t> registered;
        E evaluation;
        S source;
        std::int32_t complete;
    };
    const Case cases[] = {
        {"two of three complete captures", 3, {0, 1, 2, 3}, E::OrdinaryGrowth, S::WaitingForCompleteCaptures, 2},
        {"every assigned image registered", 3, {0, 1, 2, 3, 4}, E::OrdinaryGrowth, S::AllAssignedImagesAligned, 2},
        {"threshold reached", 2, {0, 1, 2, 3}, E::OrdinaryGrowth, S::RobustAlignedCapturePose, 2},
        {"threshold before all aligned", 2, {0, 1, 2, 3, 4}, E::OrdinaryGrowth, S::RobustAlignedCapturePose, 2},
        {"fallback", 3, {0, 1, 2, 3}, E::ProgressFixedPointFallback, S::ProgressFixedPointFallback, 2},
        {"fallback with one capture", 3, {0, 1, 2}, E::ProgressFixedPointFallback, S::ProgressFixedPointFallback, 1},
        {"fallback without a complete capture", 3, {0, 2, 4, 5}, E::ProgressFixedPointFallback,
         S::WaitingForCompleteCaptures, 0},
        {"nothing registered", 1, {}, E::ProgressFixedPointFallback, S::WaitingForCompleteCaptures, 0},
    };
    for (const Case& c : cases) {
        RigModel model = base.model;
        model.rigs[0].activation_capture_threshold = c.threshold;
        const std::vector<RegisteredCamera> cameras = camerasOf(base.cameras, c.registered);
        std::vector<RigCalibrationState> states;
        updateCapturingLog(model, cameras, {}, c.evaluation, states);
        ASSERT_EQ(states.size(), 1U) << c.name;
        const RigCalibrationState& state = states[0];
        const bool activated = c.source != S::WaitingForCompleteCaptures;
        EXPECT_EQ(state.activated, activated) << c.name;
        EXPECT_EQ(state.activation_source, c.source) << c.name;
        EXPECT_EQ(state.activation_registered_cameras, activated ? static_cast<std::int32_t>(cameras.size()) : 0)
            << c.name;
        EXPECT_EQ(state.available_complete_captures, 2) << c.name;
        EXPECT_EQ(state.required_complete_captures, c.threshold) << c.name;
        EXPECT_EQ(state.complete_captures, c.complete) << c.name;
        ASSERT_EQ(state.roles.size(), 2U) << c.name;
        EXPECT_EQ(state.roles[0].observations, 0) << c.name;
        // Role 1 is estimated only when the rig activates.
        EXPECT_EQ(state.roles[1].observations, activated ? c.complete : 0) << c.name;
        if (activated) {
            EXPECT_LT(rotationErrorDegrees(state.roles[1].pose, poseOf(threeRoles()[1])), 1e-6) << c.name;
            EXPECT_LT(centreError(state.roles[1].pose, poseOf(threeRoles()[1])), 1e-9) << c.name;
        } else {
            EXPECT_EQ(state.roles[1].pose, (std::array<double, 7>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0})) << c.name;
            EXPECT_EQ(state.roles[1].medoid_capture_id, -1) << c.name;
        }
    }
}

TEST(RigCalibrationUpdate, FixedExtrinsicsActivateAtOnceWithoutEstimating) {
    RigScenario scenario = rigScenario(threeRoles(), 2, 5);
    const std::array<double, 7> fixed1 = turnAbout({0.0, 1.0, 0.0}, 30.0, {0.2, 0.0, 0.0});
    const std::array<double, 7> fixed2 = turnAbout({1.0, 0.0, 0.0}, -20.0, {-0.15, 0.05, 0.02});
    scenario.model.rigs[0].roles[1].has_fixed_extrinsics = true;
    scenario.model.rigs[0].roles[1].fixed_extrinsics = fixed1;
    scenario.model.rigs[0].roles[2].has_fixed_extrinsics = true;
    scenario.model.rigs[0].roles[2].fixed_extrinsics = fixed2;
    // Only the reference role's extrinsics may be anything: it is the identity.
    scenario.model.rigs[0].roles[0].has_fixed_extrinsics = true;
    scenario.model.rigs[0].roles[0].fixed_extrinsics = fixed1;

    std::vector<RigCalibrationState> states;
    const std::string log =
        updateCapturingLog(scenario.model, {}, {}, RigActivationEvaluation::OrdinaryGrowth, states);
    ASSERT_EQ(states.size(), 1U);
    EXPECT_TRUE(states[0].activated);
    EXPECT_EQ(states[0].activation_source, RigActivationSource::FixedKnown);
    EXPECT_EQ(states[0].activation_registered_cameras, 0);
    EXPECT_EQ(states[0].roles[0].pose, (std::array<double, 7>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
    EXPECT_EQ(states[0].roles[1].pose, fixed1);
    EXPECT_EQ(states[0].roles[2].pose, fixed2);
    EXPECT_EQ(states[0].roles[1].observations, 0);
    EXPECT_EQ(log, "");
}

TEST(RigCalibrationUpdate, OneRoleWithoutConsensusKeepsTheRigInactive) {
    // Three complete captures at threshold 3; in capture 1 the non-reference
    // cameras are turned 10 degrees. Role 1 and role 2 each keep two inliers
    // of three, short of the three required.
    const RigScenario scenario = rigScenario(threeRoles(), 3, 3, 0.0, 0.0, 1);
    std::vector<RigCalibrationState> states;
    const std::string log =
        updateCapturingLog(scenario.model, scenario.cameras, {}, RigActivationEvaluation::OrdinaryGrowth, states);
    ASSERT_EQ(states.size(), 1U);
    const RigCalibrationState& state = states[0];
    EXPECT_FALSE(state.activated);
    EXPECT_EQ(state.activation_source, RigActivationSource::WaitingForCompleteCaptures);
    EXPECT_EQ(state.activation_registered_cameras, 0);
    EXPECT_EQ(state.complete_captures, 3);
    for (int r = 1; r <= 2; ++r) {
        const RigRoleExtrinsics& role = state.roles[static_cast<std::size_t>(r)];
        EXPECT_EQ(role.observations, 3);
        EXPECT_EQ(role.inliers, 2);
        EXPECT_EQ(role.rejected_capture_ids, std::vector<std::int32_t>{1});
        // The two agreeing captures tie up to rounding; either is the medoid.
        EXPECT_NE(role.medoid_capture_id, 1);
        EXPECT_NE(role.medoid_capture_id, -1);
        EXPECT_EQ(role.pose, (std::array<double, 7>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
    }
    // The lines report the source the rig had before it was revoked.
    EXPECT_NE(log.find("[rig-model] activation_consensus rig_id=0 role_id=1 "
                       "activation_source=robust_aligned_capture_pose assigned_images=9 aligned_assigned_images=9 "
                       "available_complete_captures=3 required_complete_captures=3 evaluation=ordinary_growth "
                       "complete_captures=3 observations=3 initialization_policy=robust_medoid_inlier_mean "
                       "fragile_low_observation_count=0 inliers=2 medoid_capture="),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" rejected_capture_ids=[1] valid=0 seed=2391\n[rig-model] activation_consensus rig_id=0 "
                       "role_id=2 "),
              std::string::npos)
        << log;
}

TEST(RigCalibrationUpdate, LogLineOfASingleCaptureEstimate) {
    RigScenario scenario = rigScenario(threeRoles(), 2, 4);
    scenario.model.rigs[0].roles.pop_back();
    scenario.model.captures = {scenario.model.captures[1]};
    scenario.model.captures[0].capture_id = 7;
    scenario.model.captures[0].images.pop_back();
    std::vector<RigCalibrationState> states;
    std::string sunk;
    std::string log;
    {
        const ScopedSfmLogSink sink([&sunk](std::string_view text) { sunk += text; });
        log = updateCapturingLog(scenario.model, scenario.cameras, {},
                                 RigActivationEvaluation::ProgressFixedPointFallback, states);
    }
    // The line reaches an alignment's log as well as the stream.
    EXPECT_EQ(sunk, log);
    EXPECT_EQ(log,
              "[rig-model] activation_consensus rig_id=0 role_id=1 activation_source=progress_fixed_point_fallback "
              "assigned_images=2 aligned_assigned_images=2 available_complete_captures=1 required_complete_captures=4 "
              "evaluation=progress_fixed_point_fallback complete_captures=1 observations=1 "
              "initialization_policy=all_available_non_robust fragile_low_observation_count=1 inliers=1 "
              "medoid_capture=7 rotation_median_deg=0 rotation_threshold_deg=0 center_median=0 center_threshold=0 "
              "rejected_capture_ids=[] valid=1 seed=2391\n");
    ASSERT_EQ(states.size(), 1U);
    EXPECT_TRUE(states[0].activated);
    EXPECT_EQ(states[0].roles[1].medoid_capture_id, 7);
}

TEST(RigCalibrationUpdate, RoleExtrinsicsFromNoisyCapturesWithAnOutlierMatchTheTruth) {
    const std::vector<SceneRigRole> roles = threeRoles();
    const RigScenario scenario = rigScenario(roles, 8, 6, 0.02, 0.001, 3);
    std::vector<RigCalibrationState> states;
    updateCapturingLog(scenario.model, scenario.cameras, {}, RigActivationEvaluation::OrdinaryGrowth, states);
    ASSERT_EQ(states.size(), 1U);
    EXPECT_TRUE(states[0].activated);
    EXPECT_EQ(states[0].activation_source, RigActivationSource::RobustAlignedCapturePose);
    EXPECT_EQ(states[0].activation_registered_cameras, 24);
    for (int r = 1; r <= 2; ++r) {
        const RigRoleExtrinsics& role = states[0].roles[static_cast<std::size_t>(r)];
        EXPECT_EQ(role.observations, 8);
        EXPECT_EQ(role.inliers, 7);
        EXPECT_EQ(role.rejected_capture_ids, std::vector<std::int32_t>{3});
        // Seven cameras each with 0.02 degrees and 1 mm of noise per pose.
        EXPECT_LT(rotationErrorDegrees(role.pose, poseOf(roles[static_cast<std::size_t>(r)])), 0.05) << r;
        EXPECT_LT(centreError(role.pose, poseOf(roles[static_cast<std::size_t>(r)])), 0.004) << r;
        EXPECT_GE(role.rotation_threshold_deg, 0.25);
        EXPECT_GT(role.center_threshold, 0.0);
    }
}

TEST(RigCalibrationUpdate, ActivationIsStickyAndStatesComeInRigIdOrder) {
    // Rig 5 (listed first) and rig 2, each with two roles.
    RigScenario scenario = rigScenario(threeRoles(), 4, 2);
    scenario.model.rigs[0].roles.pop_back();
    RigModel model;
    RigDefinition rig5 = scenario.model.rigs[0];
    rig5.rig_id = 5;
    RigDefinition rig2 = scenario.model.rigs[0];
    rig2.rig_id = 2;
    model.rigs = {rig5, rig2};
    for (const RigCapture& original : scenario.model.captures) {
        RigCapture capture = original;
        capture.images.pop_back();
        capture.rig_id = original.capture_id < 2 ? 5 : 2;
        model.captures.push_back(capture);
    }
    std::vector<RigCalibrationState> first;
    updateCapturingLog(model, scenario.cameras, {}, RigActivationEvaluation::OrdinaryGrowth, first);
    ASSERT_EQ(first.size(), 2U);
    EXPECT_EQ(first[0].rig_id, 2);
    EXPECT_EQ(first[1].rig_id, 5);
    ASSERT_TRUE(first[0].activated);
    ASSERT_TRUE(first[1].activated);

    // The captures of rig 5 now disagree and capture 1 is no longer
    // registered; the previous states are listed in another order, next to
    // one of a rig the model no longer has.
    std::vector<RegisteredCamera> cameras;
    for (RegisteredCamera camera : scenario.cameras) {
        if (camera.image_id == 3 || camera.image_id == 4) {
            continue;
        }
        if (camera.image_id == 1) {
            camera.pose = turnAbout({1.0, 1.0, 0.0}, 70.0, {5.0, 5.0, 5.0});
        }
        cameras.push_back(camera);
    }
    RigCalibrationState stranger;
    stranger.rig_id = 9;
    stranger.activated = true;
    std::vector<RigCalibrationState> second;
    const std::string log = updateCapturingLog(model, cameras, {first[1], stranger, first[0]},
                                               RigActivationEvaluation::OrdinaryGrowth, second);
    EXPECT_EQ(log, "");
    ASSERT_EQ(second.size(), 2U);
    EXPECT_EQ(second[0].rig_id, 2);
    EXPECT_EQ(second[1].rig_id, 5);
    const RigCalibrationState& sticky = second[1];
    EXPECT_TRUE(sticky.activated);
    EXPECT_EQ(sticky.activation_source, first[1].activation_source);
    EXPECT_EQ(sticky.activation_registered_cameras, first[1].activation_registered_cameras);
    ASSERT_EQ(sticky.roles.size(), first[1].roles.size());
    EXPECT_EQ(sticky.roles[1].pose, first[1].roles[1].pose);
    EXPECT_EQ(sticky.roles[1].observations, first[1].roles[1].observations);
    // The counts and the fingerprint are those of now.
    EXPECT_EQ(sticky.complete_captures, 1);
    EXPECT_NE(sticky.evidence_hash, first[1].evidence_hash);
    EXPECT_EQ(second[0].evidence_hash, first[0].evidence_hash);
}

TEST(RigCalibrationUpdate, EvidenceHashCoversCompleteCapturesInCaptureOrder) {
    const RigScenario scenario = rigScenario(twoRoles(), 3, 9);
    const auto hashOf = [](const RigModel& model, const std::vector<RegisteredCamera>& cameras) {
        std::vector<RigCalibrationState> states;
        updateCapturingLog(model, cameras, {}, RigActivationEvaluation::OrdinaryGrowth, states);
        return states.at(0).evidence_hash;
    };
    // Without a complete capture: the start value.
    EXPECT_EQ(hashOf(scenario.model, {}), kFingerprintStart);

    // Only capture 1 (images 2 and 3) complete: its rig id, capture id, then
    // (role, image) by role, four bytes each, least significant first.
    const std::vector<RegisteredCamera> cameras = camerasOf(scenario.cameras, {2, 3, 4});
    std::uint64_t expected = kFingerprintStart;
    for (const unsigned char byte : {0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 1, 0, 0, 0, 3, 0, 0, 0}) {
        expected = (expected ^ byte) * 1099511628211ULL;
    }
    EXPECT_EQ(hashOf(scenario.model, cameras), expected);

    // Neither the order of a capture's images nor that of the captures in the
    // model changes it.
    RigModel reordered = scenario.model;
    std::swap(reordered.captures[0], reordered.captures[2]);
    std::swap(reordered.captures[1].images[0], reordered.captures[1].images[1]);
    EXPECT_EQ(hashOf(reordered, cameras), expected);
    EXPECT_EQ(hashOf(reordered, scenario.cameras), hashOf(scenario.model, scenario.cameras));
    EXPECT_NE(hashOf(scenario.model, scenario.cameras), expected);
}

TEST(RigCalibrationUpdate, BrokenInputsRaise) {
    const RigScenario scenario = rigScenario(threeRoles(), 2, 1);
    const auto update = [](const RigModel& model, const std::vector<RegisteredCamera>& cameras,
                           const std::vector<RigCalibrationState>& previous, RigActivationEvaluation evaluation) {
        std::vector<RigCalibrationState> states;
        updateCapturingLog(model, cameras, previous, evaluation, states);
    };
    const auto ordinary = RigActivationEvaluation::OrdinaryGrowth;
    const std::string camera_check =
        "camera.image_id >= 0 && finiteQuaternion({{ camera.pose[0], camera.pose[1], camera.pose[2], "
        "camera.pose[3]}}) && finiteVec3({{ camera.pose[4], camera.pose[5], camera.pose[6]}})";

    expectRuntimeCheck([&] { update(scenario.model, {}, {}, static_cast<RigActivationEvaluation>(2)); },
                       "evaluation == RigActivationEvaluation::OrdinaryGrowth || evaluation == "
                       "RigActivationEvaluation::ProgressFixedPointFallback");
    for (const std::function<void(RegisteredCamera&)>& spoil : std::vector<std::function<void(RegisteredCamera&)>>{
             [](RegisteredCamera& c) { c.image_id = -1; }, [](RegisteredCamera& c) { c.pose[2] = NAN; },
             [](RegisteredCamera& c) { c.pose[6] = INFINITY; }}) {
        std::vector<RegisteredCamera> cameras = scenario.cameras;
        spoil(cameras[1]);
        expectRuntimeCheck([&] { update(scenario.model, cameras, {}, ordinary); }, camera_check);
    }
    std::vector<RegisteredCamera> repeated = scenario.cameras;
    repeated.push_back(repeated[0]);
    expectRuntimeCheck([&] { update(scenario.model, repeated, {}, ordinary); }, "inserted.second");
    RigCalibrationState previous;
    expectRuntimeCheck([&] { update(scenario.model, {}, {previous, previous}, ordinary); }, "inserted.second");

    RigModel one_role = scenario.model;
    one_role.rigs[0].roles.resize(1);
    expectRuntimeCheck([&] { update(one_role, {}, {}, ordinary); },
                       "rig != nullptr && rig->rig_id >= 0 && rig->roles.size() >= 2U");

    // A complete capture (one image per role) without the reference role.
    RigModel no_reference = scenario.model;
    no_reference.captures[0].images[0].role_id = 7;
    expectRuntimeCheck([&] { update(no_reference, scenario.cameras, {}, ordinary); },
                       "reference_assignment != capture->images.end() && role_assignment != capture->images.end()");
}

TEST(RigCalibrationUpdate, ActivationSourceNames) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0, "waiting_for_complete_captures"}, {1, "fixed_known"},
        {2, "robust_aligned_capture_pose"},   {3, "progress_fixed_point_fallback"},
        {4, "all_assigned_images_aligned"},   {5, "invalid"},
        {0xFFFFFFFFU, "invalid"},
    };
    for (const auto& [value, name] : cases) {
        EXPECT_STREQ(rigActivationSourceName(static_cast<RigActivationSource>(value)), name) << value;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
