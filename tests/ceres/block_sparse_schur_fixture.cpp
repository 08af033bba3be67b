#include "block_sparse_schur_fixture.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>
#include <set>

#include "ceres/block_random_access_dense_matrix.h"
#include "ceres/block_sparse_matrix.h"
#include "ceres/context_impl.h"
#include "ceres/linear_solver.h"
#include "ceres/schur_eliminator.h"

namespace kestrivan::tests::ceres_schur {

using ceres::internal::Block;
using ceres::internal::Cell;
using ceres::internal::CompressedRow;

int BlockSparseProblem::numRows() const {
    return static_cast<int>(b.size());
}

int BlockSparseProblem::numCols() const {
    return static_cast<int>(d.size());
}

std::vector<int> BlockSparseProblem::retainedSizes() const {
    std::vector<int> sizes;
    for (std::size_t i = static_cast<std::size_t>(num_eliminate_blocks); i < bs.cols.size(); ++i) {
        sizes.push_back(bs.cols[i].size);
    }
    return sizes;
}

int BlockSparseProblem::retainedDim() const {
    int dim = 0;
    for (const int size : retainedSizes()) {
        dim += size;
    }
    return dim;
}

BlockSparseProblem makeBlockSparseProblem(const std::vector<int>& col_sizes, int num_eliminate_blocks,
                                          const std::vector<RowSpec>& rows, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    BlockSparseProblem problem;
    problem.num_eliminate_blocks = num_eliminate_blocks;
    int position = 0;
    for (const int size : col_sizes) {
        problem.bs.cols.emplace_back(size, position);
        position += size;
    }
    int row_position = 0;
    int value_position = 0;
    for (const RowSpec& spec : rows) {
        CompressedRow row;
        row.block = Block(spec.rows, row_position);
        for (const int col : spec.cols) {
            row.cells.emplace_back(col, value_position);
            value_position += spec.rows * col_sizes[static_cast<std::size_t>(col)];
        }
        problem.bs.rows.push_back(row);
        row_position += spec.rows;
    }
    problem.values.resize(static_cast<std::size_t>(value_position));
    for (double& v : problem.values) {
        v = unit(rng);
    }
    problem.b.resize(static_cast<std::size_t>(row_position));
    for (double& v : problem.b) {
        v = unit(rng);
    }
    problem.d.resize(static_cast<std::size_t>(position));
    for (double& v : problem.d) {
        v = 1.0 + 0.5 * unit(rng);
    }
    return problem;
}

BlockSparseProblem makeSharedIntrinsicsProblem(int points, int cameras, std::uint32_t seed) {
    std::mt19937 rng(seed ^ 0x5eedu);
    std::vector<int> col_sizes(static_cast<std::size_t>(points), 3);
    for (int c = 0; c < cameras; ++c) {
        col_sizes.push_back(6);
    }
    col_sizes.push_back(3);
    const int intrinsics = points + cameras;
    std::vector<RowSpec> rows;
    for (int p = 0; p < points; ++p) {
        const int views = 2 + static_cast<int>(rng() % 3);
        std::set<int> seen;
        while (static_cast<int>(seen.size()) < std::min(views, cameras)) {
            seen.insert(static_cast<int>(rng() % static_cast<unsigned>(cameras)));
        }
        for (const int c : seen) {
            rows.push_back({2, {p, points + c, intrinsics}});
        }
    }
    for (int c = 0; c < cameras; ++c) {
        rows.push_back({3, {points + c}});
    }
    return makeBlockSparseProblem(col_sizes, points, rows, seed);
}

namespace {

Eigen::MatrixXd denseJacobian(const BlockSparseProblem& problem) {
    Eigen::MatrixXd a = Eigen::MatrixXd::Zero(problem.numRows(), problem.numCols());
    for (const CompressedRow& row : problem.bs.rows) {
        for (const Cell& cell : row.cells) {
            const Block& col = problem.bs.cols[static_cast<std::size_t>(cell.block_id)];
            for (int i = 0; i < row.block.size; ++i) {
                for (int j = 0; j < col.size; ++j) {
                    a(row.block.position + i, col.position + j) =
                        problem.values[static_cast<std::size_t>(cell.position + i * col.size + j)];
                }
            }
        }
    }
    return a;
}

}  // namespace

SchurResult denseSchurOracle(const BlockSparseProblem& problem, bool use_d, bool full_rank,
                             const Eigen::VectorXd& z) {
    const Eigen::MatrixXd a = denseJacobian(problem);
    const Eigen::Map<const Eigen::VectorXd> b(problem.b.data(), problem.numRows());
    const int ne = problem.num_eliminate_blocks;
    const int pe = problem.bs.cols[static_cast<std::size_t>(ne)].position;
    const int nf = problem.numCols() - pe;
    Eigen::MatrixXd h = a.transpose() * a;
    if (use_d) {
        for (int i = 0; i < problem.numCols(); ++i) {
            h(i, i) += problem.d[static_cast<std::size_t>(i)] * problem.d[static_cast<std::size_t>(i)];
        }
    }
    const Eigen::VectorXd g = a.transpose() * b;
    // H_EE is block diagonal: invert (or pseudo-invert) block by block.
    Eigen::MatrixXd hee_inv = Eigen::MatrixXd::Zero(pe, pe);
    for (int e = 0; e < ne; ++e) {
        const Block& col = problem.bs.cols[static_cast<std::size_t>(e)];
        const Eigen::MatrixXd block = h.block(col.position, col.position, col.size, col.size);
        if (full_rank) {
            hee_inv.block(col.position, col.position, col.size, col.size) = block.inverse();
        } else {
            hee_inv.block(col.position, col.position, col.size, col.size) =
                block.completeOrthogonalDecomposition().pseudoInverse();
        }
    }
    const Eigen::MatrixXd hfe = h.block(pe, 0, nf, pe);
    SchurResult result;
    const Eigen::MatrixXd s = h.block(pe, pe, nf, nf) - hfe * hee_inv * hfe.transpose();
    result.s = upperBlockTriangle(s, problem.retainedSizes());
    result.rhs = g.tail(nf) - hfe * hee_inv * g.head(pe);
    result.y = hee_inv * (g.head(pe) - hfe.transpose() * z);
    return result;
}

SchurResult runEliminator(const BlockSparseProblem& problem, const EliminatorRun& run, const Eigen::VectorXd& z) {
    ceres::internal::ContextImpl context;
    context.EnsureMinimumThreads(run.threads);
    ceres::internal::LinearSolver::Options options;
    options.num_threads = run.threads;
    options.context = &context;
    options.row_block_size = run.row_block_size;
    options.e_block_size = run.e_block_size;
    options.f_block_size = run.f_block_size;
    std::unique_ptr<ceres::internal::SchurEliminatorBase> eliminator =
        ceres::internal::SchurEliminatorBase::Create(options);
    eliminator->Init(problem.num_eliminate_blocks, run.full_rank, &problem.bs);

    const std::vector<int> sizes = problem.retainedSizes();
    ceres::internal::BlockRandomAccessDenseMatrix lhs(sizes);
    const int n = lhs.num_rows();
    std::vector<double> rhs(static_cast<std::size_t>(n), 0.0);
    const ceres::internal::BlockSparseMatrixData a(&problem.bs, problem.values.data());
    const double* d = run.use_d ? problem.d.data() : nullptr;
    eliminator->Eliminate(a, problem.b.data(), d, &lhs, rhs.data());

    SchurResult result;
    const Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> values(
        lhs.values(), n, n);
    result.s = upperBlockTriangle(values, sizes);
    result.rhs = Eigen::Map<const Eigen::VectorXd>(rhs.data(), n);

    std::vector<double> y(static_cast<std::size_t>(problem.numCols()), 0.0);
    eliminator->BackSubstitute(a, problem.b.data(), d, z.data(), y.data());
    const int pe = problem.bs.cols[static_cast<std::size_t>(problem.num_eliminate_blocks)].position;
    result.y = Eigen::Map<const Eigen::VectorXd>(y.data(), pe);
    return result;
}

double relativeDifference(const Eigen::MatrixXd& actual, const Eigen::MatrixXd& expected) {
    if (actual.rows() != expected.rows() || actual.cols() != expected.cols()) {
        return INFINITY;
    }
    if (actual.size() == 0) {
        return 0.0;
    }
    const double scale = std::max(1.0, expected.cwiseAbs().maxCoeff());
    return (actual - expected).cwiseAbs().maxCoeff() / scale;
}

Eigen::MatrixXd upperBlockTriangle(const Eigen::MatrixXd& m, const std::vector<int>& sizes) {
    Eigen::MatrixXd upper = m;
    int row = 0;
    for (const int size : sizes) {
        upper.block(row, 0, size, row).setZero();
        row += size;
    }
    return upper;
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
        had_value_ = true;
        old_value_ = old;
    }
    if (value != nullptr) {
        ::setenv(name, value, 1);
    } else {
        ::unsetenv(name);
    }
}

ScopedEnv::~ScopedEnv() {
    if (had_value_) {
        ::setenv(name_.c_str(), old_value_.c_str(), 1);
    } else {
        ::unsetenv(name_.c_str());
    }
}

}  // namespace kestrivan::tests::ceres_schur
