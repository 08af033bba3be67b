#include "project/project_format/packs/match_pack.h"

#include "base/rassert/rassert.h"
#include "project/project_format/packs/binary_pack_header.h"
#include "project/project_format/packs/little_endian.h"
#include "project/project_format/packs/pack_file_input.h"

#include <algorithm>
#include <array>
#include <bit>
#include <limits>
#include <utility>

namespace kestrivan::format {
namespace {

constexpr std::uint64_t kIndexEntrySize = sizeof(MatchPairIndexEntry);

// Reads the next list of little-endian indices straight into `out`.
bool readIndices(PackFileInput& input, std::vector<std::uint32_t>& out) {
    if (!input.readNext(out.data(), 4 * out.size())) {
        return false;
    }
    if constexpr (std::endian::native != std::endian::little) {
        for (std::uint32_t& value : out) {
            value = le::loadU32(reinterpret_cast<const std::uint8_t*>(&value));
        }
    }
    return true;
}

// Reads one pair block for `entry` from an open input; `swap` hands the pair
// over from B's side.
bool readBlock(PackFileInput& input, const MatchPairIndexEntry& entry, bool swap, domain::MatchPair& out) {
    std::array<std::uint8_t, kMatchBlockHeaderSize> header{};
    if (!input.readAt(entry.offset, header.data(), header.size())) {
        return false;
    }
    if (le::loadU32(header.data()) != entry.imageOrdinalA || le::loadU32(header.data() + 4) != entry.imageOrdinalB ||
        le::loadU32(header.data() + 8) != entry.matchCount || le::loadU32(header.data() + 12) != entry.pairTag ||
        entry.dataSize - kMatchBlockHeaderSize != 8ULL * entry.matchCount) {
        return false;
    }
    // The entry's data size was checked against the file at open, which
    // bounds these allocations.
    const std::size_t count = entry.matchCount;
    std::vector<std::uint32_t> first(count);
    std::vector<std::uint32_t> second(count);
    if (count != 0 && (!readIndices(input, first) || !readIndices(input, second))) {
        return false;
    }
    out.matchCount = entry.matchCount;
    if (swap) {
        out.imageOrdinalA = entry.imageOrdinalB;
        out.imageOrdinalB = entry.imageOrdinalA;
        out.indicesA = std::move(second);
        out.indicesB = std::move(first);
    } else {
        out.imageOrdinalA = entry.imageOrdinalA;
        out.imageOrdinalB = entry.imageOrdinalB;
        out.indicesA = std::move(first);
        out.indicesB = std::move(second);
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------- builder

void MatchPackBuilder::addPair(std::uint32_t imageOrdinalA, std::uint32_t imageOrdinalB,
                               std::span<const std::uint32_t> indicesA, std::uint32_t pairTag,
                               std::span<const std::uint32_t> indicesB) {
    RASSERT(imageOrdinalA != imageOrdinalB, imageOrdinalA, imageOrdinalB);
    RASSERT(indicesA.size() == indicesB.size(), indicesA.size(), indicesB.size());
    RASSERT(indicesA.size() <= std::numeric_limits<std::uint32_t>::max(), indicesA.size());
    if (imageOrdinalB < imageOrdinalA) {
        std::swap(imageOrdinalA, imageOrdinalB);
        std::swap(indicesA, indicesB);
    }
    const std::uint64_t pairKey = matchPairKey(imageOrdinalA, imageOrdinalB);
    // The key goes into the set only after every other check and copy has
    // passed, so a refused pair leaves no trace. For a known key the insert
    // below changes nothing and fails the check.
    if (m_pairKeys.contains(pairKey)) {
        RASSERT(m_pairKeys.insert(pairKey).second, imageOrdinalA, imageOrdinalB);
    }
    RASSERT(indicesA.size() <= std::numeric_limits<std::uint64_t>::max() - m_totalMatches, indicesA.size(),
            m_totalMatches);

    PairRecord record;
    record.imageOrdinalA = imageOrdinalA;
    record.imageOrdinalB = imageOrdinalB;
    record.matchCount = static_cast<std::uint32_t>(indicesA.size());
    record.pairTag = pairTag;
    record.indicesA.assign(indicesA.begin(), indicesA.end());
    record.indicesB.assign(indicesB.begin(), indicesB.end());
    // Room first, so that once the key is in the set the append cannot fail.
    if (m_pairs.size() == m_pairs.capacity()) {
        m_pairs.reserve(std::max<std::size_t>(16, 2 * m_pairs.size()));
    }

    RASSERT(m_pairKeys.insert(pairKey).second, imageOrdinalA, imageOrdinalB);
    m_pairs.push_back(std::move(record));
    m_totalMatches += indicesA.size();
}

std::vector<std::uint8_t> MatchPackBuilder::finish() const {
    const std::uint64_t headerSize = kBinaryPackHeaderSize;
    RASSERT(m_pairs.size() <= (std::numeric_limits<std::uint64_t>::max() - headerSize) / sizeof(MatchPairIndexEntry),
            m_pairs.size());
    const std::uint64_t indexSize = m_pairs.size() * kIndexEntrySize;
    const std::uint64_t payloadOffset = headerSize + indexSize;

    std::vector<MatchPairIndexEntry> index;
    index.reserve(m_pairs.size());
    std::uint64_t currentOffset = payloadOffset;
    for (const PairRecord& pair : m_pairs) {
        MatchPairIndexEntry ie;
        ie.imageOrdinalA = pair.imageOrdinalA;
        ie.imageOrdinalB = pair.imageOrdinalB;
        ie.matchCount = pair.matchCount;
        ie.pairTag = pair.pairTag;
        ie.offset = currentOffset;
        ie.dataSize = kMatchBlockHeaderSize + 8ULL * pair.matchCount;
        RASSERT(currentOffset <= std::numeric_limits<std::uint64_t>::max() - ie.dataSize, currentOffset, ie.dataSize);
        currentOffset += ie.dataSize;
        index.push_back(ie);
    }

    QuendrilBinaryHeader header = makeBinaryPackHeader(kMatchPackMagic, kMatchPackVersion, 0);
    header.totalFileSize = currentOffset;
    header.indexOffset = headerSize;
    header.indexSize = indexSize;
    header.payloadOffset = payloadOffset;
    header.payloadSize = currentOffset - payloadOffset;

    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(currentOffset));
    encodeBinaryPackHeader(header, bytes.data());
    std::uint8_t* out = bytes.data() + headerSize;
    for (const MatchPairIndexEntry& ie : index) {
        le::storeU32(out, ie.imageOrdinalA);
        le::storeU32(out + 4, ie.imageOrdinalB);
        le::storeU32(out + 8, ie.matchCount);
        le::storeU32(out + 12, ie.pairTag);
        le::storeU64(out + 16, ie.offset);
        le::storeU64(out + 24, ie.dataSize);
        out += kIndexEntrySize;
    }
    for (const PairRecord& pair : m_pairs) {
        le::storeU32(out, pair.imageOrdinalA);
        le::storeU32(out + 4, pair.imageOrdinalB);
        le::storeU32(out + 8, pair.matchCount);
        le::storeU32(out + 12, pair.pairTag);
        out += kMatchBlockHeaderSize;
        le::storeWords(out, pair.indicesA.data(), pair.indicesA.size());
        out += 4 * pair.indicesA.size();
        le::storeWords(out, pair.indicesB.data(), pair.indicesB.size());
        out += 4 * pair.indicesB.size();
    }
    return bytes;
}

// ----------------------------------------------------------------- reader

bool MatchPackReader::open(std::filesystem::path path, std::uint64_t maximumFileSize) {
    valid_ = false;
    path_ = std::move(path);
    entries_.clear();
    entryByKey_.clear();
    totalMatches_ = 0;
    fileSize_ = 0;
    payloadOffset_ = 0;
    payloadSize_ = 0;
    valid_ = openChecked(maximumFileSize);
    if (!valid_) {
        entries_.clear();
        entryByKey_.clear();
        totalMatches_ = 0;
    }
    return valid_;
}

bool MatchPackReader::openChecked(std::uint64_t maximumFileSize) {
    PackFileInput input;
    if (!input.open(path_)) {
        return false;
    }
    const std::uint64_t fileSize = input.size();
    if (fileSize < kBinaryPackHeaderSize || fileSize > maximumFileSize) {
        return false;
    }
    BinaryPackHeaderBytes headerBytes{};
    if (!input.readAt(0, headerBytes.data(), headerBytes.size())) {
        return false;
    }
    const QuendrilBinaryHeader header = decodeBinaryPackHeader(headerBytes.data());
    if (!binaryPackMagicIs(header, kMatchPackMagic) || header.majorVersion != kMatchPackVersion ||
        header.byteOrderMark != kBinaryPackByteOrderMark || header.headerSize < kBinaryPackHeaderSize ||
        header.headerSize > fileSize || header.totalFileSize != fileSize) {
        return false;
    }
    if (header.indexOffset < header.headerSize || !rangeWithin(header.indexOffset, header.indexSize, fileSize) ||
        header.indexSize % kIndexEntrySize != 0) {
        return false;
    }
    const std::uint64_t indexEnd = header.indexOffset + header.indexSize;
    if (header.payloadOffset < indexEnd || !rangeWithin(header.payloadOffset, header.payloadSize, fileSize)) {
        return false;
    }
    fileSize_ = fileSize;
    payloadOffset_ = header.payloadOffset;
    payloadSize_ = header.payloadSize;
    const std::uint64_t payloadEnd = header.payloadOffset + header.payloadSize;

    // indexSize lies within the file (and the file within the caller's
    // maximum), which bounds this allocation.
    std::vector<std::uint8_t> indexBytes(static_cast<std::size_t>(header.indexSize));
    if (!indexBytes.empty() && !input.readAt(header.indexOffset, indexBytes.data(), indexBytes.size())) {
        return false;
    }
    const std::uint64_t entryCount = header.indexSize / kIndexEntrySize;
    entries_.reserve(static_cast<std::size_t>(entryCount));
    entryByKey_.reserve(static_cast<std::size_t>(entryCount));
    std::uint64_t total = 0;
    for (std::uint64_t i = 0; i < entryCount; ++i) {
        const std::uint8_t* row = indexBytes.data() + i * kIndexEntrySize;
        MatchPairIndexEntry entry;
        entry.imageOrdinalA = le::loadU32(row);
        entry.imageOrdinalB = le::loadU32(row + 4);
        entry.matchCount = le::loadU32(row + 8);
        entry.pairTag = le::loadU32(row + 12);
        entry.offset = le::loadU64(row + 16);
        entry.dataSize = le::loadU64(row + 24);
        if (entry.imageOrdinalA >= entry.imageOrdinalB) {
            return false;
        }
        if (!entryByKey_.try_emplace(matchPairKey(entry.imageOrdinalA, entry.imageOrdinalB), entries_.size()).second) {
            return false;
        }
        if (entry.offset < payloadOffset_ || entry.offset > payloadEnd || entry.dataSize > payloadEnd - entry.offset ||
            entry.dataSize < kMatchBlockHeaderSize || entry.dataSize != kMatchBlockHeaderSize + 8ULL * entry.matchCount ||
            entry.matchCount > std::numeric_limits<std::uint64_t>::max() - total) {
            return false;
        }
        total += entry.matchCount;
        entries_.push_back(entry);
    }
    totalMatches_ = total;
    return true;
}

const MatchPairIndexEntry* MatchPackReader::findPair(std::uint32_t a, std::uint32_t b) const {
    if (!valid_) {
        return nullptr;
    }
    const auto it = entryByKey_.find(matchPairKey(a, b));
    return it == entryByKey_.end() ? nullptr : &entries_[it->second];
}

bool MatchPackReader::containsPair(std::uint32_t imageOrdinalA, std::uint32_t imageOrdinalB) const {
    return imageOrdinalA != imageOrdinalB && findPair(imageOrdinalA, imageOrdinalB) != nullptr;
}

std::optional<domain::MatchPair> MatchPackReader::readPair(std::uint32_t imageOrdinalA,
                                                           std::uint32_t imageOrdinalB) const {
    if (imageOrdinalA == imageOrdinalB) {
        return std::nullopt;
    }
    const MatchPairIndexEntry* entry = findPair(imageOrdinalA, imageOrdinalB);
    if (entry == nullptr) {
        return std::nullopt;
    }
    PackFileInput input;
    if (!input.open(path_)) {
        return std::nullopt;
    }
    domain::MatchPair pair;
    if (!readBlock(input, *entry, imageOrdinalA > imageOrdinalB, pair)) {
        return std::nullopt;
    }
    return pair;
}

bool MatchPackReader::visitPairsWhile(const std::function<bool(domain::MatchPair&&)>& visitor) const {
    if (!valid_ || !visitor) {
        return false;
    }
    PackFileInput input;
    if (!input.open(path_)) {
        return false;
    }
    for (const MatchPairIndexEntry& entry : entries_) {
        domain::MatchPair pair;
        if (!readBlock(input, entry, false, pair)) {
            return false;
        }
        if (!visitor(std::move(pair))) {
            return false;
        }
    }
    return true;
}

bool MatchPackReader::visitPairs(const std::function<void(domain::MatchPair&&)>& visitor) const {
    if (!visitor) {
        return false;
    }
    return visitPairsWhile([&visitor](domain::MatchPair&& pair) {
        visitor(std::move(pair));
        return true;
    });
}

}  // namespace kestrivan::format
