// Translating a BA problem into a Ceres problem: the environment switches and
// their configuration lines, the refusals, the cost chosen per factor, the
// shared loss adapters and the registration of every block.

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "algorithms/sfm/ba/backends/ceres/ceres_adapters.h"
#include "algorithms/sfm/ba/backends/ceres/ceres_fixed_frame_analytic.h"
#include "algorithms/sfm/ba/backends/ceres/ceres_frame_functors.h"
#include "algorithms/sfm/ba/backends/ceres/ceres_problem_state.h"
#include "algorithms/sfm/ba/ceres/ceres_switches.h"
#include "algorithms/sfm/ba/failed_check.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/rig_reprojection_factor.h"
#include "algorithms/sfm/ba/stub_factor.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

using testing::CeresSwitches;

constexpr double kPose[7] = {1, 0, 0, 0, 0, 0, 0};
constexpr double kLens[13] = {500, 1, -1, 0, 0, -0.05, 0, 0, 0, 0, 0, 0, 0};

// Pose, point and intrinsics blocks with their usual manifolds.
struct SmallProblem {
    BaProblem problem;
    ManifoldId pose_manifold = kNoManifold;
    ManifoldId point_manifold = kNoManifold;
    ManifoldId lens_manifold = kNoManifold;

    SmallProblem() {
        pose_manifold = problem.registerManifold(std::make_unique<SE3Manifold>(), "pose");
        point_manifold = problem.registerManifold(std::make_unique<HomogeneousPoint3DManifold>(), "pt");
        lens_manifold = problem.registerManifold(std::make_unique<EuclideanManifold>(13), "lens");
    }
    ParameterBlockId pose(bool constant = false) {
        return problem.addParameterBlock(ParameterBlockType::PoseSE3, pose_manifold, kPose, 7, constant, "pose");
    }
    ParameterBlockId point(std::vector<double> values = {0.1, -0.2, 2.0, 1.0}) {
        return problem.addParameterBlock(ParameterBlockType::PointHomogeneous3D, point_manifold, values.data(), 4,
                                         false, "pt");
    }
    ParameterBlockId lens(bool constant) {
        return problem.addParameterBlock(ParameterBlockType::IntrinsicsMetashapeFrame, lens_manifold, kLens, 13,
                                         constant, "lens");
    }
    FactorId frame(int kind, ParameterBlockId pose_id, ParameterBlockId point_id, ParameterBlockId lens_id,
                   std::shared_ptr<const LossFunction> loss = nullptr) {
        return problem.addFactor(std::make_unique<MetashapeReprojectionFactor>(kind, 300.0, 200.0, 0.5, 640.0, 480.0),
                                 {pose_id, point_id, lens_id}, std::move(loss), "fr");
    }
};

// A normalised homogeneous point.
std::vector<double> unitPoint(double x, double y, double z) {
    const double n = std::sqrt(x * x + y * y + z * z + 1.0);
    return {x / n, y / n, z / n, 1.0 / n};
}

struct BuildRun {
    std::string error;
    std::string lines;
};

BuildRun runBuild(CeresProblemState& state, const BaProblem& problem, const BaSolveOptions& options = {}) {
    ::testing::internal::CaptureStderr();
    BuildRun run;
    run.error = build(state, problem, options);
    run.lines = ::testing::internal::GetCapturedStderr();
    return run;
}

const std::string kInvalidJacobianOn =
    "[ceres-frame-invalid-jacobian] enabled=1 policy=constant_fallback_zero_derivative production_default=1 "
    "seed=2391\n";

std::string chartLine(int euclidean, int owner, int environment) {
    return "[ceres-point-chart] euclidean=" + std::to_string(euclidean) +
           " global_storage=unchanged_normalized_homogeneous local=finite_world_xyz residual_domain=unchanged "
           "owner_requested=" +
           std::to_string(owner) + " environment_override=" + std::to_string(environment) + " seed=2391\n";
}

