#pragma once

// Where the project's image thumbnails are stored: the entry archives that
// hold them and, per image, the archive entry with its exact location, the
// thumbnail's size and the hash of the source image it was made from.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrivan::domain {

struct ThumbnailArchiveRef {
    std::string id;
    std::string path;
    std::uint32_t formatVersion = 0;
    std::uint32_t entryCount = 0;
    std::uint64_t sizeBytes = 0;
    std::string sha256;

    bool operator==(const ThumbnailArchiveRef&) const = default;
};

struct ThumbnailIndexEntry {
    std::string imageId;
    std::uint32_t imageOrdinal = 0;
    std::string archiveId;  // the id of a ThumbnailArchiveRef
    std::string entry;      // entry name inside that archive
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::string sourceImageHash;
    std::uint64_t zipLocalHeaderOffset = 0;
    std::uint64_t zipDataOffset = 0;
    std::uint64_t zipCompressedSize = 0;
    std::uint64_t zipUncompressedSize = 0;
    std::uint32_t crc32 = 0;

    bool operator==(const ThumbnailIndexEntry&) const = default;
};

struct ThumbnailIndex {
    std::uint32_t formatVersion = 1;
    std::uint32_t thumbnailMaxSide = 320;
    std::uint32_t jpegQuality = 82;
    std::vector<ThumbnailArchiveRef> archives;
    std::vector<ThumbnailIndexEntry> thumbnails;

    bool operator==(const ThumbnailIndex&) const = default;
};

}  // namespace kestrivan::domain
