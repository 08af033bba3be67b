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

// The 4000 x 3000 photo, phase d = 2 at offsets (1, 0), limit 1024: tile 1
// (row 0, column 1) of the 2000 x 1500 active raster.
TEST(GaussianSplatTrainingTileMaterialisation, WorkedDilatedTile) {
    GaussianSplatCamera camera;
    camera.image_id = "p";
    camera.image_width = 4000;
    camera.image_height = 3000;
    camera.fx = camera.fy = 3000.0;
    camera.cx = 2001.5;
    camera.cy = 1499.25;
    camera.consumed_image_radius_pixels = 1800.0;
    TurboGsDilatedPhase fixed;
    fixed.dilation = 2;
    fixed.offset_x = 1;
    fixed.offset_y = 0;
    fixed.reference_width = 4000;
    fixed.reference_height = 3000;
    fixed.render_width = turboGsDilatedExtent(4000, 1, 2);
    fixed.render_height = turboGsDilatedExtent(3000, 0, 2);
    const GaussianSplatActiveTrainingRaster raster = makeGaussianSplatActiveTrainingRaster(4000, 3000, &fixed);
    EXPECT_EQ(raster.active_width, 2000U);
    EXPECT_EQ(raster.active_height, 1500U);
    const std::vector<GaussianSplatTrainingTile> plan =
        makeGaussianSplatTrainingTilePlan(2000, 1500, GaussianSplatTrainingTileConfig{1024, 1024});
    ASSERT_EQ(plan.size(), 4U);
    const GaussianSplatTrainingTile& tile = plan[1];
    EXPECT_EQ(tile, (GaussianSplatTrainingTile{1000, 0, 2000, 750, 990, 0, 2000, 760}));

    const GaussianSplatCamera tile_camera = makeGaussianSplatTiledProjectionCamera(camera, tile, 2);
    EXPECT_EQ(tile_camera.image_width, 2020U);
    EXPECT_EQ(tile_camera.image_height, 1520U);
    EXPECT_DOUBLE_EQ(tile_camera.cx, 2001.5 - 1980.0);
    EXPECT_DOUBLE_EQ(tile_camera.cy, 1499.25);
    EXPECT_EQ(tile_camera.consumed_image_radius_pixels, 0.0);
    EXPECT_EQ(tile_camera.fx, camera.fx);
    EXPECT_EQ(tile_camera.image_id, "p");

    const TurboGsDilatedPhase tiled = makeGaussianSplatTiledPhase(fixed, tile, tile_camera);
    EXPECT_EQ(tiled.reference_width, 2020U);
    EXPECT_EQ(tiled.reference_height, 1520U);
    EXPECT_EQ(tiled.render_width, 1010U);
    EXPECT_EQ(tiled.render_height, 760U);
    EXPECT_EQ(tiled.offset_x, 1U);

    const GaussianSplatTiledStepControl control = makeGaussianSplatTiledStepControl(raster, tile, 1, 4);
    EXPECT_EQ(control.loss_normalization_pixel_count, 3000000U);
    EXPECT_EQ(control.active_render_begin_x, 990U);
    EXPECT_EQ(control.active_core_begin_x, 1000U);
    EXPECT_EQ(control.active_core_end_y, 750U);
    EXPECT_EQ(control.source_projection_reference_width, 4000U);
    EXPECT_EQ(control.source_projection_crop_begin_x, 1980U);
    EXPECT_EQ(control.source_projection_crop_begin_y, 0U);
    EXPECT_FALSE(control.last());
    EXPECT_TRUE(makeGaussianSplatTiledStepControl(raster, plan[3], 3, 4).last());

    // A tile camera that disagrees with the tile's extent.
    GaussianSplatCamera narrow = tile_camera;
    narrow.image_width = 2000;
    EXPECT_EQ(failure([&] { makeGaussianSplatTiledPhase(fixed, tile, narrow); })
                  .rfind("result.dilation >= 1U && result.offset_x < result.dilation", 0),
              0U);
    EXPECT_EQ(failure([&] { makeGaussianSplatTiledStepControl(raster, tile, 0, 1); })
                  .rfind("tile_count > 1U && tile_index < tile_count", 0),
              0U);
}

// Byte (pixel x, y, channel c) of a target is (7 x + 13 y + c) mod 256.
std::vector<std::uint8_t> patterned(std::size_t width, std::size_t height, std::size_t channels) {
    std::vector<std::uint8_t> bytes(width * height * channels);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            for (std::size_t c = 0; c < channels; ++c) {
                bytes[(y * width + x) * channels + c] = static_cast<std::uint8_t>(7 * x + 13 * y + c);
            }
        }
    }
    return bytes;
}

TEST(GaussianSplatTrainingTileMaterialisation, CopiesTheRenderWindowIntoTheScratchWithoutAllocating) {
    GaussianSplatCamera camera;
    camera.image_width = 50;
    camera.image_height = 40;
    camera.cx = 25.0;
    camera.cy = 20.0;
    const auto plan = makeGaussianSplatTrainingTilePlan(50, 40, GaussianSplatTrainingTileConfig{30, 30});
    ASSERT_GT(plan.size(), 1U);
    const auto largest = maximumGaussianSplatTrainingTileRasterExtent(50, 40, GaussianSplatTrainingTileConfig{30, 30});
    GaussianSplatTrainingTileScratch scratch;
    scratch.preallocate(largest.first, largest.second, true);
    const std::uint8_t* rgb_storage = scratch.target_rgb.data();
    const std::uint8_t* rgba_storage = scratch.masked_target_rgba.data();
    const std::vector<std::uint8_t> rgb = patterned(50, 40, 3);
    const std::vector<std::uint8_t> rgba = patterned(50, 40, 4);
    const GaussianSplatActiveTrainingRaster raster = makeGaussianSplatActiveTrainingRaster(50, 40, nullptr);
    EXPECT_EQ(raster.dilation, 1U);
    EXPECT_EQ(raster.active_width, 50U);
    for (const GaussianSplatTrainingTile& tile : plan) {
        const GaussianSplatMaterializedTrainingTile m =
            materializeGaussianSplatTrainingTile(camera, rgb, &rgba, nullptr, tile, scratch);
        const std::size_t rw = tile.render_end_x - tile.render_begin_x;
        const std::size_t rh = tile.render_end_y - tile.render_begin_y;
        ASSERT_EQ(m.target_rgb->size(), rw * rh * 3);
        ASSERT_NE(m.masked_target_rgba, nullptr);
        EXPECT_EQ(m.camera.image_width, rw);
        EXPECT_EQ(m.camera.cx, 25.0 - tile.render_begin_x);
        for (std::size_t y = 0; y < rh; ++y) {
            for (std::size_t x = 0; x < rw; ++x) {
                const std::size_t sx = tile.render_begin_x + x;
                const std::size_t sy = tile.render_begin_y + y;
                ASSERT_EQ((*m.target_rgb)[(y * rw + x) * 3 + 2], rgb[(sy * 50 + sx) * 3 + 2]);
                ASSERT_EQ((*m.masked_target_rgba)[(y * rw + x) * 4 + 3], rgba[(sy * 50 + sx) * 4 + 3]);
            }
        }
        EXPECT_EQ(scratch.target_rgb.data(), rgb_storage) << "the scratch was reallocated";
        EXPECT_EQ(scratch.masked_target_rgba.data(), rgba_storage);
    }
    // Without a masked target the masked scratch is emptied and not handed out.
    const GaussianSplatMaterializedTrainingTile plain =
        materializeGaussianSplatTrainingTile(camera, rgb, nullptr, nullptr, plan[0], scratch);
    EXPECT_EQ(plain.masked_target_rgba, nullptr);
    EXPECT_TRUE(scratch.masked_target_rgba.empty());

    // A scratch too small for the tile is refused, not grown.
    GaussianSplatTrainingTileScratch small;
    small.preallocate(10, 10, false);
    EXPECT_EQ(failure([&] { materializeGaussianSplatTrainingTile(camera, rgb, nullptr, nullptr, plan[0], small); })
                  .rfind("width > 0U && height > 0U && dilation >= 1U && tile.core_begin_x < tile.core_end_x", 0),
              0U);
    const std::vector<std::uint8_t> short_rgb(50 * 40 * 3 - 1);
    EXPECT_FALSE(failure([&] {
                     materializeGaussianSplatTrainingTile(camera, short_rgb, nullptr, nullptr, plan[0], scratch);
                 }).empty());
    EXPECT_FALSE(failure([&] { scratch.preallocate(0, 10, false); }).empty());
}

TEST(GaussianSplatTrainingTileMaterialisation, RefusedRastersAndCameras) {
    const TurboGsDilatedPhase other = turboGsDilatedPhase(100, 80, 2, 0, 0);
    EXPECT_EQ(failure([&] { makeGaussianSplatActiveTrainingRaster(101, 80, &other); })
                  .rfind("result.active_width > 0U && result.active_height > 0U", 0),
              0U);
    EXPECT_FALSE(failure([] { makeGaussianSplatActiveTrainingRaster(0, 80, nullptr); }).empty());
    GaussianSplatTrainingTile tile{0, 0, 10, 10, 0, 0, 10, 10};
    EXPECT_EQ(failure([&] { makeGaussianSplatTiledProjectionCamera(GaussianSplatCamera{}, tile, 0); })
                  .rfind("dilation >= 1U && source_begin_x <= std::numeric_limits<std::uint32_t>::max()", 0),
              0U);
    tile.render_begin_x = 3000000000U;
    tile.render_end_x = 3000000010U;
    EXPECT_FALSE(failure([&] { makeGaussianSplatTiledProjectionCamera(GaussianSplatCamera{}, tile, 2); }).empty());
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::trainer
