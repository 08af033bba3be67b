#include "algorithms/sfm/ba/backends/native/native_point_schur.h"

#include <cmath>
#include <vector>

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include "algorithms/sfm/ba/native/one_thread_team.h"
#include "algorithms/sfm/ba/native/synthetic_bundle.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

using testing::blockValues;
using testing::makeSyntheticBundle;

TEST(NativeDamping, DiagonalGrowsByItsClampedMagnitudeOverTheRadius) {
    struct Case {
        double diagonal;
        double growth;  // before division by the radius
    };
    const double radius = 4.0;
    for (const Case& c : std::vector<Case>{{0.0, 1e-6}, {1e40, 1e32}, {-4.0, 4.0}, {2.5, 2.5}, {1e-9, 1e-6}}) {
        Linearization l;
        l.hessian.resize(2, 2);
        l.hessian.insert(0, 0) = c.diagonal;
        l.hessian.insert(1, 0) = 3.0;
        l.hessian.insert(0, 1) = 3.0;  // no (1, 1): inserted with value 0
        l.hessian.makeCompressed();
        SparseNormalMatrix damped;
        const double seconds = dampSparseNormal(damped, l, 2, radius, 1.5);
        EXPECT_GE(seconds, 1.5);
        EXPECT_EQ(damped.coeff(0, 0), c.diagonal + c.growth / radius) << c.diagonal;
        EXPECT_EQ(damped.coeff(1, 1), 1e-6 / radius);
        EXPECT_EQ(damped.coeff(1, 0), 3.0);
        EXPECT_TRUE(damped.isCompressed());
        EXPECT_EQ(l.hessian.coeff(0, 0), c.diagonal);  // the undamped matrix stays
    }
}

TEST(NativeDamping, QuadraticOfHandSizedNormals) {
    // Two retained coordinates, no points.
    PointSchurLayout schur;
    schur.coordinates = {{0, -1, -1}, {1, -1, -1}};
    schur.retained_dimension = 2;
    PointSchurNormal normal;
    normal.retained_lower = RowMajorMatrix::Zero(2, 2);
    normal.retained_lower(0, 0) = 4.0;
    normal.retained_lower(1, 0) = 1.0;
    normal.retained_lower(1, 1) = 9.0;
    normal.point_coupling_offsets = {0};
    const std::vector<ParameterBlockLayout> layout{{0, 2, 2}};
    EXPECT_EQ(pointSchurNormalQuadratic(layout, schur, normal, Eigen::Vector2d(1.0, 2.0)), 44.0);
    EXPECT_EQ(pointSchurNormalQuadratic(layout, schur, normal, Eigen::Vector2d::Zero()), 0.0);
}

struct Linearized {
    testing::SyntheticBundle bundle = makeSyntheticBundle(4, 6, 0.5, true);
    ParameterLayout layout;
    PointSchurLayout schur;
    StructuredPointSchurPattern pattern;
    Linearization sparse;
    Linearization structured;

    Linearized() {
        const BaProblem& problem = bundle.problem;
        layout = buildParameterBlockLayout(problem);
        schur = buildPointSchurLayout(problem, layout.blocks, layout.total_local_size);
        pattern = buildStructuredPointSchurPattern(problem, layout.blocks, schur, 2);
        ParameterValues values = blockValues(problem);
        // Move one free pose off its true value so the gradient is not tiny.
        values[static_cast<std::size_t>(bundle.poses[3])][4] += 0.05;
        sparse = linearize(problem, values, layout.blocks, layout.total_local_size, true, {2});
        structured = linearize(problem, values, layout.blocks, layout.total_local_size, true, {2, &schur, &pattern});
    }
};

TEST(NativePointSchur, StepSolvesTheDampedFullSystem) {
    Linearized l;
    ASSERT_TRUE(l.sparse.success);
    ASSERT_TRUE(l.structured.success);
    const double radius = 1e3;
    const PointSchurSolveResult schur =
        solvePointSchur(l.layout.blocks, l.schur, *l.structured.point_schur_normal, l.structured.gradient, 2, radius);
    ASSERT_TRUE(schur.success);
    EXPECT_EQ(schur.retained_dimension, l.schur.retained_dimension);
    EXPECT_EQ(schur.eliminated_points, static_cast<int>(l.schur.point_blocks.size()));
    EXPECT_EQ(schur.point_workers, 1);
    EXPECT_EQ(schur.scratch_bytes, 0U);

    SparseNormalMatrix damped;
    dampSparseNormal(damped, l.sparse, l.layout.total_local_size, radius, 0.0);
    const Eigen::MatrixXd full = Eigen::MatrixXd(damped);
    const Eigen::VectorXd reference = full.ldlt().solve(-l.sparse.gradient);
    EXPECT_LE((schur.step - reference).norm(), 1e-6 * reference.norm());

    // The model quadratic agrees with the sparse undamped matrix.
    const Eigen::MatrixXd undamped = Eigen::MatrixXd(l.sparse.hessian);
    const double expected = schur.step.dot(undamped * schur.step);
    EXPECT_NEAR(pointSchurNormalQuadratic(l.layout.blocks, l.schur, *l.structured.point_schur_normal, schur.step),
                expected, 1e-9 * std::abs(expected));
    // Only one point moves: e^T H_p e.
    Eigen::VectorXd point_only = Eigen::VectorXd::Zero(schur.step.size());
    const int o = l.layout.blocks[l.schur.point_blocks[1]].offset;
    point_only.segment<3>(o) = Eigen::Vector3d(0.3, -0.2, 0.5);
    const Eigen::Vector3d e = point_only.segment<3>(o);
    EXPECT_NEAR(pointSchurNormalQuadratic(l.layout.blocks, l.schur, *l.structured.point_schur_normal, point_only),
                e.dot(l.structured.point_schur_normal->point_hessians[1] * e), 1e-12);
}

TEST(NativePointSchur, ZeroPointBlockIsDampedAndNothingToEliminateFails) {
    Linearized l;
    PointSchurNormal normal = *l.structured.point_schur_normal;
    normal.point_hessians[0].setZero();
    const PointSchurSolveResult zero = solvePointSchur(l.layout.blocks, l.schur, normal, l.structured.gradient, 1, 1.0);
    ASSERT_TRUE(zero.success);
    EXPECT_TRUE(zero.step.allFinite());

    PointSchurLayout no_points = l.schur;
    no_points.point_blocks.clear();
    PointSchurNormal empty = normal;
    empty.point_hessians.clear();
    empty.point_coupling_offsets = {0};
    empty.point_couplings.clear();
    const PointSchurSolveResult none = solvePointSchur(l.layout.blocks, no_points, empty, l.structured.gradient, 1, 1.0);
    EXPECT_FALSE(none.success);
    EXPECT_EQ(none.point_workers, 1);
    EXPECT_EQ(none.step.size(), 0);
    EXPECT_EQ(none.retained_dimension, 0);
}

TEST(NativePointSchur, PointsAreSplitOnlyForLargeProblems) {
    struct Case {
        std::size_t points;
        int retained;
        int maximum_workers;
        int workers;
    };
    for (const Case& c : std::vector<Case>{
             {19999, 4096, 8, 1}, {20000, 512, 8, 4}, {20000, 512, 1, 1}, {20000, 511, 8, 1}, {50000, 600, 3, 3}}) {
        EXPECT_EQ(pointSchurWorkerCount(c.points, c.retained, c.maximum_workers), c.workers)
            << c.points << " " << c.retained << " " << c.maximum_workers;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba

namespace kestrivan::algorithms::sfm::ba {
namespace {

// 20000 points, each coupled to one or two of 512 retained coordinates:
// large enough for the split over point workers.
struct LargeNormal {
    static constexpr int kRetained = 512;
    static constexpr int kPoints = 20000;
    std::vector<ParameterBlockLayout> layout;
    PointSchurLayout schur;
    PointSchurNormal normal;
    Eigen::VectorXd gradient;

    LargeNormal() {
        layout.push_back({0, kRetained, kRetained});
        for (int k = 0; k < kRetained; ++k) {
            schur.coordinates.push_back({k, -1, -1});
        }
        normal.retained_lower = RowMajorMatrix::Identity(kRetained, kRetained) * 50.0;
        normal.point_coupling_offsets.push_back(0);
        for (int p = 0; p < kPoints; ++p) {
            layout.push_back({kRetained + 3 * p, 3, 4});
            schur.point_blocks.push_back(static_cast<std::uint32_t>(p + 1));
            for (int c = 0; c < 3; ++c) {
                schur.coordinates.push_back({-1, p, c});
            }
            Eigen::Matrix3d h = Eigen::Matrix3d::Identity() * (2.0 + (p % 7));
            h(1, 0) = h(0, 1) = 0.3;
            normal.point_hessians.push_back(h);
            int rows[2] = {p % kRetained, (p * 7 + 3) % kRetained};
            if (rows[0] > rows[1]) {
                std::swap(rows[0], rows[1]);
            }
            for (int r = 0; r < (rows[0] == rows[1] ? 1 : 2); ++r) {
                PointCoupling coupling;
                coupling.retained_row = rows[r];
                coupling.values = {0.1 * (1 + p % 3), -0.05 * (r + 1), 0.02 * (p % 5)};
                normal.point_couplings.push_back(coupling);
            }
            normal.point_coupling_offsets.push_back(normal.point_couplings.size());
        }
        schur.retained_dimension = kRetained;
        gradient = Eigen::VectorXd::LinSpaced(kRetained + 3 * kPoints, -1.0, 1.0);
    }
};

TEST(NativePointSchur, SplitOverPointWorkersMatchesOneWorker) {
    const LargeNormal l;
    const PointSchurSolveResult one = solvePointSchur(l.layout, l.schur, l.normal, l.gradient, 1, 10.0);
    const PointSchurSolveResult split = solvePointSchur(l.layout, l.schur, l.normal, l.gradient, 8, 10.0);
    ASSERT_TRUE(one.success);
    ASSERT_TRUE(split.success);
    EXPECT_EQ(one.point_workers, 1);
    EXPECT_EQ(one.scratch_bytes, 0U);
    EXPECT_EQ(one.reduction_seconds, 0.0);
    EXPECT_EQ(split.point_workers, 4);
    EXPECT_EQ(split.scratch_bytes, 8388608U);
    EXPECT_LE((split.step - one.step).cwiseAbs().maxCoeff(), 1e-12 * one.step.cwiseAbs().maxCoeff());

    // The same split whatever the threads granted.
    PointSchurSolveResult granted_one;
    testing::runWithOneThreadPerRegion(
        [&] { granted_one = solvePointSchur(l.layout, l.schur, l.normal, l.gradient, 8, 10.0); });
    EXPECT_EQ(granted_one.step, split.step);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba
