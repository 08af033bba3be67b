#include "base/parallel/indexed_worker_pipeline.h"

#include <utility>

namespace kestrivan::base::parallel {

namespace detail {
namespace {

// (inverted units, item) pairs, largest units first and equal units in
// increasing item order: a stable LSD radix sort on the inverted units,
// starting from item order. Digits on which all items agree need no pass, so
// typical estimates (well below 2^16) take one pass over the items.
std::vector<std::pair<std::uint64_t, std::uint64_t>> orderLargestFirst(const std::vector<std::uint64_t>& work_units) {
    constexpr unsigned kDigitBits = 16;
    constexpr std::uint64_t kDigitMask = (std::uint64_t{1} << kDigitBits) - 1U;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> order(work_units.size());
    std::uint64_t all_ones = ~std::uint64_t{0};
    std::uint64_t any_ones = 0;
    for (std::uint64_t item = 0; item < work_units.size(); ++item) {
        const std::uint64_t key = ~work_units[item];
        order[item] = {key, item};
        all_ones &= key;
        any_ones |= key;
    }
    const std::uint64_t differing = all_ones ^ any_ones;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> scratch;
    std::vector<std::uint64_t> bucket_start;
    for (unsigned shift = 0; shift < 64U; shift += kDigitBits) {
        if (((differing >> shift) & kDigitMask) == 0U) {
            continue;
        }
        scratch.resize(order.size());
        bucket_start.assign(kDigitMask + 2U, 0U);
        for (const auto& entry : order) {
            ++bucket_start[((entry.first >> shift) & kDigitMask) + 1U];
        }
        for (std::uint64_t digit = 0; digit <= kDigitMask; ++digit) {
            bucket_start[digit + 1U] += bucket_start[digit];
        }
        for (const auto& entry : order) {
            scratch[bucket_start[(entry.first >> shift) & kDigitMask]++] = entry;
        }
        order.swap(scratch);
    }
    return order;
}

}  // namespace
}  // namespace detail

std::vector<std::uint64_t> planIndexedWorkerOwners(const std::vector<std::uint64_t>& work_units,
                                                   std::uint64_t worker_count,
                                                   const std::vector<std::uint64_t>& worker_weights) {
    RASSERT(worker_count > 0U && (worker_weights.empty() || worker_weights.size() == worker_count), worker_count,
            work_units.size(), worker_weights.size());
    for (std::uint64_t worker = 0; worker < worker_weights.size(); ++worker) {
        RASSERT(worker_weights[worker] > 0U, worker, worker_weights[worker]);
    }

    const std::vector<std::pair<std::uint64_t, std::uint64_t>> order = detail::orderLargestFirst(work_units);

    std::vector<std::uint64_t> owners(work_units.size(), 0U);
    std::vector<std::uint64_t> worker_load(worker_count, 0U);
    const bool weighted = !worker_weights.empty();
    for (const auto& entry : order) {
        const std::uint64_t item = entry.second;
        // Same value as work_units[item], but read in sorted order: the load
        // update below must not wait for a cache miss on every item.
        const std::uint64_t units = ~entry.first;
        // The choice so far is kept in locals so that the scan does not chain
        // each comparison on a load through the previous choice.
        std::uint64_t selected_worker = 0;
        std::uint64_t selected_load = worker_load[0];
        std::uint64_t selected_weight = weighted ? worker_weights[0] : 1U;
        for (std::uint64_t worker = 1; worker < worker_count; ++worker) {
            const std::uint64_t load = worker_load[worker];
            const std::uint64_t weight = weighted ? worker_weights[worker] : 1U;
            const bool smaller =
                weighted ? ratioLess(load, weight, selected_load, selected_weight) : load < selected_load;
            // Which worker wins is close to random: selects, not branches.
            selected_worker = smaller ? worker : selected_worker;
            selected_load = smaller ? load : selected_load;
            selected_weight = smaller ? weight : selected_weight;
        }
        RASSERT(selected_worker < worker_load.size() && item < owners.size(), item, selected_worker, owners.size(),
                worker_load.size());
        RASSERT(work_units[item] <= std::numeric_limits<std::uint64_t>::max() - worker_load[selected_worker], item,
                selected_worker, work_units[item], worker_load[selected_worker]);
        owners[item] = selected_worker;
        worker_load[selected_worker] += units;
    }
    return owners;
}

}  // namespace kestrivan::base::parallel
