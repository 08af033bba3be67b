#include "project/project_format/packs/depth_map_pack_writer.h"

#include "base/rassert/rassert.h"
#include "pack_test_support.h"

#include <zstd.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace kestrivan::format {
namespace {

using base::rassert::RuntimeAssertError;
using domain::DepthMapLevel;
using packtest::Bytes;
using packtest::fieldAt;

// ------------------------------------------------------------ test helpers

// The pyramid a caller builds: halve (rounding up) down to 1 x 1.
std::vector<DepthMapLevel> pyramid(std::uint32_t width, std::uint32_t height, double fx = 1000.0,
                                   double fy = 1010.0, double cx = 640.5, double cy = 360.25) {
    std::vector<DepthMapLevel> levels;
    DepthMapLevel level{0, width, height, fx, fy, cx, cy, 0};
    while (true) {
        levels.push_back(level);
        if (level.width == 1 && level.height == 1) {
            return levels;
        }
        level.level += 1;
        level.width = (level.width + 1) / 2;
        level.height = (level.height + 1) / 2;
        level.fx *= 0.5;
        level.fy *= 0.5;
        level.cx *= 0.5;
        level.cy *= 0.5;
    }
}

struct TileData {
    std::uint32_t level = 0;
    std::uint32_t tileX = 0;
    std::uint32_t tileY = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<float> depth;
    std::vector<std::uint8_t> confidence;