std::string signedDepthLine(int enabled) {
    return "[ceres-frame-signed-depth] enabled=" + std::to_string(enabled) +
           " proof_fix=allow_negative_world_z canonical_geometry_and_visibility=unchanged production_compatible=0 "
           "seed=2391\n";
}

TEST(CeresProblemBuild, ConfigurationLinesFollowTheSwitches) {
    struct Case {
        const char* label;
        std::vector<std::pair<std::string, std::string>> switches;
        bool owner_chart;
        std::string lines;
    };
    const std::vector<Case> cases{
        {"defaults", {}, false, kInvalidJacobianOn + chartLine(0, 0, 0)},
        {"owner_chart", {}, true, kInvalidJacobianOn + chartLine(1, 1, 0)},
        {"signed_depth_on",
         {{"KESTRIVAN_CERES_FRAME_SIGNED_DEPTH_PROOF", "1"}},
         false,
         kInvalidJacobianOn + signedDepthLine(1) + chartLine(0, 0, 0)},
        {"signed_depth_off",
         {{"KESTRIVAN_CERES_FRAME_SIGNED_DEPTH_PROOF", "0"}},
         false,
         kInvalidJacobianOn + signedDepthLine(0) + chartLine(0, 0, 0)},
        {"invalid_jacobian_off",
         {{"KESTRIVAN_CERES_FRAME_CONSISTENT_INVALID_JACOBIAN", "0"}},
         false,
         "[ceres-frame-invalid-jacobian] enabled=0 policy=constant_fallback_zero_derivative production_default=1 "
         "seed=2391\n" +
             chartLine(0, 0, 0)},
        {"environment_overrides_owner",
         {{"KESTRIVAN_CERES_POINT_EUCLIDEAN_CHART", "0"}},
         true,
         kInvalidJacobianOn + chartLine(0, 1, 1)},
        {"environment_chart", {{"KESTRIVAN_CERES_POINT_EUCLIDEAN_CHART", "1"}}, false,
         kInvalidJacobianOn + chartLine(1, 0, 1)},
        {"lightweight_off",
         {{"KESTRIVAN_CERES_FRAME_LIGHTWEIGHT", "0"}},
         false,
         kInvalidJacobianOn + chartLine(0, 0, 0) +
             "[ceres-frame-evaluator] lightweight=0 variable_frame_factors=2 equations=shared_unchanged "
             "fixed_and_fisheye_policy=unchanged diagnostic_only=1\n"},
        {"lightweight_on",
         {{"KESTRIVAN_CERES_FRAME_LIGHTWEIGHT", "1"}},
         false,
         kInvalidJacobianOn + chartLine(0, 0, 0) +
             "[ceres-frame-evaluator] lightweight=1 variable_frame_factors=2 equations=shared_unchanged "
             "fixed_and_fisheye_policy=unchanged diagnostic_only=1\n"},
    };
    // Two variable frame-kind factors, one fisheye and one on constant
    // intrinsics: only the first two count as variable frame factors.
    SmallProblem small;
    const ParameterBlockId pose = small.pose();
    const ParameterBlockId point = small.point(unitPoint(0.1, -0.2, 2.0));
    const ParameterBlockId free_lens = small.lens(false);
    const ParameterBlockId fixed_lens = small.lens(true);
    small.frame(0, pose, point, free_lens);
    small.frame(0, pose, point, free_lens);
    small.frame(2, pose, point, free_lens);
    small.frame(0, pose, point, fixed_lens);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CeresSwitches switches;
        for (const auto& [name, value] : c.switches) {
            switches.set(name, value);
        }
        BaSolveOptions options;
        options.euclidean_point_chart = c.owner_chart;
        CeresProblemState state;
        const BuildRun run = runBuild(state, small.problem, options);
        EXPECT_EQ(run.error, "");
        EXPECT_EQ(run.lines, c.lines);
        EXPECT_EQ(state.problem->NumResidualBlocks(), 4);
    }
}

