// Depth map packs whose level records claim sizes no depth map has, or more
// than their tiles deliver, are refused without first allocating the claimed
// raster; real packs read back level by level.

#include "project/project_format/packs/depth_map_pack_reader.h"
#include "project/project_format/packs/depth_map_pack_writer.h"

#include "pack_test_support.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrivan::format {
namespace {

using domain::DepthMapLevel;
using packtest::Bytes;
using packtest::ByteWriter;

// The pyramid a caller builds: halve (rounding up) down to 1 x 1.
std::vector<DepthMapLevel> pyramid(std::uint32_t width, std::uint32_t height) {
    std::vector<DepthMapLevel> levels;
    DepthMapLevel level{0, width, height, 1000.0, 1010.0, 640.5, 360.25, 0};
    while (true) {
        levels.push_back(level);
        if (level.width == 1 && level.height == 1) {
            return levels;
        }
        level.level += 1;
        level.width = depthMapHalfSide(level.width);
        level.height = depthMapHalfSide(level.height);
        level.fx *= 0.5;
        level.fy *= 0.5;
        level.cx *= 0.5;
        level.cy *= 0.5;
    }
}

// A version 3 pack that passes every structural check of the reader for a
// pyramid from width x height down: header, camera record, level records,
// one index entry per tile with the sizes the tile grid gives, and tiles of
// one stored byte each, so that no tile decodes. A few hundred kilobytes
// claim a level of any size.
Bytes forgedPack(std::uint32_t width, std::uint32_t height) {
    const std::vector<DepthMapLevel> levels = pyramid(width, height);
    const std::string cameraId = "cam";
    std::uint64_t tileCount = 0;
    for (const DepthMapLevel& level : levels) {
        tileCount += static_cast<std::uint64_t>(depthMapTilesAlong(level.width)) * depthMapTilesAlong(level.height);
    }
    const std::uint64_t indexOffset = 128 + 16 + cameraId.size() + 56 * levels.size();
    const std::uint64_t payloadOffset = indexOffset + 52 * tileCount;
    const std::uint64_t total = payloadOffset + tileCount;

    packtest::HeaderFields header;
    header.magic = "QDDEPTH";
    header.major = 3;
    header.formatWord = 2;
    header.total = total;
    header.payloadOffset = payloadOffset;
    header.payloadSize = total - payloadOffset;
    header.indexOffset = indexOffset;
    header.indexSize = 52 * tileCount;
    ByteWriter w;
    w.raw(packtest::headerBytes(header));
    w.u32(static_cast<std::uint32_t>(cameraId.size())).u32(static_cast<std::uint32_t>(levels.size())).u64(tileCount);
    w.text(cameraId);
    for (const DepthMapLevel& level : levels) {
        w.u32(level.level).u32(level.width).u32(level.height).u32(0);
        w.f64(level.fx).f64(level.fy).f64(level.cx).f64(level.cy).u64(0);
    }
    std::uint64_t offset = payloadOffset;
    for (const DepthMapLevel& level : levels) {
        for (std::uint32_t ty = 0; ty < depthMapTilesAlong(level.height); ++ty) {
            for (std::uint32_t tx = 0; tx < depthMapTilesAlong(level.width); ++tx) {
                const std::uint32_t tileWidth = std::min(level.width - kDepthMapTileSide * tx, kDepthMapTileSide);
                const std::uint32_t tileHeight = std::min(level.height - kDepthMapTileSide * ty, kDepthMapTileSide);
                w.u32(level.level).u32(tx).u32(ty).u32(tileWidth).u32(tileHeight);
                w.u64(offset).u64(1).u64(16 + 4 * static_cast<std::uint64_t>(tileWidth) * tileHeight).u64(0);
                ++offset;
            }
        }
    }
    w.zeros(static_cast<std::size_t>(tileCount));
    return w.bytes();
}

// Peak resident memory of this process since the last reset, from the
// kernel's own account; nothing where the reset is not offered.
class PeakResidentMemory {
public:
    static bool reset() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

    static std::optional<std::uint64_t> bytes() {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("VmHWM:", 0) == 0) {
                return std::stoull(line.substr(6)) * 1024;
            }
        }
        return std::nullopt;
    }
};

class DepthMapPackReaderTest : public ::testing::Test {
protected:
    packtest::TempFolder folder_;
};

