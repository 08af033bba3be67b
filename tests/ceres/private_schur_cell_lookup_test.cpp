// Which reduced-matrix cells get worker-private accumulators, where they lie
// in a worker's values, and how a worker's hot Schur matrix answers cell
// requests.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "ceres/block_random_access_dense_matrix.h"
#include "ceres/block_random_access_diagonal_matrix.h"
#include "ceres/schur_eliminator.h"

namespace kestrivan::tests::ceres_schur {
namespace {

using ceres::internal::BlockRandomAccessDenseMatrix;
using ceres::internal::BlockRandomAccessDiagonalMatrix;
using ceres::internal::BlockRandomAccessMatrix;
using ceres::internal::buildPrivateSchurCellLookup;
using ceres::internal::CellInfo;
using ceres::internal::DiagnosticHotSchurMatrix;
using ceres::internal::PrivateSchurCellLookup;

// A matrix of the given shape that holds no cell.
class EmptyBlockMatrix final : public BlockRandomAccessMatrix {
public:
    EmptyBlockMatrix(int rows, int cols) : rows_(rows), cols_(cols) {}
    CellInfo* GetCell(int, int, int*, int*, int*, int*) override { return nullptr; }
    void SetZero() override {}
    int num_rows() const override { return rows_; }
    int num_cols() const override { return cols_; }

private:
    int rows_;
    int cols_;
};

TEST(PrivateSchurCellLookup, WorkedExampleOfFourBlocksWithTwoHot) {
    BlockRandomAccessDenseMatrix base({2, 2, 2, 2});
    PrivateSchurCellLookup lookup;
    buildPrivateSchurCellLookup(&lookup, &base, {2, 2, 2, 2}, {1, 3});
    struct Expected {
        int row_block;
        int col_block;
    };
    const Expected cells[] = {{0, 1}, {1, 1}, {1, 2}, {1, 3}, {0, 3}, {2, 3}, {3, 3}};
    ASSERT_EQ(lookup.cells_.size(), 7u);
    for (std::size_t k = 0; k < lookup.cells_.size(); ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(lookup.cells_[k].row_block, cells[k].row_block);
        EXPECT_EQ(lookup.cells_[k].col_block, cells[k].col_block);
        EXPECT_EQ(lookup.cells_[k].rows, 2);
        EXPECT_EQ(lookup.cells_[k].cols, 2);
        EXPECT_EQ(lookup.cells_[k].scalar_offset, 4u * k);
        // The dense base is one row-major array of 8 x 8.
        EXPECT_EQ(lookup.cells_[k].row, 2 * cells[k].row_block);
        EXPECT_EQ(lookup.cells_[k].col, 2 * cells[k].col_block);
        EXPECT_EQ(lookup.cells_[k].col_stride, 8);
    }
    EXPECT_EQ(lookup.scalars_per_worker_, 28u);
    EXPECT_EQ(lookup.base_dim_, 8);
    EXPECT_EQ(lookup.hot_slot_of_block_, (std::vector<int32_t>{-1, 0, -1, 1}));
    EXPECT_EQ(lookup.cell_table_, (std::vector<int32_t>{0, 1, 2, 3, 4, -1, 5, 6}));
}

TEST(PrivateSchurCellLookup, OnlyCellsTheBaseHoldsBecomePrivate) {
    BlockRandomAccessDiagonalMatrix diagonal({2, 3, 4, 5});
    PrivateSchurCellLookup lookup;
    buildPrivateSchurCellLookup(&lookup, &diagonal, {2, 3, 4, 5}, {0, 2});
    ASSERT_EQ(lookup.cells_.size(), 2u);
    EXPECT_EQ(lookup.cells_[0].row_block, 0);
    EXPECT_EQ(lookup.cells_[0].col_block, 0);
    EXPECT_EQ(lookup.cells_[1].row_block, 2);
    EXPECT_EQ(lookup.cells_[1].col_block, 2);
    EXPECT_EQ(lookup.cells_[1].scalar_offset, 4u);
    EXPECT_EQ(lookup.scalars_per_worker_, 20u);
    EXPECT_EQ(lookup.cell_table_, (std::vector<int32_t>{0, -1, -1, -1, -1, -1, 1, -1}));

    PrivateSchurCellLookup none;
    buildPrivateSchurCellLookup(&none, &diagonal, {2, 3, 4, 5}, {});
    EXPECT_TRUE(none.cell_table_.empty());
    EXPECT_TRUE(none.cells_.empty());
    EXPECT_EQ(none.scalars_per_worker_, 0u);
}

TEST(PrivateSchurCellLookup, InvalidInputIsRefused) {
    BlockRandomAccessDenseMatrix four({2, 2});
    BlockRandomAccessDenseMatrix five({2, 3});
    EmptyBlockMatrix six_by_four(6, 4);
    struct Case {
        BlockRandomAccessMatrix* base;
        std::vector<int32_t> sizes;
        std::vector<int32_t> hot;
        const char* message;
    };
    const Case cases[] = {
        {nullptr, {2, 2}, {0}, "invalid private Schur base matrix"},
        {&six_by_four, {2, 2, 2}, {0}, "invalid private Schur base matrix"},
        {&four, {2, 0, 2}, {0}, "invalid private Schur block dimensions"},
        {&four, {2, -1}, {0}, "invalid private Schur block dimensions"},
        {&five, {2, 2}, {0}, "private Schur dimension mismatch"},
        {&four, {2, 2}, {1, 1}, "invalid or duplicate private Schur block ID"},
        {&four, {2, 2}, {2}, "invalid or duplicate private Schur block ID"},
        {&four, {2, 2}, {-1}, "invalid or duplicate private Schur block ID"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        PrivateSchurCellLookup lookup;
        try {
            buildPrivateSchurCellLookup(&lookup, c.base, c.sizes, c.hot);
            ADD_FAILURE() << "the lookup was built";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), c.message);
        }
        // A failed build keeps nothing.
        EXPECT_TRUE(lookup.cells_.empty());
        EXPECT_TRUE(lookup.cell_table_.empty());
        EXPECT_TRUE(lookup.block_sizes_.empty());
        EXPECT_EQ(lookup.base_, nullptr);
    }
}

TEST(PrivateSchurCellLookup, TableCapOfSixteenMebibytes) {
    // One hot block among 4,194,304 blocks of size 1 fills the 16 MiB table
    // exactly; one block more passes it.
    for (const int n : {4194304, 4194305}) {
        SCOPED_TRACE(n);
        EmptyBlockMatrix base(n, n);
        PrivateSchurCellLookup lookup;
        const std::vector<int32_t> sizes(static_cast<std::size_t>(n), 1);
        if (n == 4194304) {
            buildPrivateSchurCellLookup(&lookup, &base, sizes, {0});
            EXPECT_EQ(lookup.cell_table_.size(), 4194304u);
            EXPECT_TRUE(lookup.cells_.empty());
        } else {
            try {
                buildPrivateSchurCellLookup(&lookup, &base, sizes, {0});
                ADD_FAILURE() << "the lookup was built";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "diagnostic hot Schur lookup exceeds 16 MiB scope");
            }
        }
    }
}

