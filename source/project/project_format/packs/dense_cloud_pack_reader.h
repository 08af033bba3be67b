#pragma once

// Reads a dense cloud pack ("QDCLOUD"): the constructor checks the header,
// the metadata block, the node index and the octree hierarchy; every node's
// blocks can then be decoded and checked against their sizes and checksums.
// A bad file never throws: the reader is not valid.

#include <array>
#include <cstdint>
#include <filesystem>
#include <vector>

namespace kestrivan::format {

inline constexpr char kDenseCloudPackMagic[] = "QDCLOUD";
inline constexpr std::uint64_t kDenseCloudMetadataOffset = 128;
inline constexpr std::uint64_t kDenseCloudMetadataSize = 192;
inline constexpr std::uint64_t kDenseCloudIndexOffset = 320;
inline constexpr std::uint64_t kDenseCloudIndexRecordSize = 44;
inline constexpr std::uint64_t kDenseCloudChunkHeaderSize = 156;
inline constexpr std::uint32_t kDenseCloudAttributeFlags = 63;
inline constexpr std::uint32_t kDenseCloudPackMaximumLevel = 21;
inline constexpr std::uint64_t kDenseCloudPackMaximumPointsPerNode = 65536;

struct DenseCloudPackMetadata {
    std::uint64_t pointCount = 0;
    std::uint64_t finestPointCount = 0;
    std::uint64_t nodeCount = 0;
    std::uint64_t populatedNodeCount = 0;
    std::uint32_t maximumLevel = 0;
    std::uint32_t seed = 0;
    std::uint32_t attributeFlags = 0;
    std::array<double, 3> coordinateScale{};
    std::array<double, 3> coordinateOffset{};
    std::array<std::int64_t, 3> quantizedMinimum{};
    std::array<std::int64_t, 3> quantizedMaximum{};
};

struct DenseCloudIndexRecord {
    std::uint32_t level = 0;
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::uint32_t z = 0;
    std::uint64_t pointCount = 0;
    std::uint8_t childMask = 0;
    std::uint8_t coordinateBytes = 0;
    std::uint64_t payloadOffset = 0;
    std::uint64_t payloadSize = 0;
};

class DenseCloudPackReader {
public:
    explicit DenseCloudPackReader(std::filesystem::path path);

    bool valid() const noexcept { return valid_; }
    const DenseCloudPackMetadata& metadata() const noexcept { return metadata_; }
    const std::vector<DenseCloudIndexRecord>& nodeIndex() const noexcept { return index_; }

    // Decodes every node's six blocks (sizes and checksums) and tells
    // whether the decoded point counts add up to the metadata's.
    bool validateAllNodes() const;

private:
    void load();
    bool nodeDecodes(const DenseCloudIndexRecord& record) const;

    std::filesystem::path path_;
    DenseCloudPackMetadata metadata_;
    std::vector<DenseCloudIndexRecord> index_;
    std::uint64_t fileSize_ = 0;
    bool valid_ = false;
};

}  // namespace kestrivan::format
