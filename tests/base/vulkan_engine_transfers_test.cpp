// Host transfers through the staging buffers: chunking, slot parity,
// offsets and the empty transfer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "vulkan_engine_fixture.h"

namespace {

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kChunk = avk2::STAGING_BUFFER_SIZE;

std::vector<unsigned char> pattern(std::uint64_t size, std::uint32_t seed) {
    std::vector<unsigned char> bytes(size);
    std::mt19937 random(seed);
    for (std::uint64_t i = 0; i < size; i += 4) {
        const std::uint32_t word = random();
        std::memcpy(bytes.data() + i, &word, std::min<std::uint64_t>(4, size - i));
    }
    return bytes;
}

class EngineTransferTest : public vulkan_test::PlainEngineTest {};

struct RoundTripCase {
    const char* name;
    std::uint64_t offset;
    std::uint64_t size;
};

TEST_F(EngineTransferTest, BytesSurviveARoundTrip) {
    const RoundTripCase cases[] = {
        {"1 MiB", 0, 1 * kMiB},
        {"one full chunk", 0, kChunk},
        {"one chunk and one byte", 0, kChunk + 1},
        {"64 MiB", 0, 64 * kMiB},
        {"odd size at an odd offset", 4099, 3 * kChunk + 12345},
        {"a few bytes", 7, 5},
    };
    std::uint32_t seed = 1;
    for (const RoundTripCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<avk2::BufferData> buffer(engine_->createBuffer(c.offset + c.size + 16));
        const std::vector<unsigned char> zeros(c.offset + c.size + 16, 0);
        engine_->writeBuffer(*buffer, 0, zeros.size(), zeros.data());
        const std::vector<unsigned char> data = pattern(c.size, seed++);
        engine_->writeBuffer(*buffer, c.offset, c.size, data.data());

        std::vector<unsigned char> back(c.size, 0xAB);
        engine_->readBuffer(*buffer, c.offset, c.size, back.data());
        EXPECT_TRUE(back == data);

        // The offset moved the device side only: the bytes around the
        // written range are untouched.
        std::vector<unsigned char> whole(zeros.size(), 0xAB);
        engine_->readBuffer(*buffer, 0, whole.size(), whole.data());
        EXPECT_TRUE(std::equal(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(c.offset), zeros.begin()));
        EXPECT_TRUE(std::equal(data.begin(), data.end(), whole.begin() + static_cast<std::ptrdiff_t>(c.offset)));
        EXPECT_TRUE(std::all_of(whole.end() - 16, whole.end(), [](unsigned char b) { return b == 0; }));
    }
}

TEST_F(EngineTransferTest, ReadOfAnInnerRangeCrossingChunkBorders) {
    const std::uint64_t size = 2 * kChunk + 100;
    std::unique_ptr<avk2::BufferData> buffer(engine_->createBuffer(size));
    const std::vector<unsigned char> data = pattern(size, 77);
    engine_->writeBuffer(*buffer, 0, size, data.data());
    const std::uint64_t from = kChunk - 3;
    const std::uint64_t count = kChunk + 50;
    std::vector<unsigned char> part(count);
    engine_->readBuffer(*buffer, from, count, part.data());
    EXPECT_TRUE(std::equal(part.begin(), part.end(), data.begin() + static_cast<std::ptrdiff_t>(from)));
}

TEST_F(EngineTransferTest, ChunksAlternateBetweenTheTwoStagingBuffers) {
    // Three chunks go through staging buffers 0, 1, 0: afterwards buffer 0
    // holds the last chunk and buffer 1 the middle one, in both directions.
    const std::uint64_t size = 3 * kChunk;
    std::unique_ptr<avk2::BufferData> buffer(engine_->createBuffer(size));
    const std::vector<unsigned char> data = pattern(size, 5);
    engine_->writeBuffer(*buffer, 0, size, data.data());
    const auto* upload0 = static_cast<const unsigned char*>(engine_->upload_staging_buffers_[0]->getMappedDataPointer());
    const auto* upload1 = static_cast<const unsigned char*>(engine_->upload_staging_buffers_[1]->getMappedDataPointer());
    EXPECT_EQ(std::memcmp(upload0, data.data() + 2 * kChunk, kChunk), 0);
    EXPECT_EQ(std::memcmp(upload1, data.data() + kChunk, kChunk), 0);

    std::vector<unsigned char> back(size);
    engine_->readBuffer(*buffer, 0, size, back.data());
    const auto* readback0 =
        static_cast<const unsigned char*>(engine_->readback_staging_buffers_[0]->getMappedDataPointer());
    const auto* readback1 =
        static_cast<const unsigned char*>(engine_->readback_staging_buffers_[1]->getMappedDataPointer());
    EXPECT_EQ(std::memcmp(readback0, data.data() + 2 * kChunk, kChunk), 0);
    EXPECT_EQ(std::memcmp(readback1, data.data() + kChunk, kChunk), 0);

    // A chunk and one byte: the second chunk is the last byte, in buffer 1.
    engine_->writeBuffer(*buffer, 0, kChunk + 1, data.data());
    EXPECT_EQ(upload1[0], data[kChunk]);
}

TEST_F(EngineTransferTest, EmptyTransferSubmitsNothing) {
    std::unique_ptr<avk2::BufferData> buffer(engine_->createBuffer(64));
    engine_->writeBuffer(*buffer, 0, 0, nullptr);
    engine_->readBuffer(*buffer, 0, 0, nullptr);
    EXPECT_TRUE(engine_->named_fences_.empty());
    EXPECT_TRUE(engine_->upload_mutex_.try_lock());
    engine_->upload_mutex_.unlock();
    EXPECT_TRUE(engine_->readback_mutex_.try_lock());
    engine_->readback_mutex_.unlock();
}

TEST_F(EngineTransferTest, EachDirectionReusesOneNamedFence) {
    std::unique_ptr<avk2::BufferData> buffer(engine_->createBuffer(3 * kChunk));
    const std::vector<unsigned char> data = pattern(3 * kChunk, 9);
    engine_->writeBuffer(*buffer, 0, data.size(), data.data());
    std::vector<unsigned char> back(data.size());
    engine_->readBuffer(*buffer, 0, back.size(), back.data());
    ASSERT_EQ(engine_->named_fences_.size(), 2U);
    const std::shared_ptr<vk::raii::Fence> write_fence = engine_->named_fences_.at("writeBuffer");
    const std::shared_ptr<vk::raii::Fence> read_fence = engine_->named_fences_.at("readBuffer");
    engine_->writeBuffer(*buffer, 0, data.size(), data.data());
    engine_->readBuffer(*buffer, 0, back.size(), back.data());
    EXPECT_EQ(engine_->named_fences_.at("writeBuffer"), write_fence);
    EXPECT_EQ(engine_->named_fences_.at("readBuffer"), read_fence);
    EXPECT_TRUE(back == data);
}

TEST_F(EngineTransferTest, UploadAndReadbackOnTwoThreadsAtOnce) {
    const std::uint64_t size = 3 * kChunk + 3;
    std::unique_ptr<avk2::BufferData> source(engine_->createBuffer(size));
    std::unique_ptr<avk2::BufferData> target(engine_->createBuffer(size));
    const std::vector<unsigned char> known = pattern(size, 11);
    engine_->writeBuffer(*source, 0, size, known.data());
    const std::vector<unsigned char> other = pattern(size, 12);
    bool reads_ok = true;
    std::thread reader([&] {
        std::vector<unsigned char> back(size);
        for (int i = 0; i < 4; ++i) {
            engine_->readBuffer(*source, 0, size, back.data());
            reads_ok = reads_ok && back == known;
        }
    });
    for (int i = 0; i < 4; ++i) {
        engine_->writeBuffer(*target, 0, size, other.data());
    }
    reader.join();
    EXPECT_TRUE(reads_ok);
    std::vector<unsigned char> back(size);
    engine_->readBuffer(*target, 0, size, back.data());
    EXPECT_TRUE(back == other);
}

class EngineTransferValidationTest : public vulkan_test::EngineTest {};

TEST_P(EngineTransferValidationTest, RoundTripOfTwoChunks) {
    const std::uint64_t size = kChunk + 4097;
    std::unique_ptr<avk2::BufferData> buffer(engine_->createBuffer(size + 8));
    const std::vector<unsigned char> data = pattern(size, 3);
    engine_->writeBuffer(*buffer, 8, size, data.data());
    std::vector<unsigned char> back(size);
    engine_->readBuffer(*buffer, 8, size, back.data());
    EXPECT_TRUE(back == data);
}

INSTANTIATE_TEST_SUITE_P(Lavapipe, EngineTransferValidationTest, ::testing::Bool(), vulkan_test::validationName);

}  // namespace
