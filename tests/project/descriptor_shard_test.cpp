#include "project/project_format/packs/descriptor_shard.h"

#include "base/rassert/rassert.h"
#include "pack_test_support.h"

#include <functional>

namespace kestrivan::format {
namespace {

using packtest::ByteWriter;
using packtest::Bytes;
using packtest::patch;

TEST(DescriptorShardTest, BuildsTheExactBlobAndParsesItBack) {
    // Two descriptors of dimension 3: half-precision 1.0 (0x3C00) and friends.
    ByteWriter data;
    data.u16(0x3C00).u16(0x4000).u16(0x0001).u16(0xFBFF).u16(0x8000).u16(0x7C00);
    const Bytes blob = buildDescriptorShard(42, data.bytes(), 2, 3);

    ByteWriter expected;
    expected.padded("QDDESC", 8).u16(1).u16(0).u32(42).u32(2).u32(3).u32(1).u32(1).u64(48).u64(12).raw(data.bytes());
    EXPECT_EQ(blob, expected.bytes());

    const auto parsed = checkDescriptorShardHeader(blob.data(), blob.size());
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->imageOrdinal, 42U);
    EXPECT_EQ(parsed->descriptorCount, 2U);
    EXPECT_EQ(parsed->dimension, 3U);
    EXPECT_EQ(parsed->descriptors, (std::vector<std::uint16_t>{0x3C00, 0x4000, 0x0001, 0xFBFF, 0x8000, 0x7C00}));
}

TEST(DescriptorShardTest, EmptyShardsAreHeaderOnly) {
    for (const auto& [n, d] : {std::pair{0U, 128U}, std::pair{5U, 0U}}) {
        const Bytes blob = buildDescriptorShard(1, {}, n, d);
        ASSERT_EQ(blob.size(), 48U);
        const auto parsed = checkDescriptorShardHeader(blob.data(), blob.size());
        ASSERT_TRUE(parsed);
        EXPECT_TRUE(parsed->descriptors.empty());
    }
}

TEST(DescriptorShardTest, ParserChecks) {
    const Bytes data(2 * 4 * 2, 0x11);
    const Bytes blob = buildDescriptorShard(7, data, 2, 4);
    struct Case {
        const char* what;
        std::function<void(Bytes&)> change;
        bool parses;
    };
    const std::vector<Case> cases{
        {"unchanged", [](Bytes&) {}, true},
        {"reserved word set", [](Bytes& b) { patch<std::uint16_t>(b, 10, 0xABCD); }, true},
        {"data offset field ignored", [](Bytes& b) { patch<std::uint64_t>(b, 32, 999); }, true},
        {"ten extra bytes", [](Bytes& b) { b.insert(b.end(), 10, 0xEE); }, true},
        {"one byte short", [](Bytes& b) { b.pop_back(); }, false},
        {"magic", [](Bytes& b) { b[6] = 'X'; }, false},
        {"version 2", [](Bytes& b) { patch<std::uint16_t>(b, 8, 2); }, false},
        {"scalar type 2", [](Bytes& b) { patch<std::uint32_t>(b, 24, 2); }, false},
        {"second code 0", [](Bytes& b) { patch<std::uint32_t>(b, 28, 0); }, false},
        {"data size disagrees", [](Bytes& b) { patch<std::uint64_t>(b, 40, 14); }, false},
        {"huge count", [](Bytes& b) {
             patch<std::uint32_t>(b, 16, 0xFFFFFFFFU);
             patch<std::uint64_t>(b, 40, 0xFFFFFFFFULL * 4 * 2);
         }, false},
        // n * d * 2 wraps to 0 in 64 bits: must not pass as an empty shard.
        {"size wraps to zero", [](Bytes& b) {
             patch<std::uint32_t>(b, 16, 0x80000000U);
             patch<std::uint32_t>(b, 20, 0x80000000U);
             patch<std::uint64_t>(b, 40, 0);
         }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bytes = blob;
        c.change(bytes);
        EXPECT_EQ(checkDescriptorShardHeader(bytes.data(), bytes.size()).has_value(), c.parses);
    }
    EXPECT_FALSE(checkDescriptorShardHeader(blob.data(), 47));
    EXPECT_FALSE(checkDescriptorShardHeader(nullptr, 0));
}

TEST(DescriptorShardTest, BuilderRefusesASpanShorterThanTheDescriptors) {
    const Bytes data(15, 0);
    EXPECT_THROW((void)buildDescriptorShard(1, data, 2, 4), base::rassert::RuntimeAssertError);
    const Bytes longer(20, 3);
    const Bytes blob = buildDescriptorShard(1, longer, 2, 4);
    EXPECT_EQ(blob.size(), 48U + 16U);
    EXPECT_THROW((void)buildDescriptorShard(1, longer, 0x80000000U, 0x80000000U), base::rassert::RuntimeAssertError);
}

}  // namespace
}  // namespace kestrivan::format
