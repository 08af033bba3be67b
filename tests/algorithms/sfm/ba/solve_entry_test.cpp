// The one solve entry: which switch combinations it refuses before any back
// end sees the problem, and which back end it runs.

#include <string>
#include <vector>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/ba/ceres/ceres_switches.h"
#include "algorithms/sfm/ba/frame_bundle.h"
#include "algorithms/sfm/ba/stub_factor.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

constexpr const char* kSchurJacobi = "SCHUR_JACOBI diagnostic requires the Ceres IterativeSchur backend";
constexpr const char* kLapack = "LAPACK diagnostic requires Ceres DenseSchur or DenseQR";
constexpr const char* kInvalidBackend = "Invalid BA backend enum value";

enum class Outcome { Ceres, Native, Refused };

BaSolveResult solveQuietly(const BaProblem& problem, const BaSolveOptions& options) {
    ::testing::internal::CaptureStderr();
    BaSolveResult result = solveBaProblem(problem, options);
    ::testing::internal::GetCapturedStderr();
    return result;
}

TEST(SolveBaProblem, SwitchesAndBackendChooseOrRefuse) {
    testing::CeresSwitches switches;
    testing::FrameBundleOptions bundle_options;
    bundle_options.cameras = 4;
    bundle_options.points_per_face = 8;
    bundle_options.groups = 1;
    const testing::FrameBundle bundle = testing::makeFrameBundle(bundle_options);
    const bool lapack = ceres::IsDenseLinearAlgebraLibraryTypeAvailable(ceres::LAPACK);

    struct Case {
        const char* label;
        std::int32_t backend;
        BaLinearSolverKind solver;
        bool schur_jacobi;
        bool lapack;
        Outcome outcome;
        const char* refusal;
    };
    using K = BaLinearSolverKind;
    const std::vector<Case> cases{
        {"ceres", 0, K::SparseSchur, false, false, Outcome::Ceres, ""},
        {"native", 1, K::SparseSchur, false, false, Outcome::Native, ""},
        {"invalid_backend", 2, K::SparseSchur, false, false, Outcome::Refused, kInvalidBackend},
        {"negative_backend", -1, K::SparseSchur, false, false, Outcome::Refused, kInvalidBackend},
        {"schur_jacobi_native", 1, K::IterativeSchur, true, false, Outcome::Refused, kSchurJacobi},
        {"schur_jacobi_sparse_schur", 0, K::SparseSchur, true, false, Outcome::Refused, kSchurJacobi},
        {"schur_jacobi_invalid_backend", 2, K::IterativeSchur, true, false, Outcome::Refused, kSchurJacobi},
        {"schur_jacobi_iterative", 0, K::IterativeSchur, true, false, Outcome::Ceres, ""},
        {"schur_jacobi_and_lapack", 0, K::IterativeSchur, true, true, Outcome::Refused, kLapack},
        {"lapack_sparse_schur", 0, K::SparseSchur, false, true, Outcome::Refused, kLapack},
        {"lapack_iterative", 0, K::IterativeSchur, false, true, Outcome::Refused, kLapack},
        {"lapack_native", 1, K::DenseQr, false, true, Outcome::Refused, kLapack},
        {"lapack_dense_schur", 0, K::DenseSchur, false, true, Outcome::Ceres, ""},
        {"lapack_dense_qr", 0, K::DenseQr, false, true, Outcome::Ceres, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        BaSolveOptions options;
        options.backend = static_cast<BaBackendKind>(c.backend);
        options.linear_solver = c.solver;
        options.schur_jacobi_diagnostic = c.schur_jacobi;
        options.lapack_diagnostic = c.lapack;
        options.max_iterations = 3;
        const BaSolveResult result = solveQuietly(bundle.problem, options);
        switch (c.outcome) {
            case Outcome::Refused:
                EXPECT_EQ(result.status, BaSolveStatus::Rejected);
                EXPECT_FALSE(result.usable);
                EXPECT_EQ(result.message, c.refusal);
                EXPECT_EQ(result.total_time_seconds, -1.0);
                EXPECT_EQ(result.linear_solver_time_seconds, -1.0);
                EXPECT_EQ(result.gauge_description, "fix_first_pose (6 DOF)");
                EXPECT_TRUE(result.solved_values.empty());
                break;
            case Outcome::Ceres:
                if (c.lapack && !lapack) {
                    EXPECT_EQ(result.message, "Requested LAPACK is unavailable in the linked Ceres provider");
                    break;
                }
                EXPECT_TRUE(result.usable) << result.message;
                // Ceres names its solvers in upper snake case.
                EXPECT_EQ(result.linear_solver_given, ceres::LinearSolverTypeToString(
                                                          c.solver == K::SparseSchur      ? ceres::SPARSE_SCHUR
                                                          : c.solver == K::DenseSchur     ? ceres::DENSE_SCHUR
                                                          : c.solver == K::IterativeSchur ? ceres::ITERATIVE_SCHUR
                                                                                          : ceres::DENSE_QR));
                break;
            case Outcome::Native:
                EXPECT_TRUE(result.usable) << result.message;
                EXPECT_EQ(result.linear_solver_given, "sparse_schur");
                EXPECT_EQ(result.message.rfind("Native LM", 0), 0U) << result.message;
                break;
        }
    }
}

TEST(SolveBaProblem, RefusalsDoNotExamineTheProblem) {
    // An invalid problem: a refused combination reports the combination, a
    // running back end reports the problem.
    BaProblem problem;
    const double pose[7] = {1, 0, 0, 0, 0, 0, 0};
    const ParameterBlockId block =
        problem.addParameterBlock(ParameterBlockType::PoseSE3, kNoManifold, pose, 7, false, "pose");
    problem.addFactor(std::make_unique<testing::StubFactor>(FactorKind::NormPrior, 2, std::vector<double>{0.0}),
                      {block, 9}, nullptr, "prior");
    BaSolveOptions options;
    options.backend = static_cast<BaBackendKind>(5);
    EXPECT_EQ(solveBaProblem(problem, options).message, kInvalidBackend);
    options.backend = BaBackendKind::Ceres;
    const BaSolveResult ceres = solveQuietly(problem, options);
    EXPECT_EQ(ceres.status, BaSolveStatus::Rejected);
    EXPECT_EQ(ceres.message.rfind("BaProblem validation failed: ", 0), 0U) << ceres.message;
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba
