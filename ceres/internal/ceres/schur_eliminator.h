// Schur complement elimination of the first elimination group of a
// block-sparse least-squares problem, as Ceres's Schur-complement linear
// solvers and Schur preconditioners use it. This file replaces the Schur
// eliminator of Ceres Solver 2.1.0 inside its source tree.
//
// The problem [A; diag(D)] x = [b; 0] splits its column blocks into
// eliminated blocks (E, ids 0 to num_eliminate_blocks - 1; a row block
// touches at most one of them, as its first cell) and retained blocks (F).
// The eliminator forms the reduced system over the retained blocks
//
//   S = F'F + D_F^2 - sum_e (E_e'F)' (E_e'E_e + D_e^2)^-1 (E_e'F)
//   r = F'b         - sum_e (E_e'F)' (E_e'E_e + D_e^2)^-1 E_e'b
//
// and, once S z = r is solved, recovers every eliminated block as
// y_e = (E_e'E_e + D_e^2)^-1 E_e'(b - F z).
//
// The rows of one eliminated block are consecutive (a chunk), so each chunk
// is eliminated independently on Ceres's thread pool. Chunks add into shared
// cells of S under the cells' mutexes. Two additions keep that contention
// out of the parallel loop when more than one thread runs:
//  - worker-private right-hand sides, added into r after the loop;
//  - hot Schur workspaces: a retained block touched by very many row blocks
//    (a shared camera or intrinsics block) would serialise every chunk on
//    the cells of its block row and column, so each worker accumulates those
//    cells privately and the workers' sums are added after the loop.
// Both fold in ascending worker index and are switched by the environment
// ("KESTRIVAN_CERES_PRIVATE_RHS", "KESTRIVAN_CERES_PRIVATE_HOT_LHS"), read at
// every Init. With one thread the arithmetic is the plain shared one.

#ifndef CERES_INTERNAL_SCHUR_ELIMINATOR_H_
#define CERES_INTERNAL_SCHUR_ELIMINATOR_H_

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Eigen/Dense"
#include "ceres/block_random_access_matrix.h"
#include "ceres/block_sparse_matrix.h"
#include "ceres/block_structure.h"
#include "ceres/internal/config.h"
#include "ceres/internal/disable_warnings.h"
#include "ceres/internal/eigen.h"
#include "ceres/internal/export.h"
#include "ceres/invert_psd_matrix.h"
#include "ceres/linear_solver.h"
#include "ceres/small_blas.h"
#include "glog/logging.h"

namespace ceres {
namespace internal {

class ContextImpl;

// The interface through which Ceres's Schur-complement solvers and Schur
// preconditioners drive an eliminator: Init once per block structure, then
// Eliminate on every linear solve, optionally followed by BackSubstitute.
class CERES_NO_EXPORT SchurEliminatorBase {
 public:
  virtual ~SchurEliminatorBase();

  // Analyses the block structure. Column blocks 0 to num_eliminate_blocks - 1
  // are eliminated; assume_full_rank_ete chooses the exact inverse of each
  // E'E block over its pseudo-inverse.
  virtual void Init(int num_eliminate_blocks,
                    bool assume_full_rank_ete,
                    const CompressedRowBlockStructure* bs) = 0;

  // Fills lhs with S and, when rhs is given, rhs with r. D and rhs may be
  // null; b may be null only when rhs is.
  virtual void Eliminate(const BlockSparseMatrixData& A,
                         const double* b,
                         const double* D,
                         BlockRandomAccessMatrix* lhs,
                         double* rhs) = 0;

  // z is the reduced solution in the row layout of lhs. Adds into the
  // entries of y of the eliminated blocks, which the caller sets to zero.
  virtual void BackSubstitute(const BlockSparseMatrixData& A,
                              const double* b,
                              const double* D,
                              const double* z,
                              double* y) = 0;