TEST_F(DepthMapPackReaderTest, ForgedPacksAreRefusedBeforeTheirRasterIsAllocated) {
    // The forged packs themselves pass every check: with honest sizes they
    // open, and only reading a level finds that no tile decodes.
    const auto small = folder_ / "small.qddepth";
    packtest::writeFileBytes(small, forgedPack(600, 300));
    const DepthMapPackReader smallReader(small);
    ASSERT_TRUE(smallReader.isValid());
    EXPECT_FALSE(smallReader.readLevel(0, {}).has_value());

    // A level beyond a gigapixel is no depth map of a photograph: the pack
    // is not valid (it used to open, and reading the level asked for a
    // 5 GiB raster).
    const auto beyond = folder_ / "beyond.qddepth";
    packtest::writeFileBytes(beyond, forgedPack(32769, 32768));
    EXPECT_FALSE(DepthMapPackReader(beyond).isValid());
    const auto atLimit = folder_ / "at-limit.qddepth";
    packtest::writeFileBytes(atLimit, forgedPack(32768, 32768));
    EXPECT_TRUE(DepthMapPackReader(atLimit).isValid());

    // 20000 x 20000 is within the limit; its first tile does not decode, so
    // reading the level must fail without having filled the 2 GB raster
    // with zeros first.
    const auto huge = folder_ / "huge.qddepth";
    packtest::writeFileBytes(huge, forgedPack(20000, 20000));
    const DepthMapPackReader hugeReader(huge);
    ASSERT_TRUE(hugeReader.isValid());
    if (!PeakResidentMemory::reset()) {
        GTEST_SKIP() << "peak resident memory cannot be reset here";
    }
    const std::optional<std::uint64_t> before = PeakResidentMemory::bytes();
    int progressCalls = 0;
    EXPECT_FALSE(hugeReader.readLevel(0, [&](std::uint64_t, std::uint64_t) { ++progressCalls; }).has_value());
    const std::optional<std::uint64_t> after = PeakResidentMemory::bytes();
    EXPECT_EQ(progressCalls, 0);
    ASSERT_TRUE(before && after);
    EXPECT_LT(*after - *before, std::uint64_t{256} << 20) << "peak resident memory grew by " << (*after - *before);
}

// readLevel takes the raster's rows into use band by band; every band of
// every level must land where it belongs.
TEST_F(DepthMapPackReaderTest, LevelsReadBackWithEveryTileInPlace) {
    // 600 x 520: a 3 x 3 tile grid whose last column and row are partial.
    std::vector<DepthMapLevel> levels = pyramid(600, 520);
    const auto depthAt = [](std::uint32_t level, std::uint32_t x, std::uint32_t y) {
        return (x + 3 * y + level) % 7 == 0 ? 0.0F : 1.0F + static_cast<float>(x) + 1024.0F * static_cast<float>(y);
    };
    const auto confidenceAt = [&](std::uint32_t level, std::uint32_t x, std::uint32_t y) {
        return depthAt(level, x, y) == 0.0F ? std::uint8_t{0} : static_cast<std::uint8_t>(x ^ y);
    };
    for (DepthMapLevel& level : levels) {
        for (std::uint32_t y = 0; y < level.height; ++y) {
            for (std::uint32_t x = 0; x < level.width; ++x) {
                level.validPixelCount += depthAt(level.level, x, y) != 0.0F ? 1U : 0U;
            }
        }
    }
    const auto path = folder_ / "real.qddepth";
    {
        DepthMapPackWriter writer(path);
        writer.beginCamera("cam-1", levels);
        for (const DepthMapLevel& level : levels) {
            for (std::uint32_t ty = 0; ty < depthMapTilesAlong(level.height); ++ty) {
                for (std::uint32_t tx = 0; tx < depthMapTilesAlong(level.width); ++tx) {
                    const std::uint32_t w = std::min(level.width - kDepthMapTileSide * tx, kDepthMapTileSide);
                    const std::uint32_t h = std::min(level.height - kDepthMapTileSide * ty, kDepthMapTileSide);
                    std::vector<float> depth;
                    std::vector<std::uint8_t> confidence;
                    for (std::uint32_t y = 0; y < h; ++y) {
                        for (std::uint32_t x = 0; x < w; ++x) {
                            depth.push_back(depthAt(level.level, kDepthMapTileSide * tx + x, kDepthMapTileSide * ty + y));
                            confidence.push_back(
                                confidenceAt(level.level, kDepthMapTileSide * tx + x, kDepthMapTileSide * ty + y));
                        }
                    }
                    writer.addTile(DepthMapPackTile{level.level, tx, ty, w, h, depth, confidence});
                }
            }
        }
        writer.finish();
    }

    const DepthMapPackReader reader(path);
    ASSERT_TRUE(reader.isValid());
    for (const DepthMapLevel& level : levels) {
        SCOPED_TRACE(level.level);
        std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
        const auto raster =
            reader.readLevel(level.level, [&](std::uint64_t done, std::uint64_t all) { progress.emplace_back(done, all); });
        ASSERT_TRUE(raster.has_value());
        ASSERT_EQ(raster->depth.size(), static_cast<std::size_t>(level.width) * level.height);
        ASSERT_EQ(raster->confidence.size(), raster->depth.size());
        const std::uint64_t tiles =
            static_cast<std::uint64_t>(depthMapTilesAlong(level.width)) * depthMapTilesAlong(level.height);
        ASSERT_EQ(progress.size(), tiles);
        EXPECT_EQ(progress.back(), std::pair(tiles, tiles));
        for (std::uint32_t y = 0; y < level.height; ++y) {
            for (std::uint32_t x = 0; x < level.width; ++x) {
                const std::size_t at = static_cast<std::size_t>(y) * level.width + x;
                const float expected = expandDepthFrom24Bits(reduceDepthTo24Bits(depthAt(level.level, x, y)));
                ASSERT_EQ(raster->depth[at], expected) << x << "," << y;
                ASSERT_EQ(raster->confidence[at], confidenceAt(level.level, x, y)) << x << "," << y;
            }
        }
    }
}

}  // namespace
}  // namespace kestrivan::format
