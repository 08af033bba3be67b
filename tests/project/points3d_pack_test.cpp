#include "project/project_format/packs/points3d_pack.h"

#include "base/rassert/rassert.h"
#include "pack_test_support.h"

#include <fstream>
#include <limits>
#include <sstream>

namespace kestrivan::format {
namespace {

using base::rassert::RuntimeAssertError;
using domain::Point3D;
using packtest::Bytes;
using packtest::ByteWriter;
using packtest::patch;

Point3D point(float x, float y, float z, std::uint8_t r, std::uint8_t g, std::uint8_t b, bool valid) {
    Point3D p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.r = r;
    p.g = g;
    p.b = b;
    p.valid = valid;
    return p;
}

std::vector<Point3D> manyPoints(std::size_t n) {
    std::vector<Point3D> points;
    points.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto f = static_cast<float>(i);
        points.push_back(point(f * 0.5F, -f, f + 0.25F, static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 3),
                               static_cast<std::uint8_t>(i * 7), i % 5 != 0));
    }
    return points;
}

Bytes writeToBytes(std::span<const Point3D> points) {
    std::ostringstream out(std::ios::binary);
    const std::uint64_t total = writePoints3DPack(out, points);
    const std::string text = out.str();
    EXPECT_EQ(total, text.size());
    return Bytes(text.begin(), text.end());
}

class Points3DPackTest : public ::testing::Test {
protected:
    std::filesystem::path store(const Bytes& bytes, const char* name = "points.qd3dpoints") {
        const auto path = folder_ / name;
        packtest::writeFileBytes(path, bytes);
        return path;
    }

    packtest::TempFolder folder_;
};

TEST_F(Points3DPackTest, WritersProduceTheColumnLayout) {
    const std::vector<Point3D> points = {point(1.0F, 2.0F, 3.0F, 10, 20, 30, true),
                                         point(-1.5F, 0.25F, 8.0F, 11, 21, 31, false)};
    ByteWriter expected;
    expected.raw(packtest::headerBytes(
        {.magic = "QD3DPTS", .major = 2, .formatWord = 2, .total = 160, .payloadOffset = 128, .payloadSize = 32}));
    expected.f32(1.0F).f32(-1.5F).f32(2.0F).f32(0.25F).f32(3.0F).f32(8.0F);
    expected.u8(10).u8(11).u8(20).u8(21).u8(30).u8(31).u8(1).u8(0);

    EXPECT_EQ(writeToBytes(points), expected.bytes());

    Points3DColumns columns;
    for (const Point3D& p : points) {
        columns.append(p.r, p.g, p.b, p.valid ? 1 : 0, p.x, p.y, p.z);
    }
    EXPECT_EQ(buildPoints3DPack(columns), expected.bytes());
}

TEST_F(Points3DPackTest, EmptyPackIsTheBareHeader) {
    const Bytes expected = packtest::headerBytes({.magic = "QD3DPTS", .major = 2, .total = 128});
    EXPECT_EQ(writeToBytes({}), expected);
    EXPECT_EQ(buildPoints3DPack(Points3DColumns{}), expected);

    const Points3DPackReader reader(store(expected));
    ASSERT_TRUE(reader.isOpen());
    EXPECT_EQ(reader.pointCount(), 0U);
    EXPECT_TRUE(reader.readRange(0, nullptr, 0));
    EXPECT_EQ(readAllPoints3D(reader), std::vector<Point3D>{});
    EXPECT_EQ(Points3DPackFile(store(expected, "file")).readAll(), std::vector<Point3D>{});
}

TEST_F(Points3DPackTest, PointsReadBackAcrossChunksFromFileAndMemory) {
    const std::vector<Point3D> points = manyPoints(5000);
    const Bytes bytes = writeToBytes(points);
    const auto path = store(bytes);

    const Points3DPackReader reader(path);
    ASSERT_TRUE(reader.isOpen());
    EXPECT_EQ(reader.pointCount(), 5000U);
    EXPECT_EQ(reader.formatVersion(), 2U);
    EXPECT_EQ(readAllPoints3D(reader), points);
    EXPECT_EQ(Points3DPackFile(path).readAll(), points);

    Points3DPackReader memory;
    ASSERT_TRUE(memory.openMemory(bytes.data(), bytes.size()));
    std::vector<Point3D> range(5);
    ASSERT_TRUE(memory.readRange(4094, range.data(), 5));
    EXPECT_EQ(range, std::vector<Point3D>(points.begin() + 4094, points.begin() + 4099));

    std::vector<Point3D> big(4097);
    EXPECT_FALSE(reader.readRange(0, big.data(), 4097));
    EXPECT_FALSE(reader.readRange(4999, big.data(), 2));
    EXPECT_FALSE(reader.readRange(5001, big.data(), 0));
    EXPECT_TRUE(reader.readRange(5000, big.data(), 0));
}

TEST_F(Points3DPackTest, ChunkReaderIsAskedOncePerColumnAndChunk) {
    const std::vector<Point3D> points = manyPoints(5000);
    std::vector<std::pair<std::uint64_t, std::size_t>> calls;
    std::ostringstream out(std::ios::binary);
    writePoints3DPackFromChunks(out, points.size(), [&](std::uint64_t first, std::span<Point3D> chunk) {
        calls.emplace_back(first, chunk.size());
        std::copy_n(points.begin() + static_cast<std::ptrdiff_t>(first), chunk.size(), chunk.begin());
    });
    ASSERT_EQ(calls.size(), 14U);
    for (std::size_t run = 0; run < 7; ++run) {
        EXPECT_EQ(calls[2 * run], std::make_pair(std::uint64_t{0}, std::size_t{4096}));
        EXPECT_EQ(calls[2 * run + 1], std::make_pair(std::uint64_t{4096}, std::size_t{904}));
    }
}

TEST_F(Points3DPackTest, VersionOnePacksReadEveryPointAsValid) {
    ByteWriter v1;
    v1.raw(packtest::headerBytes(
        {.magic = "QD3DPTS", .major = 1, .formatWord = 2, .total = 158, .payloadOffset = 128, .payloadSize = 30}));
    v1.f32(1.0F).f32(2.0F).f32(3.0F).f32(4.0F).f32(5.0F).f32(6.0F).u8(7).u8(8).u8(9).u8(10).u8(11).u8(12);
    const std::vector<Point3D> expected = {point(1.0F, 3.0F, 5.0F, 7, 9, 11, true),
                                           point(2.0F, 4.0F, 6.0F, 8, 10, 12, true)};
    const Points3DPackReader reader(store(v1.bytes()));
    ASSERT_TRUE(reader.isOpen());
    EXPECT_EQ(reader.formatVersion(), 1U);
    EXPECT_EQ(readAllPoints3D(reader), expected);
    EXPECT_EQ(Points3DPackFile(store(v1.bytes(), "v1")).readAll(), expected);

    // Any non-zero valid byte of version 2 means valid.
    Bytes v2 = writeToBytes(std::vector<Point3D>{point(0, 0, 0, 0, 0, 0, false)});
    v2.back() = 2;
    EXPECT_TRUE(readAllPoints3D(Points3DPackReader(store(v2, "v2")))->front().valid);
}

TEST_F(Points3DPackTest, BadHeadersAreRefusedByEveryReader) {
    const Bytes good = writeToBytes(manyPoints(3));
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
        bool wholeFileReaderAccepts = false;  // it checks fewer fields
    };
    const std::vector<Case> cases = {
        {"magic with a non-zero eighth byte", [](Bytes& b) { b[7] = 'X'; }},
        {"major version 3", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kMajorAt, 3); }},
        {"byte-order mark 0x0201", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kBomAt, 0x0201); }},
        {"header size 127", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kHeaderSizeAt, 127); }},
        {"one byte appended", [](Bytes& b) { b.push_back(0); }},
        {"one byte missing", [](Bytes& b) { b.pop_back(); }},
        {"payload size not a multiple of 16", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kPayloadSizeAt, 47); }},
        {"payload offset inside the header", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kPayloadOffsetAt, 64); },
         true},
        {"payload offset close to 2^64",
         [](Bytes& b) { patch<std::uint64_t>(b, packtest::kPayloadOffsetAt, ~std::uint64_t{0} - 8); }},
        {"payload size close to 2^64",
         [](Bytes& b) { patch<std::uint64_t>(b, packtest::kPayloadSizeAt, ~std::uint64_t{0} - 15); }},
        {"empty payload in a longer file", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kPayloadSizeAt, 0); },
         true},
        {"shorter than a header", [](Bytes& b) { b.resize(100); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = good;
        c.spoil(bytes);
        if (bytes.size() >= 128 && c.name != std::string("one byte missing") &&
            c.name != std::string("one byte appended")) {
            // Keep the total consistent with the file so that only the
            // spoiled field is at fault.
            patch<std::uint64_t>(bytes, packtest::kTotalAt, bytes.size());
        }
        const auto path = store(bytes);
        EXPECT_FALSE(Points3DPackReader(path).isOpen());
        EXPECT_EQ(Points3DPackFile(path).ok(), c.wholeFileReaderAccepts);
        Points3DPackReader memory;
        EXPECT_FALSE(memory.openMemory(bytes.data(), bytes.size()));
    }
}

TEST_F(Points3DPackTest, WholeFileReaderChecksTheHeaderBeforeLoading) {
    // A sparse file far larger than memory whose header is not a points
    // pack's: refused without an attempt to load it (which used to end in
    // std::bad_alloc). A points pack header claiming a wrong total is
    // refused the same way.
    const Bytes good = writeToBytes(manyPoints(3));
    for (const bool packHeader : {false, true}) {
        SCOPED_TRACE(packHeader ? "points pack header" : "no header");
        const auto path = folder_ / "huge.qd3dpoints";
        std::filesystem::remove(path);
        if (packHeader) {
            ASSERT_TRUE(packtest::writeAt(path, 0, Bytes(good.begin(), good.begin() + 128)));
        }
        ASSERT_TRUE(packtest::writeAt(path, (std::uint64_t{64} << 30) - 1, Bytes{0}));
        Points3DPackFile file(path);
        EXPECT_FALSE(file.ok());
        EXPECT_FALSE(file.readAll().has_value());
    }
}

TEST_F(Points3DPackTest, FileChangedAfterOpenFailsRangeReads) {
    const auto path = store(writeToBytes(manyPoints(10)));
    const Points3DPackReader reader(path);
    ASSERT_TRUE(reader.isOpen());
    std::vector<Point3D> out(2);
    ASSERT_TRUE(reader.readRange(0, out.data(), 2));
    std::ofstream(path, std::ios::binary | std::ios::app) << 'x';
    EXPECT_FALSE(reader.readRange(0, out.data(), 2));
    EXPECT_FALSE(readAllPoints3D(reader).has_value());
}

TEST_F(Points3DPackTest, PreconditionsFailBeforeAnyByteIsWritten) {
    const auto ignore = [](std::uint64_t, std::span<Point3D>) {};
    const std::uint64_t tooMany = std::uint64_t{1} << 32;
    std::ostringstream out(std::ios::binary);
    try {
        writePoints3DPackFromChunks(out, tooMany, ignore);
        FAIL() << "expected a runtime check failure";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(),
                  "pointCount<=std::numeric_limits<std::uint32_t>::max() && "
                  "pointCount<=(std::numeric_limits<std::uint64_t>::max()- sizeof(QuendrilBinaryHeader))/"
                  "kBytesPerPoint && static_cast<bool>(readChunk)");
        EXPECT_EQ(error.function(), "writePoints3DPackFromChunks");
        EXPECT_EQ(error.message(), "4294967296");
    }
    EXPECT_THROW(writePoints3DPackFromChunks(out, 1, Points3DChunkReader{}), RuntimeAssertError);
    EXPECT_TRUE(out.str().empty());
}

TEST_F(Points3DPackTest, StreamFailureStopsTheWriterAndShowsInTheStream) {
    std::ofstream out("/dev/full", std::ios::binary);
    ASSERT_TRUE(out.is_open());
    const std::vector<Point3D> points = manyPoints(20000);
    int calls = 0;
    const std::uint64_t total =
        writePoints3DPackFromChunks(out, points.size(), [&](std::uint64_t first, std::span<Point3D> chunk) {
            ++calls;
            std::copy_n(points.begin() + static_cast<std::ptrdiff_t>(first), chunk.size(), chunk.begin());
        });
    out.flush();
    EXPECT_EQ(total, 128U + 16U * points.size());
    EXPECT_FALSE(out.good());
    // Seven columns of five chunks each would be 35 calls; the writer gives up
    // at the first refused block.
    EXPECT_LT(calls, 3);
}

}  // namespace
}  // namespace kestrivan::format
