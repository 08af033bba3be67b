#include "algorithms/sfm/ba/backends/native/native_linearization.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <utility>

#include "algorithms/sfm/indexed_parallel_jobs.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::ba {

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

std::vector<std::vector<std::tuple<int, int, double>>> mergeLowerHessianEntriesInSlotOrder(
    std::vector<Linearization>* partial, int dimension, HessianMergeTiming* timing) {
    RASSERT(partial != nullptr && !partial->empty() && dimension >= 0 && timing != nullptr,
            partial == nullptr ? 0U : partial->size(), dimension, timing == nullptr);
    const std::size_t job_count = partial->size();
    std::vector<std::vector<std::tuple<int, int, double>>> lists(job_count);
    const auto d = static_cast<std::uint64_t>(dimension);
    const Clock::time_point start = Clock::now();
    runBoundedIndexedOpenMpJobs(job_count, static_cast<int>(job_count), [&](std::size_t j) {
        const auto column_begin = static_cast<int>(j * d / job_count);
        const auto column_end = static_cast<int>((j + 1) * d / job_count);
        std::size_t reserved = 0;
        for (const Linearization& worker : *partial) {
            const SparseNormalMatrix& hessian = worker.hessian;
            RASSERT(hessian.isCompressed() && hessian.cols() == dimension && hessian.rows() == dimension,
                    hessian.rows(), hessian.cols(), dimension);
            reserved += static_cast<std::size_t>(hessian.outerIndexPtr()[column_end] -
                                                 hessian.outerIndexPtr()[column_begin]);
        }
        std::vector<std::tuple<int, int, double>>& list = lists[j];
        list.reserve(reserved);
        // (row, partial index): the smallest row first, then the lower partial.
        using Head = std::pair<int, std::size_t>;
        std::priority_queue<Head, std::vector<Head>, std::greater<Head>> heap;
        std::vector<int> cursor(job_count, 0);
        for (int c = column_begin; c < column_end; ++c) {
            for (std::size_t k = 0; k < job_count; ++k) {
                const SparseNormalMatrix& hessian = (*partial)[k].hessian;
                cursor[k] = hessian.outerIndexPtr()[c];
                if (cursor[k] < hessian.outerIndexPtr()[c + 1]) {
                    heap.emplace(hessian.innerIndexPtr()[cursor[k]], k);
                }
            }
            const auto take = [&](std::size_t k) {
                const SparseNormalMatrix& hessian = (*partial)[k].hessian;
                const double value = hessian.valuePtr()[cursor[k]];
                ++cursor[k];
                if (cursor[k] < hessian.outerIndexPtr()[c + 1]) {
                    heap.emplace(hessian.innerIndexPtr()[cursor[k]], k);
                }
                return value;
            };
            while (!heap.empty()) {
                const auto [row, k] = heap.top();
                heap.pop();
                // +0.0 + value turns a lone -0.0 into +0.0.
                double sum = 0.0 + take(k);
                while (!heap.empty() && heap.top().first == row) {
                    const std::size_t next = heap.top().second;
                    heap.pop();
                    sum += take(next);
                }
                list.emplace_back(row, c, sum);
            }
        }
    });
    timing->kway_seconds = secondsSince(start);
    for (Linearization& worker : *partial) {
        worker.hessian = SparseNormalMatrix();
    }
    return lists;
}

