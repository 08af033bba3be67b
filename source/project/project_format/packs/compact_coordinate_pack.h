#pragma once

// Compact coordinate pack ("QDKPCMP"): for up to 4096 images, a chosen
// subset of each image's keypoint rows, each with its row in the image's
// full keypoint list, stored whole row after row so a reader can hand them
// out in chunks. The header's format word carries an identifier of the
// caller's choosing (the time moment the pack belongs to).

#include "project/project_format/packs/keypoint_pack.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <span>
#include <vector>

namespace kestrivan::format {

inline constexpr char kCompactCoordinatePackMagic[] = "QDKPCMP";
inline constexpr std::uint64_t kCompactCoordinateMaxImages = 4096;
inline constexpr std::uint64_t kCompactCoordinateChunkRows = 4096;

struct CompactCoordinateIndexEntry {
    std::uint32_t imageId = 0;
    std::uint32_t fullCount = 0;
    std::uint32_t rowCount = 0;
    std::uint32_t semanticMarker = 0;  // 1 when the rows carry semantic flags
    std::uint64_t blockOffset = 0;
    std::uint64_t blockSize = 0;

    bool operator==(const CompactCoordinateIndexEntry&) const = default;
};

// Streams a pack: the constructor writes a zero placeholder, addImage
// appends one block per announced image (identifiers increasing), finish
// patches the index and the header. Refused arguments throw
// std::invalid_argument, stream and state errors std::runtime_error; any of
// them poisons the writer.
class CompactCoordinatePackWriter {
public:
    CompactCoordinatePackWriter(std::ostream& out, std::uint32_t identifier, std::uint64_t imageCount);

    void addImage(std::uint32_t imageId, std::uint32_t fullCount, std::span<const SelectedKeypointRow> rows);
    void finish();

    std::uint64_t bytesWritten() const noexcept { return total_; }

private:
    void write(const void* data, std::uint64_t size);

    std::ostream& out_;
    std::uint32_t identifier_ = 0;
    std::uint64_t imageCount_ = 0;
    std::uint64_t payloadOffset_ = 0;
    std::uint64_t total_ = 0;
    std::vector<CompactCoordinateIndexEntry> entries_;
    bool failed_ = false;
    bool finished_ = false;
    bool semantic_ = false;
};

// Checks the whole structure on open and is immutable afterwards; every read
// opens its own stream. Never throws for bad input.
class CompactCoordinatePackReader {
public:
    bool open(std::filesystem::path path);

    // The image's rows, in stored order, in chunks of at most 4096; false
    // when the reader is invalid, the visitor empty, the image missing, the
    // file's size changed since open or a row fails its checks (chunks
    // before the failing one have been handed out).
    bool readImage(std::uint32_t imageId,
                   const std::function<void(std::span<const SelectedKeypointRow>)>& visitor) const;

    bool valid() const noexcept { return valid_; }
    std::uint32_t identifier() const noexcept { return identifier_; }
    std::uint16_t majorVersion() const noexcept { return majorVersion_; }
    const std::vector<CompactCoordinateIndexEntry>& entries() const noexcept { return entries_; }
    const CompactCoordinateIndexEntry* findImage(std::uint32_t imageId) const;

private:
    std::filesystem::path path_;
    std::uint64_t fileSize_ = 0;
    std::vector<CompactCoordinateIndexEntry> entries_;
    bool valid_ = false;
    std::uint32_t identifier_ = 0;
    std::uint16_t majorVersion_ = 0;
};

} // namespace kestrivan::format
