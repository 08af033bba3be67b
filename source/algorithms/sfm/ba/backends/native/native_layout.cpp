#include "algorithms/sfm/ba/backends/native/native_layout.h"

#include <algorithm>
#include <limits>
#include <map>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba {

ParameterLayout buildParameterBlockLayout(const BaProblem& problem) {
    ParameterLayout result;
    result.blocks.assign(problem.parameterBlockCount(), ParameterBlockLayout{});
    for (std::size_t id = 0; id < problem.parameterBlockCount(); ++id) {
        const ParameterBlock& block = problem.parameterBlock(static_cast<ParameterBlockId>(id));
        ParameterBlockLayout& entry = result.blocks[id];
        entry.ambient_size = static_cast<std::uint32_t>(block.values.size());
        if (block.constant) {
            continue;
        }
        entry.offset = result.total_local_size;
        entry.local_size = problem.manifold(block.manifold).LocalSize();
        result.total_local_size += entry.local_size;
    }
    return result;
}

PointSchurLayout buildPointSchurLayout(const BaProblem& problem,
                                       const std::vector<ParameterBlockLayout>& layout,
                                       std::int32_t total_local_size) {
    RASSERT(total_local_size >= 0 && layout.size() == problem.parameterBlockCount(), total_local_size,
            layout.size(), problem.parameterBlockCount());
    PointSchurLayout result;
    result.coordinates.assign(static_cast<std::size_t>(total_local_size), PointSchurCoordinate{});
    const auto checked_coordinate = [&result](std::size_t block_id, std::int32_t offset,
                                              std::int32_t local) -> PointSchurCoordinate& {
        RASSERT(offset >= 0 && local >= 0 && static_cast<std::size_t>(offset) < result.coordinates.size() &&
                    static_cast<std::size_t>(local) < result.coordinates.size() - static_cast<std::size_t>(offset),
                block_id, offset, local, result.coordinates.size());
        return result.coordinates[static_cast<std::size_t>(offset) + static_cast<std::size_t>(local)];
    };
    for (std::size_t id = 0; id < layout.size(); ++id) {
        const ParameterBlockLayout& block_layout = layout[id];
        if (block_layout.offset < 0) {
            continue;
        }
        const ParameterBlock& block = problem.parameterBlock(static_cast<ParameterBlockId>(id));
        if (block.type == ParameterBlockType::PointHomogeneous3D) {
            RASSERT(block_layout.local_size == 3 &&
                        result.point_blocks.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
                    id, block_layout.local_size, result.point_blocks.size());
            const auto slot = static_cast<std::int32_t>(result.point_blocks.size());
            result.point_blocks.push_back(static_cast<std::uint32_t>(id));
            for (std::int32_t c = 0; c < 3; ++c) {
                PointSchurCoordinate& coordinate = checked_coordinate(id, block_layout.offset, c);
                coordinate.point_slot = slot;
                coordinate.point_component = c;
            }
        } else {
            for (std::int32_t c = 0; c < block_layout.local_size; ++c) {
                checked_coordinate(id, block_layout.offset, c).retained_index = result.retained_dimension++;
            }
        }
    }
    return result;
}

std::int32_t pointSlotForParameterBlock(std::uint32_t block_id,
                                        const std::vector<ParameterBlockLayout>& layout,
                                        const PointSchurLayout& schur_layout) {
    RASSERT(static_cast<std::size_t>(block_id) < layout.size(), block_id, layout.size());
    const ParameterBlockLayout& block_layout = layout[block_id];
    if (block_layout.offset < 0) {
        return -1;
    }
    RASSERT(static_cast<std::size_t>(block_layout.offset) < schur_layout.coordinates.size(), block_id,
            block_layout.offset, schur_layout.coordinates.size());
    return schur_layout.coordinates[static_cast<std::size_t>(block_layout.offset)].point_slot;
}

void addCheckedBytes(std::size_t count, std::size_t element_size, const char* category, std::size_t& total) {
    RASSERT(category != nullptr && element_size > 0U && count <= std::numeric_limits<std::size_t>::max() / element_size &&
                total <= std::numeric_limits<std::size_t>::max() - count * element_size,
            category, count, element_size, total);
    total += count * element_size;
}

