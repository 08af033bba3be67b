#include "project/project_format/packs/streaming_match_pack_writer.h"

#include "base/rassert/rassert.h"
#include "pack_test_support.h"
#include "project/project_format/packs/match_pack.h"

#include <functional>
#include <sstream>
#include <stdexcept>

namespace kestrivan::format {
namespace {

using base::rassert::RuntimeAssertError;
using packtest::Bytes;
using packtest::fieldAt;

constexpr const char* kSourceFile = "source/project/project_format/packs/streaming_match_pack_writer.cpp";

struct Pair {
    std::uint32_t a = 0;
    std::uint32_t b = 0;
    std::vector<std::uint32_t> indicesA;
    std::uint32_t tag = 0;
    std::vector<std::uint32_t> indicesB;
};

Bytes bytesOf(const std::ostringstream& out) {
    const std::string text = out.str();
    return Bytes(text.begin(), text.end());
}

std::vector<std::uint32_t> sequence(std::uint32_t first, std::size_t count) {
    std::vector<std::uint32_t> out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = first + static_cast<std::uint32_t>(i * 3);
    }
    return out;
}

std::string checkFailure(const std::function<void()>& call, const std::string& function,
                         const std::string& condition) {
    try {
        call();
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.file(), kSourceFile);
        EXPECT_EQ(error.function(), function);
        EXPECT_EQ(error.condition(), condition);
        return error.message();
    }
    ADD_FAILURE() << "no check failed; expected " << condition;
    return {};
}

const std::string kS4 = "!failed_ && !finished_ && index_.size() < expectedPairs_";
const std::string kS8 = "!failed_ && !finished_ && index_.size() == expectedPairs_";

TEST(StreamingMatchPackWriter, WritesTheBuildersBytesAndTotals) {
    const struct {
        const char* name;
        std::vector<Pair> pairs;
    } cases[] = {
        {"no pairs", {}},
        {"one pair without matches", {{1, 2, {}, 0, {}}}},
        {"pairs in call order, one given larger ordinal first",
         {{5, 6, sequence(0, 4), 0, sequence(1, 4)},
          {9, 4, sequence(7, 2), 77, sequence(2, 2)},
          {1, 2, sequence(3, 500), 0, sequence(4, 500)}}},
        {"enough pairs to chunk the placeholder and the index",
         [] {
             std::vector<Pair> many;
             for (std::uint32_t i = 0; i < 300; ++i) {
                 many.push_back({i, i + 1, sequence(i, i % 4), i, sequence(i + 1, i % 4)});
             }
             return many;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MatchPackBuilder builder;
        std::ostringstream out(std::ios::binary);
        StreamingMatchPackWriter writer(out, c.pairs.size());
        for (const Pair& pair : c.pairs) {
            builder.addPair(pair.a, pair.b, pair.indicesA, pair.tag, pair.indicesB);
            writer.addPair(pair.a, pair.b, pair.indicesA, pair.tag, pair.indicesB);
        }
        writer.finish();
        const Bytes expected = builder.finish();
        EXPECT_EQ(bytesOf(out), expected);
        EXPECT_EQ(writer.matches(), builder.totalMatches());
        EXPECT_EQ(writer.offset(), expected.size());
    }
}

TEST(StreamingMatchPackWriter, NoPairsGiveAHeaderOnlyPack) {
    std::ostringstream out(std::ios::binary);
    StreamingMatchPackWriter writer(out, 0);
    writer.finish();
    const Bytes pack = bytesOf(out);
    ASSERT_EQ(pack.size(), 128U);
    EXPECT_EQ(fieldAt<std::uint64_t>(pack, packtest::kIndexSizeAt), 0U);
    EXPECT_EQ(fieldAt<std::uint64_t>(pack, packtest::kPayloadOffsetAt), 128U);
    EXPECT_EQ(fieldAt<std::uint64_t>(pack, packtest::kPayloadSizeAt), 0U);
    EXPECT_EQ(writer.matches(), 0U);
    EXPECT_EQ(writer.offset(), 128U);
}

TEST(StreamingMatchPackWriter, KeepsCallOrderInBlocksAndIndex) {
    packtest::TempFolder folder;
    const std::filesystem::path path = folder / "m.pack";
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        StreamingMatchPackWriter writer(out, 3);
        writer.addPair(5, 6, sequence(0, 2), 0, sequence(1, 2));
        writer.addPair(1, 2, sequence(0, 3), 0, sequence(1, 3));
        writer.addPair(3, 4, sequence(0, 1), 0, sequence(1, 1));
        writer.finish();
        EXPECT_EQ(writer.matches(), 6U);
    }
    MatchPackReader reader;
    ASSERT_TRUE(reader.open(path, 1U << 20));
    const std::vector<MatchPairIndexEntry>& index = reader.indexEntries();
    ASSERT_EQ(index.size(), 3U);
    const std::uint32_t expectedA[] = {5, 1, 3};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(index[i].imageOrdinalA, expectedA[i]);
        if (i != 0) {
            EXPECT_GT(index[i].offset, index[i - 1].offset);
        }
    }
    const auto pair = reader.readPair(2, 1);
    ASSERT_TRUE(pair.has_value());
    EXPECT_EQ(pair->indicesA, sequence(1, 3));
    EXPECT_EQ(pair->indicesB, sequence(0, 3));
}

