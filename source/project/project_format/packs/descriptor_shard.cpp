#include "project/project_format/packs/descriptor_shard.h"

#include "base/rassert/rassert.h"
#include "project/project_format/packs/little_endian.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace kestrivan::format {
namespace {

// n * d * 2 in 64 bits; nothing when it does not fit together with the
// header (two 32-bit factors can exceed 2^64 once doubled).
std::optional<std::uint64_t> shardDataSize(std::uint32_t count, std::uint32_t dimension) {
    const std::uint64_t values = static_cast<std::uint64_t>(count) * dimension;
    if (values > (std::numeric_limits<std::uint64_t>::max() - kDescriptorShardHeaderSize) / 2) {
        return std::nullopt;
    }
    return values * 2;
}

constexpr std::array<std::uint8_t, 8> kMagicBytes{'Q', 'D', 'D', 'E', 'S', 'C', 0, 0};

}  // namespace

std::vector<std::uint8_t> buildDescriptorShard(std::uint32_t imageOrdinal,
                                               std::span<const std::uint8_t> descriptorBytes,
                                               std::uint32_t descriptorCount, std::uint32_t dimension) {
    const std::optional<std::uint64_t> dataSize = shardDataSize(descriptorCount, dimension);
    RASSERT(dataSize.has_value() && descriptorBytes.size() >= *dataSize, descriptorCount, dimension,
            descriptorBytes.size());
    std::vector<std::uint8_t> blob(static_cast<std::size_t>(kDescriptorShardHeaderSize + *dataSize), 0);
    std::uint8_t* out = blob.data();
    std::copy(kMagicBytes.begin(), kMagicBytes.end(), out);
    le::storeU16(out + 8, kDescriptorShardVersion);
    le::storeU16(out + 10, 0);
    le::storeU32(out + 12, imageOrdinal);
    le::storeU32(out + 16, descriptorCount);
    le::storeU32(out + 20, dimension);
    le::storeU32(out + 24, kDescriptorScalarFp16);
    le::storeU32(out + 28, 1);
    le::storeU64(out + 32, kDescriptorShardHeaderSize);
    le::storeU64(out + 40, *dataSize);
    if (*dataSize != 0) {
        std::memcpy(out + kDescriptorShardHeaderSize, descriptorBytes.data(), static_cast<std::size_t>(*dataSize));
    }
    return blob;
}

std::optional<DescriptorShardContents> checkDescriptorShardHeader(const std::uint8_t* bytes, std::size_t length) {
    if (bytes == nullptr || length < kDescriptorShardHeaderSize) {
        return std::nullopt;
    }
    if (!std::equal(kMagicBytes.begin(), kMagicBytes.end(), bytes)) {
        return std::nullopt;
    }
    if (le::loadU16(bytes + 8) != kDescriptorShardVersion || le::loadU32(bytes + 24) != kDescriptorScalarFp16 ||
        le::loadU32(bytes + 28) != 1U) {
        return std::nullopt;
    }
    DescriptorShardContents contents;
    contents.imageOrdinal = le::loadU32(bytes + 12);
    contents.descriptorCount = le::loadU32(bytes + 16);
    contents.dimension = le::loadU32(bytes + 20);
    const std::optional<std::uint64_t> dataSize = shardDataSize(contents.descriptorCount, contents.dimension);
    if (!dataSize || le::loadU64(bytes + 40) != *dataSize || length - kDescriptorShardHeaderSize < *dataSize) {
        return std::nullopt;
    }
    // The data lies within the given bytes, which bounds the allocation.
    const auto values = static_cast<std::size_t>(*dataSize / 2);
    contents.descriptors.resize(values);
    const std::uint8_t* data = bytes + kDescriptorShardHeaderSize;
    for (std::size_t i = 0; i < values; ++i) {
        contents.descriptors[i] = le::loadU16(data + 2 * i);
    }
    return contents;
}

}  // namespace kestrivan::format