namespace {

// The value at zero-based rank floor(numerator·(N-1)/denominator) of the
// sorted per-point row counts, read from their histogram.
std::uint64_t rowCountPercentile(const std::vector<std::size_t>& histogram,
                                 std::size_t point_count,
                                 std::size_t numerator,
                                 std::size_t denominator) {
    const auto percentile = [&]() -> std::uint64_t {
        RASSERT(numerator > 0U && numerator < denominator, numerator, denominator, point_count);
        const std::size_t last = point_count - 1U;
        // numerator·floor(last/d) + floor(numerator·(last mod d)/d) avoids
        // the overflow of numerator·last.
        const std::size_t target = numerator * (last / denominator) + numerator * (last % denominator) / denominator;
        std::size_t cumulative = 0;
        for (std::size_t rows = 0; rows < histogram.size(); ++rows) {
            const std::size_t count = histogram[rows];
            RASSERT(cumulative <= std::numeric_limits<std::size_t>::max() - count, rows, cumulative, count,
                    point_count);
            cumulative += count;
            if (cumulative > target) {
                return rows;
            }
        }
        RASSERT(false, target, cumulative, point_count, histogram.size());
        return 0;
    };
    return percentile();
}

bool isPointBlock(const BaProblem& problem, std::uint32_t id) {
    return problem.parameterBlock(static_cast<ParameterBlockId>(id)).type == ParameterBlockType::PointHomogeneous3D;
}

}  // namespace