TEST(StreamingMatchPackWriter, RefusesCallsOutOfOrderAndStaysFailed) {
    const std::vector<std::uint32_t> two = sequence(0, 2);
    {
        SCOPED_TRACE("stream not at position 0");
        packtest::TempFolder folder;
        const std::filesystem::path path = folder / "m.pack";
        packtest::writeFileBytes(path, Bytes{1, 2, 3});
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.seekp(0, std::ios::end);
        EXPECT_EQ(checkFailure([&] { StreamingMatchPackWriter writer(out, 1); }, "StreamingMatchPackWriter",
                               "stream_.tellp() == std::streampos(0) && pairCount <= "
                               "(std::numeric_limits<std::uint64_t>::max() - sizeof(QuendrilBinaryHeader)) / "
                               "sizeof(MatchPairIndexEntry)"),
                  "1");
    }
    {
        SCOPED_TRACE("the same pair in the other orientation");
        std::ostringstream out(std::ios::binary);
        StreamingMatchPackWriter writer(out, 2);
        writer.addPair(4, 9, two, 0, two);
        EXPECT_EQ(checkFailure([&] { writer.addPair(9, 4, two, 0, two); }, "addPair",
                               "pairKeys_.insert(key).second && entry.matchCount <= "
                               "std::numeric_limits<std::uint64_t>::max() - matches_"),
                  std::to_string((4ULL << 32) | 9U) + " 2 2");
        EXPECT_EQ(checkFailure([&] { writer.finish(); }, "finish", kS8), "1 2");
    }
    {
        SCOPED_TRACE("index lists of different lengths");
        std::ostringstream out(std::ios::binary);
        StreamingMatchPackWriter writer(out, 2);
        EXPECT_THROW(writer.addPair(1, 2, two, 0, sequence(0, 3)), RuntimeAssertError);
        EXPECT_EQ(checkFailure([&] { writer.addPair(1, 3, two, 0, two); }, "addPair", kS4), "0 2");
    }
    {
        SCOPED_TRACE("more pairs than announced");
        std::ostringstream out(std::ios::binary);
        StreamingMatchPackWriter writer(out, 1);
        writer.addPair(1, 2, two, 0, two);
        EXPECT_EQ(checkFailure([&] { writer.addPair(1, 3, two, 0, two); }, "addPair", kS4), "1 1");
    }
    {
        SCOPED_TRACE("finish before every pair is in writes nothing");
        std::ostringstream out(std::ios::binary);
        StreamingMatchPackWriter writer(out, 2);
        writer.addPair(1, 2, two, 0, two);
        const std::string before = out.str();
        EXPECT_EQ(checkFailure([&] { writer.finish(); }, "finish", kS8), "1 2");
        EXPECT_EQ(out.str(), before);
    }
}

class FailingSyncBuffer : public std::stringbuf {
protected:
    int sync() override { return -1; }
};

TEST(StreamingMatchPackWriter, ReportsStreamFailures) {
    {
        SCOPED_TRACE("full device while reserving");
        std::ofstream out("/dev/full", std::ios::binary);
        ASSERT_TRUE(out.is_open());
        try {
            StreamingMatchPackWriter writer(out, 100000);
            ADD_FAILURE() << "a full device was not reported";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "streaming match pack write failed");
        }
    }
    {
        SCOPED_TRACE("full device at the end");
        std::ofstream out("/dev/full", std::ios::binary);
        ASSERT_TRUE(out.is_open());
        StreamingMatchPackWriter writer(out, 1);
        writer.addPair(1, 2, sequence(0, 2), 0, sequence(1, 2));
        try {
            writer.finish();
            ADD_FAILURE() << "a full device was not reported";
        } catch (const RuntimeAssertError& error) {
            ADD_FAILURE() << error.what();
        } catch (const std::runtime_error& error) {
            // The data reaches the device when finish seeks back or flushes.
            const std::string text = error.what();
            EXPECT_TRUE(text == "streaming match pack write failed" ||
                        text == "streaming match pack finalization failed")
                << text;
        }
        EXPECT_EQ(checkFailure([&] { writer.finish(); }, "finish", kS8), "1 1");
    }
    {
        SCOPED_TRACE("failing flush");
        FailingSyncBuffer buffer;
        std::ostream out(&buffer);
        StreamingMatchPackWriter writer(out, 1);
        writer.addPair(1, 2, sequence(0, 2), 0, sequence(1, 2));
        try {
            writer.finish();
            ADD_FAILURE() << "a failing flush was not reported";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "streaming match pack finalization failed");
        }
    }
}

}  // namespace
}  // namespace kestrivan::format
