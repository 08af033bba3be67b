#include "algorithms/gaussian_splatting/renderer/kernels/cu/rasterize_math.h"

#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/tile_mapping_math.h"
#include "render_test_uniforms.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer {
namespace {

using namespace kernels;

TEST(RasterizeMath, MortonOrderCoversTheTileAndAWarpIsAnEightByFourPatch) {
    std::set<std::pair<std::uint32_t, std::uint32_t>> seen;
    for (std::uint32_t t = 0; t < 256; ++t) {
        seen.insert({mortonLocalX(t), mortonLocalY(t)});
        EXPECT_LT(mortonLocalX(t), 16U);
        EXPECT_LT(mortonLocalY(t), 16U);
    }
    EXPECT_EQ(seen.size(), 256U);
    for (std::uint32_t warp = 0; warp < 8; ++warp) {
        std::uint32_t min_x = 16, max_x = 0, min_y = 16, max_y = 0;
        for (std::uint32_t lane = 0; lane < 32; ++lane) {
            const std::uint32_t t = warp * 32 + lane;
            min_x = std::min(min_x, mortonLocalX(t));
            max_x = std::max(max_x, mortonLocalX(t));
            min_y = std::min(min_y, mortonLocalY(t));
            max_y = std::max(max_y, mortonLocalY(t));
        }
        EXPECT_EQ(max_x - min_x + 1, 8U);
        EXPECT_EQ(max_y - min_y + 1, 4U);
    }
}

TEST(RasterizeMath, TileOffsetsSkipFillerAndLeaveEmptyTilesCleared) {
    const std::uint32_t tiles = 5;
    const std::vector<std::uint32_t> sorted = {0, 0, 2, 2, 2, 4, tiles, tiles};
    std::vector<std::uint32_t> offsets(2 * tiles, 0U);
    for (std::uint32_t i = 0; i < sorted.size(); ++i) {
        tileOffsetsAt(sorted.data(), offsets.data(), i, static_cast<std::uint32_t>(sorted.size()), tiles);
    }
    EXPECT_EQ(offsets, (std::vector<std::uint32_t>{0, 2, 0, 0, 2, 5, 0, 0, 5, 6}));
    // The last real intersection closes its tile at n.
    const std::vector<std::uint32_t> last = {1, 3, 3};
    std::vector<std::uint32_t> offsets2(2 * tiles, 0U);
    for (std::uint32_t i = 0; i < last.size(); ++i) {
        tileOffsetsAt(last.data(), offsets2.data(), i, 3, tiles);
    }
    EXPECT_EQ(offsets2, (std::vector<std::uint32_t>{0, 0, 0, 1, 0, 0, 1, 3, 0, 0}));
}

// A record centred on the sample with a tight conic.
std::vector<float> record(float alpha, float r, float g, float b) {
    return {10.5F, 10.5F, 1.0F, 0.0F, 1.0F, alpha, r, g, b};
}

TEST(RasterizeMath, BlendingRules) {
    const float background[3] = {0.2F, 0.4F, 0.6F};
    {
        // An empty run: background and alpha 0, depth unset.
        PixelBlend s = startPixelBlend();
        float rgba[4];
        finishPixel(s, background, rgba);
        EXPECT_EQ(rgba[0], 0.2F);
        EXPECT_EQ(rgba[3], 0.0F);
        EXPECT_EQ(finishedDepth(s), kUnsetDepth);
        EXPECT_EQ(packRgba8(rgba) >> 24, 0U);
    }
    {
        // Alpha 1 is capped at 0.999: the background shows with 0.001.
        PixelBlend s = startPixelBlend();
        const std::vector<float> r = record(1.0F, 1.0F, 0.0F, 0.0F);
        blendRecord(s, r.data(), 10.5F, 10.5F, false, 0.0F, 0.5F);
        float rgba[4];
        finishPixel(s, background, rgba);
        EXPECT_NEAR(s.transmittance, 0.001F, 1e-7);
        EXPECT_NEAR(rgba[0], 0.999F + 0.001F * 0.2F, 1e-6);
        EXPECT_NEAR(rgba[3], 0.999F, 1e-6);
        // The next opaque splat would bring T to 1e-6: not added, pixel finished.
        const std::vector<float> second = record(1.0F, 0.0F, 1.0F, 0.0F);
        blendRecord(s, second.data(), 10.5F, 10.5F, false, 0.0F, 0.5F);
        EXPECT_TRUE(s.finished);
        EXPECT_EQ(s.colour[1], 0.0F);
        EXPECT_NEAR(s.transmittance, 0.001F, 1e-7);
    }
    {
        // Depth of the first splat after which 1 - T >= threshold, including
        // a splat that finishes the pixel.
        PixelBlend s = startPixelBlend();
        const std::vector<float> faint = record(0.3F, 1.0F, 1.0F, 1.0F);
        blendRecord(s, faint.data(), 10.5F, 10.5F, true, 1.0F, 0.5F);
        EXPECT_EQ(s.depth, kUnsetDepth);
        blendRecord(s, faint.data(), 10.5F, 10.5F, true, 2.0F, 0.5F);
        EXPECT_EQ(s.depth, 2.0F);
        PixelBlend opaque = startPixelBlend();
        const std::vector<float> solid = record(1.0F, 1.0F, 1.0F, 1.0F);
        blendRecord(opaque, solid.data(), 10.5F, 10.5F, true, 3.0F, 0.5F);
        blendRecord(opaque, solid.data(), 10.5F, 10.5F, true, 4.0F, 0.5F);
        EXPECT_TRUE(opaque.finished);
        EXPECT_EQ(opaque.depth, 3.0F);
        PixelBlend high = startPixelBlend();
        blendRecord(high, faint.data(), 10.5F, 10.5F, true, 5.0F, 0.9999F);
        blendRecord(high, solid.data(), 10.5F, 10.5F, true, 6.0F, 0.9999F);
        blendRecord(high, solid.data(), 10.5F, 10.5F, true, 7.0F, 0.9999F);
        EXPECT_TRUE(high.finished);
        EXPECT_EQ(high.depth, 7.0F);
    }
    {
        // Negative colours add nothing; colours above 1 saturate only when packed.
        PixelBlend s = startPixelBlend();
        const std::vector<float> r = record(0.5F, -3.0F, 4.0F, 0.5F);
        blendRecord(s, r.data(), 10.5F, 10.5F, false, 0.0F, 0.5F);
        EXPECT_EQ(s.colour[0], 0.0F);
        EXPECT_EQ(s.colour[1], 2.0F);
        float rgba[4];
        const float black[3] = {0.0F, 0.0F, 0.0F};
        finishPixel(s, black, rgba);
        EXPECT_EQ(packRgba8(rgba), 0x8040FF00U);
    }
    {
        // A record behind the sample's threshold is skipped.
        PixelBlend s = startPixelBlend();
        const std::vector<float> far = {100.0F, 100.0F, 1.0F, 0.0F, 1.0F, 1.0F, 1.0F, 1.0F, 1.0F};
        blendRecord(s, far.data(), 10.5F, 10.5F, false, 0.0F, 0.5F);
        EXPECT_EQ(s.transmittance, 1.0F);
    }
}

TEST(TileMappingMath, EverySplatWritesExactlyItsShare) {
    test::TestCamera c;
    c.width = 64;
    c.height = 64;
    RenderUniforms u = test::makeTestUniforms(c);
    u.data[slot::kAntialiasOrVisibleOrBackgroundB] = 1U;
    const std::uint32_t filler = 16U;
    // A round record at (20, 20) reaching about 9 pixels.
    const float rec[9] = {20.0F, 20.0F, 0.1F, 0.0F, 0.1F, 1.0F, 0, 0, 0};

    const std::vector<std::uint32_t> many = {6};  // more than the 4 tiles it touches
    std::vector<std::uint32_t> ids(6, 99U), compact(6, 99U);
    u.data[slot::kForceOpaqueOrTrustOrOutputMode] = 0U;
    mapSplatToTiles(u, rec, many.data(), 0, ids.data(), compact.data());
    EXPECT_EQ(ids, (std::vector<std::uint32_t>{0, 1, 4, 5, filler, filler}));
    EXPECT_EQ(compact, std::vector<std::uint32_t>(6, 0U));

    const std::vector<std::uint32_t> few = {2};  // trusted count smaller than the tiles passing
    std::vector<std::uint32_t> ids2(2, 99U), compact2(2, 99U);
    u.data[slot::kForceOpaqueOrTrustOrOutputMode] = 1U;
    mapSplatToTiles(u, rec, few.data(), 0, ids2.data(), compact2.data());
    EXPECT_EQ(ids2, (std::vector<std::uint32_t>{0, 1}));

    // Slot k > 0 starts at the previous cumulative count; an opacity of 0
    // (L = -inf) reaches no tile, so the share is all filler.
    const float none[9] = {20.0F, 20.0F, 0.1F, 0.0F, 0.1F, 0.0F, 0, 0, 0};
    const std::vector<std::uint32_t> cumulative = {3, 5};
    std::vector<std::uint32_t> ids3(5, 99U), compact3(5, 99U);
    mapSplatToTiles(u, none, cumulative.data(), 1, ids3.data(), compact3.data());
    EXPECT_EQ(ids3, (std::vector<std::uint32_t>{99, 99, 99, filler, filler}));
    EXPECT_EQ(compact3[4], 1U);
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::renderer
