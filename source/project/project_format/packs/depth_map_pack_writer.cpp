#include "project/project_format/packs/depth_map_pack_writer.h"

#include "base/rassert/rassert.h"
#include "project/project_format/packs/binary_pack_header.h"
#include "project/project_format/packs/little_endian.h"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace kestrivan::format {

struct DepthMapPackWriter::Impl {
    std::filesystem::path path;
    std::fstream stream;
    std::string cameraId;
    std::vector<domain::DepthMapLevel> levels;
    std::vector<DepthMapPackIndexEntry> index;
    std::uint64_t nextTile = 0;
    std::uint64_t indexOffset = 0;
    std::uint64_t payloadOffset = 0;
    // End of what has been written so far.
    std::uint64_t writePosition = 0;
    bool begun = false;
    bool finished = false;
    // Set once this writer has created (truncated) the file: only then is
    // the file its own to remove.
    bool created = false;

    // Reused between tiles.
    std::vector<std::uint8_t> payload;
    std::vector<std::uint8_t> frame;
    ZSTD_CCtx* compression = nullptr;

    ~Impl() {
        if (compression != nullptr) {
            ZSTD_freeCCtx(compression);
        }
    }

    void write(const void* data, std::size_t size) {
        stream.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
        writePosition += size;
    }
};

namespace {

// Syncs the closed file's data to the disk through a descriptor of its own.
bool syncFileToDisk(const std::filesystem::path& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        return false;
    }
    int result = 0;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    const bool closed = ::close(fd) == 0;
    return result == 0 && closed;
}

void encodeLevelRecord(const domain::DepthMapLevel& level, std::uint8_t* out) {
    le::storeU32(out, level.level);
    le::storeU32(out + 4, level.width);
    le::storeU32(out + 8, level.height);
    le::storeU32(out + 12, 0);
    le::storeU64(out + 16, std::bit_cast<std::uint64_t>(level.fx));
    le::storeU64(out + 24, std::bit_cast<std::uint64_t>(level.fy));
    le::storeU64(out + 32, std::bit_cast<std::uint64_t>(level.cx));
    le::storeU64(out + 40, std::bit_cast<std::uint64_t>(level.cy));
    le::storeU64(out + 48, level.validPixelCount);
}

void encodeIndexEntry(const DepthMapPackIndexEntry& entry, std::uint8_t* out) {
    le::storeU32(out, entry.level);
    le::storeU32(out + 4, entry.tileX);
    le::storeU32(out + 8, entry.tileY);
    le::storeU32(out + 12, entry.width);
    le::storeU32(out + 16, entry.height);
    le::storeU64(out + 20, entry.offset);
    le::storeU64(out + 28, entry.storedSize);
    le::storeU64(out + 36, entry.decodedSize);
    le::storeU64(out + 44, entry.decodedChecksum);
}

std::uint64_t levelTileCount(const domain::DepthMapLevel& level) {
    return static_cast<std::uint64_t>(depthMapTilesAlong(level.width)) * depthMapTilesAlong(level.height);
}

}  // namespace

DepthMapPackWriter::DepthMapPackWriter(std::filesystem::path path) : impl_(std::make_unique<Impl>()) {
    impl_->path = std::move(path);
}

DepthMapPackWriter::~DepthMapPackWriter() {
    if (impl_ == nullptr || impl_->finished || impl_->path.empty() || !impl_->created) {
        return;
    }
    if (impl_->stream.is_open()) {
        impl_->stream.close();
    }
    std::error_code ignored;
    std::filesystem::remove(impl_->path, ignored);
}

DepthMapPackWriter::DepthMapPackWriter(DepthMapPackWriter&& other) noexcept = default;

DepthMapPackWriter& DepthMapPackWriter::operator=(DepthMapPackWriter&& other) noexcept {
    if (this != &other) {
        // Let the destructor deal with whatever this writer held.
        DepthMapPackWriter discarded(std::move(*this));
        impl_ = std::move(other.impl_);
    }
    return *this;
}