TEST(CeresProblemBuild, RefusedSwitchesAndCombinations) {
    SmallProblem small;
    const ParameterBlockId pose = small.pose();
    small.frame(0, pose, small.point(unitPoint(0.1, 0.2, 3.0)), small.lens(false));

    struct Case {
        std::string label;
        std::vector<std::pair<std::string, std::string>> switches;
        std::string error;
    };
    std::vector<Case> cases;
    for (const std::string& name : testing::ceresSwitchNames()) {
        for (const char* bad : {"true", "01", "", " 1", "2"}) {
            cases.push_back({name + "=" + bad, {{name, bad}}, name + " must be 0 or 1"});
        }
    }
    cases.push_back({"signed_depth_without_consistent_jacobian",
                     {{"KESTRIVAN_CERES_FRAME_SIGNED_DEPTH_PROOF", "1"},
                      {"KESTRIVAN_CERES_FRAME_CONSISTENT_INVALID_JACOBIAN", "0"}},
                     "Signed-depth proof requires the consistent-invalid-Jacobian diagnostic"});
    // The earliest switch is read first.
    cases.push_back({"first_bad_switch_wins",
                     {{"KESTRIVAN_CERES_FRAME_LIGHTWEIGHT", "yes"}, {"KESTRIVAN_CERES_TRIAL_DIAGNOSTICS", "yes"}},
                     "KESTRIVAN_CERES_FRAME_LIGHTWEIGHT must be 0 or 1"});

    // A complete build first: a refused one leaves it in place.
    CeresProblemState state;
    {
        CeresSwitches none;
        ASSERT_EQ(runBuild(state, small.problem).error, "");
    }
    const ceres::Problem* built = state.problem.get();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CeresSwitches switches;
        for (const auto& [name, value] : c.switches) {
            switches.set(name, value);
        }
        EXPECT_EQ(runBuild(state, small.problem).error, c.error);
        EXPECT_EQ(state.problem.get(), built);
        EXPECT_EQ(state.problem->NumResidualBlocks(), 1);
        EXPECT_EQ(state.block_values.size(), 3U);
    }
}

TEST(CeresProblemBuild, PointChartValidatesHomogeneousBlocks) {
    CeresSwitches switches;
    switches.set("KESTRIVAN_CERES_POINT_EUCLIDEAN_CHART", "1");
    const std::string wrong = "Euclidean point chart requires finite non-infinite homogeneous point blocks";
    const std::string unnormalised = "Euclidean point chart requires normalized homogeneous storage and finite XYZ; block=";
    struct Case {
        const char* label;
        std::vector<double> point;
        bool manifold_on_pose;
        std::string error;
    };
    const std::vector<Case> cases{
        {"normalised", unitPoint(1.0, 2.0, 3.0), false, ""},
        {"not_normalised", {2.0, 0.0, 0.0, 2.0}, false, unnormalised + "1"},
        {"at_infinity", {1.0, 0.0, 0.0, 0.0}, false, wrong},
        {"nan_w", {1.0, 0.0, 0.0, std::nan("")}, false, wrong},
        {"manifold_on_pose_block", unitPoint(1.0, 2.0, 3.0), true, wrong},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        SmallProblem small;
        const ParameterBlockId pose =
            c.manifold_on_pose ? small.problem.addParameterBlock(ParameterBlockType::PoseSE3, small.point_manifold,
                                                                 kPose, 7, false, "pose")
                               : small.pose();
        const ParameterBlockId point = small.point(c.point);  // block 1
        small.frame(0, pose, point, small.lens(false));
        CeresProblemState state;
        const BuildRun run = runBuild(state, small.problem);
        EXPECT_EQ(run.error, c.error);
        if (c.error.empty()) {
            // The chart replaces the homogeneous manifold's adapter only.
            EXPECT_NE(dynamic_cast<ceres_backend::CeresEuclideanPointChart*>(state.manifold_adapters[1].get()),
                      nullptr);
            EXPECT_NE(dynamic_cast<ceres_backend::CeresManifoldAdapter*>(state.manifold_adapters[0].get()), nullptr);
            EXPECT_EQ(run.lines, kInvalidJacobianOn + chartLine(1, 0, 1));
        }
    }
}