StructuredPointSchurPattern buildStructuredPointSchurPattern(const BaProblem& problem,
                                                             const std::vector<ParameterBlockLayout>& layout,
                                                             const PointSchurLayout& schur_layout,
                                                             int maximum_workers) {
    RASSERT(maximum_workers >= 1 && schur_layout.retained_dimension > 0 &&
                layout.size() == problem.parameterBlockCount() &&
                schur_layout.coordinates.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
            maximum_workers, layout.size(), problem.parameterBlockCount(), schur_layout.coordinates.size());
    StructuredPointSchurPattern result;
    const std::uint64_t factor_count = problem.factorCount();
    const std::uint64_t worker_count =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(maximum_workers), std::max<std::uint64_t>(1, factor_count));
    result.workers.resize(worker_count);

    for (std::uint64_t k = 0; k < worker_count; ++k) {
        StructuredWorkerPattern& worker_pattern = result.workers[k];
        worker_pattern.factor_begin = workerFactorBoundary(k, factor_count, worker_count);
        worker_pattern.factor_end = workerFactorBoundary(k + 1, factor_count, worker_count);

        std::map<std::uint64_t, std::uint32_t> block_slot_by_key;
        std::size_t factor_pair_count = 0;
        forEachCanonicalPair(problem, layout, worker_pattern.factor_begin, worker_pattern.factor_end,
                             [&](std::uint64_t factor_id, std::size_t, std::size_t, std::uint32_t lhs, std::uint32_t rhs) {
                                 RASSERT(factor_pair_count < std::numeric_limits<std::size_t>::max(), k, factor_id,
                                         factor_pair_count);
                                 ++factor_pair_count;
                                 const std::uint64_t key = (static_cast<std::uint64_t>(lhs) << 32U) | rhs;
                                 if (block_slot_by_key.find(key) == block_slot_by_key.end()) {
                                     RASSERT(block_slot_by_key.size() <
                                                 static_cast<std::size_t>(std::numeric_limits<std::uint32_t>::max()),
                                             k, factor_id, lhs, rhs, block_slot_by_key.size());
                                     const auto slot = static_cast<std::uint32_t>(block_slot_by_key.size());
                                     block_slot_by_key.emplace(key, slot);
                                 }
                             });

        worker_pattern.blocks.resize(block_slot_by_key.size());
        std::vector<std::uint64_t> key_by_slot(block_slot_by_key.size(), 0);
        for (const auto& [key, slot] : block_slot_by_key) {
            RASSERT(static_cast<std::size_t>(slot) < key_by_slot.size(), k, key, slot, key_by_slot.size());
            key_by_slot[slot] = key;
        }
        for (std::size_t slot = 0; slot < key_by_slot.size(); ++slot) {
            StructuredBlock& block = worker_pattern.blocks[slot];
            block.lhs_id = static_cast<std::uint32_t>(key_by_slot[slot] >> 32U);
            block.rhs_id = static_cast<std::uint32_t>(key_by_slot[slot] & 0xffffffffULL);
            RASSERT(static_cast<std::size_t>(block.lhs_id) < layout.size() &&
                        static_cast<std::size_t>(block.rhs_id) < layout.size(),
                    k, slot, block.lhs_id, block.rhs_id, layout.size());
            const ParameterBlockLayout& lhs_layout = layout[block.lhs_id];
            const ParameterBlockLayout& rhs_layout = layout[block.rhs_id];
            RASSERT(lhs_layout.local_size > 0 && rhs_layout.local_size > 0, k, slot, block.lhs_id, block.rhs_id,
                    lhs_layout.local_size, rhs_layout.local_size);
            const auto lhs_size = static_cast<std::size_t>(lhs_layout.local_size);
            const auto rhs_size = static_cast<std::size_t>(rhs_layout.local_size);
            block.value_offset = worker_pattern.value_count;
            RASSERT(lhs_size <= std::numeric_limits<std::size_t>::max() / rhs_size &&
                        worker_pattern.value_count <= std::numeric_limits<std::size_t>::max() - lhs_size * rhs_size,
                    k, block.lhs_id, block.rhs_id, lhs_size, rhs_size, worker_pattern.value_count);
            worker_pattern.value_count += lhs_size * rhs_size;
            const bool lhs_is_point = isPointBlock(problem, block.lhs_id);
            const bool rhs_is_point = isPointBlock(problem, block.rhs_id);
            RASSERT(!(lhs_is_point && rhs_is_point) || block.lhs_id == block.rhs_id, k, slot, block.lhs_id,
                    block.rhs_id, lhs_is_point, rhs_is_point);
            for (const auto& [is_point, point_id] : {std::pair{lhs_is_point, block.lhs_id}, std::pair{rhs_is_point, block.rhs_id}}) {
                if (is_point) {
                    RASSERT(pointSlotForParameterBlock(point_id, layout, schur_layout) >= 0, k, slot, point_id);
                }
            }
        }

        worker_pattern.factor_pair_block_slots.resize(factor_pair_count);
        std::size_t factor_pair_slot = 0;
        forEachCanonicalPair(problem, layout, worker_pattern.factor_begin, worker_pattern.factor_end,
                             [&](std::uint64_t factor_id, std::size_t, std::size_t, std::uint32_t lhs, std::uint32_t rhs) {
                                 const std::uint64_t key = (static_cast<std::uint64_t>(lhs) << 32U) | rhs;
                                 const auto found = block_slot_by_key.find(key);
                                 RASSERT(found != block_slot_by_key.end() &&
                                             factor_pair_slot < worker_pattern.factor_pair_block_slots.size(),
                                         k, factor_id, lhs, rhs, factor_pair_slot,
                                         worker_pattern.factor_pair_block_slots.size());
                                 worker_pattern.factor_pair_block_slots[factor_pair_slot++] = found->second;
                             });
        RASSERT(factor_pair_slot == factor_pair_count, k, factor_pair_slot, factor_pair_count);
    }

    // The retained rows each point couples to, the union over all workers.
    const std::size_t point_count = schur_layout.point_blocks.size();
    std::vector<std::vector<std::int32_t>> retained_rows_by_point(point_count);
    const auto for_each_coupling = [&](auto&& visit) {
        for (StructuredWorkerPattern& worker_pattern : result.workers) {
            for (StructuredBlock& block : worker_pattern.blocks) {
                if (block.lhs_id == block.rhs_id) {
                    continue;
                }
                const std::int32_t lhs_point_slot = pointSlotForParameterBlock(block.lhs_id, layout, schur_layout);
                const std::int32_t rhs_point_slot = pointSlotForParameterBlock(block.rhs_id, layout, schur_layout);
                if (lhs_point_slot < 0 && rhs_point_slot < 0) {
                    continue;
                }
                visit(block, lhs_point_slot, rhs_point_slot);
            }
        }
    };
    for_each_coupling([&](StructuredBlock& block, std::int32_t lhs_point_slot, std::int32_t rhs_point_slot) {
        const std::int32_t point_slot = lhs_point_slot >= 0 ? lhs_point_slot : rhs_point_slot;
        RASSERT((lhs_point_slot >= 0) != (rhs_point_slot >= 0) &&
                    static_cast<std::size_t>(point_slot) < retained_rows_by_point.size(),
                point_slot, retained_rows_by_point.size(), block.lhs_id, block.rhs_id, lhs_point_slot, rhs_point_slot);
        const std::uint32_t retained_id = lhs_point_slot >= 0 ? block.rhs_id : block.lhs_id;
        const ParameterBlockLayout& retained_layout = layout[retained_id];
        for (std::int32_t c = 0; c < retained_layout.local_size; ++c) {
            const std::int64_t global = static_cast<std::int64_t>(retained_layout.offset) + c;
            RASSERT(global >= 0 && static_cast<std::size_t>(global) < schur_layout.coordinates.size(), retained_id,
                    retained_layout.offset, c, schur_layout.coordinates.size());
            retained_rows_by_point[static_cast<std::size_t>(point_slot)].push_back(
                schur_layout.coordinates[static_cast<std::size_t>(global)].retained_index);
        }
    });

    // Offsets and row-count statistics; a histogram instead of sorting the
    // counts gives the percentiles.
    result.point_coupling_offsets.assign(point_count + 1U, 0);
    std::vector<std::size_t> point_coupling_row_histogram(static_cast<std::size_t>(schur_layout.retained_dimension) + 1U, 0);
    std::size_t retained_row_count = 0;
    for (std::size_t p = 0; p < point_count; ++p) {
        std::vector<std::int32_t>& rows = retained_rows_by_point[p];
        std::sort(rows.begin(), rows.end());
        rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
        RASSERT(std::is_sorted(rows.cbegin(), rows.cend()) && std::adjacent_find(rows.cbegin(), rows.cend()) == rows.cend(),
                p, rows.size());
        RASSERT(std::all_of(rows.begin(), rows.end(),
                            [&schur_layout](const int row) { return row >= 0 && row < schur_layout.retained_dimension; }) &&
                    retained_row_count <= std::numeric_limits<std::size_t>::max() - rows.size(),
                p, rows.size(), schur_layout.retained_dimension, retained_row_count);
        result.point_coupling_offsets[p] = retained_row_count;
        retained_row_count += rows.size();
        const std::size_t row_count = rows.size();
        RASSERT(row_count < std::numeric_limits<std::size_t>::max() &&
                    (row_count == 0U || row_count <= std::numeric_limits<std::size_t>::max() / (row_count + 1U)),
                p, row_count);
        const std::size_t pair_products = row_count * (row_count + 1U) / 2U;
        RASSERT(result.point_clique_pair_product_count <= std::numeric_limits<std::size_t>::max() - pair_products, p,
                row_count, pair_products, result.point_clique_pair_product_count);
        result.point_clique_pair_product_count += pair_products;
        RASSERT(row_count < point_coupling_row_histogram.size() &&
                    point_coupling_row_histogram[row_count] < std::numeric_limits<std::size_t>::max(),
                p, row_count, point_coupling_row_histogram.size(),
                row_count < point_coupling_row_histogram.size() ? point_coupling_row_histogram[row_count] : 0U);
        ++point_coupling_row_histogram[row_count];
        result.point_coupling_rows_maximum = std::max<std::uint64_t>(result.point_coupling_rows_maximum, row_count);
    }
    result.point_coupling_offsets[point_count] = retained_row_count;
    if (point_count > 0) {
        result.point_coupling_rows_p50 = rowCountPercentile(point_coupling_row_histogram, point_count, 1, 2);
        result.point_coupling_rows_p95 = rowCountPercentile(point_coupling_row_histogram, point_count, 19, 20);
    }

    result.point_coupling_retained_rows.resize(retained_row_count);
    std::size_t retained_row_slot = 0;
    for (const std::vector<std::int32_t>& rows : retained_rows_by_point) {
        std::copy(rows.begin(), rows.end(), result.point_coupling_retained_rows.begin() +
                                                static_cast<std::ptrdiff_t>(retained_row_slot));
        retained_row_slot += rows.size();
    }
    RASSERT(retained_row_slot == retained_row_count, retained_row_slot, retained_row_count);
    retained_rows_by_point = {};

    // Where each coordinate of a point-to-retained block accumulates.
    std::size_t coupling_destination_count = 0;
    for_each_coupling([&](StructuredBlock& block, std::int32_t lhs_point_slot, std::int32_t) {
        const std::size_t retained_size =
            static_cast<std::size_t>(layout[lhs_point_slot >= 0 ? block.rhs_id : block.lhs_id].local_size);
        RASSERT(coupling_destination_count <= std::numeric_limits<std::size_t>::max() - retained_size, block.lhs_id,
                block.rhs_id, coupling_destination_count, retained_size);
        coupling_destination_count += retained_size;
    });
    result.coupling_destination_slots.resize(coupling_destination_count);
    std::size_t coupling_destination_slot = 0;
    for_each_coupling([&](StructuredBlock& block, std::int32_t lhs_point_slot, std::int32_t rhs_point_slot) {
        RASSERT((lhs_point_slot >= 0) != (rhs_point_slot >= 0), block.lhs_id, block.rhs_id, lhs_point_slot,
                rhs_point_slot);
        const auto point_slot = static_cast<std::size_t>(lhs_point_slot >= 0 ? lhs_point_slot : rhs_point_slot);
        const std::uint32_t retained_id = lhs_point_slot >= 0 ? block.rhs_id : block.lhs_id;
        const ParameterBlockLayout& retained_layout = layout[retained_id];
        block.coupling_destination_offset = coupling_destination_slot;
        const auto first = result.point_coupling_retained_rows.begin() +
                           static_cast<std::ptrdiff_t>(result.point_coupling_offsets[point_slot]);
        const auto last = result.point_coupling_retained_rows.begin() +
                          static_cast<std::ptrdiff_t>(result.point_coupling_offsets[point_slot + 1U]);
        for (std::int32_t c = 0; c < retained_layout.local_size; ++c) {
            const std::int32_t retained =
                schur_layout.coordinates[static_cast<std::size_t>(retained_layout.offset + c)].retained_index;
            const auto found = std::lower_bound(first, last, retained);
            RASSERT(found != last && *found == retained &&
                        result.point_coupling_retained_rows.size() <=
                            static_cast<std::size_t>(std::numeric_limits<std::uint32_t>::max()),
                    point_slot, retained_id, c, retained, result.point_coupling_offsets[point_slot],
                    result.point_coupling_offsets[point_slot + 1U]);
            RASSERT(coupling_destination_slot < result.coupling_destination_slots.size(), coupling_destination_slot,
                    result.coupling_destination_slots.size(), point_slot, retained_id, c);
            result.coupling_destination_slots[coupling_destination_slot++] =
                static_cast<std::uint32_t>(found - result.point_coupling_retained_rows.begin());
        }
    });
    RASSERT(coupling_destination_slot == coupling_destination_count, coupling_destination_slot,
            coupling_destination_count);

    // Memory by category; every array was sized once, so capacity = length.
    std::size_t pattern_bytes = 0;
    std::size_t value_bytes = 0;
    addCheckedBytes(result.workers.capacity(), sizeof(StructuredWorkerPattern), "workers", pattern_bytes);
    addCheckedBytes(result.point_coupling_offsets.capacity(), sizeof(std::uint64_t), "point_coupling_offsets",
                    pattern_bytes);
    addCheckedBytes(result.point_coupling_retained_rows.capacity(), sizeof(std::int32_t),
                    "point_coupling_retained_rows", pattern_bytes);
    addCheckedBytes(result.coupling_destination_slots.capacity(), sizeof(std::uint32_t), "coupling_destination_slots",
                    pattern_bytes);
    for (const StructuredWorkerPattern& worker_pattern : result.workers) {
        addCheckedBytes(worker_pattern.factor_pair_block_slots.capacity(), sizeof(std::uint32_t),
                        "factor_pair_block_slots", pattern_bytes);
        addCheckedBytes(worker_pattern.blocks.capacity(), sizeof(StructuredBlock), "structured_blocks", pattern_bytes);
        addCheckedBytes(worker_pattern.value_count, sizeof(double), "worker_values", value_bytes);
    }
    result.structured_pattern_bytes = pattern_bytes;
    result.structured_worker_value_bytes = value_bytes;
    return result;
}

}  // namespace kestrivan::algorithms::sfm::ba
