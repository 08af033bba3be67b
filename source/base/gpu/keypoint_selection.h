#pragma once

// Keypoint budget selection over oriented jobs, shared by the SIFT back ends.
// The jobs that survive orientation are spread over a dynamic grid of about
// 512 bins, each bin ordered by scale and response, quotas are dealt
// round-robin and the bins are read in serpentine order; person jobs are
// served before background jobs through the priority-first framework.
// Positions are in the job's octave, so binning scales the image extent
// down to that octave and ranking scales sigma up from it.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <span>
#include <vector>

#include "base/rassert/rassert.h"
#include "base/selection/priority_selection.h"
#include "base/selection/selection_grid.h"

namespace kestrivan::base::gpu {

// The job arrays of one image, index 0 .. n_jobs - 1, owned by the back end.
struct KeypointJobArrays {
    std::span<const float> x;         // in the job's octave
    std::span<const float> y;         // in the job's octave
    std::span<const float> sigma;     // in octave units
    std::span<const float> response;  // signed DoG response
    std::span<const std::int32_t> batch;  // octave x 256 + flag level
    std::int32_t n_jobs = 0;
};

struct KeypointBinPlan {
    std::int32_t rows = 0;
    std::int32_t columns = 0;
    std::vector<std::vector<std::int32_t>> jobs;  // per bin; bin = column + columns x row
    std::vector<std::int32_t> take;               // per bin
};

// Bins one group's jobs over a grid of the run image (width x height at
// octave 0), sorts every bin and deals up to pick_limit quotas.
inline KeypointBinPlan host_dynamic_bin_prepare(const KeypointJobArrays& arrays, std::int32_t width,
                                                std::int32_t height, std::span<const std::size_t> group_rows,
                                                std::size_t pick_limit) {
    const std::int32_t n_jobs = arrays.n_jobs;
    RASSERT(n_jobs >= 0 && width > 0 && height > 0 && arrays.x.size() >= static_cast<std::size_t>(n_jobs) &&
                arrays.y.size() >= static_cast<std::size_t>(n_jobs) &&
                arrays.sigma.size() >= static_cast<std::size_t>(n_jobs) &&
                arrays.response.size() >= static_cast<std::size_t>(n_jobs) &&
                arrays.batch.size() >= static_cast<std::size_t>(n_jobs),
            n_jobs, width, height);
    const selection::SelectionGridShape grid =
        selection::selectionGridShape(static_cast<double>(width), static_cast<double>(height));
    KeypointBinPlan plan;
    plan.rows = grid.rows;
    plan.columns = grid.columns;
    const auto bin_count = static_cast<std::size_t>(grid.rows) * static_cast<std::size_t>(grid.columns);
    plan.jobs.resize(bin_count);
    plan.take.assign(bin_count, 0);

    const auto octave_of = [&arrays](std::size_t job) {
        const std::int32_t batch = arrays.batch[job];
        // A negative key would shift by a negative count below.
        RASSERT(batch >= 0, job, batch);
        return batch / 256;
    };
    for (const std::size_t original : group_rows) {
        RASSERT(original < static_cast<std::size_t>(n_jobs), original, n_jobs);
        const std::int32_t o = octave_of(original);
        const std::int32_t wo = o >= 31 ? 1 : std::max(1, width >> o);
        const std::int32_t ho = o >= 31 ? 1 : std::max(1, height >> o);
        const float cx = std::trunc(static_cast<float>(grid.columns) * arrays.x[original] / static_cast<float>(wo));
        const float cy = std::trunc(static_cast<float>(grid.rows) * arrays.y[original] / static_cast<float>(ho));
        // NaN positions fall into the first column and row.
        const std::int32_t column =
            !(cx >= 0.0F) ? 0 : static_cast<std::int32_t>(std::min(cx, static_cast<float>(grid.columns - 1)));
        const std::int32_t row =
            !(cy >= 0.0F) ? 0 : static_cast<std::int32_t>(std::min(cy, static_cast<float>(grid.rows - 1)));
        plan.jobs[static_cast<std::size_t>(column) + static_cast<std::size_t>(grid.columns) *
                                                         static_cast<std::size_t>(row)]
            .push_back(static_cast<std::int32_t>(original));
    }

    // Larger full-resolution scale (6 x 2^octave x sigma), then stronger
    // |response|, then smaller x, smaller y, smaller index.
    const auto before = [&arrays, &octave_of](std::int32_t a, std::int32_t b) {
        const auto ia = static_cast<std::size_t>(a);
        const auto ib = static_cast<std::size_t>(b);
        const float scale_a = 6.0F * std::ldexp(1.0F, octave_of(ia)) * arrays.sigma[ia];
        const float scale_b = 6.0F * std::ldexp(1.0F, octave_of(ib)) * arrays.sigma[ib];
        if (scale_a != scale_b) {
            return scale_a > scale_b;
        }
        const float response_a = std::fabs(arrays.response[ia]);
        const float response_b = std::fabs(arrays.response[ib]);
        if (response_a != response_b) {
            return response_a > response_b;
        }
        if (arrays.x[ia] != arrays.x[ib]) {
            return arrays.x[ia] < arrays.x[ib];
        }
        if (arrays.y[ia] != arrays.y[ib]) {
            return arrays.y[ia] < arrays.y[ib];
        }
        return a < b;
    };
    std::deque<std::size_t> queue;
    for (std::size_t bin = 0; bin < bin_count; ++bin) {
        if (!plan.jobs[bin].empty()) {
            std::stable_sort(plan.jobs[bin].begin(), plan.jobs[bin].end(), before);
            queue.push_back(bin);
        }
    }
    for (std::size_t picks = 0; picks < pick_limit && !queue.empty(); ++picks) {
        const std::size_t bin = queue.front();
        queue.pop_front();
        ++plan.take[bin];
        if (static_cast<std::size_t>(plan.take[bin]) < plan.jobs[bin].size()) {
            queue.push_back(bin);
        }
    }
    return plan;
}

// The dealt jobs in serpentine bin order: even grid rows left to right, odd
// rows right to left; from each bin its first `take` jobs.
inline std::vector<std::size_t> selectedIndices(const KeypointBinPlan& plan) {
    std::vector<std::size_t> selected;
    for (std::int32_t r = 0; r < plan.rows; ++r) {
        for (std::int32_t j = 0; j < plan.columns; ++j) {
            const std::int32_t column = (r % 2 == 0) ? j : plan.columns - 1 - j;
            const std::size_t bin = static_cast<std::size_t>(column) +
                                    static_cast<std::size_t>(plan.columns) * static_cast<std::size_t>(r);
            const std::vector<std::int32_t>& jobs = plan.jobs.at(bin);
            const std::int32_t take = plan.take.at(bin);
            RASSERT(take >= 0 && static_cast<std::size_t>(take) <= jobs.size(), bin, take, jobs.size());
            for (std::int32_t k = 0; k < take; ++k) {
                const std::int32_t original = jobs[static_cast<std::size_t>(k)];
                RASSERT(original >= 0, bin, original);
                selected.push_back(static_cast<std::size_t>(original));
            }
        }
    }
    return selected;
}

// The budget selection of one image: person jobs (membership 1) first, then
// background jobs, each group in serpentine bin order. `membership` is empty
// or one 0/1 byte per job. Returns job indices, at most `budget` of them.
inline std::vector<std::size_t> selectKeypointBudget(const KeypointJobArrays& arrays, std::int32_t width,
                                                     std::int32_t height, std::size_t budget,
                                                     std::span<const std::uint8_t> membership) {
    RASSERT(arrays.n_jobs >= 0, arrays.n_jobs);
    const auto n_jobs = static_cast<std::size_t>(arrays.n_jobs);
    return selection::selectPriorityFirst(
        n_jobs, budget, membership, [&](const std::vector<std::size_t>& rows, std::size_t remaining, bool) {
            const std::size_t pick_limit = std::min(remaining, n_jobs);
            return selectedIndices(host_dynamic_bin_prepare(arrays, width, height, rows, pick_limit));
        });
}

}  // namespace kestrivan::base::gpu
