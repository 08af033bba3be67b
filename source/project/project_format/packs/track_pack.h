#pragma once

// Track pack ("QDTRKPK"): the observations of an alignment's 3D points,
// grouped by image. After the common header comes an index of one 24-byte
// entry per image, then one block per image: a 16-byte block header and the
// image's 8-byte observations.

#include "project/project_domain/track_observation.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace kestrivan::format {

inline constexpr char kTrackPackMagic[] = "QDTRKPK";
inline constexpr std::uint16_t kTrackPackVersion = 1;
// Largest number of observations moved by one callback call or one partial
// block read.
inline constexpr std::uint64_t kTrackChunkSize = 4096;

struct TrackIndexEntry {
    std::uint32_t imageOrdinal = 0;
    std::uint32_t observationCount = 0;
    std::uint64_t blockOffset = 0;  // from the start of the file
    std::uint64_t blockSize = 0;    // always 16 + 8 × observationCount

    bool operator==(const TrackIndexEntry&) const = default;
};
static_assert(sizeof(TrackIndexEntry) == 24);

struct TrackBlockHeader {
    std::uint32_t imageOrdinal = 0;
    std::uint32_t observationCount = 0;
    std::uint64_t reserved = 0;  // written as zero, never read
};
static_assert(sizeof(TrackBlockHeader) == 16);

// One image of the list handed to the chunked writer.
struct TrackPackImage {
    std::uint32_t imageOrdinal = 0;
    std::uint32_t observationCount = 0;
};

// A ready-made block for in-memory building: block header and observations
// as 64-bit words.
struct TrackBlock {
    std::uint32_t imageOrdinal = 0;
    std::vector<std::uint64_t> words;
};

// Fills the whole span with the observations of the image at `imagePosition`
// in the image list, from `firstObservation` on.
using TrackChunkReader = std::function<void(std::uint64_t imagePosition, std::uint64_t firstObservation,
                                            std::span<domain::TrackObservation> observations)>;

// Writes header, index and one block per image in list order; returns the
// total size. Oversized lists and counts (and an empty reader) fail runtime
// checks before the header is written. Writing stops at the first chunk the
// stream refuses; the caller must check the stream.
std::uint64_t writeTrackPackFromChunks(std::ostream& out, std::span<const TrackPackImage> images,
                                       const TrackChunkReader& readChunk);
// The same from the images' observation vectors. The stream state is left to
// the caller.
std::uint64_t writeTrackPack(std::ostream& out, std::span<const domain::ImageTracks> images);

// Appends the block of one image; the count must fit in 32 bits.
void appendTrackBlock(std::vector<TrackBlock>& blocks, std::uint32_t imageOrdinal,
                      const domain::TrackObservation* observations, std::uint64_t count);
// The complete pack of the blocks, in their order.
[[nodiscard]] std::vector<std::uint8_t> buildTrackPack(const std::vector<TrackBlock>& blocks);

// Checks header, index and every block header at open and keeps the index;
// every read reopens the file, so one reader serves several threads.
class TrackPackReader {
public:
    TrackPackReader() = default;
    explicit TrackPackReader(const std::filesystem::path& path) { open(path); }

    bool open(const std::filesystem::path& path);

    [[nodiscard]] bool isOpen() const noexcept { return open_; }
    [[nodiscard]] bool hasImage(std::uint32_t imageOrdinal) const;
    [[nodiscard]] const std::vector<TrackIndexEntry>& entries() const noexcept { return entries_; }
    [[nodiscard]] const TrackIndexEntry* findImage(std::uint32_t imageOrdinal) const;

    // `count` observations (at most 4096) of the image's block from `first`
    // on.
    bool readImageBlockAt(std::uint32_t imageOrdinal, std::uint64_t first, domain::TrackObservation* out,
                          std::uint64_t count) const;

    // All observations of the image's block. Clears `ec`; sets EBADMSG for a
    // closed reader, ENOENT for an ordinal without a block, and the system's
    // error (EIO when there is none) for a failed read.
    [[nodiscard]] std::optional<std::vector<domain::TrackObservation>> readImageBlock(std::uint32_t imageOrdinal,
                                                                                      std::error_code& ec) const;
    [[nodiscard]] std::optional<std::vector<domain::TrackObservation>> readImageBlockOrEmpty(
        std::uint32_t imageOrdinal) const;

private:
    void close() noexcept;

    std::filesystem::path path_;
    bool open_ = false;
    std::vector<TrackIndexEntry> entries_;
    std::unordered_map<std::uint32_t, std::size_t> positionByOrdinal_;
    std::uint64_t payloadOffset_ = 0;
    std::uint64_t fileSize_ = 0;
};

}  // namespace kestrivan::format