TEST(DiagnosticHotSchurMatrix, AnswersPrivateCellsAndForwardsTheRest) {
    BlockRandomAccessDenseMatrix base({2, 2, 2, 2});
    PrivateSchurCellLookup lookup;
    buildPrivateSchurCellLookup(&lookup, &base, {2, 2, 2, 2}, {1, 3});
    DiagnosticHotSchurMatrix worker(&lookup);
    EXPECT_EQ(worker.num_rows(), 8);
    EXPECT_EQ(worker.num_cols(), 8);
    ASSERT_EQ(worker.values().size(), 28u);

    int row = -1, col = -1, row_stride = -1, col_stride = -1;
    CellInfo* cell = worker.GetCell(0, 3, &row, &col, &row_stride, &col_stride);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->values, worker.values().data() + 16);  // private cell 4
    EXPECT_EQ(row, 0);
    EXPECT_EQ(col, 0);
    EXPECT_EQ(row_stride, 2);
    EXPECT_EQ(col_stride, 2);

    // Neither block hot, and a pair below the diagonal: the shared matrix.
    int base_row, base_col, base_row_stride, base_col_stride;
    CellInfo* shared = base.GetCell(0, 2, &base_row, &base_col, &base_row_stride, &base_col_stride);
    EXPECT_EQ(worker.GetCell(0, 2, &row, &col, &row_stride, &col_stride), shared);
    EXPECT_EQ(row, 0);
    EXPECT_EQ(col, 4);
    EXPECT_EQ(col_stride, 8);
    shared = base.GetCell(1, 0, &base_row, &base_col, &base_row_stride, &base_col_stride);
    EXPECT_EQ(worker.GetCell(1, 0, &row, &col, &row_stride, &col_stride), shared);
    EXPECT_FALSE(lookup.invariant_failed_.load());

    // A slot outside the matrix: no cell, and the flag for the eliminator.
    EXPECT_EQ(worker.GetCell(2, 4, &row, &col, &row_stride, &col_stride), nullptr);
    EXPECT_TRUE(lookup.invariant_failed_.load());

    // SetZero clears the private values only.
    cell = worker.GetCell(1, 1, &row, &col, &row_stride, &col_stride);
    cell->values[0] = 5.0;
    base.mutable_values()[0] = 7.0;
    worker.SetZero();
    EXPECT_EQ(cell->values[0], 0.0);
    EXPECT_EQ(base.values()[0], 7.0);
}

TEST(DiagnosticHotSchurMatrix, PairsTheBaseLacksReachTheBase) {
    // Only the diagonal is held: the pair (0, 1) with hot block 1 has no
    // private cell, and the request gets the base's answer (none).
    BlockRandomAccessDiagonalMatrix base({2, 2, 2});
    PrivateSchurCellLookup lookup;
    buildPrivateSchurCellLookup(&lookup, &base, {2, 2, 2}, {1});
    DiagnosticHotSchurMatrix worker(&lookup);
    int row, col, row_stride, col_stride;
    EXPECT_EQ(worker.GetCell(0, 1, &row, &col, &row_stride, &col_stride), nullptr);
    EXPECT_NE(worker.GetCell(1, 1, &row, &col, &row_stride, &col_stride), nullptr);
    EXPECT_FALSE(lookup.invariant_failed_.load());
}

}  // namespace
}  // namespace kestrivan::tests::ceres_schur
