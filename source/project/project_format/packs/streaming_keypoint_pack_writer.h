#pragma once

// Writes a keypoint pack ("QDKPTPK") image by image to a caller's stream, so
// that the keypoints of a large image set never sit in memory at once. The
// header and the index are reserved as zeros up front and patched in by
// finish(); until then the stream holds a placeholder no reader accepts.

#include "project/project_domain/keypoint_record.h"
#include "project/project_format/packs/keypoint_pack.h"

#include <cstdint>
#include <iosfwd>
#include <span>
#include <unordered_set>
#include <vector>

namespace kestrivan::format {

class StreamingKeypointPackWriter {
public:
    // The stream must stand at position 0; `imageCount` images must follow.
    StreamingKeypointPackWriter(std::ostream& stream, std::uint64_t imageCount);

    StreamingKeypointPackWriter(const StreamingKeypointPackWriter&) = delete;
    StreamingKeypointPackWriter& operator=(const StreamingKeypointPackWriter&) = delete;

    // Appends one image block. Images may come in any ordinal order, each
    // ordinal once. Any failure leaves the writer failed: every later call
    // is refused.
    void addImage(std::uint32_t imageOrdinal, std::span<const domain::KeypointRecord> keypoints);

    // Writes the index (sorted by ordinal) and the final header, and leaves
    // the stream at the end of the pack.
    void finish();

    // The end of the pack so far; after finish(), the file size.
    [[nodiscard]] std::uint64_t offset() const noexcept { return offset_; }
    // Whether any image needed the block format with semantic flags, which
    // makes the pack a version 3 pack.
    [[nodiscard]] bool hasSemanticFlags() const noexcept { return semanticFlags_; }

private:
    void write(std::span<const std::uint8_t> bytes);

    std::ostream& stream_;
    std::uint64_t expectedImages_ = 0;
    std::uint64_t payloadOffset_ = 0;
    std::uint64_t offset_ = 0;
    std::vector<KeypointIndexEntry> index_;
    std::unordered_set<std::uint32_t> ordinals_;
    bool failed_ = false;
    bool finished_ = false;
    bool semanticFlags_ = false;
};

}  // namespace kestrivan::format
