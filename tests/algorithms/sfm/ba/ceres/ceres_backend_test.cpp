// The Ceres back end's solve: agreement with the native back end on
// generated frame-camera problems, the option mapping, the summary copied
// into the result, and how refusals and failures are reported.

#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "algorithms/sfm/ba/backends/ceres/ceres_backend.h"
#include "algorithms/sfm/ba/backends/native/native_backend.h"
#include "algorithms/sfm/ba/ceres/ceres_switches.h"
#include "algorithms/sfm/ba/failed_check.h"
#include "algorithms/sfm/ba/frame_bundle.h"
#include "algorithms/sfm/ba/stub_factor.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

using testing::CeresSwitches;
using testing::FrameBundle;
using testing::FrameBundleOptions;
using testing::FrameLens;
using testing::makeFrameBundle;

// Tolerances tight enough that both back ends stop at the optimum itself.
BaSolveOptions tightOptions(BaBackendKind backend) {
    BaSolveOptions options;
    options.backend = backend;
    options.max_iterations = 200;
    options.function_tolerance = 1e-15;
    options.gradient_tolerance = 1e-15;
    options.parameter_tolerance = 1e-15;
    return options;
}

void expectRejectedResult(const BaSolveResult& result, const std::string& message) {
    EXPECT_EQ(result.status, BaSolveStatus::Rejected);
    EXPECT_FALSE(result.usable);
    EXPECT_EQ(result.message, message);
    EXPECT_EQ(result.iterations, 0);
    EXPECT_EQ(result.total_time_seconds, -1.0);
    EXPECT_EQ(result.final_cost, 0.0);
    EXPECT_EQ(result.reprojection_cost, -1.0);
    EXPECT_TRUE(result.solved_values.empty());
    EXPECT_TRUE(result.iteration_records.empty());
    EXPECT_EQ(result.gauge_description, "fix_first_pose (6 DOF)");
}