SparseNormalMatrix mergeSparseHessiansInSlotOrder(std::vector<Linearization>* partial,
                                                  int dimension,
                                                  HessianMergeTiming* timing) {
    std::vector<std::vector<std::tuple<int, int, double>>> lists =
        mergeLowerHessianEntriesInSlotOrder(partial, dimension, timing);

    const Clock::time_point distribution_start = Clock::now();
    const auto d = static_cast<std::size_t>(dimension);
    std::vector<std::size_t> counts(d, 0);
    for (const auto& list : lists) {
        for (const auto& [row, column, value] : list) {
            ++counts[static_cast<std::size_t>(column)];
            if (row != column) {
                ++counts[static_cast<std::size_t>(row)];
            }
        }
    }
    std::vector<std::vector<std::pair<int, double>>> columns(d);
    for (std::size_t c = 0; c < d; ++c) {
        columns[c].reserve(counts[c]);
    }
    // Lower entries arrive column by column with ascending rows, so every
    // column list stays strictly ascending: the mirrored (column, value)
    // entries of column `row` come from earlier columns.
    for (auto& list : lists) {
        for (const auto& [row, column, value] : list) {
            columns[static_cast<std::size_t>(column)].emplace_back(row, value);
            if (row != column) {
                columns[static_cast<std::size_t>(row)].emplace_back(column, value);
            }
        }
        list = {};
    }
    timing->distribution_seconds = secondsSince(distribution_start);

    const Clock::time_point materialization_start = Clock::now();
    std::size_t full_nonzero_count = 0;
    for (const std::size_t count : counts) {
        RASSERT(full_nonzero_count <= std::numeric_limits<std::size_t>::max() - count, full_nonzero_count, count,
                dimension);
        full_nonzero_count += count;
    }
    RASSERT(full_nonzero_count <= static_cast<std::size_t>(std::numeric_limits<int>::max()), full_nonzero_count,
            dimension);
    SparseNormalMatrix merged(dimension, dimension);
    merged.reserve(static_cast<Eigen::Index>(full_nonzero_count));
    for (std::size_t c = 0; c < d; ++c) {
        const std::vector<std::pair<int, double>>& entries = columns[c];
        RASSERT(entries.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                    std::is_sorted(entries.begin(), entries.end(),
                                   [](const auto& lhs, const auto& rhs) { return lhs.first < rhs.first; }) &&
                    std::adjacent_find(entries.begin(), entries.end(),
                                       [](const auto& lhs, const auto& rhs) { return lhs.first == rhs.first; }) ==
                        entries.end(),
                c, entries.size(), dimension);
        merged.startVec(static_cast<Eigen::Index>(c));
        for (const auto& [row, value] : entries) {
            merged.insertBack(row, static_cast<Eigen::Index>(c)) = value;
        }
    }
    merged.finalize();
    timing->materialization_seconds = secondsSince(materialization_start);
    return merged;
}

PointSchurNormal reduceStructuredPointSchurNormalInSlotOrder(const std::vector<Linearization>& partial,
                                                             const StructuredPointSchurPattern& pattern,
                                                             const std::vector<ParameterBlockLayout>& layout,
                                                             const PointSchurLayout& schur_layout,
                                                             HessianMergeTiming* timing) {
    RASSERT(timing != nullptr && partial.size() == pattern.workers.size() &&
                pattern.point_coupling_offsets.size() == schur_layout.point_blocks.size() + 1U &&
                pattern.point_coupling_offsets.back() == pattern.point_coupling_retained_rows.size(),
            partial.size(), pattern.workers.size(), pattern.point_coupling_offsets.size(),
            pattern.point_coupling_retained_rows.size(), schur_layout.point_blocks.size(), timing == nullptr);
    const Clock::time_point start = Clock::now();
    const int retained_dimension = schur_layout.retained_dimension;
    PointSchurNormal result;
    result.retained_lower = RowMajorMatrix::Zero(retained_dimension, retained_dimension);
    result.point_hessians.assign(schur_layout.point_blocks.size(), Eigen::Matrix3d::Zero());
    result.point_coupling_offsets = pattern.point_coupling_offsets;
    result.point_couplings.resize(pattern.point_coupling_retained_rows.size());
    for (std::size_t k = 0; k < result.point_couplings.size(); ++k) {
        result.point_couplings[k].retained_row = pattern.point_coupling_retained_rows[k];
    }

    for (std::size_t w = 0; w < partial.size(); ++w) {
        const std::vector<double>& values = partial[w].structured_normal_values;
        const StructuredWorkerPattern& worker_pattern = pattern.workers[w];
        RASSERT(values.size() == worker_pattern.value_count, w, values.size(), worker_pattern.value_count,
                worker_pattern.blocks.size());
        for (const StructuredBlock& block : worker_pattern.blocks) {
            RASSERT(static_cast<std::size_t>(block.lhs_id) < layout.size() &&
                        static_cast<std::size_t>(block.rhs_id) < layout.size() && block.value_offset <= values.size(),
                    w, block.lhs_id, block.rhs_id, block.value_offset, values.size(), layout.size());
            const ParameterBlockLayout& lhs_layout = layout[block.lhs_id];
            const ParameterBlockLayout& rhs_layout = layout[block.rhs_id];
            const std::int32_t lhs_point_slot = pointSlotForParameterBlock(block.lhs_id, layout, schur_layout);
            const std::int32_t rhs_point_slot = pointSlotForParameterBlock(block.rhs_id, layout, schur_layout);
            const auto value = [&](int i, int j) {
                return values[block.value_offset + static_cast<std::size_t>(i) * static_cast<std::size_t>(rhs_layout.local_size) +
                              static_cast<std::size_t>(j)];
            };
            if (lhs_point_slot < 0 && rhs_point_slot < 0) {
                const bool same = block.lhs_id == block.rhs_id;
                for (int i = 0; i < lhs_layout.local_size; ++i) {
                    for (int j = 0; j < (same ? i + 1 : rhs_layout.local_size); ++j) {
                        const std::int32_t retained_row =
                            schur_layout.coordinates[static_cast<std::size_t>(lhs_layout.offset + i)].retained_index;
                        const std::int32_t retained_column =
                            schur_layout.coordinates[static_cast<std::size_t>(rhs_layout.offset + j)].retained_index;
                        RASSERT(retained_row >= retained_column && retained_column >= 0, retained_row, retained_column);
                        result.retained_lower(retained_row, retained_column) += value(i, j);
                    }
                }
                continue;
            }
            const std::int32_t point_slot = lhs_point_slot >= 0 ? lhs_point_slot : rhs_point_slot;
            RASSERT(static_cast<std::size_t>(point_slot) < result.point_hessians.size(), point_slot,
                    result.point_hessians.size());
            if (block.lhs_id == block.rhs_id) {
                RASSERT(lhs_layout.local_size == 3 && rhs_layout.local_size == 3, lhs_layout.local_size,
                        rhs_layout.local_size);
                Eigen::Matrix3d& hessian = result.point_hessians[static_cast<std::size_t>(point_slot)];
                for (int i = 0; i < 3; ++i) {
                    for (int j = 0; j <= i; ++j) {
                        hessian(i, j) += value(i, j);
                        if (i != j) {
                            hessian(j, i) += value(i, j);
                        }
                    }
                }
                continue;
            }
            RASSERT((lhs_point_slot >= 0) != (rhs_point_slot >= 0), lhs_point_slot, rhs_point_slot);
            const bool lhs_is_point = lhs_point_slot >= 0;
            const ParameterBlockLayout& retained_layout = lhs_is_point ? rhs_layout : lhs_layout;
            const int point_size = lhs_is_point ? lhs_layout.local_size : rhs_layout.local_size;
            RASSERT(point_size == 3 && block.coupling_destination_offset <= pattern.coupling_destination_slots.size() &&
                        static_cast<std::size_t>(retained_layout.local_size) <=
                            pattern.coupling_destination_slots.size() - block.coupling_destination_offset,
                    point_size, block.coupling_destination_offset, retained_layout.local_size,
                    pattern.coupling_destination_slots.size());
            for (int i = 0; i < retained_layout.local_size; ++i) {
                const std::uint32_t coupling_slot =
                    pattern.coupling_destination_slots[block.coupling_destination_offset + static_cast<std::size_t>(i)];
                RASSERT(static_cast<std::size_t>(coupling_slot) < result.point_couplings.size(), coupling_slot,
                        result.point_couplings.size());
                PointCoupling& coupling = result.point_couplings[coupling_slot];
                for (int c = 0; c < 3; ++c) {
                    coupling.values[static_cast<std::size_t>(c)] += lhs_is_point ? value(c, i) : value(i, c);
                }
            }
        }
    }
    timing->kway_seconds = 0.0;
    timing->distribution_seconds = secondsSince(start);
    timing->materialization_seconds = 0.0;
    return result;
}

