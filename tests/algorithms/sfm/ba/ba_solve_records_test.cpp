#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/ba/stub_factor.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

using testing::StubFactor;

TEST(BaSolveRecords, NewResultIsTheNotRunForm) {
    const BaSolveResult r;
    EXPECT_EQ(r.status, BaSolveStatus::NotRun);
    EXPECT_FALSE(r.usable);
    EXPECT_EQ(r.iterations, 0);
    for (const double value : {r.initial_cost, r.final_cost, r.final_gradient_max_norm, r.final_step_norm}) {
        EXPECT_EQ(value, 0.0);
    }
    for (const double value :
         {r.total_time_seconds, r.linear_solver_time_seconds, r.residual_evaluation_time_seconds,
          r.jacobian_evaluation_time_seconds, r.preprocessor_time_seconds, r.postprocessor_time_seconds,
          r.reprojection_cost, r.prior_cost, r.intrinsics_prior_cost}) {
        EXPECT_EQ(value, -1.0);
    }
    for (const std::int32_t value : {r.threads_given, r.threads_used, r.inlier_observations,
                                     r.downweighted_observations, r.points_without_inliers}) {
        EXPECT_EQ(value, -1);
    }
    EXPECT_TRUE(r.gauge_fixed);
    EXPECT_FALSE(r.gauge_scale_fixed);
    EXPECT_EQ(r.gauge_value_a, 0);
    EXPECT_EQ(r.gauge_value_b, 0);
    EXPECT_EQ(r.gauge_dof, 6);
    EXPECT_EQ(r.gauge_description, "fix_first_pose (6 DOF)");
    EXPECT_EQ(r.parameter_block_count, 0);
    EXPECT_EQ(r.total_local_size, 0);
    EXPECT_EQ(r.residual_count, 0);
    EXPECT_TRUE(r.message.empty());
    EXPECT_TRUE(r.linear_solver_used.empty());
    EXPECT_TRUE(r.linear_solver_ordering_given.empty());
    EXPECT_TRUE(r.iteration_records.empty());
    EXPECT_TRUE(r.solved_values.empty());

    const BaIterationSummary step;
    EXPECT_EQ(step.iteration, 0);
    EXPECT_FALSE(step.step_valid);
    EXPECT_EQ(step.trust_region_radius, 0.0);
    EXPECT_EQ(step.step_solver_seconds, 0.0);
}

TEST(BaSolveRecords, EnumerationNames) {
    const std::vector<std::pair<std::int32_t, std::string>> backends{
        {0, "ceres"}, {1, "native"}, {2, "invalid"}, {-1, "invalid"}};
    for (const auto& [value, name] : backends) {
        EXPECT_EQ(baBackendKindName(static_cast<BaBackendKind>(value)), name) << value;
        EXPECT_EQ(isValidBaBackendKind(static_cast<BaBackendKind>(value)), name != "invalid") << value;
    }
    const std::vector<std::pair<std::int32_t, std::string>> solvers{
        {0, "sparse_schur"}, {1, "dense_schur"}, {2, "iterative_schur"},
        {3, "dense_qr"},     {4, "invalid"},     {-1, "invalid"}};
    for (const auto& [value, name] : solvers) {
        EXPECT_EQ(baLinearSolverKindName(static_cast<BaLinearSolverKind>(value)), name) << value;
    }
}

// A hand-made scene: an identity camera (world-to-camera pose) with focal
// length 1000 and principal point (320, 240) sees the point (0, 0, 1) at
// (320, 240); an observation k pixels to the right gives a squared residual
// norm of k^2.
struct HandScene {
    BaProblem problem;
    ParameterBlockId camera_pose = -1;
    ParameterBlockId far_pose = -1;  // translation (3, 4, 0)
    ParameterBlockId intrinsics = -1;

