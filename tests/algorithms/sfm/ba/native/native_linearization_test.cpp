#include "algorithms/sfm/ba/backends/native/native_linearization.h"

#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/ba/failed_check.h"
#include "algorithms/sfm/ba/native/native_problem_builder.h"
#include "algorithms/sfm/ba/native/one_thread_team.h"
#include "algorithms/sfm/ba/native/synthetic_bundle.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

using testing::blockValues;
using testing::failedCheck;
using testing::makeSyntheticBundle;
using testing::NativeProblemBuilder;

// Dense full matrix of the structured normal equations, for comparisons.
Eigen::MatrixXd denseFromStructured(const PointSchurNormal& normal,
                                    const ParameterLayout& layout,
                                    const PointSchurLayout& schur) {
    const int n = layout.total_local_size;
    Eigen::MatrixXd full = Eigen::MatrixXd::Zero(n, n);
    std::vector<int> coordinate_of_retained(static_cast<std::size_t>(schur.retained_dimension));
    for (int k = 0; k < n; ++k) {
        if (schur.coordinates[static_cast<std::size_t>(k)].retained_index >= 0) {
            coordinate_of_retained[static_cast<std::size_t>(schur.coordinates[static_cast<std::size_t>(k)].retained_index)] = k;
        }
    }
    for (int i = 0; i < schur.retained_dimension; ++i) {
        for (int j = 0; j <= i; ++j) {
            full(coordinate_of_retained[i], coordinate_of_retained[j]) = normal.retained_lower(i, j);
            full(coordinate_of_retained[j], coordinate_of_retained[i]) = normal.retained_lower(i, j);
        }
    }
    for (std::size_t p = 0; p < schur.point_blocks.size(); ++p) {
        const int o = layout.blocks[schur.point_blocks[p]].offset;
        full.block<3, 3>(o, o) = normal.point_hessians[p];
        for (std::uint64_t k = normal.point_coupling_offsets[p]; k < normal.point_coupling_offsets[p + 1]; ++k) {
            const int r = coordinate_of_retained[static_cast<std::size_t>(normal.point_couplings[k].retained_row)];
            for (int c = 0; c < 3; ++c) {
                full(r, o + c) = normal.point_couplings[k].values[static_cast<std::size_t>(c)];
                full(o + c, r) = normal.point_couplings[k].values[static_cast<std::size_t>(c)];
            }
        }
    }
    return full;
}

TEST(NativeLinearization, GradientIsTheSlopeOfTheCostAndBothPathsGiveOneMatrix) {
    auto bundle = makeSyntheticBundle(4, 6, 0.5, true);
    const BaProblem& problem = bundle.problem;
    const ParameterLayout layout = buildParameterBlockLayout(problem);
    const PointSchurLayout schur = buildPointSchurLayout(problem, layout.blocks, layout.total_local_size);
    const StructuredPointSchurPattern pattern = buildStructuredPointSchurPattern(problem, layout.blocks, schur, 3);
    const ParameterValues values = blockValues(problem);

    Linearization sparse = linearize(problem, values, layout.blocks, layout.total_local_size, true, {3, nullptr, nullptr});
    Linearization structured =
        linearize(problem, values, layout.blocks, layout.total_local_size, true, {3, &schur, &pattern});
    ASSERT_TRUE(sparse.success);
    ASSERT_TRUE(structured.success);
    EXPECT_GT(sparse.exact_jacobian_factors, 0);
    EXPECT_EQ(sparse.finite_difference_factors, 0);
    EXPECT_EQ(sparse.cost, structured.cost);
    EXPECT_EQ(structured.hessian.rows(), 0);
    ASSERT_TRUE(structured.point_schur_normal.has_value());

    const Eigen::MatrixXd from_sparse = Eigen::MatrixXd(sparse.hessian);
    const Eigen::MatrixXd from_structured = denseFromStructured(*structured.point_schur_normal, layout, schur);
    EXPECT_LE((from_sparse - from_structured).cwiseAbs().maxCoeff(), 1e-9 * from_sparse.cwiseAbs().maxCoeff());
    EXPECT_LE((from_sparse - from_sparse.transpose()).cwiseAbs().maxCoeff(), 0.0);

    // d(cost)/d(delta_k) by central differences on the manifolds.
    const Eigen::VectorXd& gradient = sparse.gradient;
    for (const ParameterBlockId id : {bundle.poses[2], bundle.points[0], bundle.intrinsics}) {
        const ParameterBlockLayout& block_layout = layout.blocks[static_cast<std::size_t>(id)];
        const Manifold& manifold = problem.manifold(problem.parameterBlock(id).manifold);
        for (int k = 0; k < block_layout.local_size; ++k) {
            const double h = 1e-6;
            ParameterValues plus = values;
            ParameterValues minus = values;
            std::vector<double> delta(static_cast<std::size_t>(block_layout.local_size), 0.0);
            delta[static_cast<std::size_t>(k)] = h;
            manifold.Plus(values[id].data(), delta.data(), plus[id].data());
            delta[static_cast<std::size_t>(k)] = -h;
            manifold.Plus(values[id].data(), delta.data(), minus[id].data());
            const double slope =
                (linearize(problem, plus, layout.blocks, layout.total_local_size, false, {1}).cost -
                 linearize(problem, minus, layout.blocks, layout.total_local_size, false, {1}).cost) /
                (2.0 * h);
            EXPECT_NEAR(gradient[block_layout.offset + k], slope, 1e-4 * (1.0 + std::abs(slope))) << id << " " << k;
        }
    }
}

