#pragma once

// Linearisation of a BaProblem for the native back end: every factor is
// evaluated at the current values, differentiated in the tangent space of its
// free blocks (its own Jacobians for reprojections, central differences
// otherwise), weighted by sqrt(rho') of its loss and accumulated into the
// gradient and the lower triangle of the Gauss-Newton normal matrix.
//
// The factors are split into contiguous ranges, one per worker; each worker
// fills its own partial record and the partials are merged on the calling
// thread in ascending worker order. Equal entries are therefore always summed
// in the same order, and the result for a given worker count does not depend
// on how many threads actually ran.

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/ba/backends/native/native_layout.h"

namespace kestrivan::algorithms::sfm::ba {

using SparseNormalMatrix = Eigen::SparseMatrix<double, Eigen::ColMajor, int>;
using RowMajorMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

struct PointCoupling {
    std::int32_t retained_row = -1;
    // Entry c: the normal-matrix entry between retained_row and component c
    // of the point.
    std::array<double, 3> values{0.0, 0.0, 0.0};
};

// The normal equations with the points kept apart: the retained block (only
// row >= column accumulated), one 3 x 3 block per point (both triangles) and
// each point's coupling rows.
struct PointSchurNormal {
    RowMajorMatrix retained_lower;
    std::vector<Eigen::Matrix3d> point_hessians;
    std::vector<std::uint64_t> point_coupling_offsets;
    std::vector<PointCoupling> point_couplings;
};

struct HessianMergeTiming {
    double kway_seconds = 0.0;
    double distribution_seconds = 0.0;
    double materialization_seconds = 0.0;
};

struct Linearization {
    bool success = false;
    std::string failure_message;
    double cost = 0.0;
    std::int32_t residual_count = 0;
    std::int32_t one_sided_derivatives = 0;
    std::int32_t invalid_projection_factors = 0;
    std::int32_t exact_jacobian_factors = 0;
    std::int32_t finite_difference_factors = 0;
    std::uint64_t pose_manifold_jacobian_cache_hits = 0;
    std::uint64_t pose_manifold_jacobian_cache_misses = 0;
    std::int32_t robust_loss_factors = 0;
    std::int32_t robust_downweighted_factors = 0;
    std::int32_t robust_nonzero_curvature_factors = 0;
    std::int32_t robust_nonpositive_radial_factors = 0;
    std::int32_t robust_nonfinite_curvature_factors = 0;
    double minimum_robust_rho1 = std::numeric_limits<double>::infinity();
    double minimum_robust_radial_curvature = std::numeric_limits<double>::infinity();
    std::int32_t linearization_workers = 1;
    double factor_parallel_seconds = 0.0;
    double factor_reduction_seconds = 0.0;
    double sparse_merge_kway_seconds = 0.0;
    double sparse_merge_distribution_seconds = 0.0;
    double sparse_merge_materialization_seconds = 0.0;
    Eigen::VectorXd gradient;
    // Worker (sparse path): lower triangle. Merged: both triangles.
    SparseNormalMatrix hessian;
    std::optional<PointSchurNormal> point_schur_normal;
    std::vector<double> structured_normal_values;

    Linearization() = default;
    Linearization(Linearization&&) noexcept = default;
    Linearization& operator=(Linearization&&) noexcept = default;
    Linearization(const Linearization&) = delete;
    Linearization& operator=(const Linearization&) = delete;
};

using ParameterValues = std::vector<std::vector<double>>;

struct LinearizeRange {
    bool include_diagonal = false;
    std::uint64_t factor_begin = 0;
    std::uint64_t factor_end = 0;
    const StructuredWorkerPattern* structured_pattern = nullptr;
};

struct LinearizeOptions {
    int maximum_workers = 1;
    const PointSchurLayout* point_schur_layout = nullptr;
    const StructuredPointSchurPattern* structured_pattern = nullptr;  // only with a point Schur layout
};

// The finite-difference step in tangent coordinates, the same for every
// coordinate and block.
inline constexpr double kFiniteDifferenceStep = 1e-7;

// One worker's range. Data problems (unevaluable factors without an
// observation, non-finite values, both perturbations failing) give an
// unsuccessful record; broken invariants are runtime checks.
Linearization linearizeRange(const BaProblem& problem,
                             const ParameterValues& values,
                             const std::vector<ParameterBlockLayout>& layout,
                             std::int32_t total_local_size,
                             bool with_derivatives,
                             const LinearizeRange& range);

Linearization linearize(const BaProblem& problem,
                        const ParameterValues& values,
                        const std::vector<ParameterBlockLayout>& layout,
                        std::int32_t total_local_size,
                        bool with_derivatives,
                        const LinearizeOptions& options);

// Per column range (one per partial), the merged lower entries as (row,
// column, value), ordered by column then row; equal entries summed in
// partial order starting from +0.0.
std::vector<std::vector<std::tuple<int, int, double>>> mergeLowerHessianEntriesInSlotOrder(
    std::vector<Linearization>* partial, int dimension, HessianMergeTiming* timing);

// The full symmetric sum of the partials' lower triangles. Empties the
// partials' Hessians.
SparseNormalMatrix mergeSparseHessiansInSlotOrder(std::vector<Linearization>* partial,
                                                  int dimension,
                                                  HessianMergeTiming* timing);

PointSchurNormal reduceStructuredPointSchurNormalInSlotOrder(const std::vector<Linearization>& partial,
                                                             const StructuredPointSchurPattern& pattern,
                                                             const std::vector<ParameterBlockLayout>& layout,
                                                             const PointSchurLayout& schur_layout,
                                                             HessianMergeTiming* timing);

}  // namespace kestrivan::algorithms::sfm::ba
