#include "project/project_format/packs/streaming_keypoint_pack_writer.h"

#include "base/rassert/rassert.h"
#include "pack_test_support.h"
#include "project/project_format/packs/keypoint_pack.h"

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <stdexcept>

namespace kestrivan::format {
namespace {

using base::rassert::RuntimeAssertError;
using domain::KeypointRecord;
using packtest::Bytes;
using packtest::fieldAt;

constexpr const char* kSourceFile = "source/project/project_format/packs/streaming_keypoint_pack_writer.cpp";

std::vector<KeypointRecord> randomKeypoints(std::size_t n, std::uint32_t seed, bool withFlags = false) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    std::vector<KeypointRecord> out(n);
    for (KeypointRecord& k : out) {
        k.x = unit(rng) * 4000.0F;
        k.y = unit(rng) * 3000.0F;
        k.scale = unit(rng) * 10.0F;
        k.orientation = unit(rng) * 6.0F - 3.0F;
        k.response = unit(rng);
        k.robustR = unit(rng);
        k.robustG = unit(rng);
        k.robustB = unit(rng);
        k.octave = static_cast<std::int32_t>(rng() % 7) - 1;
        k.semanticFlags = withFlags ? static_cast<std::uint32_t>(rng() % 2) : 0U;
    }
    if (withFlags && n != 0) {
        out[0].semanticFlags = 1;
    }
    return out;
}

struct Image {
    std::uint32_t ordinal = 0;
    std::vector<KeypointRecord> keypoints;
};

Bytes bytesOf(const std::ostringstream& out) {
    const std::string text = out.str();
    return Bytes(text.begin(), text.end());
}

Bytes streamed(const std::vector<Image>& images) {
    std::ostringstream out(std::ios::binary);
    StreamingKeypointPackWriter writer(out, images.size());
    for (const Image& image : images) {
        writer.addImage(image.ordinal, image.keypoints);
    }
    writer.finish();
    EXPECT_EQ(writer.offset(), out.str().size());
    return bytesOf(out);
}

// Runs `call`, expecting the writer check with the given function and
// condition; returns the values text.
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

const std::string kW4 = "!failed_ && !finished_ && index_.size() < expectedImages_";
const std::string kW8 = "!failed_ && !finished_ && index_.size() == expectedImages_";

TEST(StreamingKeypointPackWriter, WritesTheBuildersBytesForImagesInOrdinalOrder) {
    const struct {
        const char* name;
        std::vector<Image> images;
    } cases[] = {
        {"no images", {}},
        {"one image without keypoints", {{4, {}}}},
        {"three images", {{0, randomKeypoints(5, 1)}, {3, randomKeypoints(1, 2)}, {70000, randomKeypoints(300, 3)}}},
        {"semantic flags in one image", {{1, randomKeypoints(4, 4)}, {2, randomKeypoints(9, 5, true)}}},
        {"enough images to chunk the placeholder and the index",
         [] {
             std::vector<Image> many;
             for (std::uint32_t i = 0; i < 400; ++i) {
                 many.push_back({i * 2, randomKeypoints(i % 3, i)});
             }
             return many;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        KeypointPackBuilder builder;
        for (const Image& image : c.images) {
            builder.addImage(image.ordinal, image.keypoints);
        }
        EXPECT_EQ(streamed(c.images), builder.finish());
    }
}

TEST(StreamingKeypointPackWriter, NoImagesGiveAHeaderOnlyPack) {
    const Bytes pack = streamed({});
    ASSERT_EQ(pack.size(), 128U);
    EXPECT_EQ(fieldAt<std::uint16_t>(pack, packtest::kMajorAt), 2U);
    EXPECT_EQ(fieldAt<std::uint64_t>(pack, packtest::kTotalAt), 128U);
    EXPECT_EQ(fieldAt<std::uint64_t>(pack, packtest::kPayloadOffsetAt), 128U);
    EXPECT_EQ(fieldAt<std::uint64_t>(pack, packtest::kPayloadSizeAt), 0U);
    EXPECT_EQ(fieldAt<std::uint64_t>(pack, packtest::kIndexSizeAt), 0U);
}

TEST(StreamingKeypointPackWriter, KeepsArrivalOrderForBlocksAndSortsTheIndex) {
    const std::vector<Image> images = {
        {5, randomKeypoints(3, 10)}, {2, randomKeypoints(7, 11, true)}, {9, randomKeypoints(1, 12)}};
    packtest::TempFolder folder;
    const std::filesystem::path path = folder / "k.pack";
    std::vector<std::uint64_t> blockOffsets;
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        StreamingKeypointPackWriter writer(out, images.size());
        for (const Image& image : images) {
            blockOffsets.push_back(writer.offset());
            writer.addImage(image.ordinal, image.keypoints);
        }
        writer.finish();
        EXPECT_TRUE(writer.hasSemanticFlags());
    }
    EXPECT_LT(blockOffsets[0], blockOffsets[1]);
    EXPECT_LT(blockOffsets[1], blockOffsets[2]);

    const Bytes pack = packtest::readFileBytes(path);
    EXPECT_EQ(fieldAt<std::uint16_t>(pack, packtest::kMajorAt), 3U);
    KeypointPackReader reader;
    ASSERT_TRUE(reader.open(path));
    const std::vector<KeypointIndexEntry>& index = reader.indexEntries();
    ASSERT_EQ(index.size(), 3U);
    const std::uint32_t sortedOrdinals[] = {2, 5, 9};
    const std::size_t arrival[] = {1, 0, 2};
    for (std::size_t i = 0; i < 3; ++i) {
        const Image& image = images[arrival[i]];
        EXPECT_EQ(index[i].imageOrdinal, sortedOrdinals[i]);
        EXPECT_EQ(index[i].keypointCount, image.keypoints.size());
        EXPECT_EQ(index[i].blockOffset, blockOffsets[arrival[i]]);
        // The entry points at its own block: its header names the ordinal.
        EXPECT_EQ(fieldAt<std::uint32_t>(pack, index[i].blockOffset), image.ordinal);
        // Only the image with flags carries the semantic column.
        EXPECT_EQ(fieldAt<std::uint32_t>(pack, index[i].blockOffset + 8), image.ordinal == 2 ? 0x3FFU : 0x1FFU);
        const auto read = readKeypointPackImage(reader, image.ordinal);
        ASSERT_TRUE(read.has_value());
        ASSERT_EQ(read->size(), image.keypoints.size());
        for (std::size_t k = 0; k < read->size(); ++k) {
            EXPECT_EQ((*read)[k].x, image.keypoints[k].x);
            EXPECT_EQ((*read)[k].semanticFlags, image.keypoints[k].semanticFlags);
        }
    }
}

TEST(StreamingKeypointPackWriter, RefusesCallsOutOfOrderAndStaysFailed) {
    const std::vector<KeypointRecord> points = randomKeypoints(2, 20);
    {
        SCOPED_TRACE("stream not at position 0");
        std::ostringstream out(std::ios::binary);
        out << "x";
        EXPECT_EQ(checkFailure([&] { StreamingKeypointPackWriter writer(out, 3); }, "StreamingKeypointPackWriter",
                               "stream_.tellp() == std::streampos(0) && imageCount <= "
                               "(std::numeric_limits<std::uint64_t>::max() - sizeof(QuendrilBinaryHeader)) / "
                               "sizeof(KeypointIndexEntry)"),
                  "3");
        EXPECT_EQ(out.str(), "x");
    }
    {
        SCOPED_TRACE("image count above the index limit");
        std::ostringstream out(std::ios::binary);
        EXPECT_EQ(checkFailure([&] { StreamingKeypointPackWriter writer(out, 768614336404564646ULL); },
                               "StreamingKeypointPackWriter",
                               "stream_.tellp() == std::streampos(0) && imageCount <= "
                               "(std::numeric_limits<std::uint64_t>::max() - sizeof(QuendrilBinaryHeader)) / "
                               "sizeof(KeypointIndexEntry)"),
                  "768614336404564646");
    }
    {
        SCOPED_TRACE("repeated ordinal");
        std::ostringstream out(std::ios::binary);
        StreamingKeypointPackWriter writer(out, 2);
        writer.addImage(4, points);
        EXPECT_EQ(checkFailure([&] { writer.addImage(4, points); }, "addImage", "ordinals_.insert(ordinal).second"),
                  "4");
        EXPECT_EQ(checkFailure([&] { writer.finish(); }, "finish", kW8), "1 2");
    }
    {
        SCOPED_TRACE("invalid keypoint");
        std::ostringstream out(std::ios::binary);
        StreamingKeypointPackWriter writer(out, 2);
        std::vector<KeypointRecord> bad = points;
        bad[1].response = std::numeric_limits<float>::quiet_NaN();
        EXPECT_THROW(writer.addImage(1, bad), RuntimeAssertError);
        EXPECT_EQ(checkFailure([&] { writer.addImage(2, points); }, "addImage", kW4), "0 2");
    }
    {
        SCOPED_TRACE("more images than announced");
        std::ostringstream out(std::ios::binary);
        StreamingKeypointPackWriter writer(out, 1);
        writer.addImage(1, points);
        EXPECT_EQ(checkFailure([&] { writer.addImage(2, points); }, "addImage", kW4), "1 1");
    }
    {
        SCOPED_TRACE("finish before every image is in writes nothing");
        std::ostringstream out(std::ios::binary);
        StreamingKeypointPackWriter writer(out, 2);
        writer.addImage(1, points);
        const std::string before = out.str();
        EXPECT_EQ(checkFailure([&] { writer.finish(); }, "finish", kW8), "1 2");
        EXPECT_EQ(out.str(), before);
        EXPECT_EQ(fieldAt<std::uint64_t>(bytesOf(out), packtest::kTotalAt), 0U);  // still the placeholder
    }
    {
        SCOPED_TRACE("finish twice");
        std::ostringstream out(std::ios::binary);
        StreamingKeypointPackWriter writer(out, 0);
        writer.finish();
        EXPECT_EQ(checkFailure([&] { writer.finish(); }, "finish", kW8), "0 0");
    }
}

// A string buffer whose flush fails, as a disk does that refuses the data
// only when it is pushed out.
class FailingSyncBuffer : public std::stringbuf {
protected:
    int sync() override { return -1; }
};

TEST(StreamingKeypointPackWriter, ReportsStreamFailures) {
    {
        SCOPED_TRACE("full device while reserving");
        std::ofstream out("/dev/full", std::ios::binary);
        ASSERT_TRUE(out.is_open());
        try {
            StreamingKeypointPackWriter writer(out, 100000);
            ADD_FAILURE() << "a full device was not reported";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "streaming keypoint pack write failed");
        }
    }
    {
        SCOPED_TRACE("full device at the end");
        std::ofstream out("/dev/full", std::ios::binary);
        ASSERT_TRUE(out.is_open());
        StreamingKeypointPackWriter writer(out, 1);
        writer.addImage(3, randomKeypoints(2, 30));
        try {
            writer.finish();
            ADD_FAILURE() << "a full device was not reported";
        } catch (const RuntimeAssertError& error) {
            ADD_FAILURE() << error.what();
        } catch (const std::runtime_error& error) {
            // The data reaches the device when finish seeks back or flushes.
            const std::string text = error.what();
            EXPECT_TRUE(text == "streaming keypoint pack write failed" ||
                        text == "streaming keypoint pack finalization failed")
                << text;
        }
        EXPECT_THROW(writer.finish(), RuntimeAssertError);
    }
    {
        SCOPED_TRACE("failing flush");
        FailingSyncBuffer buffer;
        std::ostream out(&buffer);
        StreamingKeypointPackWriter writer(out, 1);
        writer.addImage(3, randomKeypoints(2, 31));
        try {
            writer.finish();
            ADD_FAILURE() << "a failing flush was not reported";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "streaming keypoint pack finalization failed");
        }
        EXPECT_EQ(checkFailure([&] { writer.finish(); }, "finish", kW8), "1 1");
    }
}

}  // namespace
}  // namespace kestrivan::format