TEST(NativeLinearization, ResultDependsOnlyOnTheWorkerCount) {
    auto bundle = makeSyntheticBundle(4, 6, 0.5, true);
    const BaProblem& problem = bundle.problem;
    const ParameterLayout layout = buildParameterBlockLayout(problem);
    const PointSchurLayout schur = buildPointSchurLayout(problem, layout.blocks, layout.total_local_size);
    const StructuredPointSchurPattern pattern = buildStructuredPointSchurPattern(problem, layout.blocks, schur, 4);
    const ParameterValues values = blockValues(problem);

    const auto run = [&] {
        Linearization sparse = linearize(problem, values, layout.blocks, layout.total_local_size, true, {4});
        Linearization structured =
            linearize(problem, values, layout.blocks, layout.total_local_size, true, {4, &schur, &pattern});
        return std::pair{std::move(sparse), std::move(structured)};
    };
    const auto [reference_sparse, reference_structured] = run();
    std::optional<std::pair<Linearization, Linearization>> one;
    testing::runWithOneThreadPerRegion([&] { one = run(); });
    const auto& [one_sparse, one_structured] = *one;
    EXPECT_EQ(one_sparse.linearization_workers, 1);
    EXPECT_EQ(one_sparse.cost, reference_sparse.cost);
    EXPECT_EQ(one_sparse.gradient, reference_sparse.gradient);
    EXPECT_EQ(Eigen::MatrixXd(one_sparse.hessian), Eigen::MatrixXd(reference_sparse.hessian));
    EXPECT_EQ(one_structured.point_schur_normal->retained_lower, reference_structured.point_schur_normal->retained_lower);
    for (std::size_t k = 0; k < one_structured.point_schur_normal->point_couplings.size(); ++k) {
        EXPECT_EQ(one_structured.point_schur_normal->point_couplings[k].values,
                  reference_structured.point_schur_normal->point_couplings[k].values);
    }
}

// Worker partials with chosen lower entries, for the merge.
Linearization partialWith(int dimension, const std::vector<Eigen::Triplet<double, int>>& entries) {
    Linearization partial;
    partial.hessian.resize(dimension, dimension);
    partial.hessian.setFromTriplets(entries.begin(), entries.end());
    partial.hessian.makeCompressed();
    return partial;
}

TEST(NativeLinearization, SparseMergeSumsInWorkerOrderAndMirrors) {
    std::vector<Linearization> partials;
    partials.push_back(partialWith(6, {{5, 2, 0.1}, {3, 3, 4.0}, {1, 0, -0.0}}));
    partials.push_back(partialWith(6, {{5, 2, 0.2}, {4, 1, 1.5}}));
    partials.push_back(partialWith(6, {{5, 2, 0.3}}));
    HessianMergeTiming timing;
    const SparseNormalMatrix merged = mergeSparseHessiansInSlotOrder(&partials, 6, &timing);
    const double expected = (0.0 + 0.1 + 0.2) + 0.3;
    EXPECT_EQ(merged.coeff(5, 2), expected);
    EXPECT_EQ(merged.coeff(2, 5), expected);
    EXPECT_EQ(merged.coeff(3, 3), 4.0);
    EXPECT_EQ(merged.coeff(4, 1), 1.5);
    EXPECT_EQ(merged.coeff(1, 4), 1.5);
    EXPECT_FALSE(std::signbit(merged.coeff(1, 0)));
    EXPECT_EQ(merged.nonZeros(), 7);
    EXPECT_TRUE(merged.isCompressed());
    for (const Linearization& partial : partials) {
        EXPECT_EQ(partial.hessian.rows(), 0);
    }

    std::vector<Linearization> uncompressed;
    uncompressed.push_back(partialWith(3, {{1, 1, 1.0}}));
    uncompressed[0].hessian.insert(2, 0) = 1.0;
    EXPECT_EQ(failedCheck([&] { mergeSparseHessiansInSlotOrder(&uncompressed, 3, &timing); })->function, "operator()");
}

