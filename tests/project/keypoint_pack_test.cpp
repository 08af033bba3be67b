#include "project/project_format/packs/keypoint_pack.h"

#include "base/rassert/rassert.h"
#include "pack_test_support.h"

#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace kestrivan::format {
namespace {

using base::rassert::RuntimeAssertError;
using domain::KeypointRecord;
using packtest::ByteWriter;
using packtest::Bytes;
using packtest::fieldAt;
using packtest::patch;

KeypointRecord keypoint(float x, float y, std::uint32_t flags = 0) {
    KeypointRecord k;
    k.x = x;
    k.y = y;
    k.scale = 1.5F;
    k.orientation = -0.25F;
    k.response = 0.125F;
    k.robustR = 0.5F;
    k.robustG = 0.25F;
    k.robustB = 1.0F;
    k.octave = -1;
    k.semanticFlags = flags;
    return k;
}

std::vector<KeypointRecord> randomKeypoints(std::size_t n, std::uint32_t seed, bool withFlags = false) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> position(0.0F, 4000.0F);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    std::vector<KeypointRecord> out(n);
    for (std::size_t i = 0; i < n; ++i) {
        KeypointRecord& k = out[i];
        k.x = position(rng);
        k.y = position(rng);
        k.scale = unit(rng) * 10.0F;
        k.orientation = unit(rng) * 6.0F - 3.0F;
        k.response = unit(rng);
        k.robustR = unit(rng);
        k.robustG = unit(rng);
        k.robustB = unit(rng);
        k.octave = static_cast<std::int32_t>(rng() % 7) - 1;
        k.semanticFlags = withFlags ? std::array<std::uint32_t, 3>{0, 1, 3}[rng() % 3] : 0U;
    }
    return out;
}

void expectSameKeypoint(const KeypointRecord& a, const KeypointRecord& b) {
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.x), std::bit_cast<std::uint32_t>(b.x));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.y), std::bit_cast<std::uint32_t>(b.y));
    EXPECT_EQ(a.scale, b.scale);
    EXPECT_EQ(a.orientation, b.orientation);
    EXPECT_EQ(a.response, b.response);
    EXPECT_EQ(a.robustR, b.robustR);
    EXPECT_EQ(a.robustG, b.robustG);
    EXPECT_EQ(a.robustB, b.robustB);
    EXPECT_EQ(a.octave, b.octave);
    EXPECT_EQ(a.semanticFlags, b.semanticFlags);
}

// Expected block of a version-2/3 writer, written column by column.
Bytes expectedBlock(std::uint32_t ordinal, const std::vector<KeypointRecord>& kps, bool flags) {
    ByteWriter w;
    w.u32(ordinal).u32(static_cast<std::uint32_t>(kps.size())).u32(flags ? 0x3FF : 0x1FF).u32(0);
    for (const auto& k : kps) w.f32(k.x);
    for (const auto& k : kps) w.f32(k.y);
    for (const auto& k : kps) w.f32(k.scale);
    for (const auto& k : kps) w.f32(k.orientation);
    for (const auto& k : kps) w.f32(k.response);
    for (const auto& k : kps) w.f32(k.robustR);
    for (const auto& k : kps) w.f32(k.robustG);
    for (const auto& k : kps) w.f32(k.robustB);
    for (const auto& k : kps) w.u32(static_cast<std::uint32_t>(k.octave));
    if (flags) {
        for (const auto& k : kps) w.u32(k.semanticFlags);
    }
    return w.bytes();
}

class KeypointPackTest : public ::testing::Test {
protected:
    std::filesystem::path store(const Bytes& bytes, std::string_view name = "keypoints.qdkp") {
        const auto path = folder_ / name;
        packtest::writeFileBytes(path, bytes);
        return path;
    }

    KeypointPackReader open(const Bytes& bytes, std::optional<std::uint64_t> maximum = std::nullopt) {
        KeypointPackReader reader;
        reader.open(store(bytes), maximum);
        return reader;
    }

    packtest::TempFolder folder_;
};

