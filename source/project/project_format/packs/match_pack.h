#pragma once

// Match pack ("QDMATPK"): the keypoint matches of a set of image pairs, one
// block per pair, each pair stored once with the smaller ordinal first.

#include "project/project_domain/match_pair.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace kestrivan::format {

inline constexpr char kMatchPackMagic[] = "QDMATPK";
inline constexpr std::uint16_t kMatchPackVersion = 1;
inline constexpr std::uint64_t kMatchBlockHeaderSize = 16;

// One index row (32 bytes on disk, fields in this order).
struct MatchPairIndexEntry {
    std::uint32_t imageOrdinalA = 0;  // the smaller ordinal
    std::uint32_t imageOrdinalB = 0;  // the larger one
    std::uint32_t matchCount = 0;
    std::uint32_t pairTag = 0;
    std::uint64_t offset = 0;    // absolute offset of the pair block
    std::uint64_t dataSize = 0;  // 16 + 8 * matchCount
};
static_assert(sizeof(MatchPairIndexEntry) == 32);

// The normalised key of a pair: smaller ordinal in the high word.
[[nodiscard]] constexpr std::uint64_t matchPairKey(std::uint32_t a, std::uint32_t b) noexcept {
    const std::uint32_t low = a < b ? a : b;
    const std::uint32_t high = a < b ? b : a;
    return (static_cast<std::uint64_t>(low) << 32) | high;
}

class MatchPackBuilder {
public:
    // Adds one pair, in either ordinal order; it is stored under its
    // normalised key. A refused pair throws RuntimeAssertError and leaves the
    // builder as it was.
    void addPair(std::uint32_t imageOrdinalA, std::uint32_t imageOrdinalB, std::span<const std::uint32_t> indicesA,
                 std::uint32_t pairTag, std::span<const std::uint32_t> indicesB);

    // The complete pack; the builder is not changed.
    [[nodiscard]] std::vector<std::uint8_t> finish() const;

    [[nodiscard]] std::uint64_t totalMatches() const noexcept { return m_totalMatches; }

private:
    struct PairRecord {
        std::uint32_t imageOrdinalA = 0;
        std::uint32_t imageOrdinalB = 0;
        std::uint32_t matchCount = 0;
        std::uint32_t pairTag = 0;
        std::vector<std::uint32_t> indicesA;
        std::vector<std::uint32_t> indicesB;
    };

    std::vector<PairRecord> m_pairs;
    std::unordered_set<std::uint64_t> m_pairKeys;
    std::uint64_t m_totalMatches = 0;
};

// Checks header and index on open and is immutable afterwards; every read
// opens its own stream, so one reader serves several threads.
class MatchPackReader {
public:
    // Takes the path over; a file larger than `maximumFileSize` is refused.
    bool open(std::filesystem::path path, std::uint64_t maximumFileSize);

    [[nodiscard]] bool valid() const noexcept { return valid_; }
    [[nodiscard]] bool containsPair(std::uint32_t imageOrdinalA, std::uint32_t imageOrdinalB) const;
    // One pair oriented as asked: reading (b, a) mirrors (a, b).
    [[nodiscard]] std::optional<domain::MatchPair> readPair(std::uint32_t imageOrdinalA,
                                                            std::uint32_t imageOrdinalB) const;
    // Every pair in index order, as stored (smaller ordinal first). False
    // when a block cannot be read; earlier pairs have been handed over.
    bool visitPairs(const std::function<void(domain::MatchPair&&)>& visitor) const;
    // Like visitPairs, stopping (and returning false) when the visitor does.
    bool visitPairsWhile(const std::function<bool(domain::MatchPair&&)>& visitor) const;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] const std::vector<MatchPairIndexEntry>& indexEntries() const noexcept { return entries_; }
    [[nodiscard]] std::uint64_t totalMatchCount() const noexcept { return totalMatches_; }
    [[nodiscard]] std::uint64_t fileSize() const noexcept { return fileSize_; }
    [[nodiscard]] std::uint64_t payloadOffset() const noexcept { return payloadOffset_; }
    [[nodiscard]] std::uint64_t payloadSize() const noexcept { return payloadSize_; }

private:
    bool openChecked(std::uint64_t maximumFileSize);
    [[nodiscard]] const MatchPairIndexEntry* findPair(std::uint32_t a, std::uint32_t b) const;

    bool valid_ = false;
    std::filesystem::path path_;
    std::vector<MatchPairIndexEntry> entries_;
    std::unordered_map<std::uint64_t, std::size_t> entryByKey_;
    std::uint64_t totalMatches_ = 0;
    std::uint64_t fileSize_ = 0;
    std::uint64_t payloadOffset_ = 0;
    std::uint64_t payloadSize_ = 0;
};

}  // namespace kestrivan::format
