#pragma once

// Writes a match pack ("QDMATPK") pair by pair to a caller's stream, for
// match sets too large to build in memory. Blocks and index entries keep the
// order of the addPair calls. The header and the index are reserved as zeros
// up front and patched in by finish(); until then the stream holds a
// placeholder no reader accepts.

#include "project/project_format/packs/match_pack.h"

#include <cstdint>
#include <iosfwd>
#include <span>
#include <unordered_set>
#include <vector>

namespace kestrivan::format {

class StreamingMatchPackWriter {
public:
    // The stream must stand at position 0; `pairCount` pairs must follow.
    StreamingMatchPackWriter(std::ostream& stream, std::uint64_t pairCount);

    StreamingMatchPackWriter(const StreamingMatchPackWriter&) = delete;
    StreamingMatchPackWriter& operator=(const StreamingMatchPackWriter&) = delete;

    // Appends one pair block, taking the same arguments as the in-memory
    // builder. Any failure leaves the writer failed: every later call is
    // refused.
    void addPair(std::uint32_t imageOrdinalA, std::uint32_t imageOrdinalB, std::span<const std::uint32_t> indicesA,
                 std::uint32_t pairTag, std::span<const std::uint32_t> indicesB);

    // Writes the index and the final header, and leaves the stream at the
    // end of the pack.
    void finish();

    // The end of the pack so far; after finish(), the file size.
    [[nodiscard]] std::uint64_t offset() const noexcept { return offset_; }
    // The sum of the match counts of the pairs written.
    [[nodiscard]] std::uint64_t matches() const noexcept { return matches_; }

private:
    void write(std::span<const std::uint8_t> bytes);

    std::ostream& stream_;
    std::uint64_t expectedPairs_ = 0;
    std::uint64_t payloadOffset_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t matches_ = 0;
    std::vector<MatchPairIndexEntry> index_;
    std::unordered_set<std::uint64_t> pairKeys_;
    bool failed_ = false;
    bool finished_ = false;
};

}  // namespace kestrivan::format
