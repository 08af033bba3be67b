// Training tile plans: the worked cuts, cores covering every pixel exactly
// once with render windows of core plus halo clipped to the raster, the tile
// limit per memory mode, and the refused inputs.

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_tile_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

using Range = GaussianSplatTrainingTileAxisRange;

std::string failure(const std::function<void()>& call) {
    try {
        call();
    } catch (const base::rassert::RuntimeAssertError& error) {
        return error.condition();
    }
    return "";
}

TEST(GaussianSplatTrainingTilePlan, WorkedCuts) {
    struct Case {
        std::uint32_t width, height;
        GaussianSplatTrainingTileConfig limit;
        std::vector<Range> columns, rows;
        std::pair<std::uint32_t, std::uint32_t> largest;
    };
    const Case cases[] = {
        {5000, 3000, {2048, 2048},
         {{0, 1666, 0, 1676}, {1666, 3333, 1656, 3343}, {3333, 5000, 3323, 5000}},
         {{0, 1500, 0, 1510}, {1500, 3000, 1490, 3000}}, {1687, 1510}},
        {2049, 1000, {2048, 2048}, {{0, 1024, 0, 1034}, {1024, 2049, 1014, 2049}}, {{0, 1000, 0, 1000}},
         {1035, 1000}},
        {2048, 2048, {2048, 2048}, {{0, 2048, 0, 2048}}, {{0, 2048, 0, 2048}}, {2048, 2048}},
        {1920, 1080, {1000, 800}, {{0, 960, 0, 970}, {960, 1920, 950, 1920}},
         {{0, 540, 0, 550}, {540, 1080, 530, 1080}}, {970, 550}},
        {7000, 9000, {0, 0}, {{0, 7000, 0, 7000}}, {{0, 9000, 0, 9000}}, {7000, 9000}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(makeAxisPlan(c.width, c.limit.tile_width), c.columns) << c.width;
        EXPECT_EQ(makeAxisPlan(c.height, c.limit.tile_height), c.rows) << c.height;
        const auto tiles = makeGaussianSplatTrainingTilePlan(c.width, c.height, c.limit);
        ASSERT_EQ(tiles.size(), c.columns.size() * c.rows.size());
        for (std::size_t r = 0; r < c.rows.size(); ++r) {
            for (std::size_t k = 0; k < c.columns.size(); ++k) {
                const Range& col = c.columns[k];
                const Range& row = c.rows[r];
                EXPECT_EQ(tiles[r * c.columns.size() + k],
                          (GaussianSplatTrainingTile{col.core_begin, row.core_begin, col.core_end, row.core_end,
                                                     col.render_begin, row.render_begin, col.render_end,
                                                     row.render_end}));
            }
        }
        EXPECT_EQ(maximumGaussianSplatTrainingTileRasterExtent(c.width, c.height, c.limit), c.largest);
    }
    // The smallest limit: 50 one-pixel cores, the core [10, 11) renders [0, 21).
    const auto narrow = makeAxisPlan(50, 21);
    ASSERT_EQ(narrow.size(), 50U);
    EXPECT_EQ(narrow[0], (Range{0, 1, 0, 11}));
    EXPECT_EQ(narrow[1], (Range{1, 2, 0, 12}));
    EXPECT_EQ(narrow[10], (Range{10, 11, 0, 21}));
    EXPECT_EQ(narrow[49], (Range{49, 50, 39, 50}));
    EXPECT_EQ(maximumGaussianSplatTrainingTileRasterExtent(50, 21, {21, 21}),
              (std::pair<std::uint32_t, std::uint32_t>{21, 21}));
}

TEST(GaussianSplatTrainingTilePlan, CoresCoverEveryPixelOnceAndWindowsStayInside) {
    const std::uint32_t sizes[] = {1, 20, 21, 22, 57, 100, 257};
    const GaussianSplatTrainingTileConfig limits[] = {{0, 0}, {21, 21}, {21, 64}, {40, 23}, {100, 100}, {256, 30}};
    for (const std::uint32_t w : sizes) {
        for (const std::uint32_t h : sizes) {
            for (const GaussianSplatTrainingTileConfig& limit : limits) {
                const auto tiles = makeGaussianSplatTrainingTilePlan(w, h, limit);
                std::vector<int> owners(static_cast<std::size_t>(w) * h, 0);
                std::uint32_t widest = 0;
                std::uint32_t tallest = 0;
                for (const GaussianSplatTrainingTile& t : tiles) {
                    for (std::uint32_t y = t.core_begin_y; y < t.core_end_y; ++y) {
                        for (std::uint32_t x = t.core_begin_x; x < t.core_end_x; ++x) {
                            ++owners[static_cast<std::size_t>(y) * w + x];
                        }
                    }
                    // Window = core + halo clipped to the raster, within the limit.
                    EXPECT_EQ(t.render_begin_x, t.core_begin_x < 10U ? 0U : t.core_begin_x - 10U);
                    EXPECT_EQ(t.render_begin_y, t.core_begin_y < 10U ? 0U : t.core_begin_y - 10U);
                    EXPECT_EQ(t.render_end_x, std::min(t.core_end_x + 10U, w));
                    EXPECT_EQ(t.render_end_y, std::min(t.core_end_y + 10U, h));
                    if (tiles.size() == 1U) {
                        EXPECT_EQ(t, (GaussianSplatTrainingTile{0, 0, w, h, 0, 0, w, h}));
                    }
                    if (limit.tile_width != 0U) {
                        EXPECT_LE(t.render_end_x - t.render_begin_x, limit.tile_width);
                        EXPECT_LE(t.render_end_y - t.render_begin_y, limit.tile_height);
                    }
                    widest = std::max(widest, t.render_end_x - t.render_begin_x);
                    tallest = std::max(tallest, t.render_end_y - t.render_begin_y);
                }
                EXPECT_TRUE(std::all_of(owners.begin(), owners.end(), [](int n) { return n == 1; }))
                    << w << "x" << h << " limit " << limit.tile_width << "x" << limit.tile_height;
                EXPECT_EQ(maximumGaussianSplatTrainingTileRasterExtent(w, h, limit),
                          (std::pair<std::uint32_t, std::uint32_t>{widest, tallest}));
            }
        }
    }
    // Core widths along one axis differ by at most one pixel.
    const auto ranges = makeAxisPlan(1000, 64);
    std::uint32_t smallest = 1000;
    std::uint32_t largest = 0;
    for (const Range& r : ranges) {
        smallest = std::min(smallest, r.core_end - r.core_begin);
        largest = std::max(largest, r.core_end - r.core_begin);
    }
    EXPECT_LE(largest - smallest, 1U);
}

TEST(GaussianSplatTrainingTilePlan, LimitPerMemoryMode) {
    using Mode = GaussianSplatVramMode;
    const GaussianSplatTrainingTileConfig bad[] = {{0, 5}, {5, 0}, {20, 2048}, {2048, 20}};
    for (const GaussianSplatTrainingTileConfig& request : bad) {
        EXPECT_EQ(resolveGaussianSplatTrainingTileConfig(Mode::LegacyBaseline, request),
                  (GaussianSplatTrainingTileConfig{0, 0}));
        for (const Mode mode : {Mode::Compressed, Mode::StrongCompressed, Mode::DiagnosticTiledAccumulation,
                                Mode::DiagnosticTiledAllBf16Moments}) {
            EXPECT_EQ(failure([&] { resolveGaussianSplatTrainingTileConfig(mode, request); }),
                      "isValidGaussianSplatTrainingTileConfig(requested)");
        }
    }
    EXPECT_EQ(resolveGaussianSplatTrainingTileConfig(Mode::LegacyBaseline, {512, 512}),
              (GaussianSplatTrainingTileConfig{0, 0}));
    EXPECT_EQ(resolveGaussianSplatTrainingTileConfig(Mode::Compressed, {0, 0}),
              (GaussianSplatTrainingTileConfig{2048, 2048}));
    EXPECT_EQ(resolveGaussianSplatTrainingTileConfig(Mode::DiagnosticTiledAllBf16Moments, {21, 900}),
              (GaussianSplatTrainingTileConfig{21, 900}));
    EXPECT_EQ(failure([] { resolveGaussianSplatTrainingTileConfig(static_cast<Mode>(5), {0, 0}); }),
              "isValidGaussianSplatVramMode(mode)");
}

TEST(GaussianSplatTrainingTilePlan, RefusedInputs) {
    const std::string plan_check =
        "full_width > 0U && full_height > 0U && isValidGaussianSplatTrainingTileConfig(config)";
    EXPECT_EQ(failure([] { makeAxisPlan(0, 2048); }), "full_extent > 0U");
    EXPECT_EQ(failure([] { makeAxisPlan(100, 20); }),
              "maximum_render_extent >= kGaussianSplatMinimumTrainingTileExtent");
    EXPECT_EQ(failure([] { makeAxisPlan(20, 20); }), "");
    EXPECT_EQ(failure([] { makeGaussianSplatTrainingTilePlan(0, 10, {}); }), plan_check);
    EXPECT_EQ(failure([] { makeGaussianSplatTrainingTilePlan(10, 10, {0, 30}); }), plan_check);
    EXPECT_EQ(failure([] { maximumGaussianSplatTrainingTileRasterExtent(10, 0, {}); }), plan_check);
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::trainer
