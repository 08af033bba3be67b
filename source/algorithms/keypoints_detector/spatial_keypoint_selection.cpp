#include "algorithms/keypoints_detector/spatial_keypoint_selection.h"

#include <algorithm>
#include <cmath>
#include <deque>

#include "base/rassert/rassert.h"
#include "base/selection/priority_selection.h"
#include "base/selection/selection_grid.h"

namespace kestrivan::algorithms {

std::vector<std::size_t> selectSpatialRows(const std::vector<SiftKeypoint>& keypoints,
                                           const std::vector<std::size_t>& rows, std::size_t keep,
                                           std::int32_t image_width, std::int32_t image_height) {
    const base::selection::SelectionGridShape grid =
        base::selection::selectionGridShape(static_cast<double>(image_width), static_cast<double>(image_height));
    const auto cell_count = static_cast<std::size_t>(grid.columns) * static_cast<std::size_t>(grid.rows);
    std::vector<std::vector<std::size_t>> cells(cell_count);

    for (const std::size_t row : rows) {
        const SiftKeypoint& keypoint = keypoints.at(row);
        RASSERT(std::isfinite(keypoint.x) && std::isfinite(keypoint.y) && std::isfinite(keypoint.scale) &&
                    std::isfinite(keypoint.response) && keypoint.x >= 0.0F && keypoint.y >= 0.0F &&
                    keypoint.x < static_cast<float>(image_width) && keypoint.y < static_cast<float>(image_height),
                keypoint.x, keypoint.y, keypoint.scale, keypoint.response, image_width, image_height);
        // Single precision, truncated, then clamped: a position just below
        // the width may still round onto the last edge.
        const auto column = static_cast<std::int32_t>((keypoint.x / static_cast<float>(image_width)) *
                                                      static_cast<float>(grid.columns));
        const auto grid_row = static_cast<std::int32_t>((keypoint.y / static_cast<float>(image_height)) *
                                                        static_cast<float>(grid.rows));
        const std::int32_t c = std::clamp(column, 0, grid.columns - 1);
        const std::int32_t r = std::clamp(grid_row, 0, grid.rows - 1);
        cells[static_cast<std::size_t>(r) * static_cast<std::size_t>(grid.columns) + static_cast<std::size_t>(c)]
            .push_back(row);
    }

    // Larger scale first, then stronger |response|, then lower index: a
    // strict total order, so the ranking does not depend on the sort.
    const auto ranks_before = [&keypoints](std::size_t a, std::size_t b) {
        const SiftKeypoint& ka = keypoints[a];
        const SiftKeypoint& kb = keypoints[b];
        if (ka.scale != kb.scale) {
            return ka.scale > kb.scale;
        }
        const float ra = std::fabs(ka.response);
        const float rb = std::fabs(kb.response);
        if (ra != rb) {
            return ra > rb;
        }
        return a < b;
    };
    std::deque<std::size_t> queue;
    for (std::size_t cell = 0; cell < cell_count; ++cell) {
        if (!cells[cell].empty()) {
            std::sort(cells[cell].begin(), cells[cell].end(), ranks_before);
            queue.push_back(cell);
        }
    }

    // One keypoint per non-empty cell per round, lower cells first.
    std::vector<std::size_t> take(cell_count, 0U);
    for (std::size_t picked = 0; picked < keep && !queue.empty(); ++picked) {
        const std::size_t cell = queue.front();
        queue.pop_front();
        ++take[cell];
        if (take[cell] < cells[cell].size()) {
            queue.push_back(cell);
        }
    }

    std::vector<std::size_t> selected;
    selected.reserve(keep);
    for (std::int32_t r = 0; r < grid.rows; ++r) {
        for (std::int32_t j = 0; j < grid.columns; ++j) {
            const std::int32_t c = (r % 2 == 0) ? j : grid.columns - 1 - j;
            const std::size_t cell =
                static_cast<std::size_t>(r) * static_cast<std::size_t>(grid.columns) + static_cast<std::size_t>(c);
            selected.insert(selected.end(), cells[cell].begin(),
                            cells[cell].begin() + static_cast<std::ptrdiff_t>(take[cell]));
        }
    }
    RASSERT(selected.size() == keep, selected.size(), keep);
    return selected;
}

std::vector<std::size_t> selectSpatiallyBalancedKeypointIndices(const std::vector<SiftKeypoint>& keypoints,
                                                                std::int32_t image_width, std::int32_t image_height,
                                                                std::int32_t max_keypoints,
                                                                std::span<const std::uint8_t> membership) {
    const std::size_t count = keypoints.size();
    RASSERT(image_width > 0 && image_height > 0, image_width, image_height, max_keypoints, count);
    base::selection::validatePriorityMembership(membership, count);
    if (max_keypoints <= 0 || static_cast<std::size_t>(max_keypoints) >= count) {
        std::vector<std::size_t> all(count);
        for (std::size_t i = 0; i < count; ++i) {
            all[i] = i;
        }
        return all;
    }
    // A group that fits what is left keeps its own order; only a group that
    // must be cut goes through the spatial cells.
    return base::selection::selectPriorityFirst(
        count, static_cast<std::size_t>(max_keypoints), membership,
        [&](const std::vector<std::size_t>& rows, std::size_t remaining, bool /*priority*/) {
            if (remaining < rows.size()) {
                return selectSpatialRows(keypoints, rows, remaining, image_width, image_height);
            }
            return rows;
        });
}

}  // namespace kestrivan::algorithms
