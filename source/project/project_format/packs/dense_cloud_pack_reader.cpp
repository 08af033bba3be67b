#include "project/project_format/packs/dense_cloud_pack_reader.h"

#include "project/project_format/packs/binary_pack_header.h"
#include "project/project_format/packs/depth_map_pack_layout.h"
#include "project/project_format/packs/little_endian.h"

#include <zstd.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <fstream>
#include <limits>
#include <tuple>
#include <utility>

namespace kestrivan::format {
namespace {

using Key = std::tuple<std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t>;

Key keyOf(const DenseCloudIndexRecord& record) { return {record.level, record.x, record.y, record.z}; }

bool keyInDomain(const DenseCloudIndexRecord& record) {
    if (record.level > kDenseCloudPackMaximumLevel) {
        return false;
    }
    const std::uint64_t cells = std::uint64_t{1} << record.level;
    return record.x < cells && record.y < cells && record.z < cells;
}

bool readAt(std::ifstream& in, std::uint64_t offset, void* out, std::size_t size) {
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset), std::ios::beg);
    in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    return static_cast<bool>(in);
}

}  // namespace

DenseCloudPackReader::DenseCloudPackReader(std::filesystem::path path) : path_(std::move(path)) { load(); }

void DenseCloudPackReader::load() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        return;
    }
    std::error_code sizeError;
    fileSize_ = std::filesystem::file_size(path_, sizeError);
    if (sizeError || fileSize_ < kDenseCloudIndexOffset) {
        return;
    }
    std::array<std::uint8_t, kBinaryPackHeaderSize> headerBytes{};
    if (!readAt(in, 0, headerBytes.data(), headerBytes.size())) {
        return;
    }
    const QuendrilBinaryHeader header = decodeBinaryPackHeader(headerBytes.data());
    if (!binaryPackMagicIs(header, kDenseCloudPackMagic) || header.majorVersion != 1 || header.minorVersion != 0 ||
        header.byteOrderMark != kBinaryPackByteOrderMark || header.headerSize != kBinaryPackHeaderSize ||
        header.formatWord != kDenseCloudAttributeFlags) {
        return;
    }
    std::array<std::uint8_t, kDenseCloudMetadataSize> meta{};
    if (!readAt(in, kDenseCloudMetadataOffset, meta.data(), meta.size())) {
        return;
    }
    DenseCloudPackMetadata& m = metadata_;
    m.pointCount = le::loadU64(meta.data());
    m.nodeCount = le::loadU64(meta.data() + 8);
    m.populatedNodeCount = le::loadU64(meta.data() + 16);
    m.maximumLevel = le::loadU32(meta.data() + 24);
    m.seed = le::loadU32(meta.data() + 28);
    m.attributeFlags = le::loadU32(meta.data() + 32);
    for (int axis = 0; axis < 3; ++axis) {
        m.coordinateScale[axis] = std::bit_cast<double>(le::loadU64(meta.data() + 40 + 8 * axis));
        m.coordinateOffset[axis] = std::bit_cast<double>(le::loadU64(meta.data() + 64 + 8 * axis));
        m.quantizedMinimum[axis] = static_cast<std::int64_t>(le::loadU64(meta.data() + 88 + 8 * axis));
        m.quantizedMaximum[axis] = static_cast<std::int64_t>(le::loadU64(meta.data() + 112 + 8 * axis));
    }
    m.finestPointCount = le::loadU64(meta.data() + 136);
    if (m.nodeCount == 0 || m.finestPointCount > m.pointCount || m.populatedNodeCount > m.nodeCount ||
        m.maximumLevel > kDenseCloudPackMaximumLevel || m.seed != 2391 || m.attributeFlags != kDenseCloudAttributeFlags) {
        return;
    }
    for (int axis = 0; axis < 3; ++axis) {
        if (!std::isfinite(m.coordinateScale[axis]) || m.coordinateScale[axis] <= 0.0 ||
            !std::isfinite(m.coordinateOffset[axis]) || m.quantizedMinimum[axis] > m.quantizedMaximum[axis]) {
            return;
        }
    }
    if ((fileSize_ - kDenseCloudIndexOffset) / kDenseCloudIndexRecordSize < m.nodeCount) {
        return;
    }
    const std::uint64_t indexSize = kDenseCloudIndexRecordSize * m.nodeCount;
    const std::uint64_t payloadOffset = kDenseCloudIndexOffset + indexSize;
    if (header.indexOffset != kDenseCloudIndexOffset || header.indexSize != indexSize ||
        header.payloadOffset != payloadOffset || payloadOffset > fileSize_ ||
        header.payloadSize != fileSize_ - payloadOffset || header.totalFileSize != fileSize_) {
        return;
    }
    std::vector<std::uint8_t> indexBytes(static_cast<std::size_t>(indexSize));
    if (!readAt(in, kDenseCloudIndexOffset, indexBytes.data(), indexBytes.size())) {
        return;
    }
    index_.resize(static_cast<std::size_t>(m.nodeCount));
    for (std::size_t i = 0; i < index_.size(); ++i) {
        const std::uint8_t* b = indexBytes.data() + i * kDenseCloudIndexRecordSize;
        DenseCloudIndexRecord& r = index_[i];
        r.level = le::loadU32(b);
        r.x = le::loadU32(b + 4);
        r.y = le::loadU32(b + 8);
        r.z = le::loadU32(b + 12);
        r.pointCount = le::loadU64(b + 16);
        r.childMask = b[24];
        r.coordinateBytes = b[25];
        r.payloadOffset = le::loadU64(b + 28);
        r.payloadSize = le::loadU64(b + 36);
        if (r.pointCount != 0) {
            const bool knownWidth = r.coordinateBytes == 1 || r.coordinateBytes == 2 || r.coordinateBytes == 3 ||
                                    r.coordinateBytes == 4 || r.coordinateBytes == 8;
            if (r.payloadOffset < payloadOffset || r.payloadSize < kDenseCloudChunkHeaderSize ||
                r.payloadOffset > fileSize_ || r.payloadSize > fileSize_ - r.payloadOffset || !knownWidth) {
                return;
            }
        } else if (r.payloadOffset != 0 || r.payloadSize != 0 || r.coordinateBytes != 0) {
            return;
        }
    }

    // The octree hierarchy: root first, keys strictly ascending and in the
    // domain, every parent present, child masks exactly the children listed.
    if (keyOf(index_.front()) != Key{}) {
        return;
    }
    const auto present = [this](const Key& key) {
        const auto found = std::lower_bound(index_.begin(), index_.end(), key,
                                            [](const DenseCloudIndexRecord& r, const Key& k) { return keyOf(r) < k; });
        return found != index_.end() && keyOf(*found) == key;
    };
    std::uint64_t total = 0;
    std::uint64_t populated = 0;
    std::uint32_t deepest = 0;
    for (std::size_t i = 0; i < index_.size(); ++i) {
        const DenseCloudIndexRecord& r = index_[i];
        if (!keyInDomain(r) || (i > 0 && !(keyOf(index_[i - 1]) < keyOf(r)))) {
            return;
        }
        if (r.level > 0 && !present(Key{r.level - 1, r.x >> 1, r.y >> 1, r.z >> 1})) {
            return;
        }
        if (r.pointCount > kDenseCloudPackMaximumPointsPerNode ||
            r.pointCount > std::numeric_limits<std::uint64_t>::max() - total) {
            return;
        }
        std::uint8_t expected = 0;
        if (r.level != m.maximumLevel) {
            if (r.level >= kDenseCloudPackMaximumLevel) {
                return;
            }
            for (std::uint32_t c = 0; c < 8; ++c) {
                if (present(Key{r.level + 1, r.x * 2 + (c & 1U), r.y * 2 + ((c >> 1) & 1U), r.z * 2 + (c >> 2)})) {
                    expected = static_cast<std::uint8_t>(expected | (1U << c));
                }
            }
        }
        if (r.childMask != expected) {
            return;
        }
        total += r.pointCount;
        populated += r.pointCount != 0 ? 1 : 0;
        deepest = std::max(deepest, r.level);
    }
    if (total != m.pointCount || populated != m.populatedNodeCount || deepest != m.maximumLevel) {
        return;
    }
    valid_ = true;
}

bool DenseCloudPackReader::nodeDecodes(const DenseCloudIndexRecord& record) const {
    if (record.pointCount == 0) {
        return true;
    }
    std::ifstream in(path_, std::ios::binary);
    std::array<std::uint8_t, kDenseCloudChunkHeaderSize> chunk{};
    if (!in || !readAt(in, record.payloadOffset, chunk.data(), chunk.size())) {
        return false;
    }
    if (le::loadU64(chunk.data() + 24) != record.pointCount || chunk[32] != record.coordinateBytes || chunk[33] != 6) {
        return false;
    }
    const std::uint64_t n = record.pointCount;
    const std::uint64_t expectedDecoded[6] = {3 * record.coordinateBytes * n, 3 * n, 4 * n, n, 4 * n, 4 * n};
    std::uint64_t cursor = record.payloadOffset + kDenseCloudChunkHeaderSize;
    std::vector<std::uint8_t> stored;
    std::vector<std::uint8_t> decoded;
    for (int block = 0; block < 6; ++block) {
        const std::uint8_t* b = chunk.data() + 36 + 20 * block;
        const std::uint32_t storedSize = le::loadU32(b);
        const std::uint32_t decodedSize = le::loadU32(b + 4);
        const std::uint64_t checksum = le::loadU64(b + 8);
        const std::uint8_t codec = b[16];
        const std::uint8_t transform = b[17];
        if (decodedSize == 0 || decodedSize != expectedDecoded[block] || transform != block + 1 ||
            storedSize > record.payloadOffset + record.payloadSize - cursor) {
            return false;
        }
        stored.resize(storedSize);
        if (!readAt(in, cursor, stored.data(), stored.size())) {
            return false;
        }
        if (codec == 0) {
            if (storedSize != decodedSize) {
                return false;
            }
            decoded = stored;
        } else if (codec == 1) {
            decoded.resize(decodedSize);
            const std::size_t length = ZSTD_decompress(decoded.data(), decoded.size(), stored.data(), stored.size());
            if (ZSTD_isError(length) || length != decoded.size()) {
                return false;
            }
        } else {
            return false;
        }
        if (depthMapPackChecksum(decoded) != checksum) {
            return false;
        }
        cursor += storedSize;
    }
    return cursor == record.payloadOffset + record.payloadSize;
}

bool DenseCloudPackReader::validateAllNodes() const {
    if (!valid_) {
        return false;
    }
    std::uint64_t sum = 0;
    for (const DenseCloudIndexRecord& record : index_) {
        if (!nodeDecodes(record)) {
            return false;
        }
        sum += record.pointCount;
    }
    return sum == metadata_.pointCount;
}

}  // namespace kestrivan::format