    HandScene() {
        const std::array<double, 7> identity{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
        const std::array<double, 7> far{1.0, 0.0, 0.0, 0.0, 3.0, 4.0, 0.0};
        const std::array<double, 5> pinhole{1000.0, 320.0, 240.0, 0.0, 0.0};
        camera_pose = problem.addParameterBlock(ParameterBlockType::PoseSE3, kNoManifold, identity.data(), 7, false,
                                                "camera");
        far_pose = problem.addParameterBlock(ParameterBlockType::PoseSE3, kNoManifold, far.data(), 7, false, "far");
        intrinsics = problem.addParameterBlock(ParameterBlockType::IntrinsicsPinhole, kNoManifold, pinhole.data(), 5,
                                               false, "intrinsics");
    }

    ParameterBlockId point(double z = 1.0) {
        const std::array<double, 4> values{0.0, 0.0, z, 1.0};
        return problem.addParameterBlock(ParameterBlockType::PointHomogeneous3D, kNoManifold, values.data(), 4, false,
                                         "point");
    }

    // Observation `offset` pixels right of where the camera sees the point.
    void observe(ParameterBlockId point_id, double offset, std::shared_ptr<const LossFunction> loss) {
        problem.addFactor(std::make_unique<ReprojectionFactor>(320.0 + offset, 240.0, 1.0),
                          {camera_pose, point_id, intrinsics}, std::move(loss), "obs");
    }
};

struct Statistics {
    double reprojection_cost;
    double prior_cost;
    double intrinsics_prior_cost;
    std::int32_t inliers;
    std::int32_t downweighted;
    std::int32_t points_without_inliers;
};

struct StatisticsCase {
    std::string label;
    std::function<void(HandScene&)> build;
    // Changes the solved values before scoring; they start as the blocks'.
    std::function<void(std::vector<std::vector<double>>&)> solve;
    Statistics expected;
};

TEST(BaSolveRecords, ResidualStatisticsOfSolvedValues) {
    const auto huber = std::make_shared<HuberLoss>(1.0);
    const std::vector<StatisticsCase> cases{
        {"no_factors", [](HandScene&) {}, nullptr, {0.0, 0.0, 0.0, 0, 0, 0}},
        // rho'(4) = 0.5 under Huber 1: still an inlier.
        {"half_slope_is_inlier", [&](HandScene& s) { s.observe(s.point(), 2.0, huber); }, nullptr,
         {4.0, 0.0, 0.0, 1, 0, 0}},
        // rho'(9) = 1/3: down-weighted, its point has no inlier.
        {"third_slope_is_downweighted", [&](HandScene& s) { s.observe(s.point(), 3.0, huber); }, nullptr,
         {9.0, 0.0, 0.0, 0, 1, 1}},
        {"no_loss_is_inlier", [](HandScene& s) { s.observe(s.point(), 3.0, nullptr); }, nullptr,
         {9.0, 0.0, 0.0, 1, 0, 0}},
        {"one_inlier_saves_the_point",
         [&](HandScene& s) {
             const ParameterBlockId p = s.point();
             s.observe(p, 3.0, huber);
             s.observe(p, 1.0, huber);
         },
         nullptr,
         {10.0, 0.0, 0.0, 1, 1, 0}},
        // The point behind the camera is not evaluable: it is not observed.
        {"unevaluable_counts_nowhere",
         [&](HandScene& s) {
             s.observe(s.point(-1.0), 3.0, nullptr);
             s.observe(s.point(), 5.0, huber);
         },
         nullptr,
         {25.0, 0.0, 0.0, 0, 1, 1}},
        {"scores_the_solved_values_not_the_blocks",
         [](HandScene& s) { s.observe(s.point(), 0.0, nullptr); },
         [](std::vector<std::vector<double>>& values) { values[3][0] = 0.003; },
         {9.0, 0.0, 0.0, 1, 0, 0}},
        {"priors",
         [](HandScene& s) {
             // ((1000 - 990) / 5)^2 = 4; ((5 - 4) / 0.5)^2 = 4; k1 = 0 against
             // 0.1 with sigma 0.1: 1. The identity pose has no translation
             // direction: the norm prior on it counts nowhere.
             s.problem.addFactor(std::make_unique<FocalPriorFactor>(990.0, 5.0), {s.intrinsics}, "focal");
             s.problem.addFactor(std::make_unique<TranslationNormPriorFactor>(4.0, 0.5), {s.far_pose}, "norm");
             s.problem.addFactor(std::make_unique<K1PriorFactor>(0.1, 0.1), {s.intrinsics}, "k1");
             s.problem.addFactor(std::make_unique<TranslationNormPriorFactor>(4.0, 0.5), {s.camera_pose}, "zero");
         },
         nullptr,
         {0.0, 9.0, 5.0, 0, 0, 0}},
        // Rig observations keep their point in the third slot.
        {"rig_point_slot",
         [&](HandScene& s) {
             const ParameterBlockId a = s.point();
             const ParameterBlockId b = s.point(2.0);
             s.problem.addFactor(std::make_unique<StubFactor>(FactorKind::RigReprojection, 4,
                                                              std::vector<double>{3.0, 0.0}),
                                 {s.camera_pose, a, b, s.intrinsics}, huber, "rig");
             s.problem.addFactor(std::make_unique<StubFactor>(FactorKind::MetashapeReprojection, 3,
                                                              std::vector<double>{0.0, 1.0}),
                                 {s.camera_pose, b, s.intrinsics}, huber, "frame");
         },
         nullptr,
         {10.0, 0.0, 0.0, 1, 1, 0}},
        {"other_kinds_count_nowhere",
         [](HandScene& s) {
             s.problem.addFactor(std::make_unique<StubFactor>(static_cast<FactorKind>(9), 1,
                                                              std::vector<double>{3.0}),
                                 {s.intrinsics}, "odd");
         },
         nullptr,
         {0.0, 0.0, 0.0, 0, 0, 0}},
        // A refused solve returns no values: nothing can be scored.
        {"missing_values",
         [&](HandScene& s) {
             s.observe(s.point(), 3.0, huber);
             s.problem.addFactor(std::make_unique<FocalPriorFactor>(990.0, 5.0), {s.intrinsics}, "focal");
         },
         [](std::vector<std::vector<double>>& values) {
             values[2].pop_back();
             values.resize(3);
         },
         {0.0, 0.0, 0.0, 0, 0, 0}},
    };
    for (const StatisticsCase& c : cases) {
        SCOPED_TRACE(c.label);
        HandScene scene;
        c.build(scene);
        BaSolveResult result;
        for (const ParameterBlock& block : scene.problem.parameterBlocks()) {
            result.solved_values.push_back(block.values);
        }
        if (c.solve) {
            c.solve(result.solved_values);
        }
        scene.problem.evaluateResiduals(result);
        EXPECT_NEAR(result.reprojection_cost, c.expected.reprojection_cost, 1e-9);
        EXPECT_NEAR(result.prior_cost, c.expected.prior_cost, 1e-9);
        EXPECT_NEAR(result.intrinsics_prior_cost, c.expected.intrinsics_prior_cost, 1e-9);
        EXPECT_EQ(result.inlier_observations, c.expected.inliers);
        EXPECT_EQ(result.downweighted_observations, c.expected.downweighted);
        EXPECT_EQ(result.points_without_inliers, c.expected.points_without_inliers);
        // Only the statistics change.
        EXPECT_EQ(result.status, BaSolveStatus::NotRun);
        EXPECT_EQ(result.total_time_seconds, -1.0);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba
