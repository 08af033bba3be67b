#pragma once

// Index structures of the native Levenberg-Marquardt back end, fixed once per
// solve before any numeric work and shared read-only afterwards:
//   - where each parameter block's tangent coordinates sit in the step vector;
//   - which coordinates belong to eliminated points (point blocks, tangent
//     size 3) and which stay in the retained system, with their rows;
//   - per linearization worker, its factor range, the distinct block pairs
//     its factors touch (numbered by first occurrence: the slots) with their
//     places in the worker's value buffer, and how each point-to-retained
//     coupling lands in compact per-point coupling rows.
// Because every index is fixed up front, each worker writes into its own
// exactly sized buffer and the reduction visits workers and slots in a fixed
// order, so the normal equations depend only on the worker count.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algorithms/sfm/ba/ba_problem.h"

namespace kestrivan::algorithms::sfm::ba {

struct ParameterBlockLayout {
    std::int32_t offset = -1;        // first tangent coordinate; -1 for a constant block
    std::int32_t local_size = 0;     // tangent size; 0 for a constant block
    std::uint32_t ambient_size = 0;  // stored values
};

struct ParameterLayout {
    std::vector<ParameterBlockLayout> blocks;  // indexed by block id
    std::int32_t total_local_size = 0;
};

struct PointSchurCoordinate {
    std::int32_t retained_index = -1;
    std::int32_t point_slot = -1;
    std::int32_t point_component = -1;
};

struct PointSchurLayout {
    std::vector<PointSchurCoordinate> coordinates;  // one per tangent coordinate
    std::vector<std::uint32_t> point_blocks;        // eliminated blocks, ascending id; index = point slot
    std::int32_t retained_dimension = 0;
};

// One distinct (lhs, rhs) block pair of a worker, in the lower triangle
// (offset of rhs not above offset of lhs). Values are stored row by row:
// rows are lhs coordinates, columns rhs coordinates.
struct StructuredBlock {
    std::uint32_t lhs_id = 0;
    std::uint32_t rhs_id = 0;
    std::uint64_t value_offset = 0;
    // Into coupling_destination_slots; only for point-to-retained blocks.
    std::uint64_t coupling_destination_offset = 0;
};

struct StructuredWorkerPattern {
    std::uint64_t factor_begin = 0;
    std::uint64_t factor_end = 0;
    // Slot of every pair occurrence in the canonical enumeration order.
    std::vector<std::uint32_t> factor_pair_block_slots;
    std::vector<StructuredBlock> blocks;  // indexed by slot
    std::uint64_t value_count = 0;
};

struct StructuredPointSchurPattern {
    std::vector<StructuredWorkerPattern> workers;
    std::vector<std::uint64_t> point_coupling_offsets;      // point count + 1
    std::vector<std::int32_t> point_coupling_retained_rows;  // per point ascending, no repeats
    std::vector<std::uint32_t> coupling_destination_slots;
    std::uint64_t structured_pattern_bytes = 0;
    std::uint64_t structured_worker_value_bytes = 0;
    std::uint64_t point_clique_pair_product_count = 0;
    std::uint64_t point_coupling_rows_p50 = 0;
    std::uint64_t point_coupling_rows_p95 = 0;
    std::uint64_t point_coupling_rows_maximum = 0;
};

// Offsets in block-id order without gaps; a non-constant block without a
// manifold fails the problem's manifold bounds check.
ParameterLayout buildParameterBlockLayout(const BaProblem& problem);

PointSchurLayout buildPointSchurLayout(const BaProblem& problem,
                                       const std::vector<ParameterBlockLayout>& layout,
                                       std::int32_t total_local_size);

// The point slot of a block, or -1 for a constant or retained block.
std::int32_t pointSlotForParameterBlock(std::uint32_t block_id,
                                        const std::vector<ParameterBlockLayout>& layout,
                                        const PointSchurLayout& schur_layout);

// Factors split into min(maximum_workers, max(1, factor count)) contiguous
// ranges. Fails (runtime check) when a factor couples two different points.
StructuredPointSchurPattern buildStructuredPointSchurPattern(const BaProblem& problem,
                                                             const std::vector<ParameterBlockLayout>& layout,
                                                             const PointSchurLayout& schur_layout,
                                                             int maximum_workers);

// total += count * element_size, refusing overflow (runtime check).
void addCheckedBytes(std::size_t count, std::size_t element_size, const char* category, std::size_t& total);

// The factor range [begin, end) of worker k out of W over F factors.
inline std::uint64_t workerFactorBoundary(std::uint64_t k, std::uint64_t factor_count, std::uint64_t workers) {
    // k·F fits: factor ids are 32-bit and W is a 32-bit int.
    return k * factor_count / workers;
}

// Visits every pair occurrence of the factors in [begin, end) in the
// canonical order shared by the pattern and the worker linearization:
// factors ascending; for each free block a of the factor's list, each free
// block b of the list (in list order) whose offset is not above a's.
// visit(factor_id, position_a, position_b, lhs_id, rhs_id).
template <typename Visit>
void forEachCanonicalPair(const BaProblem& problem,
                          const std::vector<ParameterBlockLayout>& layout,
                          std::uint64_t begin,
                          std::uint64_t end,
                          Visit&& visit) {
    for (std::uint64_t f = begin; f < end; ++f) {
        const FactorEntry& factor = problem.factor(static_cast<FactorId>(f));
        const ParameterIdList& ids = factor.parameters;
        for (std::size_t a = 0; a < ids.size(); ++a) {
            const std::int32_t offset_a = layout.at(ids[a]).offset;
            if (offset_a < 0) {
                continue;
            }
            for (std::size_t b = 0; b < ids.size(); ++b) {
                const std::int32_t offset_b = layout.at(ids[b]).offset;
                if (offset_b < 0 || offset_b > offset_a) {
                    continue;
                }
                visit(f, a, b, ids[a], ids[b]);
            }
        }
    }
}

}  // namespace kestrivan::algorithms::sfm::ba