Linearization linearize(const BaProblem& problem,
                        const ParameterValues& values,
                        const std::vector<ParameterBlockLayout>& layout,
                        std::int32_t total_local_size,
                        bool with_derivatives,
                        const LinearizeOptions& options) {
    const PointSchurLayout* point_schur_layout = options.point_schur_layout;
    const StructuredPointSchurPattern* structured_pattern = options.structured_pattern;
    const int maximum_workers = options.maximum_workers;
    RASSERT(maximum_workers >= 1 && (structured_pattern == nullptr || point_schur_layout != nullptr), maximum_workers,
            point_schur_layout == nullptr, structured_pattern == nullptr);
    const std::uint64_t factor_count = problem.factorCount();
    const std::size_t worker_count = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(maximum_workers), std::max<std::uint64_t>(1, factor_count)));
    RASSERT(structured_pattern == nullptr || structured_pattern->workers.size() == worker_count, worker_count,
            structured_pattern == nullptr ? 0U : structured_pattern->workers.size());

    std::vector<Linearization> partial(worker_count);
    Linearization result;
    const Clock::time_point parallel_start = Clock::now();
    result.linearization_workers = runBoundedIndexedOpenMpJobs(
        worker_count, static_cast<int>(worker_count), [&](std::size_t k) {
            LinearizeRange range;
            range.factor_begin = workerFactorBoundary(k, factor_count, worker_count);
            range.factor_end = workerFactorBoundary(k + 1, factor_count, worker_count);
            range.include_diagonal = with_derivatives && k == 0 && point_schur_layout == nullptr;
            range.structured_pattern =
                with_derivatives && structured_pattern != nullptr ? &structured_pattern->workers[k] : nullptr;
            partial[k] = linearizeRange(problem, values, layout, total_local_size, with_derivatives, range);
        });
    result.factor_parallel_seconds = secondsSince(parallel_start);

    const Clock::time_point reduction_start = Clock::now();
    if (with_derivatives) {
        result.gradient = Eigen::VectorXd::Zero(total_local_size);
    }
    for (const Linearization& worker : partial) {
        if (!worker.success) {
            result.failure_message = worker.failure_message;
            result.factor_reduction_seconds = secondsSince(reduction_start);
            return result;
        }
        result.cost += worker.cost;
        result.residual_count += worker.residual_count;
        result.one_sided_derivatives += worker.one_sided_derivatives;
        result.invalid_projection_factors += worker.invalid_projection_factors;
        result.exact_jacobian_factors += worker.exact_jacobian_factors;
        result.finite_difference_factors += worker.finite_difference_factors;
        result.pose_manifold_jacobian_cache_hits += worker.pose_manifold_jacobian_cache_hits;
        result.pose_manifold_jacobian_cache_misses += worker.pose_manifold_jacobian_cache_misses;
        result.robust_loss_factors += worker.robust_loss_factors;
        result.robust_downweighted_factors += worker.robust_downweighted_factors;
        result.robust_nonzero_curvature_factors += worker.robust_nonzero_curvature_factors;
        result.robust_nonpositive_radial_factors += worker.robust_nonpositive_radial_factors;
        result.robust_nonfinite_curvature_factors += worker.robust_nonfinite_curvature_factors;
        result.minimum_robust_rho1 = std::min(result.minimum_robust_rho1, worker.minimum_robust_rho1);
        result.minimum_robust_radial_curvature =
            std::min(result.minimum_robust_radial_curvature, worker.minimum_robust_radial_curvature);
        if (with_derivatives) {
            result.gradient += worker.gradient;
        }
    }
    if (with_derivatives) {
        HessianMergeTiming timing;
        if (point_schur_layout != nullptr) {
            RASSERT(structured_pattern != nullptr, total_local_size, point_schur_layout->retained_dimension,
                    point_schur_layout->point_blocks.size(), worker_count);
            result.point_schur_normal = reduceStructuredPointSchurNormalInSlotOrder(
                partial, *structured_pattern, layout, *point_schur_layout, &timing);
        } else {
            result.hessian = mergeSparseHessiansInSlotOrder(&partial, total_local_size, &timing);
        }
        result.sparse_merge_kway_seconds = timing.kway_seconds;
        result.sparse_merge_distribution_seconds = timing.distribution_seconds;
        result.sparse_merge_materialization_seconds = timing.materialization_seconds;
    }
    result.factor_reduction_seconds = secondsSince(reduction_start);
    result.success = std::isfinite(result.cost) && (!with_derivatives || result.gradient.allFinite());
    return result;
}

}  // namespace kestrivan::algorithms::sfm::ba
