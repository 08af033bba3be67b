#include "algorithms/sfm/ba/backends/native/native_point_schur.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <Eigen/Cholesky>

#include "algorithms/sfm/indexed_parallel_jobs.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Solves with an LDLT whose tiny pivots (|d| at most the smallest normal
// double) contribute 0 instead of 1/d.
template <typename Ldlt, typename Rhs>
Eigen::MatrixXd solveWithGuardedPivots(const Ldlt& ldlt, const Rhs& rhs) {
    Eigen::MatrixXd x = ldlt.transpositionsP() * rhs;
    ldlt.matrixL().solveInPlace(x);
    const auto d = ldlt.vectorD();
    for (Eigen::Index i = 0; i < d.size(); ++i) {
        const double pivot = d[i];
        if (std::abs(pivot) > std::numeric_limits<double>::min()) {
            x.row(i) /= pivot;
        } else {
            x.row(i).setZero();
        }
    }
    ldlt.matrixU().solveInPlace(x);
    return ldlt.transpositionsP().transpose() * x;
}

}  // namespace

double pointSchurNormalQuadratic(const std::vector<ParameterBlockLayout>& layout,
                                 const PointSchurLayout& schur_layout,
                                 const PointSchurNormal& normal,
                                 const Eigen::VectorXd& step) {
    RASSERT(schur_layout.coordinates.size() == static_cast<std::size_t>(step.size()) &&
                normal.point_hessians.size() == schur_layout.point_blocks.size() &&
                normal.point_coupling_offsets.size() == schur_layout.point_blocks.size() + 1U &&
                normal.point_coupling_offsets.back() == normal.point_couplings.size(),
            step.size(), schur_layout.coordinates.size(), normal.point_hessians.size(),
            normal.point_coupling_offsets.size(), normal.point_couplings.size(), schur_layout.point_blocks.size());
    Eigen::VectorXd y = Eigen::VectorXd::Zero(schur_layout.retained_dimension);
    for (std::size_t k = 0; k < schur_layout.coordinates.size(); ++k) {
        const std::int32_t r = schur_layout.coordinates[k].retained_index;
        if (r >= 0) {
            y[r] = step[static_cast<Eigen::Index>(k)];
        }
    }
    double s = 0.0;
    for (Eigen::Index i = 0; i < y.size(); ++i) {
        for (Eigen::Index j = 0; j <= i; ++j) {
            const double t = normal.retained_lower(i, j) * y[i] * y[j];
            s += i == j ? t : 2.0 * t;
        }
    }
    for (std::size_t p = 0; p < schur_layout.point_blocks.size(); ++p) {
        const ParameterBlockLayout& block = layout.at(schur_layout.point_blocks[p]);
        const Eigen::Vector3d e = step.segment<3>(block.offset);
        s += e.dot(normal.point_hessians[p] * e);
        for (std::uint64_t k = normal.point_coupling_offsets[p]; k < normal.point_coupling_offsets[p + 1]; ++k) {
            const PointCoupling& coupling = normal.point_couplings[k];
            const Eigen::Vector3d w(coupling.values[0], coupling.values[1], coupling.values[2]);
            s += 2.0 * w.dot(e) * y[coupling.retained_row];
        }
    }
    return s;
}

double dampSparseNormal(SparseNormalMatrix& damped,
                        const Linearization& linearization,
                        std::int32_t total_local_size,
                        double trust_region_radius,
                        double damping_seconds) {
    const Clock::time_point start = Clock::now();
    damped = linearization.hessian;
    for (int i = 0; i < total_local_size; ++i) {
        // coeffRef inserts a missing diagonal entry with value 0.
        double& entry = damped.coeffRef(i, i);
        entry += diagonalDamping(entry) / trust_region_radius;
    }
    damped.makeCompressed();
    return damping_seconds + secondsSince(start);
}

int pointSchurWorkerCount(std::size_t point_count, std::int32_t retained_dimension, int maximum_workers) {
    if (point_count <= 19999U || retained_dimension <= 511) {
        return 1;
    }
    return maximum_workers < 4 ? maximum_workers : 4;
}

