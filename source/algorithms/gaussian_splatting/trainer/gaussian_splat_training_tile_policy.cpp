#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_tile_policy.h"

#include <algorithm>
#include <cstddef>
#include <limits>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

GaussianSplatTrainingTileConfig resolveGaussianSplatTrainingTileConfig(GaussianSplatVramMode mode,
                                                                       const GaussianSplatTrainingTileConfig& requested) {
    RASSERT(isValidGaussianSplatVramMode(mode), static_cast<unsigned>(mode));
    if (mode == GaussianSplatVramMode::LegacyBaseline) {
        return {};
    }
    if (!gaussianSplatTrainingTilingEnabled(requested)) {
        return {kGaussianSplatDefaultTrainingTileExtent, kGaussianSplatDefaultTrainingTileExtent};
    }
    RASSERT(isValidGaussianSplatTrainingTileConfig(requested), requested.tile_width, requested.tile_height);
    return requested;
}

std::vector<GaussianSplatTrainingTileAxisRange> makeAxisPlan(std::uint32_t full_extent,
                                                             std::uint32_t maximum_render_extent) {
    RASSERT(full_extent > 0U, full_extent, maximum_render_extent);
    if (maximum_render_extent == 0U || full_extent <= maximum_render_extent) {
        return {{0U, full_extent, 0U, full_extent}};
    }
    RASSERT(maximum_render_extent >= kGaussianSplatMinimumTrainingTileExtent, full_extent, maximum_render_extent);
    const std::uint32_t core_budget = maximum_render_extent - 2U * kGaussianSplatTrainingTileHalo;
    const std::uint32_t divisions = (full_extent + core_budget - 1U) / core_budget;
    RASSERT(divisions > 1U, full_extent, maximum_render_extent, divisions);
    std::vector<GaussianSplatTrainingTileAxisRange> ranges;
    ranges.reserve(divisions);
    for (std::uint32_t i = 0; i < divisions; ++i) {
        // Even split: core widths differ by at most one pixel.
        const auto core_begin = static_cast<std::uint32_t>(std::uint64_t{i} * full_extent / divisions);
        const auto core_end = static_cast<std::uint32_t>((std::uint64_t{i} + 1U) * full_extent / divisions);
        const std::uint32_t render_begin =
            core_begin < kGaussianSplatTrainingTileHalo ? 0U : core_begin - kGaussianSplatTrainingTileHalo;
        const std::uint32_t render_end = static_cast<std::uint32_t>(
            std::min<std::uint64_t>(std::uint64_t{core_end} + kGaussianSplatTrainingTileHalo, full_extent));
        RASSERT(core_begin < core_end && render_begin <= core_begin && core_end <= render_end &&
                    render_end - render_begin <= maximum_render_extent,
                i, core_begin, core_end, render_begin, render_end, maximum_render_extent);
        ranges.push_back({core_begin, core_end, render_begin, render_end});
    }
    return ranges;
}

namespace {

struct AxisPlans {
    std::vector<GaussianSplatTrainingTileAxisRange> x_axis;
    std::vector<GaussianSplatTrainingTileAxisRange> y_axis;
};

AxisPlans makeAxisPlans(std::uint32_t full_width, std::uint32_t full_height,
                        const GaussianSplatTrainingTileConfig& config) {
    RASSERT(full_width > 0U && full_height > 0U && isValidGaussianSplatTrainingTileConfig(config), full_width,
            full_height, config.tile_width, config.tile_height);
    AxisPlans plans{makeAxisPlan(full_width, config.tile_width), makeAxisPlan(full_height, config.tile_height)};
    const auto& x_axis = plans.x_axis;
    const auto& y_axis = plans.y_axis;
    RASSERT(!x_axis.empty() && !y_axis.empty() && x_axis.size() <= std::numeric_limits<std::size_t>::max() / y_axis.size(),
            x_axis.size(), y_axis.size());
    return plans;
}

} // namespace

std::vector<GaussianSplatTrainingTile> makeGaussianSplatTrainingTilePlan(std::uint32_t full_width,
                                                                         std::uint32_t full_height,
                                                                         const GaussianSplatTrainingTileConfig& config) {
    const AxisPlans plans = makeAxisPlans(full_width, full_height, config);
    std::vector<GaussianSplatTrainingTile> tiles;
    tiles.reserve(plans.x_axis.size() * plans.y_axis.size());
    for (const GaussianSplatTrainingTileAxisRange& row : plans.y_axis) {
        for (const GaussianSplatTrainingTileAxisRange& column : plans.x_axis) {
            tiles.push_back({column.core_begin, row.core_begin, column.core_end, row.core_end, column.render_begin,
                             row.render_begin, column.render_end, row.render_end});
        }
    }
    return tiles;
}

std::pair<std::uint32_t, std::uint32_t> maximumGaussianSplatTrainingTileRasterExtent(
    std::uint32_t full_width, std::uint32_t full_height, const GaussianSplatTrainingTileConfig& config) {
    const AxisPlans plans = makeAxisPlans(full_width, full_height, config);
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    for (const GaussianSplatTrainingTileAxisRange& column : plans.x_axis) {
        width = std::max(width, column.render_end - column.render_begin);
    }
    for (const GaussianSplatTrainingTileAxisRange& row : plans.y_axis) {
        height = std::max(height, row.render_end - row.render_begin);
    }
    return {width, height};
}

} // namespace kestrivan::algorithms::gaussian_splatting::trainer
