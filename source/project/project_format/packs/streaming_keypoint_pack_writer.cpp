#include "project/project_format/packs/streaming_keypoint_pack_writer.h"

#include "base/rassert/rassert.h"
#include "project/project_format/packs/binary_pack_header.h"
#include "project/project_format/packs/little_endian.h"

#include <algorithm>
#include <array>
#include <limits>
#include <ostream>
#include <stdexcept>

// The check texts below describe each condition in terms of the on-disk
// records; the in-memory header record is padded past its 128 on-disk bytes,
// so the tests themselves compute with the on-disk sizes and carry their text
// separately.
#define KEYPOINT_WRITER_CHECK(text, cond, ...)                                                         \
    KESTRIVAN_RASSERT_CHECK_(::kestrivan::base::rassert::detail::compileTimeSiteCode(                \
                                 __FILE__, static_cast<std::int32_t>(__LINE__), text),               \
                             cond, text __VA_OPT__(, ) __VA_ARGS__)

namespace kestrivan::format {
namespace {

constexpr std::uint64_t kIndexEntrySize = sizeof(KeypointIndexEntry);
constexpr std::size_t kChunkBytes = 4096;
constexpr std::uint64_t kMaximumStreamOffset = static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max());

}  // namespace

StreamingKeypointPackWriter::StreamingKeypointPackWriter(std::ostream& stream, std::uint64_t imageCount)
    : stream_(stream), expectedImages_(imageCount) {
    KEYPOINT_WRITER_CHECK(
        "stream_.tellp() == std::streampos(0) && imageCount <= (std::numeric_limits<std::uint64_t>::max() - "
        "sizeof(QuendrilBinaryHeader)) / sizeof(KeypointIndexEntry)",
        stream_.tellp() == std::streampos(0) &&
            imageCount <= (std::numeric_limits<std::uint64_t>::max() - kBinaryPackHeaderSize) / kIndexEntrySize,
        imageCount);
    payloadOffset_ = kBinaryPackHeaderSize + kIndexEntrySize * imageCount;
    KEYPOINT_WRITER_CHECK(
        "payloadOffset_ <= static_cast<std::uint64_t>( std::numeric_limits<std::streamoff>::max())",
        payloadOffset_ <= kMaximumStreamOffset, payloadOffset_);
    index_.reserve(static_cast<std::size_t>(imageCount));
    ordinals_.reserve(static_cast<std::size_t>(imageCount));

    static constexpr std::array<std::uint8_t, kChunkBytes> kZeros{};
    for (std::uint64_t left = payloadOffset_; left != 0;) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkBytes));
        write(std::span<const std::uint8_t>(kZeros.data(), chunk));
        left -= chunk;
    }
    offset_ = payloadOffset_;
    failed_ = false;
    finished_ = false;
}

void StreamingKeypointPackWriter::addImage(std::uint32_t imageOrdinal,
                                           std::span<const domain::KeypointRecord> keypoints) {
    KEYPOINT_WRITER_CHECK("!failed_ && !finished_ && index_.size() < expectedImages_",
                          !failed_ && !finished_ && index_.size() < expectedImages_, index_.size(), expectedImages_);
    // Cleared only at the end: anything that throws on the way leaves the
    // writer refusing every later call.
    failed_ = true;
    KEYPOINT_WRITER_CHECK("ordinals_.insert(ordinal).second", ordinals_.insert(imageOrdinal).second, imageOrdinal);

    // The in-memory builder makes the block, so the two writers cannot drift
    // apart in layout or in what they accept.
    KeypointPackBuilder builder;
    builder.addImage(imageOrdinal, keypoints);
    const std::vector<std::uint8_t> bytes = builder.finish();
    KEYPOINT_WRITER_CHECK("bytes.size() >= sizeof(QuendrilBinaryHeader)", bytes.size() >= kBinaryPackHeaderSize);
    const QuendrilBinaryHeader header = decodeBinaryPackHeader(bytes.data());
    if (header.majorVersion > kKeypointPackVersion) {
        semanticFlags_ = true;
    }
    KEYPOINT_WRITER_CHECK(
        "header.payloadOffset <= bytes.size() && header.payloadSize == bytes.size() - header.payloadOffset && "
        "header.payloadSize <= static_cast<std::uint64_t>( std::numeric_limits<std::streamoff>::max()) - offset_",
        header.payloadOffset <= bytes.size() && header.payloadSize == bytes.size() - header.payloadOffset &&
            header.payloadSize <= kMaximumStreamOffset - offset_,
        offset_, header.payloadSize);

    write(std::span<const std::uint8_t>(bytes).subspan(static_cast<std::size_t>(header.payloadOffset)));
    index_.push_back({imageOrdinal, static_cast<std::uint32_t>(keypoints.size()), offset_, header.payloadSize});
    offset_ += header.payloadSize;
    failed_ = false;
}

void StreamingKeypointPackWriter::finish() {
    KEYPOINT_WRITER_CHECK("!failed_ && !finished_ && index_.size() == expectedImages_",
                          !failed_ && !finished_ && index_.size() == expectedImages_, index_.size(),
                          expectedImages_);
    failed_ = true;
    // Ordinals are unique, so the order is total.
    std::sort(index_.begin(), index_.end(), [](const KeypointIndexEntry& left, const KeypointIndexEntry& right) {
        return left.imageOrdinal < right.imageOrdinal;
    });

    QuendrilBinaryHeader header = makeBinaryPackHeader(
        kKeypointPackMagic, semanticFlags_ ? kKeypointPackSemanticVersion : kKeypointPackVersion, 0);
    header.totalFileSize = offset_;
    header.payloadOffset = payloadOffset_;
    header.payloadSize = offset_ - payloadOffset_;
    header.indexOffset = kBinaryPackHeaderSize;
    header.indexSize = kIndexEntrySize * index_.size();

    stream_.seekp(0);
    const BinaryPackHeaderBytes headerBytes = encodeBinaryPackHeader(header);
    write(headerBytes);
    std::array<std::uint8_t, kChunkBytes / kIndexEntrySize * kIndexEntrySize> rows{};
    std::size_t filled = 0;
    for (const KeypointIndexEntry& entry : index_) {
        std::uint8_t* row = rows.data() + filled;
        le::storeU32(row, entry.imageOrdinal);
        le::storeU32(row + 4, entry.keypointCount);
        le::storeU64(row + 8, entry.blockOffset);
        le::storeU64(row + 16, entry.blockSize);
        filled += kIndexEntrySize;
        if (filled == rows.size()) {
            write(rows);
            filled = 0;
        }
    }
    write(std::span<const std::uint8_t>(rows.data(), filled));

    stream_.seekp(static_cast<std::streamoff>(offset_));
    stream_.flush();
    if (stream_.fail() || stream_.bad()) {
        throw std::runtime_error("streaming keypoint pack finalization failed");
    }
    failed_ = false;
    finished_ = true;
}

void StreamingKeypointPackWriter::write(std::span<const std::uint8_t> bytes) {
    KEYPOINT_WRITER_CHECK(
        "bytes.size() <= static_cast<std::size_t>( std::numeric_limits<std::streamsize>::max())",
        bytes.size() <= static_cast<std::size_t>(std::numeric_limits<std::streamsize>::max()), bytes.size());
    if (!bytes.empty()) {
        stream_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    if (stream_.fail() || stream_.bad()) {
        throw std::runtime_error("streaming keypoint pack write failed");
    }
}

}  // namespace kestrivan::format