TEST_F(KeypointPackTest, BuilderWritesTheExactLayout) {
    const std::vector<KeypointRecord> first{keypoint(1.0F, 2.0F), keypoint(3.0F, 4.0F)};
    KeypointPackBuilder builder;
    builder.addImage(5, first);
    builder.addImage(9, {});
    const Bytes pack = builder.finish();

    const Bytes block5 = expectedBlock(5, first, false);
    const Bytes block9 = expectedBlock(9, {}, false);
    ASSERT_EQ(block5.size(), 16U + 36U * 2U);
    ASSERT_EQ(block9.size(), 16U);
    const std::uint64_t payloadOffset = 128 + 48;
    const std::uint64_t total = payloadOffset + block5.size() + block9.size();
    ByteWriter expected;
    expected.raw(packtest::headerBytes({.magic = "QDKPTPK",
                                        .major = 2,
                                        .total = total,
                                        .payloadOffset = payloadOffset,
                                        .payloadSize = total - payloadOffset,
                                        .indexOffset = 128,
                                        .indexSize = 48}));
    expected.u32(5).u32(2).u64(payloadOffset).u64(block5.size());
    expected.u32(9).u32(0).u64(payloadOffset + block5.size()).u64(16);
    expected.raw(block5).raw(block9);
    EXPECT_EQ(pack, expected.bytes());
    // finish leaves the builder as it was.
    EXPECT_EQ(builder.finish(), pack);
}

TEST_F(KeypointPackTest, SemanticFlagsMakeVersionThreeButOnlyTheirImageGetsTheColumn) {
    KeypointPackBuilder builder;
    const std::vector<KeypointRecord> plain{keypoint(1, 1)};
    const std::vector<KeypointRecord> flagged{keypoint(2, 2, 1)};
    builder.addImage(1, plain);
    builder.addImage(2, flagged);
    const Bytes pack = builder.finish();
    EXPECT_EQ(fieldAt<std::uint16_t>(pack, packtest::kMajorAt), 3);
    const std::uint64_t block1 = fieldAt<std::uint64_t>(pack, 128 + 8);
    const std::uint64_t block2 = fieldAt<std::uint64_t>(pack, 128 + 24 + 8);
    EXPECT_EQ(fieldAt<std::uint32_t>(pack, block1 + 8), 0x1FFU);
    EXPECT_EQ(fieldAt<std::uint32_t>(pack, block2 + 8), 0x3FFU);
    EXPECT_EQ(fieldAt<std::uint64_t>(pack, 128 + 24 + 16), 16U + 40U);

    const KeypointPackReader reader = open(pack);
    ASSERT_TRUE(reader.valid());
    const auto back = readKeypointPackImage(reader, 2);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 1U);
    EXPECT_EQ((*back)[0].semanticFlags, 1U);
}

TEST_F(KeypointPackTest, OutOfOrderOrdinalFailsK1WithItsValuesAndChangesNothing) {
    KeypointPackBuilder builder;
    const std::vector<KeypointRecord> one{keypoint(1, 1)};
    builder.addImage(7, one);
    const Bytes before = builder.finish();
    const std::vector<KeypointRecord> three{keypoint(1, 1), keypoint(2, 2), keypoint(3, 3)};
    try {
        builder.addImage(7, three);
        FAIL() << "expected a runtime check failure";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(),
                  "keypoints.size() <= std::numeric_limits<std::uint32_t>::max() && (m_images.empty() || "
                  "m_images.back().ordinal < imageOrdinal)");
        EXPECT_EQ(error.message(), "7 3 1 7");
        EXPECT_EQ(error.function(), "addImage");
    }
    EXPECT_EQ(builder.finish(), before);
}

