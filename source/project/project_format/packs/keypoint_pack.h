#pragma once

// Keypoint pack ("QDKPTPK"): the keypoints of a set of images, one block per
// image stored column by column, found through an index by image ordinal.

#include "project/project_domain/keypoint_record.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace kestrivan::format {

inline constexpr char kKeypointPackMagic[] = "QDKPTPK";
inline constexpr std::uint16_t kKeypointPackVersion = 2;
// Written when any keypoint of the pack carries semantic flags.
inline constexpr std::uint16_t kKeypointPackSemanticVersion = 3;

// Column mask bits of an image block.
inline constexpr std::uint32_t kKeypointColumnX = 1U << 0;
inline constexpr std::uint32_t kKeypointColumnY = 1U << 1;
inline constexpr std::uint32_t kKeypointColumnScale = 1U << 2;
inline constexpr std::uint32_t kKeypointColumnOrientation = 1U << 3;
inline constexpr std::uint32_t kKeypointColumnResponse = 1U << 4;
inline constexpr std::uint32_t kKeypointColumnOctave = 1U << 5;
inline constexpr std::uint32_t kKeypointColumnRobustR = 1U << 6;
inline constexpr std::uint32_t kKeypointColumnRobustG = 1U << 7;
inline constexpr std::uint32_t kKeypointColumnRobustB = 1U << 8;
inline constexpr std::uint32_t kKeypointColumnSemanticFlags = 1U << 9;
inline constexpr std::uint32_t kKeypointColumnsPlain = 0x1FF;
inline constexpr std::uint32_t kKeypointColumnsWithSemantics = 0x3FF;

inline constexpr std::uint64_t kKeypointBlockHeaderSize = 16;

// One index row (24 bytes on disk, fields in this order).
struct KeypointIndexEntry {
    std::uint32_t imageOrdinal = 0;
    std::uint32_t keypointCount = 0;
    std::uint64_t blockOffset = 0;  // absolute file offset of the image block
    std::uint64_t blockSize = 0;    // block header included
};
static_assert(sizeof(KeypointIndexEntry) == 24);

// A keypoint's row in its image's keypoint list, with the keypoint.
struct SelectedKeypointRow {
    std::uint32_t row = 0;
    domain::KeypointRecord keypoint;
};

class KeypointPackBuilder {
public:
    // Appends one image. Ordinals must increase strictly from call to call;
    // every keypoint must have finite values, colours within [0, 1] and valid
    // semantic flags. A refused image throws RuntimeAssertError and leaves
    // the builder as it was.
    void addImage(std::uint32_t imageOrdinal, std::span<const domain::KeypointRecord> keypoints);

    // The complete pack; the builder is not changed.
    [[nodiscard]] std::vector<std::uint8_t> finish() const;

private:
    struct ImageBlock {
        std::uint32_t ordinal = 0;
        std::uint32_t keypointCount = 0;
        std::vector<std::uint8_t> payload;  // the whole image block
    };

    std::vector<ImageBlock> m_images;
    bool m_hasSemanticFlags = false;
};

// Checks header and index on open and is immutable afterwards; every read
// opens its own stream, so one reader serves several threads.
class KeypointPackReader {
public:
    // Takes the path over and checks header and index. With a maximum, a
    // pack of more images is refused.
    bool open(std::filesystem::path path, std::optional<std::uint64_t> maximumImageCount = std::nullopt);

    [[nodiscard]] bool valid() const noexcept { return valid_; }
    [[nodiscard]] bool containsImage(std::uint32_t imageOrdinal) const;
    // Keypoint count of the first index entry with the ordinal.
    [[nodiscard]] std::optional<std::uint32_t> imageKeypointCount(std::uint32_t imageOrdinal) const;

    [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
    [[nodiscard]] std::uint16_t majorVersion() const noexcept { return majorVersion_; }
    [[nodiscard]] std::uint64_t fileSize() const noexcept { return fileSize_; }
    [[nodiscard]] std::uint64_t payloadOffset() const noexcept { return payloadOffset_; }
    [[nodiscard]] std::uint64_t payloadSize() const noexcept { return payloadSize_; }
    [[nodiscard]] const std::vector<KeypointIndexEntry>& indexEntries() const noexcept { return entries_; }
    // First index entry with the ordinal, or null.
    [[nodiscard]] const KeypointIndexEntry* findImage(std::uint32_t imageOrdinal) const;

private:
    bool openChecked();

    bool valid_ = false;
    std::filesystem::path path_;
    std::optional<std::uint64_t> maximumImageCount_;
    std::vector<KeypointIndexEntry> entries_;
    std::unordered_map<std::uint32_t, std::size_t> firstEntryByOrdinal_;
    std::uint16_t majorVersion_ = 0;
    std::uint64_t fileSize_ = 0;
    std::uint64_t payloadOffset_ = 0;
    std::uint64_t payloadSize_ = 0;
};

// All keypoints of one image, in block order; no value on any failure.
[[nodiscard]] std::optional<std::vector<domain::KeypointRecord>> readKeypointPackImage(
    const KeypointPackReader& reader, std::uint32_t imageOrdinal);

// The requested rows (strictly increasing) of one image, in request order.
// Works through one 16 KiB buffer; the checked columns are scanned whole, so
// a bad value in any row fails the read.
[[nodiscard]] std::optional<std::vector<SelectedKeypointRow>> readSelectedKeypointRows(
    const KeypointPackReader& reader, std::uint32_t imageOrdinal, std::span<const std::uint32_t> rows);

}  // namespace kestrivan::format
