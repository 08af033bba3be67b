// The eliminator factory, the private Schur cell lookup and the per-worker
// hot Schur matrix, shared by every block-size instance of SchurEliminator.

#include "ceres/schur_eliminator.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

#include "ceres/internal/eigen.h"
#include "ceres/linear_solver.h"
#include "glog/logging.h"

namespace ceres {
namespace internal {

SchurEliminatorBase::~SchurEliminatorBase() = default;

std::unique_ptr<SchurEliminatorBase> SchurEliminatorBase::Create(
    const LinearSolver::Options& options) {
#ifndef CERES_RESTRICT_SCHUR_SPECIALIZATION
  const int r = options.row_block_size;
  const int e = options.e_block_size;
  const int f = options.f_block_size;
  if (r == 2 && e == 2) {
    if (f == 2) return std::make_unique<SchurEliminator<2, 2, 2>>(options);
    if (f == 3) return std::make_unique<SchurEliminator<2, 2, 3>>(options);
    if (f == 4) return std::make_unique<SchurEliminator<2, 2, 4>>(options);
    return std::make_unique<SchurEliminator<2, 2, Eigen::Dynamic>>(options);
  }
  if (r == 2 && e == 3) {
    if (f == 3) return std::make_unique<SchurEliminator<2, 3, 3>>(options);
    if (f == 4) return std::make_unique<SchurEliminator<2, 3, 4>>(options);
    if (f == 6) return std::make_unique<SchurEliminator<2, 3, 6>>(options);
    if (f == 9) return std::make_unique<SchurEliminator<2, 3, 9>>(options);
    return std::make_unique<SchurEliminator<2, 3, Eigen::Dynamic>>(options);
  }
  if (r == 2 && e == 4) {
    if (f == 3) return std::make_unique<SchurEliminator<2, 4, 3>>(options);
    if (f == 4) return std::make_unique<SchurEliminator<2, 4, 4>>(options);
    if (f == 6) return std::make_unique<SchurEliminator<2, 4, 6>>(options);
    if (f == 8) return std::make_unique<SchurEliminator<2, 4, 8>>(options);
    if (f == 9) return std::make_unique<SchurEliminator<2, 4, 9>>(options);
    return std::make_unique<SchurEliminator<2, 4, Eigen::Dynamic>>(options);
  }
  if (r == 2) {
    return std::make_unique<
        SchurEliminator<2, Eigen::Dynamic, Eigen::Dynamic>>(options);
  }
  if (r == 3 && e == 3 && f == 3) {
    return std::make_unique<SchurEliminator<3, 3, 3>>(options);
  }
  if (r == 4 && e == 4) {
    if (f == 2) return std::make_unique<SchurEliminator<4, 4, 2>>(options);
    if (f == 3) return std::make_unique<SchurEliminator<4, 4, 3>>(options);
    if (f == 4) return std::make_unique<SchurEliminator<4, 4, 4>>(options);
    return std::make_unique<SchurEliminator<4, 4, Eigen::Dynamic>>(options);
  }
#endif
  VLOG(1) << "Template specializations not found for <"
          << options.row_block_size << "," << options.e_block_size << ","
          << options.f_block_size << ">";
  return std::make_unique<
      SchurEliminator<Eigen::Dynamic, Eigen::Dynamic, Eigen::Dynamic>>(
      options);
}

const char* PrivateRhsCapFailure(uint64_t n, int num_threads) {
  constexpr uint64_t kMaxDoubles = 8388608;  // 64 MiB over all workers
  if (num_threads < 1 || n > kMaxDoubles / static_cast<uint64_t>(num_threads)) {
    return "diagnostic private RHS exceeds 64 MiB scope";
  }
  return nullptr;
}

const char* HotSchurWorkspaceCapFailure(uint64_t scalars,
                                        uint64_t cells,
                                        int num_threads) {
  constexpr uint64_t kMaxScalarsPerWorker = 33554432;  // 256 MiB of doubles
  constexpr uint64_t kCellBytes = 48;
  constexpr uint64_t kMaxCellBytes = 268435440;  // 5,592,405 cells
  constexpr uint64_t kMaxBytesAllWorkers = 268435456;
  if (scalars > kMaxScalarsPerWorker || cells > kMaxCellBytes / kCellBytes) {
    return "diagnostic hot Schur workspace exceeds 256 MiB scope";
  }
  // Both terms are bounded above, so the per-worker bytes cannot overflow.
  const uint64_t bytes_per_worker = 8 * scalars + kCellBytes * cells;
  if (num_threads < 1 ||
      kMaxBytesAllWorkers / static_cast<uint64_t>(num_threads) <
          bytes_per_worker) {
    return "diagnostic hot Schur workers exceed 256 MiB scope";
  }
  return nullptr;
}

uint64_t HotSchurRowThreshold(uint64_t num_row_blocks) {
  // max(256, ceil(R / 10)), written so that R + 9 is formed once.
  const uint64_t shifted = num_row_blocks + 9;
  return shifted <= 2569 ? 256 : shifted / 10;
}

bool ReadPrivateSchurSwitch(const char* name, const char** logged) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    *logged = "1";
    return true;
  }
  if (std::strcmp(value, "1") == 0) {
    *logged = "1";
    return true;
  }
  if (std::strcmp(value, "0") == 0) {
    *logged = "0";
    return false;
  }
  throw std::invalid_argument(std::string(name) + " must be 0 or 1");
}

namespace {

void ResetLookup(PrivateSchurCellLookup* lookup) {
  lookup->base_ = nullptr;
  lookup->base_dim_ = -1;
  lookup->invariant_failed_.store(false, std::memory_order_relaxed);
  std::vector<int32_t>().swap(lookup->block_sizes_);
  std::vector<int32_t>().swap(lookup->hot_slot_of_block_);
  std::vector<int32_t>().swap(lookup->cell_table_);
  std::vector<PrivateSchurCell>().swap(lookup->cells_);
  lookup->scalars_per_worker_ = 0;
}

void BuildLookup(PrivateSchurCellLookup* lookup,
                 BlockRandomAccessMatrix* base,
                 const std::vector<int32_t>& block_sizes,
                 const std::vector<int32_t>& hot_slots) {
  constexpr uint64_t kInt32Max = std::numeric_limits<int32_t>::max();
  lookup->base_ = base;
  lookup->base_dim_ = base != nullptr ? base->num_rows() : -1;
  lookup->invariant_failed_.store(false, std::memory_order_relaxed);
  lookup->block_sizes_ = block_sizes;
  lookup->hot_slot_of_block_.assign(block_sizes.size(), -1);
  lookup->cell_table_.clear();
  lookup->cells_.clear();
  lookup->scalars_per_worker_ = 0;

  if (base == nullptr || lookup->base_dim_ < 0 ||
      base->num_cols() != lookup->base_dim_) {
    throw std::runtime_error("invalid private Schur base matrix");
  }
  if (block_sizes.size() > kInt32Max) {
    throw std::runtime_error("invalid private Schur base matrix");
  }
  const int32_t n = static_cast<int32_t>(block_sizes.size());
  int32_t sum = 0;
  for (const int32_t size : block_sizes) {
    if (size < 1 || size > std::numeric_limits<int32_t>::max() - sum) {
      throw std::runtime_error("invalid private Schur block dimensions");
    }
    sum += size;
  }
  if (sum != lookup->base_dim_) {
    throw std::runtime_error("private Schur dimension mismatch");
  }
  for (size_t p = 0; p < hot_slots.size(); ++p) {
    const int32_t slot = hot_slots[p];
    if (slot < 0 || slot >= n || lookup->hot_slot_of_block_[slot] != -1) {
      throw std::runtime_error("invalid or duplicate private Schur block ID");
    }
    lookup->hot_slot_of_block_[slot] = static_cast<int32_t>(p);
  }
  const uint64_t h = hot_slots.size();
  const uint64_t un = static_cast<uint64_t>(n);
  if (un != 0 && h > std::numeric_limits<uint64_t>::max() / un) {
    throw std::runtime_error("private Schur lookup size overflow");
  }
  constexpr uint64_t kMaxTableEntries = 4194304;  // 16 MiB of int32
  if (h * un > kMaxTableEntries) {
    throw std::runtime_error(
        "diagnostic hot Schur lookup exceeds 16 MiB scope");
  }
  lookup->cell_table_.assign(h * un, -1);

  // Every pair with at least one hot block, smaller slot first, once: a pair
  // of two hot blocks is taken under the one that comes first in the list.
  for (size_t p = 0; p < hot_slots.size(); ++p) {
    const int32_t s = hot_slots[p];
    for (int32_t w = 0; w < n; ++w) {
      if (w < s && lookup->hot_slot_of_block_[w] >= 0) {
        continue;
      }
      const int32_t r = std::min(s, w);
      const int32_t c = std::max(s, w);
      const int32_t rows = block_sizes[r];
      const int32_t cols = block_sizes[c];
      PrivateSchurCell cell;
      int row = 0;
      int col = 0;
      int row_stride = 0;
      int col_stride = 0;
      cell.destination =
          base->GetCell(r, c, &row, &col, &row_stride, &col_stride);
      if (cell.destination == nullptr) {
        continue;
      }
      const uint64_t scalars = lookup->scalars_per_worker_;
      if (static_cast<uint64_t>(rows) >
              (std::numeric_limits<uint64_t>::max() - scalars) /
                  static_cast<uint64_t>(cols) ||
          lookup->cells_.size() > 2147483646u) {
        throw std::runtime_error("private Schur scalar count overflow");
      }
      cell.row_block = r;
      cell.col_block = c;
      cell.rows = rows;
      cell.cols = cols;
      cell.row = row;
      cell.col = col;
      cell.row_stride = row_stride;
      cell.col_stride = col_stride;
      cell.scalar_offset = scalars;
      const int32_t k = static_cast<int32_t>(lookup->cells_.size());
      lookup->scalars_per_worker_ =
          scalars + static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
      const int32_t hr = lookup->hot_slot_of_block_[r];
      const uint64_t index =
          hr >= 0 ? static_cast<uint64_t>(hr) * un + c
                  : static_cast<uint64_t>(lookup->hot_slot_of_block_[c]) * un +
                        r;
      lookup->cell_table_[index] = k;
      lookup->cells_.push_back(cell);
    }
  }
}

}  // namespace

void buildPrivateSchurCellLookup(PrivateSchurCellLookup* lookup,
                                 BlockRandomAccessMatrix* base,
                                 const std::vector<int32_t>& block_sizes,
                                 const std::vector<int32_t>& hot_slots) {
  try {
    BuildLookup(lookup, base, block_sizes, hot_slots);
  } catch (...) {
    // Release what the failed build allocated.
    ResetLookup(lookup);
    throw;
  }
}

DiagnosticHotSchurMatrix::DiagnosticHotSchurMatrix(
    PrivateSchurCellLookup* lookup)
    : lookup_(lookup),
      values_(lookup->scalars_per_worker_, 0.0),
      cell_infos_(std::make_unique<CellInfo[]>(lookup->cells_.size())) {
  for (size_t k = 0; k < lookup->cells_.size(); ++k) {
    cell_infos_[k].values = values_.data() + lookup->cells_[k].scalar_offset;
  }
}

DiagnosticHotSchurMatrix::~DiagnosticHotSchurMatrix() = default;

CellInfo* DiagnosticHotSchurMatrix::GetCell(int row_block_id,
                                            int col_block_id,
                                            int* row,
                                            int* col,
                                            int* row_stride,
                                            int* col_stride) {
  PrivateSchurCellLookup& lookup = *lookup_;
  const int n = static_cast<int>(lookup.hot_slot_of_block_.size());
  if (row_block_id < 0 || col_block_id < 0 || row_block_id >= n ||
      col_block_id >= n) {
    lookup.invariant_failed_.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  if (col_block_id < row_block_id) {
    return lookup.base_->GetCell(
        row_block_id, col_block_id, row, col, row_stride, col_stride);
  }
  uint64_t index = 0;
  const int32_t hot_row = lookup.hot_slot_of_block_[row_block_id];
  if (hot_row >= 0) {
    index = static_cast<uint64_t>(hot_row) * n + col_block_id;
  } else {
    const int32_t hot_col = lookup.hot_slot_of_block_[col_block_id];
    if (hot_col < 0) {
      return lookup.base_->GetCell(
          row_block_id, col_block_id, row, col, row_stride, col_stride);
    }
    index = static_cast<uint64_t>(hot_col) * n + row_block_id;
  }
  if (index >= lookup.cell_table_.size()) {
    lookup.invariant_failed_.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  const int32_t k = lookup.cell_table_[index];
  if (k < -1) {
    lookup.invariant_failed_.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  if (k == -1) {
    // The shared matrix holds no such cell, or the pair is not private.
    return lookup.base_->GetCell(
        row_block_id, col_block_id, row, col, row_stride, col_stride);
  }
  if (static_cast<size_t>(k) >= lookup.cells_.size()) {
    lookup.invariant_failed_.store(true, std::memory_order_relaxed);
    return nullptr;
  }
  const PrivateSchurCell& cell = lookup.cells_[k];
  *row = 0;
  *col = 0;
  *row_stride = cell.rows;
  *col_stride = cell.cols;
  return &cell_infos_[k];
}

void DiagnosticHotSchurMatrix::SetZero() {
  std::fill(values_.begin(), values_.end(), 0.0);
}

int DiagnosticHotSchurMatrix::num_rows() const {
  return lookup_->base_->num_rows();
}

int DiagnosticHotSchurMatrix::num_cols() const {
  return lookup_->base_->num_cols();
}

}  // namespace internal
}  // namespace ceres