TEST_F(KeypointPackTest, InvalidKeypointFailsK2AndLeavesNoTrace) {
    struct Case {
        const char* what;
        KeypointRecord bad;
    };
    KeypointRecord nanX = keypoint(1, 1);
    nanX.x = std::numeric_limits<float>::quiet_NaN();
    KeypointRecord infScale = keypoint(1, 1);
    infScale.scale = std::numeric_limits<float>::infinity();
    KeypointRecord flagsTwo = keypoint(1, 1, 2);
    KeypointRecord flagsFour = keypoint(1, 1, 4);
    KeypointRecord redAbove = keypoint(1, 1);
    redAbove.robustR = 1.5F;
    KeypointRecord blueBelow = keypoint(1, 1);
    blueBelow.robustB = -0.01F;
    const std::vector<Case> cases{{"NaN x", nanX},           {"infinite scale", infScale},
                                  {"flags 2", flagsTwo},     {"flags 4", flagsFour},
                                  {"red above 1", redAbove}, {"blue below 0", blueBelow}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        KeypointPackBuilder builder;
        const std::vector<KeypointRecord> good{keypoint(1, 1)};
        builder.addImage(1, good);
        const Bytes before = builder.finish();
        // The bad keypoint sits second, behind one with flags, so a builder
        // that noted the flags before the check would turn into version 3.
        const std::vector<KeypointRecord> image{keypoint(5, 5, 1), c.bad};
        try {
            builder.addImage(2, image);
            FAIL() << "expected a runtime check failure";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.function(), "addImage");
            EXPECT_NE(error.condition().find("base::validKeypointSemanticFlags(keypoint.semanticFlags)"),
                      std::string::npos);
            EXPECT_EQ(error.message().rfind("2 1 ", 0), 0U) << error.message();
        }
        EXPECT_EQ(builder.finish(), before);
    }
}

TEST_F(KeypointPackTest, K2ValuesListTheFailingKeypointAsDoubles) {
    KeypointRecord bad = keypoint(1.25F, 2.5F);
    bad.robustG = 2.0F;
    const std::vector<KeypointRecord> image{bad};
    KeypointPackBuilder builder;
    try {
        builder.addImage(4, image);
        FAIL();
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.message(), "4 0 1.25 2.5 1.5 -0.25 0.125 0.5 2 1");
    }
}

TEST_F(KeypointPackTest, WholeImagesReadBackAsWritten) {
    KeypointPackBuilder builder;
    const auto a = randomKeypoints(1000, 1);
    const auto b = randomKeypoints(17, 2, true);
    builder.addImage(3, a);
    builder.addImage(4, {});
    builder.addImage(10, b);
    const KeypointPackReader reader = open(builder.finish());
    ASSERT_TRUE(reader.valid());
    EXPECT_EQ(reader.majorVersion(), 3);
    EXPECT_TRUE(reader.containsImage(4));
    EXPECT_FALSE(reader.containsImage(5));
    EXPECT_EQ(reader.imageKeypointCount(10), 17U);
    EXPECT_FALSE(reader.imageKeypointCount(11));

    for (const auto& [ordinal, expected] : {std::pair{3U, a}, std::pair{4U, std::vector<KeypointRecord>{}},
                                            std::pair{10U, b}}) {
        SCOPED_TRACE(ordinal);
        const auto back = readKeypointPackImage(reader, ordinal);
        ASSERT_TRUE(back);
        ASSERT_EQ(back->size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            expectSameKeypoint((*back)[i], expected[i]);
        }
    }
    EXPECT_FALSE(readKeypointPackImage(reader, 5));
}

TEST_F(KeypointPackTest, SelectedRowsMatchTheWholeImageAcrossChunkAndStretchBorders) {
    const auto kps = randomKeypoints(10000, 3, true);
    KeypointPackBuilder builder;
    builder.addImage(1, kps);
    const KeypointPackReader reader = open(builder.finish());
    ASSERT_TRUE(reader.valid());

    const std::vector<std::vector<std::uint32_t>> requests{
        {},
        {0},
        {9999},
        {0, 4095, 4096, 4097, 8191, 8192, 9999},
        {5, 4100, 4101, 9000},  // 4100 - 5 = 4095 still joins the first stretch
        {5, 4101},              // one row too far: a second stretch
    };
    for (const auto& rows : requests) {
        SCOPED_TRACE(testing::PrintToString(rows));
        const auto selected = readSelectedKeypointRows(reader, 1, rows);
        ASSERT_TRUE(selected);
        ASSERT_EQ(selected->size(), rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ((*selected)[i].row, rows[i]);
            expectSameKeypoint((*selected)[i].keypoint, kps[rows[i]]);
        }
    }
}

TEST_F(KeypointPackTest, SelectedRowsRefuseBadRequests) {
    KeypointPackBuilder builder;
    builder.addImage(1, randomKeypoints(10, 4));
    const KeypointPackReader reader = open(builder.finish());
    ASSERT_TRUE(reader.valid());
    const std::vector<std::vector<std::uint32_t>> bad{{3, 3}, {5, 2}, {10}, {0, 10}};
    for (const auto& rows : bad) {
        SCOPED_TRACE(testing::PrintToString(rows));
        EXPECT_FALSE(readSelectedKeypointRows(reader, 1, rows));
    }
    const std::vector<std::uint32_t> one{1};
    EXPECT_FALSE(readSelectedKeypointRows(reader, 2, one));
    EXPECT_FALSE(readSelectedKeypointRows(KeypointPackReader{}, 1, one));
}

TEST_F(KeypointPackTest, SelectedReadChecksWholeColumnsButNotOrientationOrOctave) {
    const auto kps = randomKeypoints(5000, 5);
    KeypointPackBuilder builder;
    builder.addImage(1, kps);
    const Bytes pack = builder.finish();
    const std::uint64_t block = fieldAt<std::uint64_t>(pack, 128 + 8);
    const auto columnAt = [&](int column, std::uint32_t row) { return block + 16 + 4 * (column * 5000ULL + row); };
    const std::vector<std::uint32_t> requested{10, 20};
    const std::uint32_t nan = std::bit_cast<std::uint32_t>(std::numeric_limits<float>::quiet_NaN());

    struct Case {
        const char* what;
        int column;
        std::uint32_t value;
        bool selectedReads;
        bool wholeReads;
    };
    const std::vector<Case> cases{
        {"NaN x in an unrequested row", 0, nan, false, true},
        {"NaN response", 4, nan, false, true},
        {"NaN orientation", 3, nan, true, true},
        {"colour above 1", 6, std::bit_cast<std::uint32_t>(1.5F), false, false},
        {"any octave", 8, 0xFFFFFFFFU, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = pack;
        patch<std::uint32_t>(bad, columnAt(c.column, 4500), c.value);
        const KeypointPackReader reader = open(bad, std::nullopt);
        ASSERT_TRUE(reader.valid());
        EXPECT_EQ(readSelectedKeypointRows(reader, 1, requested).has_value(), c.selectedReads);
        EXPECT_EQ(readKeypointPackImage(reader, 1).has_value(), c.wholeReads);
    }
}

TEST_F(KeypointPackTest, StoredSemanticFlagsTwoFailBothReads) {
    const std::vector<KeypointRecord> kps{keypoint(1, 1, 1), keypoint(2, 2, 3)};
    KeypointPackBuilder builder;
    builder.addImage(1, kps);
    Bytes pack = builder.finish();
    const std::uint64_t block = fieldAt<std::uint64_t>(pack, 128 + 8);
    patch<std::uint32_t>(pack, block + 16 + 4 * (9 * 2 + 1), 2);
    const KeypointPackReader reader = open(pack);
    ASSERT_TRUE(reader.valid());
    EXPECT_FALSE(readKeypointPackImage(reader, 1));
    const std::vector<std::uint32_t> rows{0};
    EXPECT_FALSE(readSelectedKeypointRows(reader, 1, rows));
}

// A block without colour columns: allowed in version 1, refused later.
Bytes versionOnePack(std::uint16_t major) {
    ByteWriter block;
    block.u32(2).u32(2).u32(0x3F).u32(0);  // x..response and octave
    block.f32(1).f32(2).f32(3).f32(4).f32(5).f32(6).f32(7).f32(8).f32(9).f32(10).u32(11).u32(12);
    const std::uint64_t payloadOffset = 128 + 24;
    const std::uint64_t total = payloadOffset + block.size();
    ByteWriter w;
    w.raw(packtest::headerBytes({.magic = "QDKPTPK",
                                 .major = major,
                                 .total = total,
                                 .payloadOffset = payloadOffset,
                                 .payloadSize = block.size(),
                                 .indexOffset = 128,
                                 .indexSize = 24}));
    w.u32(2).u32(2).u64(payloadOffset).u64(block.size()).raw(block.bytes());
    return w.bytes();
}

TEST_F(KeypointPackTest, VersionOneBlocksWithoutColoursReadWithZeroColours) {
    const KeypointPackReader v1 = open(versionOnePack(1), std::nullopt);
    ASSERT_TRUE(v1.valid());
    const auto back = readKeypointPackImage(v1, 2);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 2U);
    EXPECT_EQ((*back)[1].x, 2.0F);
    EXPECT_EQ((*back)[1].response, 10.0F);
    EXPECT_EQ((*back)[1].robustR, 0.0F);
    EXPECT_EQ((*back)[1].octave, 12);
    const std::vector<std::uint32_t> rows{1};
    const auto selected = readSelectedKeypointRows(v1, 2, rows);
    ASSERT_TRUE(selected);
    EXPECT_EQ((*selected)[0].keypoint.octave, 12);
    EXPECT_EQ((*selected)[0].keypoint.orientation, 8.0F);

    const KeypointPackReader v2 = open(versionOnePack(2), std::nullopt);
    ASSERT_TRUE(v2.valid());
    EXPECT_FALSE(readKeypointPackImage(v2, 2));
    EXPECT_FALSE(readSelectedKeypointRows(v2, 2, rows));
}

TEST_F(KeypointPackTest, BlockMaskAndSizeRules) {
    const std::vector<KeypointRecord> kps{keypoint(1, 1)};
    KeypointPackBuilder builder;
    builder.addImage(1, kps);
    const Bytes pack = builder.finish();
    const std::uint64_t block = fieldAt<std::uint64_t>(pack, 128 + 8);
    struct Case {
        const char* what;
        std::size_t offset;
        std::uint32_t value;
    };
    const std::vector<Case> cases{
        {"mask without y", block + 8, 0x1FD},
        {"partial colours", block + 8, 0x13F},
        {"flags column in version 2", block + 8, 0x3FF},
        {"block ordinal differs", block, 2},
        {"block count differs", block + 4, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = pack;
        patch(bad, c.offset, c.value);
        const KeypointPackReader reader = open(bad);
        ASSERT_TRUE(reader.valid());
        EXPECT_FALSE(readKeypointPackImage(reader, 1));
    }
    // Higher mask bits are ignored.
    Bytes high = pack;
    patch<std::uint32_t>(high, block + 8, 0x1FF | 0x80000000U);
    EXPECT_TRUE(readKeypointPackImage(open(high), 1));
}

TEST_F(KeypointPackTest, OpenChecksHeaderAndIndex) {
    KeypointPackBuilder builder;
    builder.addImage(1, randomKeypoints(3, 6));
    builder.addImage(2, randomKeypoints(2, 7));
    const Bytes pack = builder.finish();
    constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() - 8;
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        bool opens;
    };
    const std::vector<Case> cases{
        {"unchanged", [](Bytes&) {}, true},
        {"header size 200", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kHeaderSizeAt, 200); }, true},
        {"minor version 5", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kMinorAt, 5); }, true},
        {"major version 1", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kMajorAt, 1); }, true},
        {"reserved byte set", [](Bytes& b) { b[100] = 1; }, true},
        {"magic eighth byte", [](Bytes& b) { b[7] = 'X'; }, false},
        {"major version 0", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kMajorAt, 0); }, false},
        {"major version 4", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kMajorAt, 4); }, false},
        {"byte-order mark swapped", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kBomAt, 0x0201); }, false},
        {"header size 127", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kHeaderSizeAt, 127); }, false},
        {"one byte longer", [](Bytes& b) { b.push_back(0); }, false},
        {"one byte shorter", [](Bytes& b) { b.pop_back(); }, false},
        {"index offset near 2^64", [](Bytes& b) { patch(b, packtest::kIndexOffsetAt, huge); }, false},
        {"index size past the file", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kIndexSizeAt, 1ULL << 40); },
         false},
        {"index size not a multiple of 24", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kIndexSizeAt, 25); },
         false},
        {"payload offset near 2^64", [](Bytes& b) { patch(b, packtest::kPayloadOffsetAt, huge); }, false},
        {"payload size past the file", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kPayloadSizeAt, 1ULL << 33); },
         false},
        {"block before the payload", [](Bytes& b) { patch<std::uint64_t>(b, 128 + 8, 128); }, false},
        {"block size below 16", [](Bytes& b) { patch<std::uint64_t>(b, 128 + 16, 15); }, false},
        {"block offset wraps", [](Bytes& b) { patch(b, 128 + 8, huge); }, false},
        {"block size 2^32 keypoints", [](Bytes& b) { patch<std::uint64_t>(b, 128 + 16, 16 + 40ULL * 0xFFFFFFFFULL); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = pack;
        c.change(bytes);
        KeypointPackReader reader;
        EXPECT_EQ(reader.open(store(bytes)), c.opens);
        EXPECT_EQ(reader.valid(), c.opens);
        if (!c.opens) {
            EXPECT_FALSE(reader.containsImage(1));
            EXPECT_FALSE(readKeypointPackImage(reader, 1));
        }
    }

    KeypointPackReader tooShort;
    EXPECT_FALSE(tooShort.open(store(Bytes(pack.begin(), pack.begin() + 127))));
    KeypointPackReader missing;
    EXPECT_FALSE(missing.open(folder_ / "absent.qdkp"));
}

TEST_F(KeypointPackTest, MaximumImageCountAndDuplicateOrdinals) {
    KeypointPackBuilder builder;
    builder.addImage(1, randomKeypoints(1, 8));
    builder.addImage(2, randomKeypoints(2, 9));
    Bytes pack = builder.finish();
    KeypointPackReader reader;
    EXPECT_TRUE(reader.open(store(pack), 2));
    EXPECT_FALSE(reader.open(store(pack), 1));

    // Second entry renamed to ordinal 1: open accepts it, reads use the first.
    patch<std::uint32_t>(pack, 128 + 24, 1);
    const KeypointPackReader duplicate = open(pack);
    ASSERT_TRUE(duplicate.valid());
    EXPECT_EQ(duplicate.imageKeypointCount(1), 1U);
    const auto back = readKeypointPackImage(duplicate, 1);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->size(), 1U);
}

TEST_F(KeypointPackTest, SelectedReadRefusesAFileThatChangedSize) {
    KeypointPackBuilder builder;
    builder.addImage(1, randomKeypoints(3, 10));
    const Bytes pack = builder.finish();
    const auto path = store(pack);
    KeypointPackReader reader;
    ASSERT_TRUE(reader.open(path));
    Bytes longer = pack;
    longer.push_back(0);
    packtest::writeFileBytes(path, longer);
    const std::vector<std::uint32_t> rows{0};
    EXPECT_FALSE(readSelectedKeypointRows(reader, 1, rows));
    // The whole-image read sees the change only through the block checks.
    EXPECT_TRUE(readKeypointPackImage(reader, 1));
}

TEST_F(KeypointPackTest, BlocksBeyondFourGibibytesInASparseFile) {
    const auto kps = randomKeypoints(3, 11);
    KeypointPackBuilder builder;
    builder.addImage(6, kps);
    const Bytes small = builder.finish();
    const Bytes block(small.begin() + 128 + 24, small.end());

    const std::uint64_t blockOffset = (1ULL << 32) + 4096;
    const std::uint64_t total = blockOffset + block.size();
    ByteWriter head;
    head.raw(packtest::headerBytes({.magic = "QDKPTPK",
                                    .major = 2,
                                    .total = total,
                                    .payloadOffset = 152,
                                    .payloadSize = total - 152,
                                    .indexOffset = 128,
                                    .indexSize = 24}));
    head.u32(6).u32(3).u64(blockOffset).u64(block.size());
    const auto path = folder_ / "sparse.qdkp";
    ASSERT_TRUE(packtest::writeAt(path, 0, head.bytes()));
    ASSERT_TRUE(packtest::writeAt(path, blockOffset, block));

    KeypointPackReader reader;
    ASSERT_TRUE(reader.open(path));
    const auto back = readKeypointPackImage(reader, 6);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->size(), 3U);
    expectSameKeypoint((*back)[2], kps[2]);
    const std::vector<std::uint32_t> rows{1};
    const auto selected = readSelectedKeypointRows(reader, 6, rows);
    ASSERT_TRUE(selected);
    expectSameKeypoint((*selected)[0].keypoint, kps[1]);
}

}  // namespace
}  // namespace kestrivan::format
