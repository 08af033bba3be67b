#pragma once

// Priority-first selection under one budget: the rows whose membership byte
// is 1 (keypoints on people) are served first, the others only get what the
// priority group left. How a group picks its rows (spatial cells, dynamic
// bins) is the caller's; this framework keeps the shared budget, the order
// of the groups and the invariants that every picked row is new, in range
// and of the group being served.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <numeric>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::base::selection {

// Membership is either absent (no priority group) or one byte per row, each 0
// or 1.
inline void validatePriorityMembership(std::span<const std::uint8_t> membership, std::size_t count) {
    RASSERT(membership.empty() || membership.size() == count, membership.size(), count);
    for (const std::uint8_t value : membership) {
        RASSERT(value <= 1U, value);
    }
}

// What the groups of one selection share.
struct PrioritySelectionContext {
    std::vector<std::size_t> selected;  // picked rows, in output order
    std::size_t budget = 0;
    std::size_t count = 0;           // rows in the input
    std::vector<std::uint8_t> seen;  // one byte per row
    std::span<const std::uint8_t> membership;
};

// One group's turn. `pick(rows, remaining, priority)` returns the rows it
// keeps, in output order: exactly min(rows.size(), remaining) of them.
template <typename Pick>
class PriorityGroupStep {
public:
    PriorityGroupStep(PrioritySelectionContext& context, Pick& pick) : context_(context), pick_(pick) {}

    void operator()(const std::vector<std::size_t>& rows, bool priority) {
        if (rows.empty() || context_.selected.size() >= context_.budget) {
            return;
        }
        const std::size_t remaining = context_.budget - context_.selected.size();
        const std::vector<std::size_t> selected = pick_(rows, remaining, priority);
        RASSERT(selected.size() == std::min(rows.size(), remaining), selected.size(), rows.size(), remaining);
        const std::size_t count = context_.count;
        std::vector<std::uint8_t>& seen = context_.seen;
        const std::span<const std::uint8_t> membership = context_.membership;
        for (const std::size_t row : selected) {
            RASSERT(row < count && seen.at(row) == 0U && (membership.empty() || (membership[row] != 0U) == priority),
                    row, count, priority);
            seen.at(row) = 1U;
            context_.selected.push_back(row);
        }
    }

private:
    PrioritySelectionContext& context_;
    Pick& pick_;
};

// Rows 0 .. count - 1 split into the priority group (membership 1) and the
// others, each in ascending order; without membership all rows form the
// first group. The first group is served with priority true, the second
// with priority false, both from `budget`.
template <typename Pick>
std::vector<std::size_t> selectPriorityFirst(std::size_t count, std::size_t budget,
                                             std::span<const std::uint8_t> membership, Pick&& pick) {
    validatePriorityMembership(membership, count);
    std::vector<std::size_t> rows(count);
    std::iota(rows.begin(), rows.end(), std::size_t{0});
    std::size_t priority_count = count;
    if (!membership.empty()) {
        const auto split = std::stable_partition(rows.begin(), rows.end(),
                                                 [membership](std::size_t row) { return membership[row] != 0U; });
        priority_count = static_cast<std::size_t>(split - rows.begin());
    }
    const std::vector<std::size_t> first(rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(priority_count));
    const std::vector<std::size_t> second(rows.begin() + static_cast<std::ptrdiff_t>(priority_count), rows.end());

    PrioritySelectionContext context;
    context.budget = budget;
    context.count = count;
    context.membership = membership;
    context.selected.reserve(std::min(budget, count));
    context.seen.assign(count, 0U);
    PriorityGroupStep<std::remove_reference_t<Pick>> step(context, pick);
    step(first, true);
    step(second, false);
    return std::move(context.selected);
}

}  // namespace kestrivan::base::selection
