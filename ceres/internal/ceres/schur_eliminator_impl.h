// Operations of SchurEliminator. Included by the files that instantiate it
// for the block sizes of Ceres's Schur specialisations (generated/) and the
// general <Dynamic, Dynamic, Dynamic> instance.
//
// Notation inside a row block: E is its first cell (row size x e_size),
// F_c its cell c (a retained block), b_row the row's entries of b. A chunk
// accumulates
//   ete = D_e^2 + sum E'E,  g = sum E'b_row,  (E'F)_j = sum E'F_j
// and contributes, with P = ete^-1,
//   S(j, k) += sum F_j'F_k - (E'F)_j' P (E'F)_k
//   r(j)    += sum F_j'(b_row - E P g).

#ifndef CERES_INTERNAL_SCHUR_ELIMINATOR_IMPL_H_
#define CERES_INTERNAL_SCHUR_ELIMINATOR_IMPL_H_

// The instances use many thin, long fixed-size products (row blocks of two
// or four rows against small blocks); Eigen's cache-friendly product kernel
// costs more to set up than it saves at those sizes, so it is chosen from a
// larger size on than Eigen's default. The Ceres build keeps these
// translation units out of its unity build, so the setting stays local.
#define EIGEN_CACHEFRIENDLY_PRODUCT_THRESHOLD 10

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "Eigen/Dense"
#include "ceres/block_random_access_matrix.h"
#include "ceres/block_sparse_matrix.h"
#include "ceres/block_structure.h"
#include "ceres/context_impl.h"
#include "ceres/internal/config.h"
#include "ceres/internal/eigen.h"
#include "ceres/invert_psd_matrix.h"
#include "ceres/map_util.h"
#include "ceres/parallel_for.h"
#include "ceres/schur_eliminator.h"
#include "ceres/small_blas.h"
#include "glog/logging.h"

