#pragma once

// One damped Gauss-Newton step of the native back end. The damping is
// Levenberg-Marquardt's with the normal matrix's own diagonal as scaling:
// H + D / radius, D = diag(clamp(|H_ii|, 1e-6, 1e32)).
//
// On the structured path the points are eliminated: with the retained block
// A, the point blocks H_p and the couplings W_p (N x 3),
//   (A - sum_p W_p H_p^-1 W_p^T) dr = -g_r + sum_p W_p H_p^-1 g_p,
//   dp = -H_p^-1 (g_p + W_p^T dr),
// and the reduced system is solved by a dense LDLT with pivoting.

#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "algorithms/sfm/ba/backends/native/native_layout.h"
#include "algorithms/sfm/ba/backends/native/native_linearization.h"

namespace kestrivan::algorithms::sfm::ba {

// The damping added to a diagonal entry before division by the radius.
inline double diagonalDamping(double diagonal) {
    const double magnitude = diagonal < 0.0 ? -diagonal : diagonal;
    if (!(magnitude >= 1e-6)) {
        return 1e-6;
    }
    return magnitude < 1e32 ? magnitude : 1e32;
}

// step^T H step for the undamped structured normal matrix H.
double pointSchurNormalQuadratic(const std::vector<ParameterBlockLayout>& layout,
                                 const PointSchurLayout& schur_layout,
                                 const PointSchurNormal& normal,
                                 const Eigen::VectorXd& step);

// `damped` becomes the linearisation's full Hessian with the damped
// diagonal (a missing diagonal entry is inserted). Returns damping_seconds
// plus the time spent.
double dampSparseNormal(SparseNormalMatrix& damped,
                        const Linearization& linearization,
                        std::int32_t total_local_size,
                        double trust_region_radius,
                        double damping_seconds);

struct PointSchurSolveResult {
    bool success = false;
    Eigen::VectorXd step;
    std::int32_t retained_dimension = 0;
    std::int32_t eliminated_points = 0;
    std::int32_t point_workers = 1;
    std::uint64_t scratch_bytes = 0;
    bool sparse_retained_solve = false;
    double setup_seconds = 0.0;
    double allocation_seconds = 0.0;
    double point_accumulation_seconds = 0.0;
    double reduction_seconds = 0.0;
    double retained_solve_seconds = 0.0;
    double back_substitution_seconds = 0.0;
};

// Points are split over up to four workers only for large problems (at
// least 20000 points and 512 retained coordinates), bounding the extra memory
// to 4 N^2 doubles; the partial reduced systems are summed in worker order.
int pointSchurWorkerCount(std::size_t point_count, std::int32_t retained_dimension, int maximum_workers);

PointSchurSolveResult solvePointSchur(const std::vector<ParameterBlockLayout>& layout,
                                      const PointSchurLayout& schur_layout,
                                      const PointSchurNormal& normal,
                                      const Eigen::VectorXd& gradient,
                                      int maximum_workers,
                                      double trust_region_radius);

}  // namespace kestrivan::algorithms::sfm::ba
