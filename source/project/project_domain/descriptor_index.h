#pragma once

// Where the descriptors of every image of a feature set are stored: the shard
// archives and, per image, the archive entry with its exact location, so that
// one image's descriptors can be read with a single seek.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrivan::domain {

// One descriptor shard archive.
struct DescriptorArchiveRef {
    std::string id;
    std::string path;
    std::uint32_t formatVersion = 0;
    std::uint64_t entryCount = 0;
    std::uint64_t sizeBytes = 0;
    std::string sha256;

    bool operator==(const DescriptorArchiveRef&) const = default;
};

// The archive entry that holds one image's descriptor blob.
struct DescriptorIndexEntry {
    std::string imageId;
    std::uint32_t imageOrdinal = 0;
    std::string archiveId;  // the id of a DescriptorArchiveRef
    std::string entry;      // entry name inside that archive
    std::uint32_t descriptorCount = 0;
    std::uint32_t descriptorDim = 0;
    std::uint64_t zipLocalHeaderOffset = 0;
    std::uint64_t zipDataOffset = 0;
    std::uint64_t zipCompressedSize = 0;
    std::uint64_t zipUncompressedSize = 0;
    std::uint32_t crc32 = 0;  // CRC-32 of the entry's data

    bool operator==(const DescriptorIndexEntry&) const = default;
};

struct DescriptorIndex {
    std::uint32_t formatVersion = 1;
    std::string featureSetId;
    std::string scalarType = "fp16";  // one scalar type for the whole index
    std::uint32_t descriptorDim = 128;
    std::vector<DescriptorArchiveRef> archives;
    std::vector<DescriptorIndexEntry> entries;

    bool operator==(const DescriptorIndex&) const = default;
};

}  // namespace kestrivan::domain