namespace ceres {
namespace internal {

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::SchurEliminator(
    const LinearSolver::Options& options)
    : num_threads_(options.num_threads), context_(options.context) {
  CHECK(context_ != nullptr);
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::~SchurEliminator() {
  // Workers point into the lookup: release them first.
  hot_schur_workers_.clear();
  private_cell_lookup_.reset();
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::Init(
    int num_eliminate_blocks,
    bool assume_full_rank_ete,
    const CompressedRowBlockStructure* bs) {
  CHECK(num_eliminate_blocks > 0)
      << "SchurComplementSolver cannot be initialized with "
      << "num_eliminate_blocks = 0.";

  num_eliminate_blocks_ = num_eliminate_blocks;
  assume_full_rank_ete_ = assume_full_rank_ete;
  buffer_size_ = 1;
  chunks_.clear();
  lhs_row_layout_.clear();

  const int num_col_blocks = static_cast<int>(bs->cols.size());
  const int num_row_blocks = static_cast<int>(bs->rows.size());

  // Row (and column) offset of every retained slot in lhs and rhs.
  const int num_slots = std::max(num_col_blocks - num_eliminate_blocks_, 0);
  lhs_row_layout_.resize(num_slots);
  for (int k = 1; k < num_slots; ++k) {
    lhs_row_layout_[k] =
        lhs_row_layout_[k - 1] + bs->cols[num_eliminate_blocks_ + k - 1].size;
  }

  // Chunks: maximal runs of row blocks that start with the same eliminated
  // block. Every retained block a chunk touches gets its E'F block in the
  // worker's buffer, in order of first appearance.
  int r = 0;
  while (r < num_row_blocks) {
    const int e_block_id = bs->rows[r].cells.front().block_id;
    if (e_block_id >= num_eliminate_blocks_) {
      break;
    }
    chunks_.push_back(Chunk());
    Chunk& chunk = chunks_.back();
    chunk.start = r;
    int buffer_size = 0;
    const int e_block_size = bs->cols[e_block_id].size;
    while (r + chunk.size < num_row_blocks) {
      const CompressedRow& row = bs->rows[r + chunk.size];
      if (row.cells.front().block_id != e_block_id) {
        break;
      }
      for (size_t c = 1; c < row.cells.size(); ++c) {
        const int f_block_id = row.cells[c].block_id;
        if (chunk.buffer_layout.find(f_block_id) == chunk.buffer_layout.end()) {
          chunk.buffer_layout[f_block_id] = buffer_size;
          buffer_size += e_block_size * bs->cols[f_block_id].size;
        }
      }
      buffer_size_ = std::max(buffer_size, buffer_size_);
      ++chunk.size;
    }
    CHECK(chunk.size > 0);
    r += chunk.size;
  }
  // A structure without any chunk has only rows without an eliminated block;
  // they are all handled after the (empty) parallel loop.
  uneliminated_row_begins_ =
      chunks_.empty() ? 0 : chunks_.back().start + chunks_.back().size;

  buffer_ = std::make_unique<double[]>(static_cast<size_t>(buffer_size_) *
                                       num_threads_);
  chunk_outer_product_buffer_ = std::make_unique<double[]>(
      static_cast<size_t>(buffer_size_) * num_threads_);

  rhs_locks_.clear();
  rhs_locks_.reserve(num_slots);
  for (int i = 0; i < num_slots; ++i) {
    rhs_locks_.push_back(std::make_unique<std::mutex>());
  }

  InitPrivateWorkspaces(bs);
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::
    InitPrivateWorkspaces(const CompressedRowBlockStructure* bs) {
  // A rejected value leaves the private state of the previous Init as it was.
  const char* rhs_flag = nullptr;
  const bool rhs_switch_on =
      ReadPrivateSchurSwitch("KESTRIVAN_CERES_PRIVATE_RHS", &rhs_flag);
  private_rhs_enabled_ = rhs_switch_on && num_threads_ > 1;
  private_rhs_.clear();
  fprintf(stderr,
          "[ceres-private-rhs] flag=%s threads=%d enabled=%d "
          "serial_mode=original_arithmetic seed=2391 production_default=1\n",
          rhs_flag,
          num_threads_,
          private_rhs_enabled_ ? 1 : 0);

  hot_schur_workers_.clear();
  private_cell_lookup_.reset();
  hot_retained_slots_.clear();

  const char* hot_flag = nullptr;
  const bool hot_switch_on =
      ReadPrivateSchurSwitch("KESTRIVAN_CERES_PRIVATE_HOT_LHS", &hot_flag);

  const size_t num_col_blocks = bs->cols.size();
  const size_t num_slots =
      num_col_blocks > static_cast<size_t>(num_eliminate_blocks_)
          ? num_col_blocks - num_eliminate_blocks_
          : 0;
  const uint64_t threshold = HotSchurRowThreshold(bs->rows.size());
  if (hot_switch_on && num_threads_ > 1) {
    // A row block has at most one cell per column block, so the counter of a
    // slot is the number of row blocks that touch it.
    std::vector<uint64_t> row_counts(num_slots, 0);
    for (const CompressedRow& row : bs->rows) {
      for (const Cell& cell : row.cells) {
        if (cell.block_id >= num_eliminate_blocks_) {
          ++row_counts[cell.block_id - num_eliminate_blocks_];
        }
      }
    }
    for (size_t slot = 0; slot < num_slots; ++slot) {
      if (row_counts[slot] >= threshold) {
        hot_retained_slots_.push_back(static_cast<int32_t>(slot));
        fprintf(stderr,
                "[ceres-hot-schur] retained_slot=%zu size=%d rows=%zu "
                "threshold=%zu\n",
                slot,
                bs->cols[num_eliminate_blocks_ + slot].size,
                static_cast<size_t>(row_counts[slot]),
                static_cast<size_t>(threshold));
      }
    }
  }
  fprintf(stderr,
          "[ceres-hot-schur] flag=%s seed=2391 threads=%d retained_blocks=%zu "
          "hot_blocks=%zu row_threshold=%zu min_rows=256 row_fraction=0.1 "
          "rhs_policy=%s serial_mode=original_arithmetic "
          "production_default=1\n",
          hot_flag,
          num_threads_,
          num_slots,
          hot_retained_slots_.size(),
          static_cast<size_t>(threshold),
          private_rhs_enabled_ ? "private_when_present" : "original_shared");
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::
    PrepareHotWorkspaces(const CompressedRowBlockStructure* bs,
                         BlockRandomAccessMatrix* lhs) {
  if (private_cell_lookup_ == nullptr) {
    std::vector<int32_t> block_sizes;
    block_sizes.reserve(bs->cols.size() - num_eliminate_blocks_);
    for (size_t i = num_eliminate_blocks_; i < bs->cols.size(); ++i) {
      block_sizes.push_back(bs->cols[i].size);
    }
    // Installed only once built, so a failed build leaves no lookup.
    auto lookup = std::make_unique<PrivateSchurCellLookup>();
    buildPrivateSchurCellLookup(
        lookup.get(), lhs, block_sizes, hot_retained_slots_);
    private_cell_lookup_ = std::move(lookup);

    const uint64_t scalars = private_cell_lookup_->scalars_per_worker_;
    const uint64_t cells = private_cell_lookup_->cells_.size();
    const char* failure =
        HotSchurWorkspaceCapFailure(scalars, cells, num_threads_);
    if (failure != nullptr) {
      throw std::runtime_error(failure);
    }
    hot_schur_workers_.reserve(num_threads_);
    for (int w = 0; w < num_threads_; ++w) {
      hot_schur_workers_.push_back(std::make_unique<DiagnosticHotSchurMatrix>(
          private_cell_lookup_.get()));
    }
    fprintf(stderr,
            "[ceres-hot-schur] preallocate cells=%zu scalars_per_worker=%zu "
            "workers=%d numeric_and_cell_bytes=%zu "
            "allocation_before_first_parallel_elimination=1 "
            "later_iterations_reuse=1\n",
            static_cast<size_t>(cells),
            static_cast<size_t>(scalars),
            num_threads_,
            static_cast<size_t>(num_threads_ * (8 * scalars + 48 * cells)));
  }

  // Every call: the lookup now shadows this lhs, whose cells are resolved
  // afresh (the caller may pass another matrix of the same layout).
  PrivateSchurCellLookup& lookup = *private_cell_lookup_;
  if (lhs->num_rows() != lookup.base_dim_ ||
      lhs->num_cols() != lookup.base_dim_) {
    throw std::runtime_error("private Schur base dimensions changed");
  }
  lookup.base_ = lhs;
  lookup.invariant_failed_.store(false, std::memory_order_relaxed);
  for (PrivateSchurCell& cell : lookup.cells_) {
    int row = 0;
    int col = 0;
    int row_stride = 0;
    int col_stride = 0;
    cell.destination = lhs->GetCell(
        cell.row_block, cell.col_block, &row, &col, &row_stride, &col_stride);
    cell.row = row;
    cell.col = col;
    cell.row_stride = row_stride;
    cell.col_stride = col_stride;
    if (cell.destination == nullptr || cell.destination->values == nullptr ||
        row < 0 || col < 0 || row + cell.rows > row_stride ||
        col + cell.cols > col_stride) {
      throw std::runtime_error(
          "private Schur destination cell changed or is out of bounds");
    }
  }
  for (auto& worker : hot_schur_workers_) {
    worker->SetZero();
  }
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::
    PreparePrivateRhs(int num_rows) {
  const char* failure = PrivateRhsCapFailure(num_rows, num_threads_);
  if (failure != nullptr) {
    throw std::runtime_error(failure);
  }
  const size_t size = static_cast<size_t>(num_threads_) * num_rows;
  if (private_rhs_.empty()) {
    private_rhs_.resize(size);
    fprintf(stderr,
            "[ceres-private-rhs] preallocate rows=%zu workers=%d bytes=%zu "
            "later_iterations_reuse=1\n",
            static_cast<size_t>(num_rows),
            num_threads_,
            private_rhs_.size() * sizeof(double));
  }
  if (private_rhs_.size() != size) {
    throw std::runtime_error(
        "diagnostic private RHS topology changed without Init");
  }
  std::fill(private_rhs_.begin(), private_rhs_.end(), 0.0);
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::
    MergePrivateWorkspaces(int num_rows, double* rhs) {
  // Fixed worker order, so the grouping of the sums does not depend on when
  // the workers finished.
  if (private_cell_lookup_ != nullptr) {
    const std::vector<PrivateSchurCell>& cells = private_cell_lookup_->cells_;
    for (const auto& worker : hot_schur_workers_) {
      const double* values = worker->values().data();
      for (const PrivateSchurCell& cell : cells) {
        if (cell.rows <= 0 || cell.cols <= 0) {
          continue;
        }
        const double* source = values + cell.scalar_offset;
        double* destination = cell.destination->values;
        for (int i = 0; i < cell.rows; ++i) {
          double* out = destination +
                        static_cast<size_t>(cell.row + i) * cell.col_stride +
                        cell.col;
          const double* in = source + static_cast<size_t>(i) * cell.cols;
          for (int j = 0; j < cell.cols; ++j) {
            out[j] += in[j];
          }
        }
      }
    }
  }
  if (rhs != nullptr && !private_rhs_.empty()) {
    for (int w = 0; w < num_threads_; ++w) {
      const double* slice = private_rhs_.data() + static_cast<size_t>(w) * num_rows;
      for (int j = 0; j < num_rows; ++j) {
        rhs[j] += slice[j];
      }
    }
  }
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::Eliminate(
    const BlockSparseMatrixData& A,
    const double* b,
    const double* D,
    BlockRandomAccessMatrix* lhs,
    double* rhs) {
  const CompressedRowBlockStructure* bs = A.block_structure();
  const int num_rows = lhs->num_rows();
  if (num_rows > 0) {
    lhs->SetZero();
    if (rhs != nullptr) {
      std::fill(rhs, rhs + num_rows, 0.0);
    }
  }

  if (!hot_retained_slots_.empty()) {
    PrepareHotWorkspaces(bs, lhs);
  }
  if (private_rhs_enabled_ && rhs != nullptr && num_rows > 0) {
    PreparePrivateRhs(num_rows);
  }

  // D^2 on the diagonal of every retained block's own cell, always in the
  // caller's matrix: the private workspaces take no part in it.
  const int num_col_blocks = static_cast<int>(bs->cols.size());
  if (D != nullptr) {
    ParallelFor(context_,
                num_eliminate_blocks_,
                num_col_blocks,
                num_threads_,
                [&](int i) {
                  const int block_id = i - num_eliminate_blocks_;
                  int r, c, row_stride, col_stride;
                  CellInfo* cell_info = lhs->GetCell(
                      block_id, block_id, &r, &c, &row_stride, &col_stride);
                  if (cell_info != nullptr) {
                    const int block_size = bs->cols[i].size;
                    const typename EigenTypes<Eigen::Dynamic>::ConstVectorRef
                        diag(D + bs->cols[i].position, block_size);
                    std::lock_guard<std::mutex> l(cell_info->m);
                    MatrixRef m(cell_info->values, row_stride, col_stride);
                    m.block(r, c, block_size, block_size).diagonal() +=
                        diag.array().square().matrix();
                  }
                });
  }

  ParallelFor(context_,
              0,
              static_cast<int>(chunks_.size()),
              num_threads_,
              [&](int thread_id, int i) {
                EliminateChunk(thread_id, i, A, b, D, lhs, rhs);
              });

  if (private_cell_lookup_ != nullptr &&
      private_cell_lookup_->invariant_failed_.load(std::memory_order_relaxed)) {
    throw std::runtime_error(
        "diagnostic hot Schur worker lookup invariant failed");
  }
  MergePrivateWorkspaces(num_rows, rhs);

  // Rows without an eliminated block: F'F and F'b only, on this thread.
  NoEBlockRowsUpdate(A, b, uneliminated_row_begins_, lhs, rhs);
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::EliminateChunk(
    int thread_id,
    int chunk_index,
    const BlockSparseMatrixData& A,
    const double* b,
    const double* D,
    BlockRandomAccessMatrix* lhs,
    double* rhs) {
  const CompressedRowBlockStructure* bs = A.block_structure();
  const Chunk& chunk = chunks_[chunk_index];
  BlockRandomAccessMatrix* destination =
      hot_schur_workers_.empty() ? lhs : hot_schur_workers_[thread_id].get();

  double* buffer = buffer_.get() + static_cast<size_t>(thread_id) * buffer_size_;
  std::fill(buffer, buffer + buffer_size_, 0.0);

  const int e_block_id = bs->rows[chunk.start].cells.front().block_id;
  const int e_block_size = bs->cols[e_block_id].size;
  EMatrix ete(e_block_size, e_block_size);
  if (D != nullptr) {
    const typename EigenTypes<kEBlockSize>::ConstVectorRef diag(
        D + bs->cols[e_block_id].position, e_block_size);
    ete = diag.array().square().matrix().asDiagonal();
  } else {
    ete.setZero();
  }
  EVector g(e_block_size);
  g.setZero();

  ChunkDiagonalBlockAndGradient(chunk, A, b, &ete, g.data(), buffer,
                                destination);

  const EMatrix inverse_ete =
      InvertPSDMatrix<kEBlockSize>(assume_full_rank_ete_, ete);

  if (rhs != nullptr) {
    EVector inverse_ete_g(e_block_size);
    MatrixVectorMultiply<kEBlockSize, kEBlockSize, 0>(inverse_ete.data(),
                                                      e_block_size,
                                                      e_block_size,
                                                      g.data(),
                                                      inverse_ete_g.data());
    const bool private_target = !private_rhs_.empty();
    double* target =
        private_target ? private_rhs_.data() +
                             static_cast<size_t>(thread_id) * lhs->num_rows()
                       : rhs;
    UpdateRhs(chunk, A, b, inverse_ete_g.data(), private_target, target);
  }

  ChunkOuterProduct(
      thread_id, bs, inverse_ete, buffer, chunk.buffer_layout, destination);
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::
    ChunkDiagonalBlockAndGradient(const Chunk& chunk,
                                  const BlockSparseMatrixData& A,
                                  const double* b,
                                  EMatrix* ete,
                                  double* g,
                                  double* buffer,
                                  BlockRandomAccessMatrix* lhs) {
  const CompressedRowBlockStructure* bs = A.block_structure();
  const double* values = A.values();
  int b_pos = bs->rows[chunk.start].block.position;
  const int e_block_size = ete->rows();

  for (int j = 0; j < chunk.size; ++j) {
    const CompressedRow& row = bs->rows[chunk.start + j];
    if (row.cells.size() > 1) {
      EBlockRowOuterProduct(A, chunk.start + j, lhs);
    }

    const Cell& e_cell = row.cells.front();
    MatrixTransposeMatrixMultiply<kRowBlockSize, kEBlockSize, kRowBlockSize,
                                  kEBlockSize, 1>(values + e_cell.position,
                                                  row.block.size,
                                                  e_block_size,
                                                  values + e_cell.position,
                                                  row.block.size,
                                                  e_block_size,
                                                  ete->data(),
                                                  0,
                                                  0,
                                                  e_block_size,
                                                  e_block_size);

    if (b != nullptr) {
      MatrixTransposeVectorMultiply<kRowBlockSize, kEBlockSize, 1>(
          values + e_cell.position,
          row.block.size,
          e_block_size,
          b + b_pos,
          g);
    }

    for (size_t c = 1; c < row.cells.size(); ++c) {
      const int f_block_id = row.cells[c].block_id;
      const int f_block_size = bs->cols[f_block_id].size;
      double* buffer_ptr = buffer + FindOrDie(chunk.buffer_layout, f_block_id);
      MatrixTransposeMatrixMultiply<kRowBlockSize, kEBlockSize, kRowBlockSize,
                                    kFBlockSize, 1>(values + e_cell.position,
                                                    row.block.size,
                                                    e_block_size,
                                                    values + row.cells[c].position,
                                                    row.block.size,
                                                    f_block_size,
                                                    buffer_ptr,
                                                    0,
                                                    0,
                                                    e_block_size,
                                                    f_block_size);
    }
    b_pos += row.block.size;
  }
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::UpdateRhs(
    const Chunk& chunk,
    const BlockSparseMatrixData& A,
    const double* b,
    const double* inverse_ete_g,
    bool private_target,
    double* target) {
  const CompressedRowBlockStructure* bs = A.block_structure();
  const double* values = A.values();
  const int e_block_id = bs->rows[chunk.start].cells.front().block_id;
  const int e_block_size = bs->cols[e_block_id].size;
  int b_pos = bs->rows[chunk.start].block.position;

  for (int j = 0; j < chunk.size; ++j) {
    const CompressedRow& row = bs->rows[chunk.start + j];
    const Cell& e_cell = row.cells.front();

    typename EigenTypes<kRowBlockSize>::Vector sj =
        typename EigenTypes<kRowBlockSize>::ConstVectorRef(b + b_pos,
                                                           row.block.size);
    MatrixVectorMultiply<kRowBlockSize, kEBlockSize, -1>(
        values + e_cell.position,
        row.block.size,
        e_block_size,
        inverse_ete_g,
        sj.data());

    for (size_t c = 1; c < row.cells.size(); ++c) {
      const int block_id = row.cells[c].block_id;
      const int block_size = bs->cols[block_id].size;
      const int block = block_id - num_eliminate_blocks_;
      // A worker's private slice needs no lock; the shared rhs is guarded
      // per retained block.
      std::unique_lock<std::mutex> lock;
      if (!private_target) {
        lock = std::unique_lock<std::mutex>(*rhs_locks_[block]);
      }
      MatrixTransposeVectorMultiply<kRowBlockSize, kFBlockSize, 1>(
          values + row.cells[c].position,
          row.block.size,
          block_size,
          sj.data(),
          target + lhs_row_layout_[block]);
    }
    b_pos += row.block.size;
  }
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::
    ChunkOuterProduct(int thread_id,
                      const CompressedRowBlockStructure* bs,
                      const EMatrix& inverse_ete,
                      const double* buffer,
                      const std::map<int, int>& buffer_layout,
                      BlockRandomAccessMatrix* lhs) {
  // S(j, k) -= (E'F)_j' P (E'F)_k. The product (E'F)_j' P is formed once per
  // j in the worker's scratch and reused for every k >= j.
  const int e_block_size = inverse_ete.rows();
  double* b1_transpose_inverse_ete =
      chunk_outer_product_buffer_.get() +
      static_cast<size_t>(thread_id) * buffer_size_;

  for (auto it1 = buffer_layout.begin(); it1 != buffer_layout.end(); ++it1) {
    const int block1 = it1->first - num_eliminate_blocks_;
    const int block1_size = bs->cols[it1->first].size;
    MatrixTransposeMatrixMultiply<kEBlockSize, kFBlockSize, kEBlockSize,
                                  kEBlockSize, 0>(buffer + it1->second,
                                                  e_block_size,
                                                  block1_size,
                                                  inverse_ete.data(),
                                                  e_block_size,
                                                  e_block_size,
                                                  b1_transpose_inverse_ete,
                                                  0,
                                                  0,
                                                  block1_size,
                                                  e_block_size);

    for (auto it2 = it1; it2 != buffer_layout.end(); ++it2) {
      const int block2 = it2->first - num_eliminate_blocks_;
      int r, c, row_stride, col_stride;
      CellInfo* cell_info =
          lhs->GetCell(block1, block2, &r, &c, &row_stride, &col_stride);
      if (cell_info != nullptr) {
        const int block2_size = bs->cols[it2->first].size;
        std::lock_guard<std::mutex> l(cell_info->m);
        MatrixMatrixMultiply<kFBlockSize, kEBlockSize, kEBlockSize,
                             kFBlockSize, -1>(b1_transpose_inverse_ete,
                                              block1_size,
                                              e_block_size,
                                              buffer + it2->second,
                                              e_block_size,
                                              block2_size,
                                              cell_info->values,
                                              r,
                                              c,
                                              row_stride,
                                              col_stride);
      }
    }
  }
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::
    EBlockRowOuterProduct(const BlockSparseMatrixData& A,
                          int row_block_index,
                          BlockRandomAccessMatrix* lhs) {
  const CompressedRowBlockStructure* bs = A.block_structure();
  const double* values = A.values();
  const CompressedRow& row = bs->rows[row_block_index];
  for (size_t i = 1; i < row.cells.size(); ++i) {
    const int block1 = row.cells[i].block_id - num_eliminate_blocks_;
    const int block1_size = bs->cols[row.cells[i].block_id].size;

    int r, c, row_stride, col_stride;
    CellInfo* cell_info =
        lhs->GetCell(block1, block1, &r, &c, &row_stride, &col_stride);
    if (cell_info != nullptr) {
      std::lock_guard<std::mutex> l(cell_info->m);
      MatrixTransposeMatrixMultiply<kRowBlockSize, kFBlockSize, kRowBlockSize,
                                    kFBlockSize, 1>(values + row.cells[i].position,
                                                    row.block.size,
                                                    block1_size,
                                                    values + row.cells[i].position,
                                                    row.block.size,
                                                    block1_size,
                                                    cell_info->values,
                                                    r,
                                                    c,
                                                    row_stride,
                                                    col_stride);
    }

    for (size_t j = i + 1; j < row.cells.size(); ++j) {
      const int block2 = row.cells[j].block_id - num_eliminate_blocks_;
      const int block2_size = bs->cols[row.cells[j].block_id].size;
      cell_info =
          lhs->GetCell(block1, block2, &r, &c, &row_stride, &col_stride);
      if (cell_info != nullptr) {
        std::lock_guard<std::mutex> l(cell_info->m);
        MatrixTransposeMatrixMultiply<kRowBlockSize, kFBlockSize,
                                      kRowBlockSize, kFBlockSize, 1>(
            values + row.cells[i].position,
            row.block.size,
            block1_size,
            values + row.cells[j].position,
            row.block.size,
            block2_size,
            cell_info->values,
            r,
            c,
            row_stride,
            col_stride);
      }
    }
  }
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::
    NoEBlockRowsUpdate(const BlockSparseMatrixData& A,
                       const double* b,
                       int row_block_counter,
                       BlockRandomAccessMatrix* lhs,
                       double* rhs) {
  const CompressedRowBlockStructure* bs = A.block_structure();
  const double* values = A.values();
  for (; row_block_counter < static_cast<int>(bs->rows.size());
       ++row_block_counter) {
    NoEBlockRowOuterProduct(A, row_block_counter, lhs);
    if (rhs == nullptr) {
      continue;
    }
    const CompressedRow& row = bs->rows[row_block_counter];
    for (const Cell& cell : row.cells) {
      const int block_id = cell.block_id;
      const int block_size = bs->cols[block_id].size;
      const int block = block_id - num_eliminate_blocks_;
      MatrixTransposeVectorMultiply<Eigen::Dynamic, Eigen::Dynamic, 1>(
          values + cell.position,
          row.block.size,
          block_size,
          b + row.block.position,
          rhs + lhs_row_layout_[block]);
    }
  }
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::
    NoEBlockRowOuterProduct(const BlockSparseMatrixData& A,
                            int row_block_index,
                            BlockRandomAccessMatrix* lhs) {
  const CompressedRowBlockStructure* bs = A.block_structure();
  const double* values = A.values();
  const CompressedRow& row = bs->rows[row_block_index];
  for (size_t i = 0; i < row.cells.size(); ++i) {
    const int block1 = row.cells[i].block_id - num_eliminate_blocks_;
    const int block1_size = bs->cols[row.cells[i].block_id].size;

    int r, c, row_stride, col_stride;
    CellInfo* cell_info =
        lhs->GetCell(block1, block1, &r, &c, &row_stride, &col_stride);
    if (cell_info != nullptr) {
      std::lock_guard<std::mutex> l(cell_info->m);
      MatrixTransposeMatrixMultiply<Eigen::Dynamic, Eigen::Dynamic,
                                    Eigen::Dynamic, Eigen::Dynamic, 1>(
          values + row.cells[i].position,
          row.block.size,
          block1_size,
          values + row.cells[i].position,
          row.block.size,
          block1_size,
          cell_info->values,
          r,
          c,
          row_stride,
          col_stride);
    }

    for (size_t j = i + 1; j < row.cells.size(); ++j) {
      const int block2 = row.cells[j].block_id - num_eliminate_blocks_;
      const int block2_size = bs->cols[row.cells[j].block_id].size;
      cell_info =
          lhs->GetCell(block1, block2, &r, &c, &row_stride, &col_stride);
      if (cell_info != nullptr) {
        std::lock_guard<std::mutex> l(cell_info->m);
        MatrixTransposeMatrixMultiply<Eigen::Dynamic, Eigen::Dynamic,
                                      Eigen::Dynamic, Eigen::Dynamic, 1>(
            values + row.cells[i].position,
            row.block.size,
            block1_size,
            values + row.cells[j].position,
            row.block.size,
            block2_size,
            cell_info->values,
            r,
            c,
            row_stride,
            col_stride);
      }
    }
  }
}

template <int kRowBlockSize, int kEBlockSize, int kFBlockSize>
void SchurEliminator<kRowBlockSize, kEBlockSize, kFBlockSize>::BackSubstitute(
    const BlockSparseMatrixData& A,
    const double* b,
    const double* D,
    const double* z,
    double* y) {
  const CompressedRowBlockStructure* bs = A.block_structure();
  const double* values = A.values();
  // Every eliminated block belongs to one chunk, so chunks write disjoint
  // parts of y and need no lock.
  ParallelFor(
      context_,
      0,
      static_cast<int>(chunks_.size()),
      num_threads_,
      [&](int i) {
        const Chunk& chunk = chunks_[i];
        const int e_block_id = bs->rows[chunk.start].cells.front().block_id;
        const int e_block_size = bs->cols[e_block_id].size;

        double* y_ptr = y + bs->cols[e_block_id].position;
        typename EigenTypes<kEBlockSize>::VectorRef y_block(y_ptr,
                                                            e_block_size);

        EMatrix ete(e_block_size, e_block_size);
        if (D != nullptr) {
          const typename EigenTypes<kEBlockSize>::ConstVectorRef diag(
              D + bs->cols[e_block_id].position, e_block_size);
          ete = diag.array().square().matrix().asDiagonal();
        } else {
          ete.setZero();
        }

        for (int j = 0; j < chunk.size; ++j) {
          const CompressedRow& row = bs->rows[chunk.start + j];
          const Cell& e_cell = row.cells.front();

          typename EigenTypes<kRowBlockSize>::Vector sj =
              typename EigenTypes<kRowBlockSize>::ConstVectorRef(
                  b + row.block.position, row.block.size);

          for (size_t c = 1; c < row.cells.size(); ++c) {
            const int f_block_id = row.cells[c].block_id;
            const int f_block_size = bs->cols[f_block_id].size;
            const int r_block = f_block_id - num_eliminate_blocks_;
            MatrixVectorMultiply<kRowBlockSize, kFBlockSize, -1>(
                values + row.cells[c].position,
                row.block.size,
                f_block_size,
                z + lhs_row_layout_[r_block],
                sj.data());
          }

          MatrixTransposeVectorMultiply<kRowBlockSize, kEBlockSize, 1>(
              values + e_cell.position,
              row.block.size,
              e_block_size,
              sj.data(),
              y_ptr);

          MatrixTransposeMatrixMultiply<kRowBlockSize, kEBlockSize,
                                        kRowBlockSize, kEBlockSize, 1>(
              values + e_cell.position,
              row.block.size,
              e_block_size,
              values + e_cell.position,
              row.block.size,
              e_block_size,
              ete.data(),
              0,
              0,
              e_block_size,
              e_block_size);
        }

        y_block =
            InvertPSDMatrix<kEBlockSize>(assume_full_rank_ete_, ete) * y_block;
      });
}

}  // namespace internal
}  // namespace ceres

#endif  // CERES_INTERNAL_SCHUR_ELIMINATOR_IMPL_H_