PointSchurSolveResult solvePointSchur(const std::vector<ParameterBlockLayout>& layout,
                                      const PointSchurLayout& schur_layout,
                                      const PointSchurNormal& normal,
                                      const Eigen::VectorXd& gradient,
                                      int maximum_workers,
                                      double trust_region_radius) {
    const Clock::time_point start = Clock::now();
    RASSERT(std::isfinite(trust_region_radius) && trust_region_radius > 0.0 && maximum_workers >= 1,
            trust_region_radius, maximum_workers);
    const std::int32_t retained_dimension = schur_layout.retained_dimension;
    const std::vector<std::uint32_t>& point_blocks = schur_layout.point_blocks;
    const std::vector<PointSchurCoordinate>& coordinates = schur_layout.coordinates;
    const Eigen::Index total_dimension = gradient.size();
    RASSERT(normal.retained_lower.rows() == retained_dimension && normal.retained_lower.cols() == retained_dimension &&
                normal.point_hessians.size() == point_blocks.size() &&
                normal.point_coupling_offsets.size() == point_blocks.size() + 1U &&
                normal.point_coupling_offsets.back() == normal.point_couplings.size() &&
                coordinates.size() == static_cast<std::size_t>(total_dimension),
            normal.retained_lower.rows(), normal.retained_lower.cols(), retained_dimension,
            normal.point_hessians.size(), point_blocks.size(), normal.point_coupling_offsets.size(),
            normal.point_couplings.size(), coordinates.size(), total_dimension);
    PointSchurSolveResult result;
    const std::size_t point_count = point_blocks.size();
    if (retained_dimension < 1 || point_count == 0) {
        return result;
    }
    const Eigen::Index n = retained_dimension;

    RowMajorMatrix reduced = normal.retained_lower;
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(n);
    for (std::size_t k = 0; k < coordinates.size(); ++k) {
        if (coordinates[k].retained_index >= 0) {
            rhs[coordinates[k].retained_index] = -gradient[static_cast<Eigen::Index>(k)];
        }
    }
    for (Eigen::Index i = 0; i < n; ++i) {
        reduced(i, i) += diagonalDamping(reduced(i, i)) / trust_region_radius;
    }
    const double setup_seconds = secondsSince(start);

    const int requested_point_workers = pointSchurWorkerCount(point_count, retained_dimension, maximum_workers);
    const auto retained_size = static_cast<std::size_t>(retained_dimension);
    RASSERT(retained_size == 0U || retained_size <= std::numeric_limits<std::size_t>::max() / retained_size /
                                                         sizeof(double) / static_cast<std::size_t>(requested_point_workers),
            retained_size, requested_point_workers);
    const auto worker_count = static_cast<std::size_t>(requested_point_workers);
    result.point_workers = requested_point_workers;
    result.scratch_bytes = worker_count > 1 ? worker_count * retained_size * retained_size * sizeof(double) : 0U;
    result.setup_seconds = setup_seconds;

    const Clock::time_point allocation_start = Clock::now();
    std::vector<Eigen::Matrix3d> point_inverses(point_count, Eigen::Matrix3d::Zero());
    std::vector<RowMajorMatrix> partial_reduced;
    std::vector<Eigen::VectorXd> partial_rhs;
    if (worker_count > 1) {
        partial_reduced.assign(worker_count, RowMajorMatrix::Zero(n, n));
        partial_rhs.assign(worker_count, Eigen::VectorXd::Zero(n));
    }
    result.allocation_seconds = secondsSince(allocation_start);

    const auto eliminate_point_range = [&](std::size_t point_begin, std::size_t point_end, RowMajorMatrix* range_reduced,
                                           Eigen::VectorXd* range_rhs) -> bool {
        RASSERT(range_reduced != nullptr && range_rhs != nullptr && point_begin <= point_end &&
                    point_end <= point_blocks.size(),
                point_begin, point_end, point_blocks.size(), range_reduced == nullptr, range_rhs == nullptr);
        for (std::size_t p = point_begin; p < point_end; ++p) {
            Eigen::Matrix3d hessian = normal.point_hessians[p];
            const int o = layout.at(point_blocks[p]).offset;
            const Eigen::Vector3d g = gradient.segment<3>(o);
            for (int i = 0; i < 3; ++i) {
                hessian(i, i) += diagonalDamping(hessian(i, i)) / trust_region_radius;
            }
            const Eigen::LDLT<Eigen::Matrix3d> ldlt(hessian);
            if (ldlt.info() != Eigen::Success) {
                return false;
            }
            const Eigen::Matrix3d inverse = solveWithGuardedPivots(ldlt, Eigen::Matrix3d::Identity());
            if (!inverse.allFinite()) {
                return false;
            }
            point_inverses[p] = inverse;
            const Eigen::Vector3d v = inverse * g;
            const std::uint64_t first = normal.point_coupling_offsets[p];
            for (std::uint64_t k = first; k < normal.point_coupling_offsets[p + 1]; ++k) {
                const PointCoupling& ck = normal.point_couplings[k];
                const Eigen::Vector3d wk(ck.values[0], ck.values[1], ck.values[2]);
                (*range_rhs)[ck.retained_row] += wk.dot(v);
                const Eigen::Vector3d u = inverse * wk;
                for (std::uint64_t l = first; l <= k; ++l) {
                    const PointCoupling& cl = normal.point_couplings[l];
                    const Eigen::Vector3d wl(cl.values[0], cl.values[1], cl.values[2]);
                    (*range_reduced)(ck.retained_row, cl.retained_row) -= wl.dot(u);
                }
            }
        }
        return true;
    };

    const auto fail = [&result] {
        result.success = false;
        result.step = Eigen::VectorXd();
        result.retained_dimension = 0;
        result.eliminated_points = 0;
        return result;
    };

    const Clock::time_point accumulation_start = Clock::now();
    if (worker_count == 1) {
        const bool ok = eliminate_point_range(0, point_count, &reduced, &rhs);
        result.point_accumulation_seconds = secondsSince(accumulation_start);
        if (!ok) {
            return fail();
        }
    } else {
        std::vector<char> flags(worker_count, 0);
        runBoundedIndexedOpenMpJobs(worker_count, requested_point_workers, [&](std::size_t i) {
            flags[i] = eliminate_point_range(i * point_count / worker_count, (i + 1) * point_count / worker_count,
                                             &partial_reduced[i], &partial_rhs[i])
                           ? 1
                           : 0;
        });
        result.point_accumulation_seconds = secondsSince(accumulation_start);
        const Clock::time_point reduction_start = Clock::now();
        for (std::size_t i = 0; i < worker_count; ++i) {
            if (flags[i] == 0) {
                result.reduction_seconds = secondsSince(reduction_start);
                return fail();
            }
            reduced += partial_reduced[i];
            rhs += partial_rhs[i];
        }
        result.reduction_seconds = secondsSince(reduction_start);
    }

    const Clock::time_point solve_start = Clock::now();
    const Eigen::MatrixXd dense = reduced;
    const Eigen::LDLT<Eigen::MatrixXd, Eigen::Lower> ldlt(dense);
    Eigen::VectorXd x;
    bool solved = ldlt.info() == Eigen::Success;
    if (solved) {
        x = solveWithGuardedPivots(ldlt, rhs);
        solved = x.allFinite();
    }
    result.retained_solve_seconds = secondsSince(solve_start);
    if (!solved) {
        return fail();
    }

    const Clock::time_point back_start = Clock::now();
    Eigen::VectorXd step = Eigen::VectorXd::Zero(total_dimension);
    for (std::size_t k = 0; k < coordinates.size(); ++k) {
        if (coordinates[k].retained_index >= 0) {
            step[static_cast<Eigen::Index>(k)] = x[coordinates[k].retained_index];
        }
    }
    for (std::size_t p = 0; p < point_count; ++p) {
        const int o = layout.at(point_blocks[p]).offset;
        Eigen::Vector3d q = gradient.segment<3>(o);
        for (std::uint64_t k = normal.point_coupling_offsets[p]; k < normal.point_coupling_offsets[p + 1]; ++k) {
            const PointCoupling& c = normal.point_couplings[k];
            q += Eigen::Vector3d(c.values[0], c.values[1], c.values[2]) * x[c.retained_row];
        }
        step.segment<3>(o) = -(point_inverses[p] * q);
    }
    result.back_substitution_seconds = secondsSince(back_start);
    if (!step.allFinite()) {
        return PointSchurSolveResult{};
    }
    result.success = true;
    result.step = std::move(step);
    result.retained_dimension = retained_dimension;
    result.eliminated_points = static_cast<std::int32_t>(point_count);
    return result;
}

}  // namespace kestrivan::algorithms::sfm::ba
