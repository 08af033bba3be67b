#include "project/project_format/packs/binary_pack_header.h"

#include "pack_test_support.h"

#include <limits>

namespace kestrivan::format {
namespace {

using packtest::Bytes;

TEST(BinaryPackHeaderTest, EncodesEveryFieldAtItsOffsetLittleEndian) {
    QuendrilBinaryHeader header = makeBinaryPackHeader("QDMASK", 1, 1);
    header.totalFileSize = 0x0102030405060708ULL;
    header.payloadOffset = 128;
    header.payloadSize = 0x1122334455667788ULL;
    header.indexOffset = 0xA0A1A2A3A4A5A6A7ULL;
    header.indexSize = 24;
    const BinaryPackHeaderBytes bytes = encodeBinaryPackHeader(header);

    const Bytes expected = packtest::headerBytes({.magic = "QDMASK",
                                                  .major = 1,
                                                  .formatWord = 1,
                                                  .total = 0x0102030405060708ULL,
                                                  .payloadOffset = 128,
                                                  .payloadSize = 0x1122334455667788ULL,
                                                  .indexOffset = 0xA0A1A2A3A4A5A6A7ULL,
                                                  .indexSize = 24});
    EXPECT_EQ(Bytes(bytes.begin(), bytes.end()), expected);
    // Spot checks straight from the layout: the byte-order mark is stored as
    // 02 01 and the 64-bit total starts unaligned at 20.
    EXPECT_EQ(bytes[12], 0x02);
    EXPECT_EQ(bytes[13], 0x01);
    EXPECT_EQ(bytes[14], 128);
    EXPECT_EQ(bytes[20], 0x08);
    EXPECT_EQ(bytes[27], 0x01);
    EXPECT_EQ(bytes[6], 0);
    EXPECT_EQ(bytes[7], 0);
}

TEST(BinaryPackHeaderTest, DecodeReadsBackWhatEncodeWrote) {
    QuendrilBinaryHeader header = makeBinaryPackHeader("QDKPTPK", 3, 0xDEADBEEF);
    header.minorVersion = 7;
    header.totalFileSize = 1;
    header.payloadOffset = 2;
    header.payloadSize = 3;
    header.indexOffset = 4;
    header.indexSize = 5;
    header.reserved[67] = 9;
    const BinaryPackHeaderBytes bytes = encodeBinaryPackHeader(header);
    const QuendrilBinaryHeader back = decodeBinaryPackHeader(bytes.data());
    EXPECT_EQ(back.magic, header.magic);
    EXPECT_EQ(back.majorVersion, 3);
    EXPECT_EQ(back.minorVersion, 7);
    EXPECT_EQ(back.byteOrderMark, 0x0102);
    EXPECT_EQ(back.headerSize, 128);
    EXPECT_EQ(back.formatWord, 0xDEADBEEFU);
    EXPECT_EQ(back.totalFileSize, 1U);
    EXPECT_EQ(back.payloadOffset, 2U);
    EXPECT_EQ(back.payloadSize, 3U);
    EXPECT_EQ(back.indexOffset, 4U);
    EXPECT_EQ(back.indexSize, 5U);
    EXPECT_EQ(back.reserved[67], 9);
}

TEST(BinaryPackHeaderTest, MagicIsComparedAsAllEightBytes) {
    QuendrilBinaryHeader header = makeBinaryPackHeader("QDKPTPK", 2, 0);
    EXPECT_TRUE(binaryPackMagicIs(header, "QDKPTPK"));
    EXPECT_FALSE(binaryPackMagicIs(header, "QDKPTP"));
    header.magic[7] = 'X';
    EXPECT_FALSE(binaryPackMagicIs(header, "QDKPTPK"));

    QuendrilBinaryHeader mask = makeBinaryPackHeader("QDMASK", 1, 1);
    EXPECT_TRUE(binaryPackMagicIs(mask, "QDMASK"));
    mask.magic[6] = 'K';
    EXPECT_FALSE(binaryPackMagicIs(mask, "QDMASK"));
}

TEST(BinaryPackHeaderTest, RangeCheckNeverWraps) {
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    EXPECT_TRUE(rangeWithin(0, 100, 100));
    EXPECT_TRUE(rangeWithin(100, 0, 100));
    EXPECT_FALSE(rangeWithin(101, 0, 100));
    EXPECT_FALSE(rangeWithin(50, 51, 100));
    // offset + length would wrap to a small number.
    EXPECT_FALSE(rangeWithin(max - 10, 20, 100));
    EXPECT_FALSE(rangeWithin(10, max - 5, 100));
}

}  // namespace
}  // namespace kestrivan::format