  // Picks the instance whose compile-time block sizes match the options'
  // row_block_size, e_block_size and f_block_size, else the general one.
  static std::unique_ptr<SchurEliminatorBase> Create(
      const LinearSolver::Options& options);
};

// One worker-private cell of the reduced matrix: a pair of retained slots of
// which at least one is hot.
struct CERES_NO_EXPORT PrivateSchurCell {
  int32_t row_block{0};
  int32_t col_block{0};  // row_block <= col_block
  int32_t rows{0};
  int32_t cols{0};
  // Start of the cell's rows x cols values, row-major, in a worker's values.
  uint64_t scalar_offset{0};
  // The shared cell the merge adds into, re-resolved by every Eliminate.
  CellInfo* destination{nullptr};
  int32_t row{0};
  int32_t col{0};
  int32_t row_stride{0};
  int32_t col_stride{0};
};

// Which cells of the reduced matrix have worker-private accumulators and
// where they lie in a worker's flat array of values.
struct CERES_NO_EXPORT PrivateSchurCellLookup {
  BlockRandomAccessMatrix* base_{nullptr};  // not owned
  int32_t base_dim_{-1};
  // Set by any worker whose request cannot be placed; workers store to it
  // concurrently (relaxed) and Eliminate reads it after the loop has joined.
  std::atomic<bool> invariant_failed_{false};
  std::vector<int32_t> block_sizes_;        // per retained slot
  std::vector<int32_t> hot_slot_of_block_;  // position in the hot list or -1
  // H x N entries: the pair (r <= c) is at h(r) * N + c when r is hot, else
  // at h(c) * N + r; -1 where the pair has no private cell.
  std::vector<int32_t> cell_table_;
  std::vector<PrivateSchurCell> cells_;
  uint64_t scalars_per_worker_{0};
};

// Fills the lookup for the retained block sizes (by slot) and the hot slots,
// asking base which cells it holds. Throws std::runtime_error on invalid
// input or when the table passes its 16 MiB cap.
CERES_NO_EXPORT void buildPrivateSchurCellLookup(
    PrivateSchurCellLookup* lookup,
    BlockRandomAccessMatrix* base,
    const std::vector<int32_t>& block_sizes,
    const std::vector<int32_t>& hot_slots);

// One worker's reduced matrix during the parallel loop: private cells answer
// from its own values, every other cell from the lookup's base matrix.
class CERES_NO_EXPORT DiagnosticHotSchurMatrix final
    : public BlockRandomAccessMatrix {
 public:
  explicit DiagnosticHotSchurMatrix(PrivateSchurCellLookup* lookup);
  ~DiagnosticHotSchurMatrix() override;

  CellInfo* GetCell(int row_block_id,
                    int col_block_id,
                    int* row,
                    int* col,
                    int* row_stride,
                    int* col_stride) final;
  // Zeroes the private values only; the base matrix is untouched.
  void SetZero() final;
  int num_rows() const final;
  int num_cols() const final;

  const std::vector<double>& values() const { return values_; }

 private:
  PrivateSchurCellLookup* lookup_;  // not owned
  std::vector<double> values_;
  std::unique_ptr<CellInfo[]> cell_infos_;
};

// The limits of the private storage, shared by every instance. Each returns
// the failure text, or nullptr when the request fits.
//
// Private right-hand sides: num_threads x n doubles, at most 64 MiB.
CERES_NO_EXPORT const char* PrivateRhsCapFailure(uint64_t n, int num_threads);
// Hot workspaces: per worker at most 256 MiB of values and cell records of
// at most 256 MiB (48 bytes each), and 256 MiB over all workers.
CERES_NO_EXPORT const char* HotSchurWorkspaceCapFailure(uint64_t scalars,
                                                        uint64_t cells,
                                                        int num_threads);
// Row blocks a retained block must be touched by to be hot: the larger of
// 256 and a tenth (rounded up) of all row blocks.
CERES_NO_EXPORT uint64_t HotSchurRowThreshold(uint64_t num_row_blocks);

// The environment switches, read by every Init: unset or "1" is on, "0" off;
// any other value throws std::invalid_argument "<name> must be 0 or 1".
// *logged receives the text printed in the decision lines.
CERES_NO_EXPORT bool ReadPrivateSchurSwitch(const char* name,
                                            const char** logged);

template <int kRowBlockSize = Eigen::Dynamic,
          int kEBlockSize = Eigen::Dynamic,
          int kFBlockSize = Eigen::Dynamic>
class CERES_NO_EXPORT SchurEliminator final : public SchurEliminatorBase {
 public:
  explicit SchurEliminator(const LinearSolver::Options& options);
  ~SchurEliminator() override;

  void Init(int num_eliminate_blocks,
            bool assume_full_rank_ete,
            const CompressedRowBlockStructure* bs) final;
  void Eliminate(const BlockSparseMatrixData& A,
                 const double* b,
                 const double* D,
                 BlockRandomAccessMatrix* lhs,
                 double* rhs) final;
  void BackSubstitute(const BlockSparseMatrixData& A,
                      const double* b,
                      const double* D,
                      const double* z,
                      double* y) final;