    [[nodiscard]] DepthMapPackTile view() const {
        return DepthMapPackTile{level, tileX, tileY, width, height, depth, confidence};
    }
};

// Every tile of a pyramid in tile order, filled by `fill(level, x, y)`
// with pixel coordinates within the level.
template <typename Fill>
std::vector<TileData> tilesOf(const std::vector<DepthMapLevel>& levels, Fill fill) {
    std::vector<TileData> tiles;
    for (const DepthMapLevel& level : levels) {
        const std::uint32_t tilesX = (level.width + 255) / 256;
        const std::uint32_t tilesY = (level.height + 255) / 256;
        for (std::uint32_t ty = 0; ty < tilesY; ++ty) {
            for (std::uint32_t tx = 0; tx < tilesX; ++tx) {
                TileData tile;
                tile.level = level.level;
                tile.tileX = tx;
                tile.tileY = ty;
                tile.width = std::min(level.width - 256 * tx, 256U);
                tile.height = std::min(level.height - 256 * ty, 256U);
                for (std::uint32_t y = 0; y < tile.height; ++y) {
                    for (std::uint32_t x = 0; x < tile.width; ++x) {
                        const auto [depth, confidence] = fill(level.level, 256 * tx + x, 256 * ty + y);
                        tile.depth.push_back(depth);
                        tile.confidence.push_back(confidence);
                    }
                }
                tiles.push_back(std::move(tile));
            }
        }
    }
    return tiles;
}

// The checksum written out independently of the code under test.
std::uint64_t fnv1a(const Bytes& bytes) {
    std::uint64_t hash = 1469598103934665603ULL;
    for (const std::uint8_t b : bytes) {
        hash ^= b;
        hash *= 1099511628211ULL;
    }
    return hash;
}

struct ParsedIndexEntry {
    std::uint32_t level, tileX, tileY, width, height;
    std::uint64_t offset, storedSize, decodedSize, checksum;
};

struct ParsedPack {
    Bytes file;
    std::string cameraId;
    std::vector<DepthMapLevel> levels;
    std::vector<ParsedIndexEntry> index;
    std::uint64_t tileCount = 0;
    std::uint64_t indexOffset = 0;
    std::uint64_t payloadOffset = 0;
};

ParsedPack parsePack(const std::filesystem::path& path) {
    ParsedPack pack;
    pack.file = packtest::readFileBytes(path);
    const Bytes& f = pack.file;
    const std::uint32_t idLength = fieldAt<std::uint32_t>(f, 128);
    const std::uint32_t levelCount = fieldAt<std::uint32_t>(f, 132);
    pack.tileCount = fieldAt<std::uint64_t>(f, 136);
    pack.cameraId.assign(f.begin() + 144, f.begin() + 144 + idLength);
    std::size_t at = 144 + idLength;
    for (std::uint32_t i = 0; i < levelCount; ++i, at += 56) {
        DepthMapLevel level;
        level.level = fieldAt<std::uint32_t>(f, at);
        level.width = fieldAt<std::uint32_t>(f, at + 4);
        level.height = fieldAt<std::uint32_t>(f, at + 8);
        EXPECT_EQ(fieldAt<std::uint32_t>(f, at + 12), 0U);
        level.fx = std::bit_cast<double>(fieldAt<std::uint64_t>(f, at + 16));
        level.fy = std::bit_cast<double>(fieldAt<std::uint64_t>(f, at + 24));
        level.cx = std::bit_cast<double>(fieldAt<std::uint64_t>(f, at + 32));
        level.cy = std::bit_cast<double>(fieldAt<std::uint64_t>(f, at + 40));
        level.validPixelCount = fieldAt<std::uint64_t>(f, at + 48);
        pack.levels.push_back(level);
    }
    pack.indexOffset = at;
    for (std::uint64_t i = 0; i < pack.tileCount; ++i, at += 52) {
        pack.index.push_back({fieldAt<std::uint32_t>(f, at), fieldAt<std::uint32_t>(f, at + 4),
                              fieldAt<std::uint32_t>(f, at + 8), fieldAt<std::uint32_t>(f, at + 12),
                              fieldAt<std::uint32_t>(f, at + 16), fieldAt<std::uint64_t>(f, at + 20),
                              fieldAt<std::uint64_t>(f, at + 28), fieldAt<std::uint64_t>(f, at + 36),
                              fieldAt<std::uint64_t>(f, at + 44)});
    }
    pack.payloadOffset = at;
    return pack;
}

Bytes decompressTile(const ParsedPack& pack, const ParsedIndexEntry& entry) {
    Bytes decoded(entry.decodedSize);
    const std::size_t got =
        ZSTD_decompress(decoded.data(), decoded.size(), pack.file.data() + entry.offset, entry.storedSize);
    EXPECT_FALSE(ZSTD_isError(got)) << ZSTD_getErrorName(got);
    EXPECT_EQ(got, decoded.size());
    return decoded;
}

// Undoes the byte planes and the row differences of a decoded payload.
TileData decodeTile(const Bytes& payload, std::uint32_t width, std::uint32_t height) {
    TileData tile;
    tile.level = fieldAt<std::uint32_t>(payload, 0);
    tile.tileX = fieldAt<std::uint32_t>(payload, 4);
    tile.tileY = fieldAt<std::uint32_t>(payload, 8);
    tile.width = width;
    tile.height = height;
    const std::size_t n = std::size_t{width} * height;
    EXPECT_EQ(fieldAt<std::uint32_t>(payload, 12), n);
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = payload.data() + 16 + 3 * width * y;
        std::uint32_t value = 0;
        std::uint8_t confidence = 0;
        for (std::uint32_t x = 0; x < width; ++x) {
            const std::uint32_t diff = (std::uint32_t{row[x]} << 16) | (std::uint32_t{row[width + x]} << 8) |
                                       row[2 * width + x];
            value = (value + diff) & 0xFFFFFFU;
            tile.depth.push_back(std::bit_cast<float>(value << 8));
            confidence = static_cast<std::uint8_t>(confidence + payload[16 + 3 * n + width * y + x]);
            tile.confidence.push_back(confidence);
        }
    }
    return tile;
}

template <typename F>
RuntimeAssertError failureOf(F&& action) {
    try {
        action();
    } catch (const RuntimeAssertError& error) {
        return error;
    }
    ADD_FAILURE() << "expected a runtime check failure";
    return RuntimeAssertError("", 0, "", 0, "", "");
}

class DepthMapPackWriterTest : public ::testing::Test {
protected:
    std::filesystem::path packPath() const { return folder_ / "camera.qddepth"; }

    void writeAll(const std::vector<DepthMapLevel>& levels, const std::vector<TileData>& tiles,
                  const std::string& id = "camera-1") {
        DepthMapPackWriter writer(packPath());
        writer.beginCamera(id, levels);
        for (const TileData& tile : tiles) {
            writer.addTile(tile.view());
        }
        writer.finish();
    }

    packtest::TempFolder folder_;
};

// ------------------------------------------------------------------- tests

TEST(DepthMapPackLayoutTest, DepthReductionRoundsHalfUpAndKeepsValidDepthsNonZero) {
    struct Case {
        std::uint32_t bits;
        std::uint32_t stored;
    };
    const std::vector<Case> cases{
        {0x40490FDB, 0x404910},  // 3.14159265 -> 3.1416015625
        {0x7F7FFFFF, 0x7F7FFF},  // rounding would reach the infinity exponent
        {0x00000001, 0x000001},  // smallest subnormal: rounds to 0, kept valid
        {0x00000000, 0x000000},
        {0x80000000, 0x800000},  // -0 keeps its sign
        {0x3F800000, 0x3F8000},
        {0x3F80007F, 0x3F8000},  // below half: down
        {0x3F800080, 0x3F8001},  // half: up
        {0x7F800000, 0x7F8000},  // infinity
        {0x7F800001, 0x7F8001},  // a NaN whose payload lies only in the dropped bits stays a NaN
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bits);
        EXPECT_EQ(reduceDepthTo24Bits(std::bit_cast<float>(c.bits)), c.stored);
    }
    EXPECT_EQ(expandDepthFrom24Bits(0x404910), 3.1416015625F);
}

TEST(DepthMapPackLayoutTest, ChecksumUsesItsOwnBasis) {
    EXPECT_EQ(depthMapPackChecksum({}), 0x14650fb0739d0383ULL);
    const Bytes bytes{1, 2, 3, 250};
    EXPECT_EQ(depthMapPackChecksum(bytes), fnv1a(bytes));
}

TEST(DepthMapPackLayoutTest, PixelRulesAndNearlyEqual) {
    EXPECT_TRUE(isCanonicalDepth(0.0F));
    EXPECT_TRUE(isCanonicalDepth(-0.0F));
    EXPECT_FALSE(isValidDepth(0.0F));
    EXPECT_TRUE(isValidDepth(1e-40F));
    EXPECT_FALSE(isCanonicalDepth(-1.0F));
    EXPECT_FALSE(isCanonicalDepth(std::numeric_limits<float>::quiet_NaN()));
    EXPECT_FALSE(isCanonicalDepth(std::numeric_limits<float>::infinity()));
    EXPECT_TRUE(nearlyEqual(1.0, 1.0 + 1e-13));
    EXPECT_FALSE(nearlyEqual(1.0, 1.0 + 1e-11));
    EXPECT_TRUE(nearlyEqual(1e6, 1e6 * (1 + 5e-13)));
    EXPECT_FALSE(nearlyEqual(1e6, 1e6 + 1e-5));
    EXPECT_TRUE(nearlyEqual(1e-20, 0.0));
    EXPECT_EQ(depthMapTilesAlong(256), 1U);
    EXPECT_EQ(depthMapTilesAlong(257), 2U);
    EXPECT_EQ(depthMapTilesAlong(1), 1U);
}

TEST_F(DepthMapPackWriterTest, SinglePixelPackHasTheExactLayout) {
    const std::vector<DepthMapLevel> levels{{0, 1, 1, 2.0, 3.0, 0.5, 0.25, 1}};
    TileData tile{0, 0, 0, 1, 1, {3.14159265F}, {200}};
    writeAll(levels, {tile}, "cam");

    const ParsedPack pack = parsePack(packPath());
    const Bytes& f = pack.file;
    const std::uint64_t indexOffset = 128 + 16 + 3 + 56;
    const std::uint64_t payloadOffset = indexOffset + 52;
    ASSERT_EQ(pack.index.size(), 1U);
    const ParsedIndexEntry& entry = pack.index[0];
    const Bytes header(f.begin(), f.begin() + 128);
    EXPECT_EQ(header, packtest::headerBytes({.magic = "QDDEPTH",
                                             .major = 3,
                                             .formatWord = 2,
                                             .total = f.size(),
                                             .payloadOffset = payloadOffset,
                                             .payloadSize = f.size() - payloadOffset,
                                             .indexOffset = indexOffset,
                                             .indexSize = 52}));
    EXPECT_EQ(fieldAt<std::uint32_t>(f, 128), 3U);
    EXPECT_EQ(fieldAt<std::uint32_t>(f, 132), 1U);
    EXPECT_EQ(pack.tileCount, 1U);
    EXPECT_EQ(pack.cameraId, "cam");
    ASSERT_EQ(pack.levels.size(), 1U);
    EXPECT_EQ(pack.levels[0].fx, 2.0);
    EXPECT_EQ(pack.levels[0].cy, 0.25);
    EXPECT_EQ(pack.levels[0].validPixelCount, 1U);

    EXPECT_EQ(entry.offset, payloadOffset);
    EXPECT_EQ(entry.offset + entry.storedSize, f.size());
    EXPECT_EQ(entry.decodedSize, 20U);
    EXPECT_EQ(entry.width, 1U);
    const Bytes payload = decompressTile(pack, entry);
    const Bytes expected{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0x40, 0x49, 0x10, 200};
    EXPECT_EQ(payload, expected);
    EXPECT_EQ(entry.checksum, fnv1a(payload));
}

TEST_F(DepthMapPackWriterTest, RowDifferencesAreSplitIntoBytePlanes) {
    const auto levels = pyramid(3, 1);
    auto tiles = tilesOf(levels, [](std::uint32_t, std::uint32_t, std::uint32_t) {
        return std::pair{1.0F, std::uint8_t{0}};
    });
    tiles[0].depth = {std::bit_cast<float>(0x3F800000U), std::bit_cast<float>(0x3F800100U),
                      std::bit_cast<float>(0x3F7FFF00U)};
    tiles[0].confidence = {5, 3, 250};
    writeAll(levels, tiles);

    const ParsedPack pack = parsePack(packPath());
    const Bytes payload = decompressTile(pack, pack.index[0]);
    const Bytes planes(payload.begin() + 16, payload.end());
    const Bytes expected{0x3F, 0x00, 0xFF, 0x80, 0x00, 0xFF, 0x00, 0x01, 0xFE, 5, 254, 247};
    EXPECT_EQ(planes, expected);
}

TEST_F(DepthMapPackWriterTest, EveryTileDecodesBackToTheReducedInput) {
    // 600 x 300: a 3 x 2 tile grid whose last column and row are partial.
    const auto levels = pyramid(600, 300);
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> depth(0.5F, 80.0F);
    const auto tiles = tilesOf(levels, [&](std::uint32_t level, std::uint32_t x, std::uint32_t y) {
        if ((x * 7 + y * 3 + level) % 11 == 0) {
            return std::pair{(x % 2) == 0 ? 0.0F : -0.0F, std::uint8_t{0}};
        }
        return std::pair{depth(rng), static_cast<std::uint8_t>(rng())};
    });
    writeAll(levels, tiles);

    const ParsedPack pack = parsePack(packPath());
    ASSERT_EQ(pack.index.size(), tiles.size());
    EXPECT_EQ(fieldAt<std::uint64_t>(pack.file, packtest::kTotalAt), pack.file.size());
    std::uint64_t expectedOffset = pack.payloadOffset;
    for (std::size_t i = 0; i < tiles.size(); ++i) {
        SCOPED_TRACE(i);
        const ParsedIndexEntry& entry = pack.index[i];
        const TileData& input = tiles[i];
        EXPECT_EQ(entry.level, input.level);
        EXPECT_EQ(entry.tileX, input.tileX);
        EXPECT_EQ(entry.tileY, input.tileY);
        EXPECT_EQ(entry.width, input.width);
        EXPECT_EQ(entry.height, input.height);
        EXPECT_EQ(entry.offset, expectedOffset);
        expectedOffset += entry.storedSize;
        EXPECT_EQ(entry.decodedSize, 16U + 4U * input.depth.size());
        const Bytes payload = decompressTile(pack, entry);
        EXPECT_EQ(entry.checksum, fnv1a(payload));
        const TileData back = decodeTile(payload, entry.width, entry.height);
        EXPECT_EQ(back.level, input.level);
        EXPECT_EQ(back.tileX, input.tileX);
        EXPECT_EQ(back.tileY, input.tileY);
        EXPECT_EQ(back.confidence, input.confidence);
        for (std::size_t p = 0; p < input.depth.size(); ++p) {
            const std::uint32_t expected = reduceDepthTo24Bits(input.depth[p]) << 8;
            ASSERT_EQ(std::bit_cast<std::uint32_t>(back.depth[p]), expected) << "pixel " << p;
            EXPECT_LE(std::abs(back.depth[p] - input.depth[p]), std::abs(input.depth[p]) * 1.6e-5F);
        }
    }
    EXPECT_EQ(expectedOffset, pack.file.size());
}

TEST_F(DepthMapPackWriterTest, FullHdPyramidHasTwelveLevelsAndPartialEdgeTiles) {
    const auto levels = pyramid(1920, 1080);
    ASSERT_EQ(levels.size(), 12U);
    EXPECT_EQ(levels[4].width, 120U);
    EXPECT_EQ(levels[4].height, 68U);
    const auto tiles = tilesOf(levels, [](std::uint32_t, std::uint32_t, std::uint32_t) {
        return std::pair{2.0F, std::uint8_t{1}};
    });
    writeAll(levels, tiles);
    const ParsedPack pack = parsePack(packPath());
    ASSERT_EQ(pack.levels.size(), 12U);
    EXPECT_EQ(pack.tileCount, 40U + 12U + 4U + 9U);  // 8x5, 4x3, 2x2, then one per level
    const ParsedIndexEntry& lastOfLevel0 = pack.index[39];
    EXPECT_EQ(lastOfLevel0.tileX, 7U);
    EXPECT_EQ(lastOfLevel0.tileY, 4U);
    EXPECT_EQ(lastOfLevel0.width, 128U);
    EXPECT_EQ(lastOfLevel0.height, 56U);
}

TEST_F(DepthMapPackWriterTest, BeginCameraRefusesBrokenPyramids) {
    struct Case {
        const char* what;
        std::function<void(std::vector<DepthMapLevel>&)> change;
        std::string condition;
        std::string function;
    };
    const std::string pyramidRule =
        "level.width == expectedWidth && level.height == expectedHeight && nearlyEqual(level.fx, finer.fx * 0.5) && "
        "nearlyEqual(level.fy, finer.fy * 0.5) && nearlyEqual(level.cx, finer.cx * 0.5) && "
        "nearlyEqual(level.cy, finer.cy * 0.5)";
    const std::string intrinsics =
        "std::isfinite(level.fx) && level.fx > 0.0 && std::isfinite(level.fy) && level.fy > 0.0 && "
        "std::isfinite(level.cx) && std::isfinite(level.cy) && level.validPixelCount <= pixelCount";
    const std::vector<Case> cases{
        {"no levels", [](auto& l) { l.clear(); }, "!levels.empty()", "beginCamera"},
        {"second level 961 wide", [](auto& l) { l[1].width = 961; }, pyramidRule, "beginCamera"},
        {"fx off by more than 1e-12",
         [](auto& l) { l[1].fx *= 1.0 + 1e-11; }, pyramidRule, "beginCamera"},
        {"stops at 2 x 1", [](auto& l) {
             l = pyramid(4, 2);
             l.pop_back();
         },
         "levels.back().width == 1U && levels.back().height == 1U", "beginCamera"},
        {"level numbers skip", [](auto& l) { l[2].level = 3; }, "level.level == levelIndex", "beginCamera"},
        {"zero width", [](auto& l) { l[0].width = 0; }, "width > 0U && height > 0U", "checkedPixelCount"},
        {"negative fx", [](auto& l) { l[0].fx = -1; }, intrinsics, "beginCamera"},
        {"NaN cy", [](auto& l) { l[0].cy = std::nan(""); }, intrinsics, "beginCamera"},
        {"too many valid pixels", [](auto& l) { l.back().validPixelCount = 2; }, intrinsics, "beginCamera"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto levels = pyramid(1920, 1080);
        c.change(levels);
        DepthMapPackWriter writer(packPath());
        const RuntimeAssertError error = failureOf([&] { writer.beginCamera("camera", levels); });
        EXPECT_EQ(error.condition(), c.condition);
        EXPECT_EQ(error.function(), c.function);
        EXPECT_FALSE(std::filesystem::exists(packPath()));
    }

    auto levels = pyramid(1920, 1080);
    levels[1].width = 961;
    DepthMapPackWriter writer(packPath());
    EXPECT_EQ(failureOf([&] { writer.beginCamera("camera", levels); }).message(),
              "961 540 960 540 500 505 320.25 180.125");
    EXPECT_EQ(failureOf([&] { writer.beginCamera("", pyramid(1, 1)); }).condition(), "!cameraId.empty()");
}

TEST_F(DepthMapPackWriterTest, CallsOutOfOrderAreRefused) {
    const auto levels = pyramid(300, 10);  // level 0 has two tiles
    const auto tiles = tilesOf(levels, [](std::uint32_t, std::uint32_t, std::uint32_t) {
        return std::pair{1.0F, std::uint8_t{9}};
    });
    DepthMapPackWriter writer(packPath());
    EXPECT_EQ(failureOf([&] { writer.addTile(tiles[0].view()); }).condition(),
              "impl_ != nullptr && impl_->begun && !impl_->finished");
    EXPECT_EQ(failureOf([&] { writer.finish(); }).condition(), "impl_ != nullptr && impl_->begun && !impl_->finished");
    writer.beginCamera("camera", levels);
    EXPECT_EQ(failureOf([&] { writer.beginCamera("camera", levels); }).condition(), "impl_ != nullptr && !impl_->begun");

    const RuntimeAssertError early = failureOf([&] { writer.addTile(tiles[1].view()); });
    EXPECT_EQ(early.condition(), "expectedOrdinal == impl_->nextTile");
    EXPECT_EQ(early.message(), "1 0");
    TileData wrongLevel = tiles[0];
    wrongLevel.level = 99;
    EXPECT_EQ(failureOf([&] { writer.addTile(wrongLevel.view()); }).condition(), "tile.level < impl_->levels.size()");
    TileData outside = tiles[0];
    outside.tileY = 1;
    EXPECT_EQ(failureOf([&] { writer.addTile(outside.view()); }).condition(),
              "tile.tileX < tilesX && tile.tileY < tilesY");
    TileData narrow = tiles[0];
    narrow.width = 255;
    EXPECT_EQ(failureOf([&] { writer.addTile(narrow.view()); }).condition(),
              "tile.width == expectedWidth && tile.height == expectedHeight");
    TileData shortData = tiles[0];
    shortData.confidence.pop_back();
    EXPECT_EQ(failureOf([&] { writer.addTile(shortData.view()); }).condition(),
              "tile.depth.size() == pixels && tile.confidence.size() == pixels");

    writer.addTile(tiles[0].view());
    EXPECT_EQ(failureOf([&] { writer.finish(); }).condition(), "impl_->nextTile == impl_->index.size()");
    for (std::size_t i = 1; i < tiles.size(); ++i) {
        writer.addTile(tiles[i].view());
    }
    const RuntimeAssertError extra = failureOf([&] { writer.addTile(tiles[0].view()); });
    EXPECT_EQ(extra.condition(), "impl_->nextTile < impl_->index.size()");
    writer.finish();
    EXPECT_EQ(failureOf([&] { writer.finish(); }).condition(), "impl_ != nullptr && impl_->begun && !impl_->finished");
}

TEST_F(DepthMapPackWriterTest, PixelRules) {
    const std::string condition =
        "isCanonicalDepth(tile.depth[pixel]) && (isValidDepth(tile.depth[pixel]) || tile.confidence[pixel] == 0U)";
    struct Case {
        float depth;
        std::uint8_t confidence;
        bool accepted;
    };
    const std::vector<Case> cases{
        {0.0F, 0, true},    {-0.0F, 0, true},   {5.0F, 0, true},  {5.0F, 255, true},
        {0.0F, 7, false},   {-1.0F, 0, false},  {std::numeric_limits<float>::quiet_NaN(), 0, false},
        {std::numeric_limits<float>::infinity(), 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.depth << " / " << int{c.confidence});
        DepthMapPackWriter writer(packPath());
        writer.beginCamera("camera", pyramid(2, 1));
        TileData tile{0, 0, 0, 2, 1, {1.0F, c.depth}, {0, c.confidence}};
        if (c.accepted) {
            writer.addTile(tile.view());
        } else {
            const RuntimeAssertError error = failureOf([&] { writer.addTile(tile.view()); });
            EXPECT_EQ(error.condition(), condition);
        }
    }
    // The confidence goes into the values as a character.
    DepthMapPackWriter writer(packPath());
    writer.beginCamera("camera", pyramid(2, 1));
    TileData tile{0, 0, 0, 2, 1, {1.0F, 0.0F}, {0, 'A'}};
    EXPECT_EQ(failureOf([&] { writer.addTile(tile.view()); }).message(), "1 A 0");
}

TEST_F(DepthMapPackWriterTest, NegativeZeroReadsBackAsNegativeZero) {
    const auto levels = pyramid(2, 1);
    writeAll(levels, {TileData{0, 0, 0, 2, 1, {-0.0F, 4.0F}, {0, 1}}, TileData{1, 0, 0, 1, 1, {2.0F}, {3}}});
    const ParsedPack pack = parsePack(packPath());
    const TileData back = decodeTile(decompressTile(pack, pack.index[0]), 2, 1);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(back.depth[0]), 0x80000000U);
    EXPECT_EQ(back.depth[1], 4.0F);
}

TEST_F(DepthMapPackWriterTest, AnUnfinishedPackDoesNotOutliveItsWriter) {
    const auto levels = pyramid(2, 2);
    {
        DepthMapPackWriter writer(packPath());
        writer.beginCamera("camera", levels);
        ASSERT_TRUE(std::filesystem::exists(packPath()));
        // Whatever has reached the file so far carries no total size: no
        // reader accepts it.
        const Bytes partial = packtest::readFileBytes(packPath());
        if (partial.size() >= 128) {
            EXPECT_EQ(fieldAt<std::uint64_t>(partial, packtest::kTotalAt), 0U);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(packPath()));

    {
        DepthMapPackWriter writer(packPath());
        writer.beginCamera("camera", levels);
        TileData bad{0, 0, 0, 2, 2, {1, 1, 1, -1}, {0, 0, 0, 0}};
        EXPECT_THROW(writer.addTile(bad.view()), RuntimeAssertError);
    }
    EXPECT_FALSE(std::filesystem::exists(packPath()));

    const auto tiles = tilesOf(levels, [](std::uint32_t, std::uint32_t, std::uint32_t) {
        return std::pair{1.0F, std::uint8_t{0}};
    });
    writeAll(levels, tiles);
    EXPECT_TRUE(std::filesystem::exists(packPath()));

    // Moving the writer moves the duty to clean up.
    const auto other = folder_ / "moved.qddepth";
    {
        DepthMapPackWriter first(other);
        first.beginCamera("camera", levels);
        DepthMapPackWriter second(std::move(first));
        ASSERT_TRUE(std::filesystem::exists(other));
    }
    EXPECT_FALSE(std::filesystem::exists(other));
}

TEST_F(DepthMapPackWriterTest, AWriterThatNeverCreatedItsFileLeavesAnExistingOneAlone) {
    packtest::writeFileBytes(packPath(), Bytes{1, 2, 3});
    {
        DepthMapPackWriter writer(packPath());
        auto levels = pyramid(4, 4);
        levels[1].width = 3;
        EXPECT_THROW(writer.beginCamera("camera", levels), RuntimeAssertError);
    }
    EXPECT_EQ(packtest::readFileBytes(packPath()), (Bytes{1, 2, 3}));
}

TEST_F(DepthMapPackWriterTest, AFileThatCannotBeCreatedIsReportedWithItsPath) {
    const auto path = folder_ / "missing" / "camera.qddepth";
    DepthMapPackWriter writer(path);
    const RuntimeAssertError error = failureOf([&] { writer.beginCamera("camera", pyramid(1, 1)); });
    EXPECT_EQ(error.condition(), "impl_->stream.good()");
    EXPECT_EQ(error.message(), path.string());
}

TEST_F(DepthMapPackWriterTest, WriteFailuresAreReportedAndTheFileRemoved) {
    // A full device behind a link of our own: the writer removes only the
    // link when it gives up.
    const auto link = folder_ / "full.qddepth";
    std::filesystem::create_symlink("/dev/full", link);
    const auto levels = pyramid(512, 512);
    const auto tiles = tilesOf(levels, [](std::uint32_t, std::uint32_t x, std::uint32_t y) {
        return std::pair{static_cast<float>(1 + (x * 31 + y * 17) % 1000), static_cast<std::uint8_t>(x ^ y)};
    });
    {
        DepthMapPackWriter writer(link);
        const RuntimeAssertError error = failureOf([&] {
            writer.beginCamera("camera", levels);
            for (const TileData& tile : tiles) {
                writer.addTile(tile.view());
            }
            writer.finish();
        });
        EXPECT_EQ(error.condition(), "impl_->stream.good()");
        EXPECT_EQ(error.message().rfind(link.string(), 0), 0U) << error.message();
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(link)));
    EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

}  // namespace
}  // namespace kestrivan::format