void DepthMapPackWriter::beginCamera(std::string cameraId, std::span<const domain::DepthMapLevel> levels) {
    RASSERT(impl_ != nullptr && !impl_->begun);
    RASSERT(!cameraId.empty());
    RASSERT(!levels.empty());
    RASSERT(levels.size() <= std::numeric_limits<std::uint32_t>::max(), levels.size());
    RASSERT(cameraId.size() <= std::numeric_limits<std::uint32_t>::max(), cameraId.size());

    std::uint64_t totalTiles = 0;
    for (std::size_t levelIndex = 0; levelIndex < levels.size(); ++levelIndex) {
        const domain::DepthMapLevel& level = levels[levelIndex];
        RASSERT(level.level == levelIndex, level.level, levelIndex);
        const std::uint64_t pixelCount = checkedPixelCount(level.width, level.height);
        RASSERT(std::isfinite(level.fx) && level.fx > 0.0 && std::isfinite(level.fy) && level.fy > 0.0 &&
                    std::isfinite(level.cx) && std::isfinite(level.cy) && level.validPixelCount <= pixelCount,
                levelIndex, level.fx, level.fy, level.cx, level.cy, level.validPixelCount, pixelCount);
        const std::uint64_t count = levelTileCount(level);
        RASSERT(count <= std::numeric_limits<std::uint64_t>::max() - totalTiles, count, totalTiles);
        totalTiles += count;
        if (levelIndex > 0) {
            const domain::DepthMapLevel& finer = levels[levelIndex - 1];
            const std::uint32_t expectedWidth = depthMapHalfSide(finer.width);
            const std::uint32_t expectedHeight = depthMapHalfSide(finer.height);
            RASSERT(level.width == expectedWidth && level.height == expectedHeight &&
                        nearlyEqual(level.fx, finer.fx * 0.5) && nearlyEqual(level.fy, finer.fy * 0.5) &&
                        nearlyEqual(level.cx, finer.cx * 0.5) && nearlyEqual(level.cy, finer.cy * 0.5),
                    level.width, level.height, expectedWidth, expectedHeight, level.fx, level.fy, level.cx, level.cy);
        }
    }
    RASSERT(levels.back().width == 1U && levels.back().height == 1U, levels.back().width, levels.back().height);

    impl_->cameraId = std::move(cameraId);
    impl_->levels.assign(levels.begin(), levels.end());
    impl_->index.assign(static_cast<std::size_t>(totalTiles), DepthMapPackIndexEntry{});
    impl_->nextTile = 0;

    if (impl_->stream.is_open()) {
        impl_->stream.close();
    }
    impl_->stream.clear();
    impl_->stream.open(impl_->path, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
    impl_->created = impl_->created || impl_->stream.is_open();
    impl_->writePosition = 0;
    RASSERT(impl_->stream.good(), impl_->path.string());

    const QuendrilBinaryHeader placeholder =
        makeBinaryPackHeader(kDepthMapPackMagic, kDepthMapPackVersion, kDepthMapPackFormatWord);
    impl_->write(encodeBinaryPackHeader(placeholder).data(), kBinaryPackHeaderSize);

    std::array<std::uint8_t, kDepthMapCameraRecordSize> camera{};
    le::storeU32(camera.data(), static_cast<std::uint32_t>(impl_->cameraId.size()));
    le::storeU32(camera.data() + 4, static_cast<std::uint32_t>(impl_->levels.size()));
    le::storeU64(camera.data() + 8, totalTiles);
    impl_->write(camera.data(), camera.size());
    impl_->write(impl_->cameraId.data(), impl_->cameraId.size());
    std::array<std::uint8_t, kDepthMapLevelRecordSize> record{};
    for (const domain::DepthMapLevel& level : impl_->levels) {
        encodeLevelRecord(level, record.data());
        impl_->write(record.data(), record.size());
    }

    impl_->indexOffset = impl_->writePosition;
    const std::vector<std::uint8_t> zeros(64 * 1024, 0);
    std::uint64_t remaining = totalTiles * kDepthMapIndexEntrySize;
    while (remaining > 0 && impl_->stream.good()) {
        const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, zeros.size()));
        impl_->write(zeros.data(), chunk);
        remaining -= chunk;
    }
    impl_->payloadOffset = impl_->writePosition;
    RASSERT(impl_->stream.good(), impl_->path.string());
    impl_->begun = true;
}

void DepthMapPackWriter::addTile(const DepthMapPackTile& tile) {
    RASSERT(impl_ != nullptr && impl_->begun && !impl_->finished);
    RASSERT(impl_->nextTile < impl_->index.size(), impl_->nextTile, impl_->index.size());
    RASSERT(tile.level < impl_->levels.size(), tile.level, impl_->levels.size());
    const domain::DepthMapLevel& level = impl_->levels[tile.level];
    const std::uint32_t tilesX = depthMapTilesAlong(level.width);
    const std::uint32_t tilesY = depthMapTilesAlong(level.height);
    RASSERT(tile.tileX < tilesX && tile.tileY < tilesY, tile.tileX, tile.tileY, tilesX, tilesY);

    std::uint64_t tilesBefore = 0;
    for (std::uint32_t prior = 0; prior < tile.level; ++prior) {
        RASSERT(prior < impl_->levels.size(), prior, impl_->levels.size());
        tilesBefore += levelTileCount(impl_->levels[prior]);
    }
    const std::uint64_t expectedOrdinal =
        tilesBefore + static_cast<std::uint64_t>(tile.tileY) * tilesX + tile.tileX;
    RASSERT(expectedOrdinal == impl_->nextTile, expectedOrdinal, impl_->nextTile);

    const std::uint32_t expectedWidth = std::min(level.width - kDepthMapTileSide * tile.tileX, kDepthMapTileSide);
    const std::uint32_t expectedHeight = std::min(level.height - kDepthMapTileSide * tile.tileY, kDepthMapTileSide);
    RASSERT(tile.width == expectedWidth && tile.height == expectedHeight, tile.width, tile.height, expectedWidth,
            expectedHeight);
    const std::uint64_t pixels = checkedPixelCount(tile.width, tile.height);
    RASSERT(tile.depth.size() == pixels && tile.confidence.size() == pixels, pixels, tile.depth.size(),
            tile.confidence.size());
    for (std::size_t pixel = 0; pixel < pixels; ++pixel) {
        RASSERT(isCanonicalDepth(tile.depth[pixel]) && (isValidDepth(tile.depth[pixel]) || tile.confidence[pixel] == 0U),
                pixel, static_cast<char>(tile.confidence[pixel]), tile.depth[pixel]);
    }

    encodeDepthMapTilePayload(tile, impl_->payload);
    impl_->frame.resize(ZSTD_compressBound(impl_->payload.size()));
    if (impl_->compression == nullptr) {
        impl_->compression = ZSTD_createCCtx();
    }
    // The reused context gives the same frame as one-shot ZSTD_compress
    // without allocating its tables for every tile.
    const std::size_t compressedSize =
        impl_->compression == nullptr
            ? ZSTD_compress(impl_->frame.data(), impl_->frame.size(), impl_->payload.data(), impl_->payload.size(),
                            kDepthMapTileCompressionLevel)
            : ZSTD_compressCCtx(impl_->compression, impl_->frame.data(), impl_->frame.size(), impl_->payload.data(),
                                impl_->payload.size(), kDepthMapTileCompressionLevel);
    RASSERT(!ZSTD_isError(compressedSize), impl_->path.string(), impl_->nextTile, ZSTD_getErrorName(compressedSize));

    const std::uint64_t offset = impl_->writePosition;
    impl_->write(impl_->frame.data(), compressedSize);
    RASSERT(impl_->stream.good(), impl_->path.string(), impl_->nextTile);

    DepthMapPackIndexEntry& entry = impl_->index[static_cast<std::size_t>(impl_->nextTile)];
    entry.level = tile.level;
    entry.tileX = tile.tileX;
    entry.tileY = tile.tileY;
    entry.width = tile.width;
    entry.height = tile.height;
    entry.offset = offset;
    entry.storedSize = compressedSize;
    entry.decodedSize = impl_->payload.size();
    entry.decodedChecksum = depthMapPackChecksum(impl_->payload);
    ++impl_->nextTile;
}

void DepthMapPackWriter::finish() {
    RASSERT(impl_ != nullptr && impl_->begun && !impl_->finished);
    RASSERT(impl_->nextTile == impl_->index.size(), impl_->nextTile, impl_->index.size());

    const std::uint64_t length = impl_->writePosition;
    std::vector<std::uint8_t> indexBytes(impl_->index.size() * kDepthMapIndexEntrySize);
    for (std::size_t i = 0; i < impl_->index.size(); ++i) {
        encodeIndexEntry(impl_->index[i], indexBytes.data() + i * kDepthMapIndexEntrySize);
    }
    impl_->stream.seekp(static_cast<std::streamoff>(impl_->indexOffset), std::ios::beg);
    impl_->stream.write(reinterpret_cast<const char*>(indexBytes.data()),
                        static_cast<std::streamsize>(indexBytes.size()));

    QuendrilBinaryHeader header = makeBinaryPackHeader(kDepthMapPackMagic, kDepthMapPackVersion, kDepthMapPackFormatWord);
    header.totalFileSize = length;
    header.payloadOffset = impl_->payloadOffset;
    header.payloadSize = length - impl_->payloadOffset;
    header.indexOffset = impl_->indexOffset;
    header.indexSize = indexBytes.size();
    impl_->stream.seekp(0, std::ios::beg);
    impl_->stream.write(reinterpret_cast<const char*>(encodeBinaryPackHeader(header).data()),
                        static_cast<std::streamsize>(kBinaryPackHeaderSize));
    impl_->stream.flush();
    RASSERT(impl_->stream.good(), impl_->path.string());

    // A close that fails loses buffered data as surely as a failed write,
    // and the pack is published on the strength of this call: check both,
    // and get the bytes onto the disk before reporting success.
    impl_->stream.close();
    RASSERT(impl_->stream.good(), impl_->path.string());
    RASSERT(syncFileToDisk(impl_->path), impl_->path.string());
    impl_->finished = true;
}

}  // namespace kestrivan::format