TEST(CeresProblemBuild, FactorRefusalsNameTheFactor) {
    struct Case {
        const char* label;
        std::function<void(SmallProblem&)> add;
        std::string error;
    };
    const std::vector<Case> cases{
        {"null_implementation",
         [](SmallProblem& s) {
             const ParameterBlockId pose = s.pose();
             const ParameterBlockId point = s.point();
             const FactorId id = s.frame(0, pose, point, s.lens(false));
             s.problem.factor(id).implementation.reset();
         },
         "Factor 1 has null implementation"},
        {"unknown_block",
         [](SmallProblem& s) {
             const ParameterBlockId pose = s.pose();
             s.frame(0, pose, s.point(), 77);
         },
         "Factor 1 references unknown parameter block 77"},
        {"metashape_kind_of_another_type",
         [](SmallProblem& s) {
             s.problem.addFactor(std::make_unique<testing::StubFactor>(FactorKind::MetashapeReprojection, 3,
                                                                       std::vector<double>{0.0, 0.0}),
                                 {s.pose(), s.point(), s.lens(false)}, nullptr, "stub");
         },
         "Factor 1 is MetashapeReprojection but cannot cast"},
        {"metashape_two_blocks",
         [](SmallProblem& s) {
             s.problem.addFactor(std::make_unique<MetashapeReprojectionFactor>(0, 1.0, 2.0, 1.0, 10.0, 10.0),
                                 {s.pose(), s.point()}, nullptr, "fr");
         },
         "MetashapeReprojection factor 1 must have pose, point, and intrinsics blocks"},
        {"rig_kind_of_another_type",
         [](SmallProblem& s) {
             s.problem.addFactor(std::make_unique<testing::StubFactor>(FactorKind::RigReprojection, 4,
                                                                       std::vector<double>{0.0, 0.0}),
                                 {s.pose(), s.pose(), s.point(), s.lens(false)}, nullptr, "stub");
         },
         "Factor 1 is RigReprojection but cannot cast"},
        {"rig_three_blocks",
         [](SmallProblem& s) {
             s.problem.addFactor(std::make_unique<RigReprojectionFactor>(0, 1.0, 2.0, 1.0, 10.0, 10.0),
                                 {s.pose(), s.point(), s.lens(false)}, nullptr, "rig");
         },
         "RigReprojection factor 1 must have capture, role, point, and intrinsics blocks"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CeresSwitches switches;
        SmallProblem small;
        const ParameterBlockId pose = small.pose();
        const ParameterBlockId point = small.point();
        small.frame(0, pose, point, small.lens(false));  // factor 0 is fine
        c.add(small);
        CeresProblemState state;
        EXPECT_EQ(runBuild(state, small.problem).error, c.error);
    }
}

// Ceres stops the whole process on these; they must reach the caller as
// runtime checks.
TEST(CeresProblemBuild, MismatchedBlocksRaiseChecksInsteadOfStoppingTheProcess) {
    struct Case {
        const char* label;
        std::function<void(SmallProblem&)> add;
        std::string condition;
        std::string function;
    };
    const std::vector<Case> cases{
        {"manifold_of_another_size",
         [](SmallProblem& s) {
             s.problem.addParameterBlock(ParameterBlockType::PoseSE3, s.point_manifold, kPose, 7, false, "pose");
         },
         "global_size == size", "build"},
        {"cost_over_blocks_of_other_sizes",
         [](SmallProblem& s) {
             const ParameterBlockId pose = s.pose();
             const ParameterBlockId point = s.point();
             s.frame(0, point, pose, s.lens(false));
         },
         "sizes_match && distinct", "checkResidualBlock"},
        {"one_block_twice",
         [](SmallProblem& s) {
             const ParameterBlockId pose = s.pose();
             s.problem.addFactor(
                 std::make_unique<testing::StubFactor>(FactorKind::NormPrior, 2, std::vector<double>{0.0}),
                 {pose, pose}, std::make_shared<HuberLoss>(1.0), "twice");
         },
         "sizes_match && distinct", "checkResidualBlock"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        CeresSwitches switches;
        SmallProblem small;
        c.add(small);
        ASSERT_EQ(validateBaProblem(small.problem), "");
        CeresProblemState state;
        ::testing::internal::CaptureStderr();
        const std::optional<testing::FailedCheck> failed = testing::failedCheck([&] { build(state, small.problem, {}); });
        ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(failed.has_value());
        EXPECT_EQ(failed->condition, c.condition);
        EXPECT_EQ(failed->function, c.function);
    }
}

TEST(CeresProblemBuild, TrialDiagnosticsTakeOnlyFrameReprojectionFactors) {
    CeresSwitches switches;
    switches.set("KESTRIVAN_CERES_TRIAL_DIAGNOSTICS", "1");
    SmallProblem small;
    const ParameterBlockId pose = small.pose();
    const ParameterBlockId point = small.point();
    small.frame(0, pose, point, small.lens(false));
    const ManifoldId pinhole_manifold = small.problem.registerManifold(std::make_unique<EuclideanManifold>(5), "pin");
    const double pinhole[5] = {500, 320, 240, 0, 0};
    small.problem.addFactor(std::make_unique<ReprojectionFactor>(1.0, 2.0, 1.0),
                            {pose, point,
                             small.problem.addParameterBlock(ParameterBlockType::IntrinsicsPinhole, pinhole_manifold,
                                                             pinhole, 5, false, "pin")},
                            nullptr, "pinhole");
    CeresProblemState state;
    const BuildRun run = runBuild(state, small.problem);
    EXPECT_EQ(run.error, "Trial diagnostics support only canonical central reprojection factors");
    EXPECT_EQ(state.trial_diagnostics, nullptr);
    EXPECT_EQ(state.problem->NumResidualBlocks(), 0);

    // Frame factors alone: the observer is created and announced.
    SmallProblem frames;
    const ParameterBlockId frame_pose = frames.pose();
    const ParameterBlockId frame_point = frames.point();
    const ParameterBlockId lens = frames.lens(false);
    frames.frame(0, frame_pose, frame_point, lens);
    frames.frame(2, frame_pose, frame_point, lens);
    CeresProblemState observed;
    const BuildRun accepted = runBuild(observed, frames.problem);
    EXPECT_EQ(accepted.error, "");
    EXPECT_NE(observed.trial_diagnostics, nullptr);
    EXPECT_NE(accepted.lines.find("[ceres-trial-config] enabled=1 factors=2 state=actual_trial "
                                  "costs=actual_registered serial_observer=1 diagnostic_only=1 "
                                  "timing_authority=none seed=2391\n"),
              std::string::npos)
        << accepted.lines;
}

TEST(CeresProblemBuild, EachFactorKindGetsItsCost) {
    CeresSwitches switches;
    SmallProblem small;
    const ParameterBlockId pose = small.pose();
    const ParameterBlockId role = small.pose();
    const ParameterBlockId point = small.point(unitPoint(0.1, -0.2, 2.0));
    const ParameterBlockId free_lens = small.lens(false);
    const ParameterBlockId fixed_lens = small.lens(true);
    const ManifoldId pinhole_manifold = small.problem.registerManifold(std::make_unique<EuclideanManifold>(5), "pin");
    const double pinhole[5] = {500, 320, 240, 0, 0};
    const ParameterBlockId pinhole_lens = small.problem.addParameterBlock(ParameterBlockType::IntrinsicsPinhole,
                                                                         pinhole_manifold, pinhole, 5, false, "pin");
    // Registered although no factor reads it.
    const ParameterBlockId unused = small.problem.addParameterBlock(ParameterBlockType::PoseSE3, small.pose_manifold,
                                                                    kPose, 7, true, "unused");
    const ParameterBlockId no_manifold = small.problem.addParameterBlock(ParameterBlockType::PointHomogeneous3D,
                                                                         kNoManifold, kPose, 4, false, "plain");
    small.frame(0, pose, point, free_lens);
    small.frame(1, pose, point, free_lens);
    small.frame(0, pose, point, fixed_lens);
    small.frame(2, pose, point, fixed_lens);
    small.frame(7, pose, point, free_lens);  // an unknown kind takes the analytic frame cost
    small.problem.addFactor(std::make_unique<RigReprojectionFactor>(1, 1.0, 2.0, 0.5, 640.0, 480.0),
                            {pose, role, point, free_lens}, nullptr, "rig");
    small.problem.addFactor(std::make_unique<ReprojectionFactor>(1.0, 2.0, 1.0), {pose, point, pinhole_lens}, nullptr,
                            "pinhole");
    small.problem.addFactor(std::make_unique<RigBaselinePriorFactor>(1.0, 0.1), {pose, role}, nullptr, "baseline");

    CeresProblemState state;
    ASSERT_EQ(runBuild(state, small.problem).error, "");
    ceres::Problem& problem = *state.problem;
    std::vector<ceres::ResidualBlockId> residuals;
    problem.GetResidualBlocks(&residuals);
    ASSERT_EQ(residuals.size(), 8U);

    using ceres_backend::CeresFactorAdapter;
    using ceres_backend::CeresFixedFrameAnalyticCost;
    using ceres_backend::CeresFrameAnalyticCost;
    using FisheyeCost = ceres::AutoDiffCostFunction<ceres_backend::CeresMetashapeReprojectionFunctor, 2, 7, 4, 13>;
    using FixedFisheyeCost =
        ceres::AutoDiffCostFunction<ceres_backend::CeresMetashapeFixedIntrinsicsReprojectionFunctor, 2, 7, 4>;
    using RigCost = ceres::AutoDiffCostFunction<ceres_backend::CeresRigReprojectionFunctor, 2, 7, 7, 4, 13>;
    const auto cost = [&](std::size_t i) { return problem.GetCostFunctionForResidualBlock(residuals[i]); };
    const auto blocks = [&](std::size_t i) {
        std::vector<double*> parameters;
        problem.GetParameterBlocksForResidualBlock(residuals[i], &parameters);
        return parameters.size();
    };
    EXPECT_NE(dynamic_cast<const CeresFrameAnalyticCost*>(cost(0)), nullptr);
    EXPECT_EQ(blocks(0), 3U);
    EXPECT_NE(dynamic_cast<const FisheyeCost*>(cost(1)), nullptr);
    EXPECT_NE(dynamic_cast<const CeresFixedFrameAnalyticCost*>(cost(2)), nullptr);
    EXPECT_EQ(blocks(2), 2U);
    EXPECT_NE(dynamic_cast<const FixedFisheyeCost*>(cost(3)), nullptr);
    EXPECT_EQ(blocks(3), 2U);
    EXPECT_NE(dynamic_cast<const CeresFrameAnalyticCost*>(cost(4)), nullptr);
    EXPECT_NE(dynamic_cast<const RigCost*>(cost(5)), nullptr);
    EXPECT_EQ(blocks(5), 4U);
    EXPECT_NE(dynamic_cast<const CeresFactorAdapter*>(cost(6)), nullptr);
    EXPECT_NE(dynamic_cast<const CeresFactorAdapter*>(cost(7)), nullptr);
    EXPECT_EQ(cost(7)->num_residuals(), 1);

    // Every block is registered, with its parameterization and constant flag.
    EXPECT_EQ(problem.NumParameterBlocks(), static_cast<int>(small.problem.parameterBlockCount()));
    double* unused_copy = state.block_values[state.block_index.at(unused)].data();
    EXPECT_TRUE(problem.IsParameterBlockConstant(unused_copy));
    EXPECT_EQ(problem.GetParameterization(unused_copy), state.manifold_adapters[0].get());
    EXPECT_TRUE(problem.IsParameterBlockConstant(state.block_values[state.block_index.at(fixed_lens)].data()));
    EXPECT_EQ(problem.GetParameterization(state.block_values[state.block_index.at(no_manifold)].data()), nullptr);

    // The working copies are copies.
    double* lens_copy = state.block_values[state.block_index.at(fixed_lens)].data();
    EXPECT_NE(lens_copy, small.problem.parameterBlock(fixed_lens).values.data());
    // The fixed fisheye cost took its intrinsics at build time; the fixed
    // frame cost reads the working copy on every evaluation.
    const double* parameters[2] = {state.block_values[state.block_index.at(pose)].data(),
                                   state.block_values[state.block_index.at(point)].data()};
    double fisheye_before[2];
    double frame_before[2];
    ASSERT_TRUE(cost(3)->Evaluate(parameters, fisheye_before, nullptr));
    ASSERT_TRUE(cost(2)->Evaluate(parameters, frame_before, nullptr));
    lens_copy[0] += 50.0;
    double fisheye_after[2];
    double frame_after[2];
    ASSERT_TRUE(cost(3)->Evaluate(parameters, fisheye_after, nullptr));
    ASSERT_TRUE(cost(2)->Evaluate(parameters, frame_after, nullptr));
    EXPECT_EQ(fisheye_after[0], fisheye_before[0]);
    EXPECT_NE(frame_after[0], frame_before[0]);
}

TEST(CeresProblemBuild, FactorsSharingALossShareOneAdapter) {
    CeresSwitches switches;
    SmallProblem small;
    const ParameterBlockId pose = small.pose();
    const ParameterBlockId lens = small.lens(false);
    const auto huber = std::make_shared<HuberLoss>(1.0);
    const auto cauchy = std::make_shared<CauchyLoss>(2.0);
    for (int i = 0; i < 200; ++i) {
        small.frame(0, pose, small.point(unitPoint(0.01 * i, 0.0, 3.0)), lens, huber);
    }
    small.frame(0, pose, small.point(), lens, cauchy);
    small.frame(0, pose, small.point(), lens);
    CeresProblemState state;
    ASSERT_EQ(runBuild(state, small.problem).error, "");
    std::vector<ceres::ResidualBlockId> residuals;
    state.problem->GetResidualBlocks(&residuals);
    ASSERT_EQ(residuals.size(), 202U);
    const ceres::LossFunction* shared = state.problem->GetLossFunctionForResidualBlock(residuals[0]);
    ASSERT_NE(dynamic_cast<const ceres_backend::CeresLossAdapter*>(shared), nullptr);
    for (std::size_t i = 1; i < 200; ++i) {
        EXPECT_EQ(state.problem->GetLossFunctionForResidualBlock(residuals[i]), shared);
    }
    const ceres::LossFunction* other = state.problem->GetLossFunctionForResidualBlock(residuals[200]);
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, shared);
    EXPECT_EQ(state.problem->GetLossFunctionForResidualBlock(residuals[201]), nullptr);

    // A rebuild replaces everything (and the old problem deletes each shared
    // adapter once).
    ASSERT_EQ(runBuild(state, small.problem).error, "");
    EXPECT_EQ(state.problem->NumResidualBlocks(), 202);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba
