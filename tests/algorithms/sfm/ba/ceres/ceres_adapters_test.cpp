#include "algorithms/sfm/ba/backends/ceres/ceres_adapters.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include <ceres/ceres.h>
#include <gtest/gtest.h>

#include "algorithms/sfm/ba/loss_function.h"
#include "algorithms/sfm/ba/manifold.h"
#include "algorithms/sfm/ba/metashape_reprojection_factor.h"
#include "algorithms/sfm/ba/stub_factor.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/staged_ba.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::ba::ceres_backend {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using Block = std::vector<double>;

// The Ceres problem only borrows what the tests own.
ceres::Problem::Options borrowingOptions() {
    ceres::Problem::Options options;
    options.cost_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.loss_function_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    options.local_parameterization_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    return options;
}

// One frame-camera observation of a scene point, with a realistic lens.
struct Observation {
    std::unique_ptr<MetashapeReprojectionFactor> factor;
    Block pose;
    Block point;
    Block intrinsics;
};

Observation sceneObservation() {
    test_support::SceneOptions options;
    options.seed = 5;
    options.cameras = 2;
    options.points_per_face = 10;
    const test_support::SyntheticScene scene = test_support::makeSyntheticScene(options);
    const test_support::SceneObservation& o = scene.observations.front();
    const test_support::SceneCamera& camera = scene.cameras[static_cast<std::size_t>(o.camera)];
    const std::array<double, 4> q = test_support::cameraToWorldQuaternion(camera);
    RegisteredCamera registered;
    registered.pose = {q[0], q[1], q[2], q[3], camera.centre.x, camera.centre.y, camera.centre.z};
    const BaPoseBlock pose = registeredCameraToBaPose(registered, 1);
    const test_support::Vec3 p = scene.points[static_cast<std::size_t>(o.point)].position;
    Observation result;
    result.factor = std::make_unique<MetashapeReprojectionFactor>(0, o.x + 2.0, o.y - 1.0, 0.7, camera.width,
                                                                  camera.height);
    result.pose.assign(pose.values.begin(), pose.values.end());
    result.point = {p.x, p.y, p.z, 1.0};
    result.intrinsics = {camera.focal_px, camera.cx - camera.width * 0.5, camera.cy - camera.height * 0.5,
                         0.4, -0.2, -0.05, 0.01, 0.0, 0.0, 1e-4, -2e-4, 0.0, 0.0};
    return result;
}

TEST(CeresFactorAdapter, PassesTheFactorsNumbersAndVerdictThrough) {
    Observation o = sceneObservation();
    const CeresFactorAdapter adapter(*o.factor, {7, 4, 13});
    EXPECT_EQ(adapter.num_residuals(), 2);
    EXPECT_EQ(adapter.parameter_block_sizes(), (std::vector<std::int32_t>{7, 4, 13}));

    const double* parameters[3] = {o.pose.data(), o.point.data(), o.intrinsics.data()};
    std::array<Block, 3> direct{Block(14), Block(8), Block(26)};
    std::array<Block, 3> adapted{Block(14), Block(8), Block(26)};
    double* direct_pointers[3] = {direct[0].data(), nullptr, direct[2].data()};
    double* adapted_pointers[3] = {adapted[0].data(), nullptr, adapted[2].data()};
    double direct_residuals[2] = {0.0, 0.0};
    double adapted_residuals[2] = {0.0, 0.0};
    ASSERT_TRUE(o.factor->evaluate(parameters, direct_residuals, direct_pointers));
    ASSERT_TRUE(adapter.Evaluate(parameters, adapted_residuals, adapted_pointers));
    EXPECT_EQ(adapted_residuals[0], direct_residuals[0]);
    EXPECT_EQ(adapted_residuals[1], direct_residuals[1]);
    EXPECT_EQ(adapted[0], direct[0]);
    EXPECT_EQ(adapted[2], direct[2]);

    // Through a Ceres problem: cost 1/2 |r|^2 and the same Jacobian.
    ceres::Problem problem(borrowingOptions());
    CeresFactorAdapter in_problem(*o.factor, {7, 4, 13});
    problem.AddResidualBlock(&in_problem, nullptr, o.pose.data(), o.point.data(), o.intrinsics.data());
    double cost = 0.0;
    std::vector<double> residuals;
    ceres::CRSMatrix jacobian;
    ASSERT_TRUE(problem.Evaluate(ceres::Problem::EvaluateOptions(), &cost, &residuals, nullptr, &jacobian));
    EXPECT_DOUBLE_EQ(cost, 0.5 * (direct_residuals[0] * direct_residuals[0] +
                                  direct_residuals[1] * direct_residuals[1]));
    ASSERT_EQ(residuals.size(), 2U);
    EXPECT_EQ(residuals[0], direct_residuals[0]);
    ASSERT_EQ(jacobian.num_cols, 24);
    for (int col = 0; col < 7; ++col) {
        EXPECT_EQ(jacobian.values[static_cast<std::size_t>(col)], direct[0][static_cast<std::size_t>(col)]);
    }

    // A factor that cannot be evaluated fails the Ceres evaluation.
    const testing::StubFactor refusing(FactorKind::Reprojection, 1, {1.0, 2.0}, false);
    CeresFactorAdapter refused(refusing, {3});
    double x[3] = {0.0, 0.0, 0.0};
    ceres::Problem failing(borrowingOptions());
    failing.AddResidualBlock(&refused, nullptr, x);
    EXPECT_FALSE(failing.Evaluate(ceres::Problem::EvaluateOptions(), &cost, nullptr, nullptr, nullptr));
}

TEST(CeresLossAdapter, GivesRhoAndItsDerivativesUnchanged) {
    const std::vector<std::shared_ptr<const LossFunction>> losses{
        std::make_shared<TrivialLoss>(), std::make_shared<HuberLoss>(1.5), std::make_shared<CauchyLoss>(2.0),
        std::make_shared<StickyPriorLoss>(3.0, 0.25), scaledLoss(std::make_shared<CauchyLoss>(0.5), 4.0)};
    for (const auto& loss : losses) {
        SCOPED_TRACE(loss->describe());
        const CeresLossAdapter adapter(*loss);
        for (const double s : {0.0, 0.01, 1.0, 2.25, 9.0, 1e6}) {
            double out[3] = {kNaN, kNaN, kNaN};
            adapter.Evaluate(s, out);
            const std::array<double, 3> expected = loss->Evaluate(s);
            EXPECT_EQ(out[0], expected[0]);
            EXPECT_EQ(out[1], expected[1]);
            EXPECT_EQ(out[2], expected[2]);
        }
        // Ceres's cost of a residual block under the loss: rho(s) / 2.
        const testing::StubFactor factor(FactorKind::Reprojection, 1, {3.0, -4.0});
        CeresFactorAdapter cost_function(factor, {1});
        CeresLossAdapter in_problem(*loss);
        double x = 0.0;
        ceres::Problem problem(borrowingOptions());
        problem.AddResidualBlock(&cost_function, &in_problem, &x);
        double cost = 0.0;
        ASSERT_TRUE(problem.Evaluate(ceres::Problem::EvaluateOptions(), &cost, nullptr, nullptr, nullptr));
        EXPECT_DOUBLE_EQ(cost, 0.5 * loss->Evaluate(25.0)[0]);
    }
}

TEST(CeresManifoldAdapter, ForwardsSizesUpdatesAndJacobians) {
    struct Case {
        std::shared_ptr<const Manifold> manifold;
        Block x;
    };
    const std::vector<Case> cases{
        {std::make_shared<EuclideanManifold>(3), {1.0, -2.0, 0.5}},
        {std::make_shared<SO3QuaternionManifold>(), {0.5, 0.5, -0.5, 0.5}},
        {std::make_shared<SE3Manifold>(), {0.5, 0.5, -0.5, 0.5, 1.0, -2.0, 0.5}},
        {std::make_shared<SE3FixedTranslationNormManifold>(), {0.5, 0.5, -0.5, 0.5, 1.0, -2.0, 0.5}},
        {std::make_shared<HomogeneousPoint3DManifold>(), {0.48, -0.6, 0.64, 0.0}},
    };
    for (const Case& c : cases) {
        const Manifold* manifold = c.manifold.get();
        SCOPED_TRACE(manifold->describe());
        const CeresManifoldAdapter adapter(*manifold);
        const int global = manifold->GlobalSize();
        const int local = manifold->LocalSize();
        EXPECT_EQ(adapter.GlobalSize(), global);
        EXPECT_EQ(adapter.LocalSize(), local);
        const Block& x = c.x;
        Block delta(static_cast<std::size_t>(local));
        for (int i = 0; i < local; ++i) {
            delta[static_cast<std::size_t>(i)] = 0.01 * (i + 1);
        }
        Block expected(x.size());
        Block moved(x.size());
        manifold->Plus(x.data(), delta.data(), expected.data());
        ASSERT_TRUE(adapter.Plus(x.data(), delta.data(), moved.data()));
        EXPECT_EQ(moved, expected);
        Block expected_jacobian(x.size() * delta.size());
        Block jacobian(x.size() * delta.size());
        manifold->PlusJacobian(x.data(), expected_jacobian.data());
        ASSERT_TRUE(adapter.ComputeJacobian(x.data(), jacobian.data()));
        EXPECT_EQ(jacobian, expected_jacobian);

        // Ceres applies the same update to a parameter block it was given.
        const testing::StubFactor factor(FactorKind::Reprojection, 1, {1.0});
        CeresFactorAdapter cost_function(factor, {global});
        CeresManifoldAdapter in_problem(*manifold);
        Block block = x;
        ceres::Problem problem(borrowingOptions());
        problem.AddResidualBlock(&cost_function, nullptr, block.data());
        problem.SetParameterization(block.data(), &in_problem);
        EXPECT_EQ(problem.ParameterBlockLocalSize(block.data()), local);
        const ceres::LocalParameterization* used = problem.GetParameterization(block.data());
        ASSERT_EQ(used, &in_problem);
        Block through_problem(x.size());
        ASSERT_TRUE(used->Plus(x.data(), delta.data(), through_problem.data()));
        EXPECT_EQ(through_problem, expected);
    }
}

// A manifold whose update writes NaN: the adapter still reports success,
// since BA manifolds have no failure to report.
class NaNManifold : public Manifold {
public:
    int GlobalSize() const override { return 2; }
    int LocalSize() const override { return 2; }
    void Plus(const double*, const double*, double* x_plus_delta) const override {
        x_plus_delta[0] = kNaN;
        x_plus_delta[1] = kInf;
    }
    void PlusJacobian(const double*, double* jacobian) const override {
        std::fill_n(jacobian, 4, kNaN);
    }
    std::string describe() const override { return "NaN"; }
};

TEST(CeresManifoldAdapter, ReportsSuccessWhateverTheManifoldProduced) {
    const NaNManifold manifold;
    const CeresManifoldAdapter adapter(manifold);
    const double x[2] = {1.0, 2.0};
    const double delta[2] = {0.1, 0.2};
    double moved[2] = {0.0, 0.0};
    double jacobian[4] = {};
    EXPECT_TRUE(adapter.Plus(x, delta, moved));
    EXPECT_TRUE(std::isnan(moved[0]));
    EXPECT_TRUE(adapter.ComputeJacobian(x, jacobian));
    EXPECT_TRUE(std::isnan(jacobian[3]));
}

// The Euclidean position of a stored homogeneous point.
std::array<double, 3> euclidean(const Block& x) { return {x[0] / x[3], x[1] / x[3], x[2] / x[3]}; }

Block normalised(Block x) {
    const double n = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3]);
    for (double& v : x) {
        v /= n;
    }
    return x;
}

TEST(CeresEuclideanPointChart, PlusAndJacobianCases) {
    const CeresEuclideanPointChart chart;
    EXPECT_EQ(chart.GlobalSize(), 4);
    EXPECT_EQ(chart.LocalSize(), 3);
    const double r = 1.0 / std::numbers::sqrt2;
    // Unit length only within the tolerance: 1 + 0.5e-10 in the squared norm.
    const double loose = std::sqrt(1.0 + 0.5e-10);
    const double too_loose = std::sqrt(1.0 + 2e-10);
    struct Case {
        std::string label;
        Block x;
        Block delta;
        bool ok;
        Block expected;  // empty: not compared
    };
    const std::vector<Case> cases{
        {"unit W, x step", {0, 0, 0, 1}, {1, 0, 0}, true, {r, 0, 0, r}},
        {"negative W keeps its sign", {0, 0, 0, -1}, {1, 0, 0}, true, {-r, 0, 0, -r}},
        {"zero step copies bit for bit", {0.6 * loose, 0, 0, 0.8 * loose}, {0, 0, 0}, true,
         {0.6 * loose, 0, 0, 0.8 * loose}},
        {"norm within 1e-10 proceeds", {0, 0, 0, loose}, {0, 1, 0}, true, {}},
        {"norm beyond 1e-10 refused", {0, 0, 0, too_loose}, {0, 1, 0}, false, {}},
        {"point at infinity refused", {1, 0, 0, 0}, {0, 1, 0}, false, {}},
        {"NaN step refused", {0, 0, 0, 1}, {0, kNaN, 0}, false, {}},
        {"infinite step refused", {0, 0, 0, 1}, {kInf, 0, 0}, false, {}},
        {"NaN point refused", {kNaN, 0, 0, 1}, {0, 0, 0}, false, {}},
        {"step whose norm overflows refused", {0, 0, 0, 1}, {1.5e308, 1.5e308, 1.5e308}, false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Block out{-7.0, -7.0, -7.0, -7.0};
        EXPECT_EQ(chart.Plus(c.x.data(), c.delta.data(), out.data()), c.ok);
        if (!c.expected.empty()) {
            for (std::size_t i = 0; i < 4; ++i) {
                EXPECT_NEAR(out[i], c.expected[i], 1e-15) << i;
            }
        }
        if (c.label == "zero step copies bit for bit") {
            EXPECT_EQ(out, c.x);
        }
        if (c.label == "NaN step refused") {
            EXPECT_EQ(out, (Block{-7.0, -7.0, -7.0, -7.0}));
        }
    }

    double jacobian[12];
    const double origin[4] = {0, 0, 0, 1};
    ASSERT_TRUE(chart.ComputeJacobian(origin, jacobian));
    EXPECT_EQ(std::vector<double>(jacobian, jacobian + 12),
              (std::vector<double>{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
    const double at_infinity[4] = {0, 0, 1, 0};
    EXPECT_FALSE(chart.ComputeJacobian(at_infinity, jacobian));
    const double unnormalised[4] = {0, 0, 0, 2};
    EXPECT_FALSE(chart.ComputeJacobian(unnormalised, jacobian));
}

TEST(CeresEuclideanPointChart, MovesTheEuclideanPointAndRoundTrips) {
    const CeresEuclideanPointChart chart;
    for (const double w_sign : {1.0, -1.0}) {
        const Block x = normalised({2.0 * w_sign, -1.0 * w_sign, 4.0 * w_sign, w_sign});
        const Block delta{0.25, -0.5, 0.125};
        Block moved(4);
        ASSERT_TRUE(chart.Plus(x.data(), delta.data(), moved.data()));
        const std::array<double, 3> before = euclidean(x);
        const std::array<double, 3> after = euclidean(moved);
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_NEAR(after[i] - before[i], delta[i], 1e-12);
        }
        EXPECT_EQ(std::signbit(moved[3]), std::signbit(x[3]));
        const Block back_delta{-0.25, 0.5, -0.125};
        Block back(4);
        ASSERT_TRUE(chart.Plus(moved.data(), back_delta.data(), back.data()));
        for (std::size_t i = 0; i < 4; ++i) {
            EXPECT_NEAR(back[i], x[i], 1e-14);
        }
    }
}

TEST(CeresEuclideanPointChart, JacobianMatchesCentralDifferences) {
    const CeresEuclideanPointChart chart;
    const std::vector<Block> points{normalised({2.0, -1.0, 4.0, 1.0}), normalised({-0.3, 0.2, 0.9, -0.05}),
                                    normalised({10.0, 3.0, -7.0, 0.5})};
    for (const Block& x : points) {
        double jacobian[12];
        ASSERT_TRUE(chart.ComputeJacobian(x.data(), jacobian));
        const double h = 1e-6;
        for (int j = 0; j < 3; ++j) {
            Block up(4);
            Block down(4);
            Block plus_delta(3, 0.0);
            Block minus_delta(3, 0.0);
            plus_delta[static_cast<std::size_t>(j)] = h;
            minus_delta[static_cast<std::size_t>(j)] = -h;
            ASSERT_TRUE(chart.Plus(x.data(), plus_delta.data(), up.data()));
            ASSERT_TRUE(chart.Plus(x.data(), minus_delta.data(), down.data()));
            for (int i = 0; i < 4; ++i) {
                const double numeric = (up[static_cast<std::size_t>(i)] - down[static_cast<std::size_t>(i)]) / (2 * h);
                EXPECT_NEAR(jacobian[i * 3 + j], numeric, 1e-8) << i << " " << j;
            }
        }
    }
}

// Euclidean position of a homogeneous point minus a target; on the chart,
// whose step is in world units, one Gauss-Newton step lands on the target.
struct ToTarget {
    template <typename T>
    bool operator()(const T* x, T* residuals) const {
        residuals[0] = x[0] / x[3] - T(1.5);
        residuals[1] = x[1] / x[3] - T(-2.0);
        residuals[2] = x[2] / x[3] - T(3.0);
        return true;
    }
};

TEST(CeresEuclideanPointChart, CeresSolvesAPointOnTheChart) {
    Block x = normalised({0.2, 0.1, 0.4, -0.5});
    ceres::Problem::Options options;
    options.local_parameterization_ownership = ceres::DO_NOT_TAKE_OWNERSHIP;
    ceres::Problem problem(options);
    CeresEuclideanPointChart chart;
    problem.AddResidualBlock(new ceres::AutoDiffCostFunction<ToTarget, 3, 4>(new ToTarget), nullptr, x.data());
    problem.SetParameterization(x.data(), &chart);
    ceres::Solver::Options solver_options;
    solver_options.max_num_iterations = 20;
    solver_options.function_tolerance = 1e-20;
    solver_options.gradient_tolerance = 1e-20;
    solver_options.parameter_tolerance = 1e-20;
    ceres::Solver::Summary summary;
    ceres::Solve(solver_options, &problem, &summary);
    EXPECT_TRUE(summary.IsSolutionUsable()) << summary.BriefReport();
    const std::array<double, 3> solved = euclidean(x);
    EXPECT_NEAR(solved[0], 1.5, 1e-9);
    EXPECT_NEAR(solved[1], -2.0, 1e-9);
    EXPECT_NEAR(solved[2], 3.0, 1e-9);
    EXPECT_LT(x[3], 0.0);
    EXPECT_NEAR(x[0] * x[0] + x[1] * x[1] + x[2] * x[2] + x[3] * x[3], 1.0, 1e-12);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba::ceres_backend