  // Read-only views for tests of the set-up.
  struct Chunk {
    int size{0};   // number of row blocks
    int start{0};  // first row block
    // Retained column block id -> offset of its E'F block (e_size x f_size,
    // row-major) in a worker's buffer, ascending by id.
    std::map<int, int> buffer_layout;
  };
  const std::vector<Chunk>& chunks() const { return chunks_; }
  const std::vector<int>& lhs_row_layout() const { return lhs_row_layout_; }
  int buffer_size() const { return buffer_size_; }
  int uneliminated_row_begins() const { return uneliminated_row_begins_; }
  bool private_rhs_enabled() const { return private_rhs_enabled_; }
  const std::vector<int32_t>& hot_retained_slots() const {
    return hot_retained_slots_;
  }
  const PrivateSchurCellLookup* private_cell_lookup() const {
    return private_cell_lookup_.get();
  }
  size_t num_hot_schur_workers() const { return hot_schur_workers_.size(); }
  size_t private_rhs_size() const { return private_rhs_.size(); }

 private:
  using EMatrix = typename EigenTypes<kEBlockSize, kEBlockSize>::Matrix;
  using EVector = typename EigenTypes<kEBlockSize>::Vector;

  void EliminateChunk(int thread_id,
                      int chunk_index,
                      const BlockSparseMatrixData& A,
                      const double* b,
                      const double* D,
                      BlockRandomAccessMatrix* lhs,
                      double* rhs);
  void ChunkDiagonalBlockAndGradient(const Chunk& chunk,
                                     const BlockSparseMatrixData& A,
                                     const double* b,
                                     EMatrix* ete,
                                     double* g,
                                     double* buffer,
                                     BlockRandomAccessMatrix* lhs);
  void UpdateRhs(const Chunk& chunk,
                 const BlockSparseMatrixData& A,
                 const double* b,
                 const double* inverse_ete_g,
                 bool private_target,
                 double* target);
  void ChunkOuterProduct(int thread_id,
                         const CompressedRowBlockStructure* bs,
                         const EMatrix& inverse_ete,
                         const double* buffer,
                         const std::map<int, int>& buffer_layout,
                         BlockRandomAccessMatrix* lhs);
  void EBlockRowOuterProduct(const BlockSparseMatrixData& A,
                             int row_block_index,
                             BlockRandomAccessMatrix* lhs);
  void NoEBlockRowsUpdate(const BlockSparseMatrixData& A,
                          const double* b,
                          int row_block_counter,
                          BlockRandomAccessMatrix* lhs,
                          double* rhs);
  void NoEBlockRowOuterProduct(const BlockSparseMatrixData& A,
                               int row_block_index,
                               BlockRandomAccessMatrix* lhs);

  // Private workspaces around the parallel chunk loop.
  void InitPrivateWorkspaces(const CompressedRowBlockStructure* bs);
  void PrepareHotWorkspaces(const CompressedRowBlockStructure* bs,
                            BlockRandomAccessMatrix* lhs);
  void PreparePrivateRhs(int num_rows);
  void MergePrivateWorkspaces(int num_rows, double* rhs);

  int num_threads_;
  ContextImpl* context_;
  int num_eliminate_blocks_{0};
  bool assume_full_rank_ete_{true};
  std::vector<int> lhs_row_layout_;
  std::vector<Chunk> chunks_;
  std::unique_ptr<double[]> buffer_;
  std::unique_ptr<double[]> chunk_outer_product_buffer_;
  int buffer_size_{1};
  int uneliminated_row_begins_{0};
  std::vector<std::unique_ptr<std::mutex>> rhs_locks_;