class Unprojectable : public Factor {
public:
    explicit Unprojectable(bool with_observation) : with_observation_(with_observation) {}
    FactorKind kind() const override { return FactorKind::Reprojection; }
    std::vector<int> parameterSlots() const override { return {0}; }
    int residualCount() const override { return 2; }
    bool evaluate(const double* const*, double*, double**) const override { return false; }
    bool observation(int count, double* out) const override {
        if (!with_observation_ || count != 2) return false;
        out[0] = 3.0;
        out[1] = 4.0;
        return true;
    }
    std::string describe() const override { return "Unprojectable"; }

private:
    bool with_observation_;
};

// Residual x0 - 1 over a 6-coordinate pose block, unevaluable for x0 < 0.
class HalfSpacePrior : public Factor {
public:
    FactorKind kind() const override { return FactorKind::FocalPrior; }
    std::vector<int> parameterSlots() const override { return {0}; }
    int residualCount() const override { return 1; }
    bool evaluate(const double* const* p, double* r, double**) const override {
        if (p[0][4] < 0.0) return false;
        r[0] = p[0][4] - 1.0;
        return true;
    }
    std::string describe() const override { return "HalfSpace"; }
};

TEST(NativeLinearization, FactorFailuresAndFallbacks) {
    {
        NativeProblemBuilder b;
        const ParameterBlockId p = b.pose();
        b.problem.addFactor(std::make_unique<Unprojectable>(true), {p}, nullptr, "lost");
        const ParameterLayout layout = buildParameterBlockLayout(b.problem);
        const Linearization l =
            linearize(b.problem, blockValues(b.problem), layout.blocks, layout.total_local_size, true, {1});
        ASSERT_TRUE(l.success);
        EXPECT_EQ(l.cost, 12.5);
        EXPECT_EQ(l.invalid_projection_factors, 1);
        EXPECT_EQ(l.exact_jacobian_factors + l.finite_difference_factors, 0);
        EXPECT_EQ(l.gradient, Eigen::VectorXd::Zero(6));
        EXPECT_EQ(l.hessian.nonZeros(), 6);  // the explicit zero diagonal only
    }
    {
        NativeProblemBuilder b;
        const ParameterBlockId p = b.pose();
        b.factor({p});
        b.factor({p});
        b.problem.addFactor(std::make_unique<Unprojectable>(false), {p}, nullptr, "lost");
        const ParameterLayout layout = buildParameterBlockLayout(b.problem);
        const Linearization l =
            linearize(b.problem, blockValues(b.problem), layout.blocks, layout.total_local_size, true, {3});
        EXPECT_FALSE(l.success);
        EXPECT_EQ(l.failure_message, "FACTOR_BASE_EVALUATION_FAILED:factor=2:name=lost");
    }
    {
        // Position at exactly 0: the minus perturbation of coordinate 3 (the
        // first position value moved by the SE3 update) fails, the plus one
        // holds, so that column is one-sided.
        NativeProblemBuilder b;
        const ParameterBlockId p = b.pose();
        b.problem.addFactor(std::make_unique<HalfSpacePrior>(), {p}, nullptr, "prior");
        const ParameterLayout layout = buildParameterBlockLayout(b.problem);
        const Linearization l =
            linearize(b.problem, blockValues(b.problem), layout.blocks, layout.total_local_size, true, {1});
        ASSERT_TRUE(l.success);
        EXPECT_EQ(l.finite_difference_factors, 1);
        EXPECT_EQ(l.one_sided_derivatives, 1);
        EXPECT_NEAR(l.gradient[3], -1.0, 1e-6);
    }
}

TEST(NativeLinearization, RobustLossWeightsBySqrtOfSlope) {
    NativeProblemBuilder b;
    const ParameterBlockId p = b.pose();
    b.problem.addFactor(std::make_unique<testing::StubFactor>(FactorKind::FocalPrior, 1, std::vector<double>{3.0, 4.0}),
                        {p}, std::make_shared<HuberLoss>(1.0), "far");
    const ParameterLayout layout = buildParameterBlockLayout(b.problem);
    const Linearization l = linearize(b.problem, blockValues(b.problem), layout.blocks, layout.total_local_size, true, {1});
    ASSERT_TRUE(l.success);
    EXPECT_EQ(l.robust_loss_factors, 1);
    EXPECT_EQ(l.robust_downweighted_factors, 1);
    EXPECT_NEAR(l.minimum_robust_rho1, 1.0 / 5.0, 1e-12);  // Huber, s = 25, delta 1
    EXPECT_NEAR(l.cost, 0.5 * (2.0 * 5.0 - 1.0), 1e-12);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba
