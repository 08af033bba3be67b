#include "project/project_format/packs/match_pack.h"

#include "base/rassert/rassert.h"
#include "pack_test_support.h"

#include <functional>
#include <limits>

namespace kestrivan::format {
namespace {

using base::rassert::RuntimeAssertError;
using domain::MatchPair;
using packtest::ByteWriter;
using packtest::Bytes;
using packtest::fieldAt;
using packtest::patch;

constexpr std::uint64_t kNoLimit = std::numeric_limits<std::uint64_t>::max();
using Indices = std::vector<std::uint32_t>;

class MatchPackTest : public ::testing::Test {
protected:
    std::filesystem::path store(const Bytes& bytes) {
        const auto path = folder_ / "matches.qdmp";
        packtest::writeFileBytes(path, bytes);
        return path;
    }
    MatchPackReader open(const Bytes& bytes, std::uint64_t maximum = kNoLimit) {
        MatchPackReader reader;
        reader.open(store(bytes), maximum);
        return reader;
    }

    packtest::TempFolder folder_;
};

// (7, 3) with two matches, then (1, 2) with none.
Bytes samplePack() {
    MatchPackBuilder builder;
    builder.addPair(7, 3, Indices{10, 11}, 0, Indices{20, 21});
    builder.addPair(1, 2, Indices{}, 0, Indices{});
    return builder.finish();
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

TEST_F(MatchPackTest, BuilderWritesTheExactLayoutWithNormalisedPairs) {
    const Bytes pack = samplePack();
    const std::uint64_t payloadOffset = 128 + 64;
    const std::uint64_t total = payloadOffset + (16 + 16) + 16;
    ByteWriter expected;
    expected.raw(packtest::headerBytes({.magic = "QDMATPK",
                                        .major = 1,
                                        .total = total,
                                        .payloadOffset = payloadOffset,
                                        .payloadSize = total - payloadOffset,
                                        .indexOffset = 128,
                                        .indexSize = 64}));
    expected.u32(3).u32(7).u32(2).u32(0).u64(payloadOffset).u64(32);
    expected.u32(1).u32(2).u32(0).u32(0).u64(payloadOffset + 32).u64(16);
    // The lists swap with the ordinals.
    expected.u32(3).u32(7).u32(2).u32(0).u32(20).u32(21).u32(10).u32(11);
    expected.u32(1).u32(2).u32(0).u32(0);
    EXPECT_EQ(pack, expected.bytes());
}

TEST_F(MatchPackTest, ReadPairIsOrientedAsAsked) {
    const MatchPackReader reader = open(samplePack());
    ASSERT_TRUE(reader.valid());
    EXPECT_EQ(reader.totalMatchCount(), 2U);
    EXPECT_TRUE(reader.containsPair(7, 3));
    EXPECT_TRUE(reader.containsPair(3, 7));
    EXPECT_FALSE(reader.containsPair(3, 3));
    EXPECT_FALSE(reader.containsPair(2, 3));

    const auto asGiven = reader.readPair(7, 3);
    ASSERT_TRUE(asGiven);
    EXPECT_EQ(asGiven->imageOrdinalA, 7U);
    EXPECT_EQ(asGiven->imageOrdinalB, 3U);
    EXPECT_EQ(asGiven->matchCount, 2U);
    EXPECT_EQ(asGiven->indicesA, (Indices{10, 11}));
    EXPECT_EQ(asGiven->indicesB, (Indices{20, 21}));

    const auto mirrored = reader.readPair(3, 7);
    ASSERT_TRUE(mirrored);
    EXPECT_EQ(mirrored->imageOrdinalA, 3U);
    EXPECT_EQ(mirrored->indicesA, (Indices{20, 21}));
    EXPECT_EQ(mirrored->indicesB, (Indices{10, 11}));

    const auto empty = reader.readPair(2, 1);
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->indicesA.empty());
    EXPECT_TRUE(empty->indicesB.empty());
    EXPECT_FALSE(reader.readPair(1, 3));
}

TEST_F(MatchPackTest, VisitsFollowTheInsertionOrderAndStopWhenAsked) {
    MatchPackBuilder builder;
    builder.addPair(5, 9, Indices{1}, 0, Indices{2});
    builder.addPair(2, 1, Indices{3}, 0, Indices{4});
    builder.addPair(4, 8, Indices{5, 6}, 0, Indices{7, 8});
    const MatchPackReader reader = open(builder.finish());
    ASSERT_TRUE(reader.valid());

    std::vector<std::pair<std::uint32_t, std::uint32_t>> seen;
    EXPECT_TRUE(reader.visitPairs([&](MatchPair&& pair) { seen.emplace_back(pair.imageOrdinalA, pair.imageOrdinalB); }));
    EXPECT_EQ(seen, (std::vector<std::pair<std::uint32_t, std::uint32_t>>{{5, 9}, {1, 2}, {4, 8}}));

    int calls = 0;
    std::vector<Indices> firstLists;
    EXPECT_FALSE(reader.visitPairsWhile([&](MatchPair&& pair) {
        firstLists.push_back(pair.indicesA);
        return ++calls < 2;
    }));
    // (2, 1) was stored from the smaller ordinal's side.
    EXPECT_EQ(firstLists, (std::vector<Indices>{{1}, {4}}));
    EXPECT_EQ(calls, 2);

    EXPECT_FALSE(reader.visitPairs(std::function<void(MatchPair&&)>{}));
    EXPECT_FALSE(reader.visitPairsWhile(std::function<bool(MatchPair&&)>{}));
}

TEST_F(MatchPackTest, EmptyPackIsOneHeader) {
    const Bytes pack = MatchPackBuilder{}.finish();
    ASSERT_EQ(pack.size(), 128U);
    EXPECT_EQ(fieldAt<std::uint64_t>(pack, packtest::kIndexSizeAt), 0U);
    EXPECT_EQ(fieldAt<std::uint64_t>(pack, packtest::kPayloadOffsetAt), 128U);
    EXPECT_EQ(fieldAt<std::uint64_t>(pack, packtest::kPayloadSizeAt), 0U);
    const MatchPackReader reader = open(pack);
    ASSERT_TRUE(reader.valid());
    bool called = false;
    EXPECT_TRUE(reader.visitPairs([&](MatchPair&&) { called = true; }));
    EXPECT_FALSE(called);
}

TEST_F(MatchPackTest, BuilderChecksNameTheirConditionAndValues) {
    struct Case {
        const char* condition;
        std::string message;
        std::function<void(MatchPackBuilder&)> action;
    };
    const std::vector<Case> cases{
        {"imageOrdinalA != imageOrdinalB", "4 4", [](MatchPackBuilder& b) { b.addPair(4, 4, {}, 0, {}); }},
        {"indicesA.size() == indicesB.size()", "2 1",
         [](MatchPackBuilder& b) { b.addPair(4, 5, Indices{1, 2}, 0, Indices{1}); }},
        {"m_pairKeys.insert(pairKey).second", "3 7",
         [](MatchPackBuilder& b) { b.addPair(7, 3, Indices{1}, 0, Indices{2}); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.condition);
        MatchPackBuilder builder;
        builder.addPair(3, 7, Indices{9}, 0, Indices{8});
        const Bytes before = builder.finish();
        const RuntimeAssertError error = failureOf([&] { c.action(builder); });
        EXPECT_EQ(error.condition(), c.condition);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(error.function(), "addPair");
        // A refused pair adds nothing; the builder keeps working.
        EXPECT_EQ(builder.finish(), before);
        EXPECT_EQ(builder.totalMatches(), 1U);
        builder.addPair(1, 2, Indices{5}, 0, Indices{6});
        EXPECT_EQ(builder.totalMatches(), 2U);
    }
}

TEST_F(MatchPackTest, PairTagIsStoredAndCheckedButNeverReturned) {
    MatchPackBuilder builder;
    builder.addPair(1, 2, Indices{1}, 77, Indices{2});
    Bytes pack = builder.finish();
    EXPECT_EQ(fieldAt<std::uint32_t>(pack, 128 + 12), 77U);
    EXPECT_TRUE(open(pack).readPair(1, 2));
    // Block tag no longer agrees with the index.
    patch<std::uint32_t>(pack, 128 + 32 + 12, 78);
    const MatchPackReader reader = open(pack);
    ASSERT_TRUE(reader.valid());
    EXPECT_FALSE(reader.readPair(1, 2));
}

TEST_F(MatchPackTest, AVisitStopsAtABadBlockAfterHandingOverTheEarlierPairs) {
    MatchPackBuilder builder;
    builder.addPair(1, 2, Indices{1}, 0, Indices{2});
    builder.addPair(3, 4, Indices{1}, 0, Indices{2});
    Bytes pack = builder.finish();
    const std::uint64_t second = fieldAt<std::uint64_t>(pack, 128 + 32 + 16);
    patch<std::uint32_t>(pack, second + 8, 5);  // block count disagrees
    const MatchPackReader reader = open(pack);
    ASSERT_TRUE(reader.valid());
    int calls = 0;
    EXPECT_FALSE(reader.visitPairs([&](MatchPair&&) { ++calls; }));
    EXPECT_EQ(calls, 1);
}

TEST_F(MatchPackTest, OpenChecksHeaderAndIndex) {
    MatchPackBuilder builder;
    builder.addPair(1, 2, Indices{1, 2, 3}, 0, Indices{4, 5, 6});
    builder.addPair(2, 3, Indices{7}, 0, Indices{8});
    const Bytes pack = builder.finish();
    constexpr std::uint64_t huge = std::numeric_limits<std::uint64_t>::max() - 8;
    const std::size_t e1 = 128;
    const std::size_t e2 = 128 + 32;
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        bool opens;
    };
    const std::vector<Case> cases{
        {"unchanged", [](Bytes&) {}, true},
        {"minor version 3", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kMinorAt, 3); }, true},
        {"reserved byte set", [](Bytes& b) { b[127] = 1; }, true},
        {"magic eighth byte", [](Bytes& b) { b[7] = 1; }, false},
        {"major version 2", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kMajorAt, 2); }, false},
        {"byte-order mark", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kBomAt, 0); }, false},
        {"header size 127", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kHeaderSizeAt, 127); }, false},
        {"header size past the index", [](Bytes& b) { patch<std::uint16_t>(b, packtest::kHeaderSizeAt, 200); }, false},
        {"one byte longer", [](Bytes& b) { b.push_back(0); }, false},
        {"one byte shorter", [](Bytes& b) { b.pop_back(); }, false},
        {"index offset near 2^64", [](Bytes& b) { patch(b, packtest::kIndexOffsetAt, huge); }, false},
        {"index size not a multiple of 32", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kIndexSizeAt, 40); }, false},
        {"index size past the file", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kIndexSizeAt, 1ULL << 37); },
         false},
        {"payload overlaps the index", [](Bytes& b) { patch<std::uint64_t>(b, packtest::kPayloadOffsetAt, 150); },
         false},
        {"payload size wraps", [](Bytes& b) { patch(b, packtest::kPayloadSizeAt, huge); }, false},
        {"A equals B", [e1](Bytes& b) { patch<std::uint32_t>(b, e1 + 4, 1); }, false},
        {"A above B", [e1](Bytes& b) { patch<std::uint32_t>(b, e1, 5); }, false},
        {"pair repeated", [e2](Bytes& b) { patch<std::uint32_t>(b, e2, 1); patch<std::uint32_t>(b, e2 + 4, 2); }, false},
        {"block before the payload", [e1](Bytes& b) { patch<std::uint64_t>(b, e1 + 16, 128); }, false},
        {"block offset wraps", [e1](Bytes& b) { patch(b, e1 + 16, huge); }, false},
        {"data size below 16", [e1](Bytes& b) { patch<std::uint64_t>(b, e1 + 24, 8); }, false},
        {"data size disagrees with the count", [e1](Bytes& b) { patch<std::uint64_t>(b, e1 + 24, 32); }, false},
        {"2^32 - 1 matches claimed",
         [e1](Bytes& b) {
             patch<std::uint32_t>(b, e1 + 8, 0xFFFFFFFFU);
             patch<std::uint64_t>(b, e1 + 24, 16 + 8ULL * 0xFFFFFFFFULL);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = pack;
        c.change(bytes);
        MatchPackReader reader;
        EXPECT_EQ(reader.open(store(bytes), kNoLimit), c.opens);
        EXPECT_EQ(reader.valid(), c.opens);
        if (!c.opens) {
            EXPECT_FALSE(reader.containsPair(1, 2));
            EXPECT_FALSE(reader.readPair(1, 2));
            EXPECT_FALSE(reader.visitPairs([](MatchPair&&) {}));
        }
    }
}

TEST_F(MatchPackTest, LongerHeaderIsAcceptedWhenThePositionsFollowIt) {
    // The sample pack with its header declared 200 bytes long and everything
    // behind it moved by 72 bytes.
    const Bytes pack = samplePack();
    Bytes moved(pack.begin(), pack.begin() + 128);
    moved.insert(moved.end(), 72, 0);
    moved.insert(moved.end(), pack.begin() + 128, pack.end());
    patch<std::uint16_t>(moved, packtest::kHeaderSizeAt, 200);
    patch<std::uint64_t>(moved, packtest::kTotalAt, moved.size());
    patch<std::uint64_t>(moved, packtest::kIndexOffsetAt, 200);
    patch<std::uint64_t>(moved, packtest::kPayloadOffsetAt, fieldAt<std::uint64_t>(pack, packtest::kPayloadOffsetAt) + 72);
    for (std::size_t entry = 200; entry < 200 + 64; entry += 32) {
        patch<std::uint64_t>(moved, entry + 16, fieldAt<std::uint64_t>(moved, entry + 16) + 72);
    }
    const MatchPackReader reader = open(moved);
    ASSERT_TRUE(reader.valid());
    const auto pair = reader.readPair(3, 7);
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->indicesA, (Indices{20, 21}));
}

TEST_F(MatchPackTest, FileLargerThanTheGivenMaximumIsRefused) {
    const Bytes pack = samplePack();
    MatchPackReader reader;
    EXPECT_TRUE(reader.open(store(pack), pack.size()));
    EXPECT_FALSE(reader.open(store(pack), pack.size() - 1));
    EXPECT_FALSE(reader.valid());
    EXPECT_FALSE(reader.open(store(Bytes(127, 0)), kNoLimit));
}

TEST_F(MatchPackTest, LargePairsReadBackExactly) {
    Indices a(100000);
    Indices b(100000);
    for (std::uint32_t i = 0; i < a.size(); ++i) {
        a[i] = i * 3;
        b[i] = 0xFFFFFFFFU - i;
    }
    MatchPackBuilder builder;
    builder.addPair(10, 20, a, 0, b);
    const MatchPackReader reader = open(builder.finish());
    const auto back = reader.readPair(20, 10);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->indicesA, b);
    EXPECT_EQ(back->indicesB, a);
}

}  // namespace
}  // namespace kestrivan::format