  bool private_rhs_enabled_{false};
  std::vector<double> private_rhs_;
  std::vector<int32_t> hot_retained_slots_;
  std::unique_ptr<PrivateSchurCellLookup> private_cell_lookup_;
  std::vector<std::unique_ptr<DiagnosticHotSchurMatrix>> hot_schur_workers_;
};

// Ceres's Schur-complement solver uses this eliminator by itself for the
// static structure <2, 3, 6> with exactly one retained block. With a single
// retained block every chunk writes the same cell, so it runs serially on the
// calling thread and keeps one dense E'F block per chunk.
template <int kRowBlockSize = Eigen::Dynamic,
          int kEBlockSize = Eigen::Dynamic,
          int kFBlockSize = Eigen::Dynamic>
class CERES_NO_EXPORT SchurEliminatorForOneFBlock final
    : public SchurEliminatorBase {
 public:
  void Init(int num_eliminate_blocks,
            bool assume_full_rank_ete,
            const CompressedRowBlockStructure* bs) final {
    CHECK(num_eliminate_blocks > 0)
        << "SchurComplementSolver cannot be initialized with "
        << "num_eliminate_blocks = 0.";
    CHECK_EQ(static_cast<int>(bs->cols.size()) - num_eliminate_blocks, 1);
    num_eliminate_blocks_ = num_eliminate_blocks;
    assume_full_rank_ete_ = assume_full_rank_ete;
    chunk_starts_.clear();
    const int num_row_blocks = static_cast<int>(bs->rows.size());
    int r = 0;
    while (r < num_row_blocks) {
      const int e_block_id = bs->rows[r].cells.front().block_id;
      if (e_block_id >= num_eliminate_blocks_) {
        break;
      }
      chunk_starts_.push_back(r);
      while (r < num_row_blocks &&
             bs->rows[r].cells.front().block_id == e_block_id) {
        ++r;
      }
    }
    uneliminated_row_begins_ = r;
    chunk_starts_.push_back(r);
  }

  void Eliminate(const BlockSparseMatrixData& A,
                 const double* b,
                 const double* D,
                 BlockRandomAccessMatrix* lhs,
                 double* rhs) final {
    const CompressedRowBlockStructure* bs = A.block_structure();
    const double* values = A.values();
    const Block& f_block = bs->cols[num_eliminate_blocks_];
    const int f_size = f_block.size;
    if (lhs->num_rows() > 0) {
      lhs->SetZero();
      if (rhs != nullptr) {
        std::fill(rhs, rhs + lhs->num_rows(), 0.0);
      }
    }
    int row, col, row_stride, col_stride;
    CellInfo* cell = lhs->GetCell(0, 0, &row, &col, &row_stride, &col_stride);
    if (cell == nullptr) {
      return;
    }
    typename EigenTypes<kFBlockSize, kFBlockSize>::Matrix s(f_size, f_size);
    s.setZero();
    typename EigenTypes<kFBlockSize>::Vector r(f_size);
    r.setZero();
    if (D != nullptr) {
      for (int k = 0; k < f_size; ++k) {
        s(k, k) = D[f_block.position + k] * D[f_block.position + k];
      }
    }
    typename EigenTypes<kEBlockSize, kFBlockSize>::Matrix etf;
    for (size_t c = 0; c + 1 < chunk_starts_.size(); ++c) {
      const int start = chunk_starts_[c];
      const int end = chunk_starts_[c + 1];
      const int e_block_id = bs->rows[start].cells.front().block_id;
      const int e_size = bs->cols[e_block_id].size;
      EMatrix ete(e_size, e_size);
      if (D != nullptr) {
        const typename EigenTypes<kEBlockSize>::ConstVectorRef diag(
            D + bs->cols[e_block_id].position, e_size);
        ete = diag.array().square().matrix().asDiagonal();
      } else {
        ete.setZero();
      }
      EVector g(e_size);
      g.setZero();
      etf.resize(e_size, f_size);
      etf.setZero();
      for (int i = start; i < end; ++i) {
        const CompressedRow& row_block = bs->rows[i];
        const int rows = row_block.block.size;
        const double* e = values + row_block.cells[0].position;
        MatrixTransposeMatrixMultiply<kRowBlockSize, kEBlockSize,
                                      kRowBlockSize, kEBlockSize, 1>(
            e, rows, e_size, e, rows, e_size, ete.data(), 0, 0, e_size,
            e_size);
        if (b != nullptr) {
          MatrixTransposeVectorMultiply<kRowBlockSize, kEBlockSize, 1>(
              e, rows, e_size, b + row_block.block.position, g.data());
        }
        if (row_block.cells.size() > 1) {
          const double* f = values + row_block.cells[1].position;
          MatrixTransposeMatrixMultiply<kRowBlockSize, kEBlockSize,
                                        kRowBlockSize, kFBlockSize, 1>(
              e, rows, e_size, f, rows, f_size, etf.data(), 0, 0, e_size,
              f_size);
          MatrixTransposeMatrixMultiply<kRowBlockSize, kFBlockSize,
                                        kRowBlockSize, kFBlockSize, 1>(
              f, rows, f_size, f, rows, f_size, s.data(), 0, 0, f_size,
              f_size);
        }
      }
      const EMatrix inverse_ete =
          InvertPSDMatrix<kEBlockSize>(assume_full_rank_ete_, ete);
      if (rhs != nullptr) {
        const EVector inverse_ete_g = inverse_ete * g;
        for (int i = start; i < end; ++i) {
          const CompressedRow& row_block = bs->rows[i];
          if (row_block.cells.size() < 2) {
            continue;
          }
          const int rows = row_block.block.size;
          typename EigenTypes<kRowBlockSize>::Vector sj =
              typename EigenTypes<kRowBlockSize>::ConstVectorRef(
                  b + row_block.block.position, rows);
          MatrixVectorMultiply<kRowBlockSize, kEBlockSize, -1>(
              values + row_block.cells[0].position, rows, e_size,
              inverse_ete_g.data(), sj.data());
          MatrixTransposeVectorMultiply<kRowBlockSize, kFBlockSize, 1>(
              values + row_block.cells[1].position, rows, f_size, sj.data(),
              r.data());
        }
      }
      s.noalias() -= etf.transpose() * inverse_ete * etf;
    }
    for (int i = uneliminated_row_begins_; i < static_cast<int>(bs->rows.size());
         ++i) {
      const CompressedRow& row_block = bs->rows[i];
      const int rows = row_block.block.size;
      const double* f = values + row_block.cells[0].position;
      MatrixTransposeMatrixMultiply<Eigen::Dynamic, Eigen::Dynamic,
                                    Eigen::Dynamic, Eigen::Dynamic, 1>(
          f, rows, f_size, f, rows, f_size, s.data(), 0, 0, f_size, f_size);
      if (rhs != nullptr) {
        MatrixTransposeVectorMultiply<Eigen::Dynamic, Eigen::Dynamic, 1>(
            f, rows, f_size, b + row_block.block.position, r.data());
      }
    }
    std::lock_guard<std::mutex> lock(cell->m);
    for (int i = 0; i < f_size; ++i) {
      for (int j = 0; j < f_size; ++j) {
        cell->values[(row + i) * col_stride + col + j] += s(i, j);
      }
    }
    if (rhs != nullptr) {
      for (int i = 0; i < f_size; ++i) {
        rhs[i] += r(i);
      }
    }
  }

  void BackSubstitute(const BlockSparseMatrixData& A,
                      const double* b,
                      const double* D,
                      const double* z,
                      double* y) final {
    const CompressedRowBlockStructure* bs = A.block_structure();
    const double* values = A.values();
    const int f_size = bs->cols[num_eliminate_blocks_].size;
    for (size_t c = 0; c + 1 < chunk_starts_.size(); ++c) {
      const int start = chunk_starts_[c];
      const int end = chunk_starts_[c + 1];
      const int e_block_id = bs->rows[start].cells.front().block_id;
      const int e_size = bs->cols[e_block_id].size;
      double* y_ptr = y + bs->cols[e_block_id].position;
      typename EigenTypes<kEBlockSize>::VectorRef y_block(y_ptr, e_size);
      EMatrix ete(e_size, e_size);
      if (D != nullptr) {
        const typename EigenTypes<kEBlockSize>::ConstVectorRef diag(
            D + bs->cols[e_block_id].position, e_size);
        ete = diag.array().square().matrix().asDiagonal();
      } else {
        ete.setZero();
      }
      for (int i = start; i < end; ++i) {
        const CompressedRow& row_block = bs->rows[i];
        const int rows = row_block.block.size;
        const double* e = values + row_block.cells[0].position;
        typename EigenTypes<kRowBlockSize>::Vector sj =
            typename EigenTypes<kRowBlockSize>::ConstVectorRef(
                b + row_block.block.position, rows);
        if (row_block.cells.size() > 1) {
          MatrixVectorMultiply<kRowBlockSize, kFBlockSize, -1>(
              values + row_block.cells[1].position, rows, f_size, z,
              sj.data());
        }
        MatrixTransposeVectorMultiply<kRowBlockSize, kEBlockSize, 1>(
            e, rows, e_size, sj.data(), y_ptr);
        MatrixTransposeMatrixMultiply<kRowBlockSize, kEBlockSize,
                                      kRowBlockSize, kEBlockSize, 1>(
            e, rows, e_size, e, rows, e_size, ete.data(), 0, 0, e_size,
            e_size);
      }
      y_block = InvertPSDMatrix<kEBlockSize>(assume_full_rank_ete_, ete) *
                y_block;
    }
  }

 private:
  using EMatrix = typename EigenTypes<kEBlockSize, kEBlockSize>::Matrix;
  using EVector = typename EigenTypes<kEBlockSize>::Vector;

  int num_eliminate_blocks_{0};
  bool assume_full_rank_ete_{true};
  // First row block of every chunk, then the first row block after them.
  std::vector<int> chunk_starts_;
  int uneliminated_row_begins_{0};
};

}  // namespace internal
}  // namespace ceres

#include "ceres/internal/reenable_warnings.h"

#endif  // CERES_INTERNAL_SCHUR_ELIMINATOR_H_
