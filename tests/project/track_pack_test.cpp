#include "project/project_format/packs/track_pack.h"

#include "base/rassert/rassert.h"
#include "pack_test_support.h"

#include <cerrno>
#include <fstream>
#include <sstream>

namespace kestrivan::format {
namespace {

using base::rassert::RuntimeAssertError;
using domain::ImageTracks;
using domain::TrackObservation;
using packtest::Bytes;
using packtest::ByteWriter;
using packtest::patch;

std::vector<TrackObservation> observations(std::size_t n, std::uint32_t seed) {
    std::vector<TrackObservation> result;
    result.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        result.push_back({static_cast<std::uint32_t>(i * 3 + seed), static_cast<std::uint32_t>(i + seed * 1000)});
    }
    return result;
}

ImageTracks image(std::uint32_t ordinal, std::vector<TrackObservation> obs) {
    return ImageTracks{"img" + std::to_string(ordinal), ordinal, std::move(obs)};
}

Bytes fromVectors(std::span<const ImageTracks> images) {
    std::ostringstream out(std::ios::binary);
    const std::uint64_t total = writeTrackPack(out, images);
    const std::string text = out.str();
    EXPECT_EQ(total, text.size());
    return Bytes(text.begin(), text.end());
}

Bytes fromChunks(std::span<const ImageTracks> images) {
    std::vector<TrackPackImage> list;
    for (const ImageTracks& i : images) {
        list.push_back({i.imageOrdinal, static_cast<std::uint32_t>(i.observations.size())});
    }
    std::ostringstream out(std::ios::binary);
    const std::uint64_t total = writeTrackPackFromChunks(
        out, list, [&](std::uint64_t position, std::uint64_t first, std::span<TrackObservation> chunk) {
            const auto& source = images[position].observations;
            std::copy_n(source.begin() + static_cast<std::ptrdiff_t>(first), chunk.size(), chunk.begin());
        });
    const std::string text = out.str();
    EXPECT_EQ(total, text.size());
    return Bytes(text.begin(), text.end());
}

class TrackPackTest : public ::testing::Test {
protected:
    std::filesystem::path store(const Bytes& bytes) {
        const auto path = folder_ / "tracks.qdtrackpack";
        packtest::writeFileBytes(path, bytes);
        return path;
    }

    packtest::TempFolder folder_;
};

TEST_F(TrackPackTest, AllWritersProduceTheSameExactLayout) {
    const std::vector<ImageTracks> images = {image(7, {{5, 9}, {6, 10}}), image(3, {})};
    const std::uint64_t payloadOffset = 128 + 48;
    const std::uint64_t total = payloadOffset + 32 + 16;
    ByteWriter expected;
    expected.raw(packtest::headerBytes({.magic = "QDTRKPK",
                                        .major = 1,
                                        .total = total,
                                        .payloadOffset = payloadOffset,
                                        .payloadSize = 48,
                                        .indexOffset = 128,
                                        .indexSize = 48}));
    expected.u32(7).u32(2).u64(payloadOffset).u64(32);
    expected.u32(3).u32(0).u64(payloadOffset + 32).u64(16);
    expected.u32(7).u32(2).u64(0).u32(5).u32(9).u32(6).u32(10);
    expected.u32(3).u32(0).u64(0);

    EXPECT_EQ(fromVectors(images), expected.bytes());
    EXPECT_EQ(fromChunks(images), expected.bytes());
    std::vector<TrackBlock> blocks;
    for (const ImageTracks& i : images) {
        appendTrackBlock(blocks, i.imageOrdinal, i.observations.data(), i.observations.size());
    }
    EXPECT_EQ(buildTrackPack(blocks), expected.bytes());
}

TEST_F(TrackPackTest, EmptyPackOpensWithNoImages) {
    const Bytes expected =
        packtest::headerBytes({.magic = "QDTRKPK", .major = 1, .total = 128, .payloadOffset = 128, .indexOffset = 128});
    EXPECT_EQ(fromVectors({}), expected);
    EXPECT_EQ(fromChunks({}), expected);
    EXPECT_EQ(buildTrackPack({}), expected);
    const TrackPackReader reader(store(expected));
    EXPECT_TRUE(reader.isOpen());
    EXPECT_TRUE(reader.entries().empty());
    EXPECT_FALSE(reader.hasImage(0));
}

TEST_F(TrackPackTest, BlocksReadBackWholeAndInParts) {
    const std::vector<ImageTracks> images = {image(4, observations(5000, 1)), image(9, {}),
                                             image(2, observations(3, 2))};
    const TrackPackReader reader(store(fromChunks(images)));
    ASSERT_TRUE(reader.isOpen());
    for (const ImageTracks& i : images) {
        SCOPED_TRACE(i.imageOrdinal);
        std::error_code ec = std::make_error_code(std::errc::io_error);
        EXPECT_EQ(reader.readImageBlock(i.imageOrdinal, ec), i.observations);
        EXPECT_FALSE(ec);
    }
    std::vector<TrackObservation> part(4096);
    ASSERT_TRUE(reader.readImageBlockAt(4, 4000, part.data(), 1000));
    EXPECT_TRUE(std::equal(part.begin(), part.begin() + 1000, images[0].observations.begin() + 4000));
    EXPECT_TRUE(reader.readImageBlockAt(4, 5000, part.data(), 0));
    EXPECT_FALSE(reader.readImageBlockAt(4, 5001, part.data(), 0));
    EXPECT_FALSE(reader.readImageBlockAt(4, 4999, part.data(), 2));
    std::vector<TrackObservation> tooMany(4097);
    EXPECT_FALSE(reader.readImageBlockAt(4, 0, tooMany.data(), 4097));
    EXPECT_FALSE(reader.readImageBlockAt(5, 0, part.data(), 0));
}

TEST_F(TrackPackTest, ChunkReaderIsAskedPerImageInChunks) {
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> calls;
    const std::vector<TrackPackImage> list = {{1, 5000}, {2, 0}, {3, 7}};
    std::ostringstream out(std::ios::binary);
    writeTrackPackFromChunks(out, list,
                             [&](std::uint64_t position, std::uint64_t first, std::span<TrackObservation> c) {
                                 calls.emplace_back(position, first, c.size());
                             });
    const std::vector<std::tuple<std::uint64_t, std::uint64_t, std::size_t>> expected = {
        {0, 0, 4096}, {0, 4096, 904}, {2, 0, 7}};
    EXPECT_EQ(calls, expected);
}

TEST_F(TrackPackTest, BlockReadErrorsCarryTheirCodes) {
    const TrackPackReader reader(store(fromVectors(std::vector<ImageTracks>{image(1, observations(2, 0))})));
    std::error_code ec;
    EXPECT_FALSE(reader.readImageBlock(8, ec).has_value());
    EXPECT_EQ(ec, std::error_code(ENOENT, std::generic_category()));
    EXPECT_FALSE(reader.readImageBlockOrEmpty(8).has_value());

    const TrackPackReader closed;
    EXPECT_FALSE(closed.readImageBlock(1, ec).has_value());
    EXPECT_EQ(ec, std::error_code(EBADMSG, std::generic_category()));
    EXPECT_EQ(ec.value(), 74);
}

TEST_F(TrackPackTest, BadFilesAreRefusedAtOpen) {
    const Bytes good =
        fromVectors(std::vector<ImageTracks>{image(1, observations(2, 0)), image(2, observations(1, 0))});
    const std::size_t entry0 = 128;
    const std::size_t entry1 = 128 + 24;
    const std::size_t block0 = 128 + 48;
    struct Case {
        const char* name;
        std::function<void(Bytes&)> spoil;
    };
    const std::vector<Case> cases = {
        {"major version 2", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kMajorAt, 2); }},
        {"magic with a non-zero eighth byte", [](Bytes& b) { b[7] = 1; }},
        {"byte-order mark 0x0201", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kBomAt, 0x0201); }},
        {"header size 64", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kHeaderSizeAt, 64); }},
        {"one byte appended", [](Bytes& b) { b.push_back(0); }},
        {"total one byte short", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kTotalAt, b.size() - 1); }},
        {"index size not a multiple of 24", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kIndexSizeAt, 40); }},
        {"index offset close to 2^64",
         [](Bytes& b) { patch<std::uint64_t>(b, packtest::kIndexOffsetAt, ~std::uint64_t{0} - 8); }},
        {"index larger than the file", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kIndexSizeAt, 24 * 1000); }},
        {"duplicate image ordinal",
         [=](Bytes& b) {
             patch<std::uint32_t>(b, entry1, 1);
             patch<std::uint32_t>(b, block0 + 32, 1);
         }},
        {"block size not 16 + 8 x count", [=](Bytes& b) { patch<std::uint64_t>(b, entry0 + 16, 24); }},
        {"block header count differs", [=](Bytes& b) { patch<std::uint32_t>(b, block0 + 4, 3); }},
        {"block header ordinal differs", [=](Bytes& b) { patch<std::uint32_t>(b, block0, 5); }},
        {"block before the payload", [=](Bytes& b) { patch<std::uint64_t>(b, entry0 + 8, 128); }},
        {"block offset close to 2^64", [=](Bytes& b) { patch<std::uint64_t>(b, entry0 + 8, ~std::uint64_t{0}); }},
        {"shorter than a header", [](Bytes& b) { b.resize(127); }},
    };
    ASSERT_TRUE(TrackPackReader(store(good)).isOpen());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = good;
        c.spoil(bytes);
        TrackPackReader reader(store(bytes));
        EXPECT_FALSE(reader.isOpen());
        EXPECT_FALSE(reader.hasImage(1));
    }
}

TEST_F(TrackPackTest, PreconditionsNameTheirCheck) {
    std::ostringstream out(std::ios::binary);
    try {
        writeTrackPackFromChunks(out, std::vector<TrackPackImage>{{1, 1}}, TrackChunkReader{});
        FAIL() << "expected a runtime check failure";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(),
                  "static_cast<bool>(readChunk) && images.size()<= "
                  "(std::numeric_limits<std::uint64_t>::max()-sizeof(QuendrilBinaryHeader))/ sizeof(TrackIndexEntry)");
        EXPECT_EQ(error.function(), "writeTrackPackFromChunks");
        EXPECT_EQ(error.message(), "1");
    }
    EXPECT_TRUE(out.str().empty());
}

TEST_F(TrackPackTest, StreamFailureStopsTheChunkedWriter) {
    std::ofstream out("/dev/full", std::ios::binary);
    ASSERT_TRUE(out.is_open());
    const std::vector<TrackPackImage> list = {{1, 40000}, {2, 40000}};
    int calls = 0;
    const std::uint64_t total = writeTrackPackFromChunks(
        out, list, [&](std::uint64_t, std::uint64_t, std::span<TrackObservation>) { ++calls; });
    out.flush();
    EXPECT_EQ(total, 128U + 48U + 2U * (16U + 8U * 40000U));
    EXPECT_FALSE(out.good());
    EXPECT_LT(calls, 3);
}

}  // namespace
}  // namespace kestrivan::format
