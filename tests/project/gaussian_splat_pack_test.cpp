#include "project/project_format/packs/gaussian_splat_pack.h"

#include "pack_test_support.h"

#include <functional>
#include <limits>

namespace kestrivan::format {
namespace {

using packtest::ByteWriter;
using packtest::Bytes;
using packtest::fieldAt;
using packtest::patch;

Bytes plyBytes(std::size_t size) {
    Bytes ply(size);
    for (std::size_t i = 0; i < size; ++i) {
        ply[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    return ply;
}

class GaussianSplatPackTest : public ::testing::Test {
protected:
    std::filesystem::path store(const Bytes& bytes, std::string_view name = "scene.qdgauss") {
        const auto path = folder_ / name;
        packtest::writeFileBytes(path, bytes);
        return path;
    }

    packtest::TempFolder folder_;
};

TEST_F(GaussianSplatPackTest, EncodedPackHasTheExactLayout) {
    const Bytes ply{'p', 'l', 'y', '\n'};
    const Bytes pack = encodeGaussianSplatPack(ply, 1234, 3);
    ByteWriter expected;
    expected.raw(packtest::headerBytes(
        {.magic = "QDGAUSS", .major = 1, .formatWord = 1, .total = 156, .payloadOffset = 128, .payloadSize = 28}));
    expected.padded("BRPLY1", 8).u32(1234).u32(3).u64(4).raw(ply);
    EXPECT_EQ(pack, expected.bytes());
}

TEST_F(GaussianSplatPackTest, EncodeRefusesBadArguments) {
    const Bytes ply = plyBytes(10);
    EXPECT_TRUE(encodeGaussianSplatPack({}, 1, 0).empty());
    EXPECT_TRUE(encodeGaussianSplatPack(ply, 0, 0).empty());
    EXPECT_TRUE(encodeGaussianSplatPack(ply, 1, 4).empty());
    EXPECT_FALSE(encodeGaussianSplatPack(ply, 1, 3).empty());
}

TEST_F(GaussianSplatPackTest, FileWriterStreamsThePlyAndTheReaderGivesItBack) {
    // Larger than the copy buffer, with a short last read.
    const Bytes ply = plyBytes(3 * 1024 * 1024 + 17);
    const auto plyPath = store(ply, "scene.ply");
    const auto packPath = folder_ / "scene.qdgauss";
    ASSERT_TRUE(writeGaussianSplatPack(plyPath, packPath, 99, 2));
    const Bytes pack = packtest::readFileBytes(packPath);
    EXPECT_EQ(pack.size(), ply.size() + 152);
    EXPECT_EQ(pack, encodeGaussianSplatPack(ply, 99, 2));

    const auto contents = readGaussianSplatPack(packPath);
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->splatCount, 99U);
    EXPECT_EQ(contents->shDegree, 2U);
    EXPECT_EQ(contents->plyBytes, ply);
}

TEST_F(GaussianSplatPackTest, FileWriterRefusesWithoutCreatingThePack) {
    const auto plyPath = store(plyBytes(10), "scene.ply");
    const auto emptyPly = store({}, "empty.ply");
    const auto packPath = folder_ / "out.qdgauss";
    EXPECT_FALSE(writeGaussianSplatPack(emptyPly, packPath, 1, 0));
    EXPECT_FALSE(writeGaussianSplatPack(plyPath, packPath, 0, 0));
    EXPECT_FALSE(writeGaussianSplatPack(plyPath, packPath, 1, 4));
    EXPECT_FALSE(writeGaussianSplatPack(folder_ / "absent.ply", packPath, 1, 0));
    EXPECT_FALSE(std::filesystem::exists(packPath));
}

TEST_F(GaussianSplatPackTest, PackPathNamingThePlyItselfLeavesThePlyIntact) {
    const Bytes ply = plyBytes(1000);
    const auto plyPath = store(ply, "scene.ply");
    const auto link = folder_ / "link.qdgauss";
    std::filesystem::create_symlink(plyPath, link);
    const auto hardLink = folder_ / "hard.qdgauss";
    std::filesystem::create_hard_link(plyPath, hardLink);
    for (const auto& target : {plyPath, folder_ / "." / "scene.ply", link, hardLink}) {
        SCOPED_TRACE(target.string());
        EXPECT_FALSE(writeGaussianSplatPack(plyPath, target, 5, 1));
        EXPECT_EQ(packtest::readFileBytes(plyPath), ply);
    }
}

TEST_F(GaussianSplatPackTest, FileWriterReportsAFullDevice) {
    const auto plyPath = store(plyBytes(4096), "scene.ply");
    EXPECT_FALSE(writeGaussianSplatPack(plyPath, "/dev/full", 1, 0));
}

TEST_F(GaussianSplatPackTest, ReaderChecks) {
    const Bytes pack = encodeGaussianSplatPack(plyBytes(40), 7, 1);
    constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() - 4;
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        bool reads;
    };
    const std::vector<Case> cases{
        {"unchanged", [](Bytes&) {}, true},
        {"minor version 1", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kMinorAt, 1); }, true},
        {"index fields set", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kIndexSizeAt, 1ULL << 60); }, true},
        {"major version 2", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kMajorAt, 2); }, false},
        {"magic without its zero byte", [](Bytes& b) { b[7] = 'S'; }, false},
        {"byte-order mark", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kBomAt, 0x0201); }, false},
        {"header size 200", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kHeaderSizeAt, 200); }, false},
        {"format word 2", [](Bytes& b) { patch<std::uint32_t>(b, packtest::kFormatWordAt, 2); }, false},
        {"one byte appended", [](Bytes& b) { b.push_back(0); }, false},
        {"payload offset past the file", [huge](Bytes& b) { patch(b, packtest::kPayloadOffsetAt, huge); }, false},
        {"payload size past the file", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kPayloadSizeAt, 1ULL << 40); },
         false},
        {"payload shorter than the sub-header", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kPayloadSizeAt, 23); },
         false},
        {"sub-header magic", [](Bytes& b) { b[128 + 5] = '2'; }, false},
        {"splat count 0", [](Bytes& b) { patch<std::uint32_t>(b, 136, 0); }, false},
        {"SH degree 4", [](Bytes& b) { patch<std::uint32_t>(b, 140, 4); }, false},
        {"PLY count one more", [](Bytes& b) { patch<std::uint64_t>(b, 144, 41); }, false},
        {"PLY count one less", [](Bytes& b) { patch<std::uint64_t>(b, 144, 39); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = pack;
        c.change(bytes);
        EXPECT_EQ(readGaussianSplatPack(store(bytes)).has_value(), c.reads);
    }
    EXPECT_FALSE(readGaussianSplatPack(folder_ / "absent.qdgauss"));
    EXPECT_FALSE(readGaussianSplatPack(store(Bytes(pack.begin(), pack.begin() + 151))));
}

TEST_F(GaussianSplatPackTest, ExtraByteIsIgnoredWhenTheHeaderStillCoversTheOldPayload) {
    Bytes pack = encodeGaussianSplatPack(plyBytes(40), 7, 1);
    pack.push_back(0xEE);
    patch<std::uint64_t>(pack, packtest::kTotalAt, pack.size());
    const auto contents = readGaussianSplatPack(store(pack));
    ASSERT_TRUE(contents);
    EXPECT_EQ(contents->plyBytes, plyBytes(40));
}

TEST_F(GaussianSplatPackTest, PackOfAnEmptyPlyReads) {
    ByteWriter w;
    w.raw(packtest::headerBytes(
        {.magic = "QDGAUSS", .major = 1, .formatWord = 1, .total = 152, .payloadOffset = 128, .payloadSize = 24}));
    w.padded("BRPLY1", 8).u32(1).u32(0).u64(0);
    const auto contents = readGaussianSplatPack(store(w.bytes()));
    ASSERT_TRUE(contents);
    EXPECT_TRUE(contents->plyBytes.empty());
}

TEST_F(GaussianSplatPackTest, MaskPackHasTheExactLayoutAndReadsBack) {
    const Bytes mask{0, 1, 1, 0, 1};
    const Bytes pack = writeSplatDeletedMaskPack(mask);
    ByteWriter expected;
    expected.raw(packtest::headerBytes(
        {.magic = "QDMASK", .major = 1, .formatWord = 1, .total = 133, .payloadOffset = 128, .payloadSize = 5}));
    expected.raw(mask);
    EXPECT_EQ(pack, expected.bytes());

    EXPECT_EQ(readSplatDeletedMaskBytes(pack.data(), pack.size()), mask);
    EXPECT_EQ(readSplatDeletedMask(store(pack, "mask.qdmask")), mask);
    EXPECT_TRUE(validateSplatMaskPack(pack, pack.size()));
    EXPECT_FALSE(validateSplatMaskPack(std::span<const std::uint8_t>(pack.data(), 127), pack.size()));

    const Bytes one{1};
    const Bytes single = writeSplatDeletedMaskPack(one);
    ASSERT_EQ(single.size(), 129U);
    EXPECT_EQ(readSplatDeletedMask(store(single, "one.qdmask")), one);
}

TEST_F(GaussianSplatPackTest, MaskWriterRefusesEmptyAndNonBinaryMasks) {
    EXPECT_TRUE(writeSplatDeletedMaskPack({}).empty());
    const Bytes two{0, 2};
    EXPECT_TRUE(writeSplatDeletedMaskPack(two).empty());
}

TEST_F(GaussianSplatPackTest, MaskReaderChecks) {
    const Bytes pack = writeSplatDeletedMaskPack(Bytes{0, 1, 0, 0, 1, 1, 0, 0});
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        bool reads;
    };
    const std::vector<Case> cases{
        {"unchanged", [](Bytes&) {}, true},
        {"minor version 9", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kMinorAt, 9); }, true},
        {"index fields set", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kIndexOffsetAt, 5); }, true},
        {"only the header", [](Bytes& b) {
             b.resize(128);
             patch<std::uint64_t>(b, packtest::kTotalAt, 128);
             patch<std::uint64_t>(b, packtest::kPayloadSizeAt, 0);
         }, false},
        {"payload offset 136", [](Bytes& b) {
             patch<std::uint64_t>(b, packtest::kPayloadOffsetAt, 136);
             patch<std::uint64_t>(b, packtest::kPayloadSizeAt, 0);
         }, false},
        {"byte 255 in the mask", [](Bytes& b) { b[133] = 255; }, false},
        {"magic", [](Bytes& b) { b[6] = 'S'; }, false},
        {"major version 2", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kMajorAt, 2); }, false},
        {"header size 200", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kHeaderSizeAt, 200); }, false},
        {"format word 0", [](Bytes& b) { patch<std::uint32_t>(b, packtest::kFormatWordAt, 0); }, false},
        {"total one more", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kTotalAt, b.size() + 1); }, false},
        {"payload size 2^40", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kPayloadSizeAt, 1ULL << 40); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = pack;
        c.change(bytes);
        EXPECT_EQ(readSplatDeletedMaskBytes(bytes.data(), bytes.size()).has_value(), c.reads);
        EXPECT_EQ(readSplatDeletedMask(store(bytes, "mask.qdmask")).has_value(), c.reads);
    }
    EXPECT_FALSE(readSplatDeletedMaskBytes(nullptr, 0));
    EXPECT_FALSE(readSplatDeletedMask(folder_ / "absent.qdmask"));
}

TEST_F(GaussianSplatPackTest, MaskHeaderClaimingASparseGiantIsRefusedBeforeReading) {
    // A header that matches a 5 GiB sparse file but whose payload offset is
    // wrong: refused from the header alone.
    const std::uint64_t size = 5ULL << 30;
    const auto path = folder_ / "giant.qdmask";
    ASSERT_TRUE(packtest::writeAt(path, 0, packtest::headerBytes({.magic = "QDMASK",
                                                                  .major = 1,
                                                                  .formatWord = 1,
                                                                  .total = size,
                                                                  .payloadOffset = 256,
                                                                  .payloadSize = size - 128})));
    std::filesystem::resize_file(path, size);
    EXPECT_FALSE(readSplatDeletedMask(path));
}

}  // namespace
}  // namespace kestrivan::format