TEST(CeresBackend, ReachesTheNativeOptimumOnFrameCameraProblems) {
    CeresSwitches switches;
    struct Case {
        const char* label;
        FrameLens lens;
        int groups;
        IntrinsicsFreeMask mask;
        bool huber;
    };
    const std::vector<Case> cases{
        {"pinhole_focal_k1", FrameLens::Pinhole, 2, focalK1IntrinsicsFreeMask(), false},
        {"distorted_default_mask", FrameLens::Distorted, 2, defaultIntrinsicsFreeMask(), false},
        {"distorted_tangential", FrameLens::Distorted, 1, focalK1TangentialIntrinsicsFreeMask(), false},
        {"distorted_fixed", FrameLens::Distorted, 2, fixedIntrinsicsFreeMask(), false},
        {"distorted_shared_huber", FrameLens::Distorted, 2, focalK1K2IntrinsicsFreeMask(), true},
        {"fisheye_focal_k1", FrameLens::Fisheye, 2, focalK1IntrinsicsFreeMask(), false},
        {"fisheye_fixed", FrameLens::Fisheye, 1, fixedIntrinsicsFreeMask(), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        FrameBundleOptions options;
        options.lens = c.lens;
        options.groups = c.groups;
        options.free_mask = c.mask;
        if (c.huber) {
            options.loss = std::make_shared<HuberLoss>(1.0);
            options.pixel_noise = 1.0;
        }
        const FrameBundle bundle = makeFrameBundle(options);
        ASSERT_EQ(validateBaProblem(bundle.problem), "");
        ASSERT_GT(bundle.problem.factorCount(), 300U);

        ::testing::internal::CaptureStderr();
        const BaSolveResult ceres = CeresBackend().solve(bundle.problem, tightOptions(BaBackendKind::Ceres));
        ::testing::internal::GetCapturedStderr();
        const BaSolveResult native = NativeBackend().solve(bundle.problem, tightOptions(BaBackendKind::Native));
        ASSERT_TRUE(ceres.usable) << ceres.message;
        ASSERT_TRUE(native.usable) << native.message;
        EXPECT_NE(ceres.status, BaSolveStatus::Failed);
        EXPECT_NEAR(ceres.initial_cost, native.initial_cost, 1e-12 * native.initial_cost);
        EXPECT_LT(ceres.final_cost, c.huber ? ceres.initial_cost : 0.1 * ceres.initial_cost);
        EXPECT_NEAR(ceres.final_cost, native.final_cost, 1e-9 * native.final_cost)
            << "ceres " << ceres.message << " native " << native.message;
        EXPECT_EQ(ceres.solved_values.size(), bundle.problem.parameterBlockCount());
        EXPECT_EQ(ceres.parameter_block_count, static_cast<std::int32_t>(bundle.problem.parameterBlockCount()));
        EXPECT_EQ(ceres.residual_count, static_cast<std::int32_t>(2 * bundle.problem.factorCount()));
        EXPECT_NEAR(ceres.reprojection_cost, native.reprojection_cost, 1e-6 * native.reprojection_cost);
        // Frozen intrinsics and constant blocks come back unchanged.
        for (const auto& [group, block] : bundle.calibration.block_by_group) {
            const std::vector<double>& before = bundle.problem.parameterBlock(block).values;
            const std::vector<double>& after = ceres.solved_values[static_cast<std::size_t>(block)];
            for (std::size_t i = 0; i < 13; ++i) {
                if (!c.mask[i]) {
                    EXPECT_EQ(after[i], before[i]) << "group " << group << " intrinsic " << i;
                }
            }
        }
        EXPECT_EQ(ceres.solved_values[0], bundle.problem.parameterBlock(0).values);
    }
}

// A small converging problem for the option and summary tests.
FrameBundle smallBundle() {
    FrameBundleOptions options;
    options.cameras = 4;
    options.points_per_face = 10;
    options.groups = 1;
    return makeFrameBundle(options);
}

// The configuration lines and Ceres's progress stay out of the test output;
// the capture ends even when the solve throws.
BaSolveResult solveQuietly(const BaProblem& problem, const BaSolveOptions& options) {
    ::testing::internal::CaptureStderr();
    ::testing::internal::CaptureStdout();
    const auto release = [] {
        ::testing::internal::GetCapturedStdout();
        ::testing::internal::GetCapturedStderr();
    };
    try {
        BaSolveResult result = CeresBackend().solve(problem, options);
        release();
        return result;
    } catch (...) {
        release();
        throw;
    }
}

TEST(CeresBackend, SummaryFillsTheResult) {
    CeresSwitches switches;
    const FrameBundle bundle = smallBundle();
    BaSolveOptions options;
    options.num_threads = 0;
    const BaSolveResult result = solveQuietly(bundle.problem, options);
    EXPECT_EQ(result.status, BaSolveStatus::Converged) << result.message;
    EXPECT_TRUE(result.usable);
    EXPECT_EQ(result.threads_given, 1);
    EXPECT_EQ(result.threads_used, 1);
    EXPECT_EQ(result.linear_solver_given, "SPARSE_SCHUR");
    EXPECT_EQ(result.dense_linear_algebra_library, "EIGEN");
    ASSERT_FALSE(result.iteration_records.empty());
    EXPECT_EQ(result.iterations, static_cast<std::int32_t>(result.iteration_records.size()));
    EXPECT_EQ(result.iteration_records.front().iteration, 0);
    EXPECT_EQ(result.iteration_records.front().cost, result.initial_cost);
    EXPECT_EQ(result.final_gradient_max_norm, result.iteration_records.back().gradient_max_norm);
    EXPECT_EQ(result.final_step_norm, result.iteration_records.back().step_norm);
    EXPECT_GE(result.total_time_seconds, 0.0);
    EXPECT_GE(result.jacobian_evaluation_time_seconds, 0.0);
    EXPECT_FALSE(result.linear_solver_ordering_used.empty());
    EXPECT_EQ(result.message.find('\n'), std::string::npos);
    EXPECT_GE(result.reprojection_cost, 0.0);
    EXPECT_GT(result.inlier_observations, 0);
    // The caller's problem is only read.
    EXPECT_NE(result.solved_values[2], bundle.problem.parameterBlock(2).values);
    EXPECT_EQ(CeresBackend().name(), "CeresBackend (Ceres 2.0.0)");
}

TEST(CeresBackend, TrialObserverOnlyWatches) {
    CeresSwitches switches;
    const FrameBundle bundle = smallBundle();
    const BaSolveResult plain = solveQuietly(bundle.problem, {});
    switches.set("KESTRIVAN_CERES_TRIAL_DIAGNOSTICS", "1");
    const BaSolveResult watched = solveQuietly(bundle.problem, {});
    ASSERT_TRUE(watched.usable) << watched.message;
    EXPECT_EQ(watched.final_cost, plain.final_cost);
    EXPECT_EQ(watched.iterations, plain.iterations);
}

TEST(CeresBackend, OptionsReachCeres) {
    CeresSwitches switches;
    const FrameBundle bundle = smallBundle();
    struct Case {
        const char* label;
        std::function<void(BaSolveOptions&)> set;
        std::function<void(const BaSolveResult&)> expect;
    };
    const std::vector<Case> cases{
        {"iterative_schur_with_schur_jacobi",
         [](BaSolveOptions& o) {
             o.linear_solver = BaLinearSolverKind::IterativeSchur;
             o.schur_jacobi_diagnostic = true;
         },
         [](const BaSolveResult& r) { EXPECT_EQ(r.linear_solver_given, "ITERATIVE_SCHUR"); }},
        {"dense_schur", [](BaSolveOptions& o) { o.linear_solver = BaLinearSolverKind::DenseSchur; },
         [](const BaSolveResult& r) { EXPECT_EQ(r.linear_solver_used, "DENSE_SCHUR"); }},
        {"dense_qr", [](BaSolveOptions& o) { o.linear_solver = BaLinearSolverKind::DenseQr; },
         [](const BaSolveResult& r) { EXPECT_EQ(r.linear_solver_used, "DENSE_QR"); }},
        {"unknown_solver_kind", [](BaSolveOptions& o) { o.linear_solver = static_cast<BaLinearSolverKind>(9); },
         [](const BaSolveResult& r) { EXPECT_EQ(r.linear_solver_given, "SPARSE_NORMAL_CHOLESKY"); }},
        {"dogleg", [](BaSolveOptions& o) { o.trust_region_strategy = 1; },
         [](const BaSolveResult& r) { EXPECT_TRUE(r.usable); }},
        {"two_threads", [](BaSolveOptions& o) { o.num_threads = 2; },
         [](const BaSolveResult& r) { EXPECT_EQ(r.threads_given, 2); }},
        {"one_iteration", [](BaSolveOptions& o) { o.max_iterations = 1; },
         [](const BaSolveResult& r) {
             EXPECT_EQ(r.status, BaSolveStatus::Stopped);
             EXPECT_TRUE(r.usable);
             EXPECT_NE(r.message.find("Maximum number of iterations"), std::string::npos) << r.message;
         }},
        {"verbose",
         [](BaSolveOptions& o) {
             o.verbose = true;
             o.max_iterations = 2;
         },
         [](const BaSolveResult& r) {
             const std::size_t newline = r.message.find('\n');
             ASSERT_NE(newline, std::string::npos);
             EXPECT_NE(r.message.find("Solver Summary", newline), std::string::npos);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BaSolveOptions options;
        c.set(options);
        const BaSolveResult result = solveQuietly(bundle.problem, options);
        EXPECT_NE(result.status, BaSolveStatus::Rejected) << result.message;
        c.expect(result);
    }
}

TEST(CeresBackend, RefusalsComeBackAsStatusFour) {
    CeresSwitches switches;
    {
        SCOPED_TRACE("validation");
        BaProblem problem;
        const double pose[7] = {1, 0, 0, 0, 0, 0, 0};
        const ParameterBlockId block =
            problem.addParameterBlock(ParameterBlockType::PoseSE3, kNoManifold, pose, 7, false, "pose");
        problem.addFactor(std::make_unique<testing::StubFactor>(FactorKind::NormPrior, 2, std::vector<double>{0.0}),
                          {block, 5}, nullptr, "prior");
        const std::string issues = validateBaProblem(problem);
        ASSERT_FALSE(issues.empty());
        expectRejectedResult(CeresBackend().solve(problem, {}), "BaProblem validation failed: " + issues);
    }
    {
        SCOPED_TRACE("build");
        const FrameBundle bundle = smallBundle();
        switches.set("KESTRIVAN_CERES_POINT_EUCLIDEAN_CHART", "on");
        expectRejectedResult(solveQuietly(bundle.problem, {}),
                             "Ceres build failed: KESTRIVAN_CERES_POINT_EUCLIDEAN_CHART must be 0 or 1");
    }
}

TEST(CeresBackend, OptionsCeresRefusesAreAFailedSolve) {
    CeresSwitches switches;
    const FrameBundle bundle = smallBundle();
    struct Case {
        const char* label;
        std::function<void(BaSolveOptions&)> set;
        const char* named;  // the option Ceres's message names
    };
    const std::vector<Case> cases{
        {"negative_iterations", [](BaSolveOptions& o) { o.max_iterations = -1; }, "max_num_iterations"},
        {"negative_function_tolerance", [](BaSolveOptions& o) { o.function_tolerance = -1.0; },
         "function_tolerance"},
        {"negative_parameter_tolerance", [](BaSolveOptions& o) { o.parameter_tolerance = -1.0; },
         "parameter_tolerance"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BaSolveOptions options;
        c.set(options);
        const BaSolveResult result = solveQuietly(bundle.problem, options);
        EXPECT_EQ(result.status, BaSolveStatus::Failed);
        EXPECT_FALSE(result.usable);
        EXPECT_NE(result.message.find(c.named), std::string::npos) << result.message;
        EXPECT_TRUE(result.iteration_records.empty());
    }
}

TEST(CeresBackend, LapackRequestFollowsTheLinkedCeres) {
    CeresSwitches switches;
    const FrameBundle bundle = smallBundle();
    BaSolveOptions options;
    options.lapack_diagnostic = true;
    options.linear_solver = BaLinearSolverKind::DenseSchur;
    const BaSolveResult result = solveQuietly(bundle.problem, options);
    if (ceres::IsDenseLinearAlgebraLibraryTypeAvailable(ceres::LAPACK)) {
        EXPECT_EQ(result.dense_linear_algebra_library, "LAPACK");
        EXPECT_TRUE(result.usable) << result.message;
    } else {
        expectRejectedResult(result, "Requested LAPACK is unavailable in the linked Ceres provider");
    }
}

// A prior that throws what it is told to from inside Ceres's evaluation,
// standing in for a linear solver that refuses its set-up by throwing.
class ThrowingFactor : public Factor {
public:
    explicit ThrowingFactor(bool runtime_check) : runtime_check_(runtime_check) {}
    FactorKind kind() const override { return FactorKind::FocalPrior; }
    std::vector<int> parameterSlots() const override { return {0}; }
    int residualCount() const override { return 1; }
    bool evaluate(const double* const*, double*, double**) const override {
        if (runtime_check_) {
            RASSERT(false);
        }
        throw std::runtime_error("private right-hand side cap exceeded");
    }
    std::string describe() const override { return "Throwing"; }

private:
    bool runtime_check_;
};

BaProblem throwingProblem(bool runtime_check) {
    BaProblem problem;
    const double pose[7] = {1, 0, 0, 0, 0, 0, 1};
    const ParameterBlockId block =
        problem.addParameterBlock(ParameterBlockType::PoseSE3, kNoManifold, pose, 7, false, "pose");
    problem.addFactor(std::make_unique<ThrowingFactor>(runtime_check), {block}, nullptr, "throwing");
    return problem;
}

TEST(CeresBackend, ExceptionFromInsideTheSolveIsAFailedResult) {
    CeresSwitches switches;
    const BaProblem problem = throwingProblem(false);
    BaSolveResult result;
    ASSERT_NO_THROW(result = solveQuietly(problem, {}));
    EXPECT_EQ(result.status, BaSolveStatus::Failed);
    EXPECT_FALSE(result.usable);
    EXPECT_EQ(result.message, "private right-hand side cap exceeded");
    EXPECT_TRUE(result.solved_values.empty());

    // Our own broken invariants still reach the caller.
    const BaProblem checked = throwingProblem(true);
    const std::optional<testing::FailedCheck> failed = testing::failedCheck([&] { solveQuietly(checked, {}); });
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->condition, "false");
}

TEST(CeresBackend, FailureBeforeAnyIteration) {
    CeresSwitches switches;
    BaProblem problem;
    const double pose[7] = {1, 0, 0, 0, 0, 0, 0};
    const ParameterBlockId block =
        problem.addParameterBlock(ParameterBlockType::PoseSE3, kNoManifold, pose, 7, false, "pose");
    problem.addFactor(
        std::make_unique<testing::StubFactor>(FactorKind::FocalPrior, 1, std::vector<double>{1.0}, false), {block},
        nullptr, "never");
    const BaSolveResult result = solveQuietly(problem, {});
    EXPECT_EQ(result.status, BaSolveStatus::Failed);
    EXPECT_FALSE(result.usable);
    EXPECT_TRUE(result.iteration_records.empty());
    EXPECT_EQ(result.final_gradient_max_norm, 0.0);
    EXPECT_EQ(result.final_step_norm, 0.0);
    EXPECT_FALSE(result.message.empty());
    EXPECT_EQ(result.solved_values.size(), 1U);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba
