#pragma once

// Small block-sparse least-squares problems in Ceres's block structure, a
// dense oracle of their Schur complement, and one run of the Schur
// eliminator that Ceres compiles in.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "ceres/block_structure.h"

namespace kestrivan::tests::ceres_schur {

// One row block: its row count and its column block ids, ascending (the
// eliminated block, if any, first).
struct RowSpec {
    int rows = 2;
    std::vector<int> cols;
};

struct BlockSparseProblem {
    ceres::internal::CompressedRowBlockStructure bs;
    std::vector<double> values;
    std::vector<double> b;
    std::vector<double> d;
    int num_eliminate_blocks = 0;

    int numRows() const;
    int numCols() const;
    // Sizes of the retained blocks, in slot order.
    std::vector<int> retainedSizes() const;
    int retainedDim() const;
};

// Cells get seeded uniform values in [-1, 1]; b likewise; D in [0.5, 1.5].
BlockSparseProblem makeBlockSparseProblem(const std::vector<int>& col_sizes, int num_eliminate_blocks,
                                          const std::vector<RowSpec>& rows, std::uint32_t seed);

// Points (3) each seen by 2 to 4 of `cameras` cameras (6), every observation
// (2 rows) also touching one shared intrinsics block (3), which is therefore
// touched by every row block; then one prior row per camera without an
// eliminated block.
BlockSparseProblem makeSharedIntrinsicsProblem(int points, int cameras, std::uint32_t seed);

struct SchurResult {
    Eigen::MatrixXd s;  // upper block triangle and full diagonal blocks; zero below
    Eigen::VectorXd rhs;
    Eigen::VectorXd y;  // the eliminated blocks' entries, from BackSubstitute
};

// Dense computation of S, r and y = (E'E + D_E^2)^+ E'(b - F z).
SchurResult denseSchurOracle(const BlockSparseProblem& problem, bool use_d, bool full_rank,
                             const Eigen::VectorXd& z);

struct EliminatorRun {
    int threads = 1;
    bool use_d = true;
    bool full_rank = true;
    int row_block_size = -1;
    int e_block_size = -1;
    int f_block_size = -1;
};

// Create, Init, Eliminate into a dense reduced matrix, BackSubstitute with z.
SchurResult runEliminator(const BlockSparseProblem& problem, const EliminatorRun& run, const Eigen::VectorXd& z);

// Largest absolute difference over the largest absolute value of `expected`
// (at least 1).
double relativeDifference(const Eigen::MatrixXd& actual, const Eigen::MatrixXd& expected);

// Zero below the block diagonal, as the eliminator leaves it.
Eigen::MatrixXd upperBlockTriangle(const Eigen::MatrixXd& m, const std::vector<int>& sizes);

// Sets (or, with nullptr, unsets) one environment variable for a scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    bool had_value_ = false;
    std::string old_value_;
};

}  // namespace kestrivan::tests::ceres_schur
