#include "project/project_format/packs/streaming_match_pack_writer.h"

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
#define MATCH_WRITER_CHECK(text, cond, ...)                                                            \
    KESTRIVAN_RASSERT_CHECK_(::kestrivan::base::rassert::detail::compileTimeSiteCode(                \
                                 __FILE__, static_cast<std::int32_t>(__LINE__), text),               \
                             cond, text __VA_OPT__(, ) __VA_ARGS__)

namespace kestrivan::format {
namespace {

constexpr std::uint64_t kIndexEntrySize = sizeof(MatchPairIndexEntry);
constexpr std::size_t kChunkBytes = 4096;
constexpr std::uint64_t kMaximumStreamOffset = static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max());

}  // namespace

StreamingMatchPackWriter::StreamingMatchPackWriter(std::ostream& stream, std::uint64_t pairCount)
    : stream_(stream), expectedPairs_(pairCount) {
    MATCH_WRITER_CHECK(
        "stream_.tellp() == std::streampos(0) && pairCount <= (std::numeric_limits<std::uint64_t>::max() - "
        "sizeof(QuendrilBinaryHeader)) / sizeof(MatchPairIndexEntry)",
        stream_.tellp() == std::streampos(0) &&
            pairCount <= (std::numeric_limits<std::uint64_t>::max() - kBinaryPackHeaderSize) / kIndexEntrySize,
        pairCount);
    payloadOffset_ = kBinaryPackHeaderSize + kIndexEntrySize * pairCount;
    MATCH_WRITER_CHECK("payloadOffset_ <= static_cast<std::uint64_t>( std::numeric_limits<std::streamoff>::max())",
                       payloadOffset_ <= kMaximumStreamOffset, payloadOffset_);
    index_.reserve(static_cast<std::size_t>(pairCount));
    pairKeys_.reserve(static_cast<std::size_t>(pairCount));

    static constexpr std::array<std::uint8_t, kChunkBytes> kZeros{};
    for (std::uint64_t left = payloadOffset_; left != 0;) {
        const std::size_t chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunkBytes));
        write(std::span<const std::uint8_t>(kZeros.data(), chunk));
        left -= chunk;
    }
    offset_ = payloadOffset_;
    matches_ = 0;
    failed_ = false;
    finished_ = false;
}

void StreamingMatchPackWriter::addPair(std::uint32_t imageOrdinalA, std::uint32_t imageOrdinalB,
                                       std::span<const std::uint32_t> indicesA, std::uint32_t pairTag,
                                       std::span<const std::uint32_t> indicesB) {
    MATCH_WRITER_CHECK("!failed_ && !finished_ && index_.size() < expectedPairs_",
                       !failed_ && !finished_ && index_.size() < expectedPairs_, index_.size(), expectedPairs_);
    // Cleared only at the end: anything that throws on the way leaves the
    // writer refusing every later call.
    failed_ = true;

    // The in-memory builder makes the block, so the two writers cannot drift
    // apart in layout or in what they accept.
    MatchPackBuilder builder;
    builder.addPair(imageOrdinalA, imageOrdinalB, indicesA, pairTag, indicesB);
    const std::vector<std::uint8_t> bytes = builder.finish();
    MATCH_WRITER_CHECK("bytes.size() >= sizeof(QuendrilBinaryHeader) + sizeof(MatchPairIndexEntry)",
                       bytes.size() >= kBinaryPackHeaderSize + kIndexEntrySize, bytes.size());
    const QuendrilBinaryHeader header = decodeBinaryPackHeader(bytes.data());
    const std::uint8_t* row = bytes.data() + kBinaryPackHeaderSize;
    MatchPairIndexEntry entry;
    entry.imageOrdinalA = le::loadU32(row);
    entry.imageOrdinalB = le::loadU32(row + 4);
    entry.matchCount = le::loadU32(row + 8);
    entry.pairTag = le::loadU32(row + 12);
    entry.offset = le::loadU64(row + 16);
    entry.dataSize = le::loadU64(row + 24);
    MATCH_WRITER_CHECK(
        "header.indexOffset == sizeof(header) && header.indexSize == sizeof(MatchPairIndexEntry) && "
        "header.payloadOffset <= bytes.size() && header.payloadSize == bytes.size() - header.payloadOffset && "
        "header.payloadSize <= static_cast<std::uint64_t>( std::numeric_limits<std::streamoff>::max()) - offset_",
        header.indexOffset == kBinaryPackHeaderSize && header.indexSize == kIndexEntrySize &&
            header.payloadOffset <= bytes.size() && header.payloadSize == bytes.size() - header.payloadOffset &&
            header.payloadSize <= kMaximumStreamOffset - offset_,
        offset_, header.payloadSize);

    const std::uint64_t key = (static_cast<std::uint64_t>(entry.imageOrdinalA) << 32) | entry.imageOrdinalB;
    MATCH_WRITER_CHECK(
        "pairKeys_.insert(key).second && entry.matchCount <= std::numeric_limits<std::uint64_t>::max() - matches_",
        pairKeys_.insert(key).second && entry.matchCount <= std::numeric_limits<std::uint64_t>::max() - matches_,
        key, matches_, entry.matchCount);

    entry.offset = offset_;
    write(std::span<const std::uint8_t>(bytes).subspan(static_cast<std::size_t>(header.payloadOffset)));
    index_.push_back(entry);
    failed_ = false;
    offset_ += header.payloadSize;
    matches_ += entry.matchCount;
}

void StreamingMatchPackWriter::finish() {
    MATCH_WRITER_CHECK("!failed_ && !finished_ && index_.size() == expectedPairs_",
                       !failed_ && !finished_ && index_.size() == expectedPairs_, index_.size(), expectedPairs_);
    failed_ = true;

    QuendrilBinaryHeader header = makeBinaryPackHeader(kMatchPackMagic, kMatchPackVersion, 0);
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
    for (const MatchPairIndexEntry& entry : index_) {
        std::uint8_t* row = rows.data() + filled;
        le::storeU32(row, entry.imageOrdinalA);
        le::storeU32(row + 4, entry.imageOrdinalB);
        le::storeU32(row + 8, entry.matchCount);
        le::storeU32(row + 12, entry.pairTag);
        le::storeU64(row + 16, entry.offset);
        le::storeU64(row + 24, entry.dataSize);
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
        throw std::runtime_error("streaming match pack finalization failed");
    }
    failed_ = false;
    finished_ = true;
}

void StreamingMatchPackWriter::write(std::span<const std::uint8_t> bytes) {
    MATCH_WRITER_CHECK("bytes.size() <= static_cast<std::size_t>( std::numeric_limits<std::streamsize>::max())",
                       bytes.size() <= static_cast<std::size_t>(std::numeric_limits<std::streamsize>::max()),
                       bytes.size());
    if (!bytes.empty()) {
        stream_.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    if (stream_.fail() || stream_.bad()) {
        throw std::runtime_error("streaming match pack write failed");
    }
}

}  // namespace kestrivan::format
