#include "project/project_format/packs/depth_map_pack_reader.h"

#include "base/image/decoded_image_limits.h"
#include "project/project_format/packs/binary_pack_header.h"
#include "project/project_format/packs/little_endian.h"

#include <zstd.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <fstream>
#include <tuple>
#include <utility>

namespace kestrivan::format {
namespace {

std::uint64_t decodedPayloadSize(std::uint32_t majorVersion, std::uint64_t pixels) {
    switch (majorVersion) {
    case 1: return kDepthMapTileHeaderSize + 13 * pixels;
    case 2: return kDepthMapTileHeaderSize + (pixels + 7) / 8 + 4 * pixels;
    default: return kDepthMapTileHeaderSize + 4 * pixels;
    }
}

bool readExactly(std::ifstream& in, void* out, std::size_t size) {
    in.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    return static_cast<bool>(in);
}

bool followsPyramid(const domain::DepthMapLevel& finer, const domain::DepthMapLevel& level) {
    return level.width == depthMapHalfSide(finer.width) && level.height == depthMapHalfSide(finer.height) &&
           nearlyEqual(level.fx, finer.fx * 0.5) && nearlyEqual(level.fy, finer.fy * 0.5) &&
           nearlyEqual(level.cx, finer.cx * 0.5) && nearlyEqual(level.cy, finer.cy * 0.5);
}

// Delta-coded depth planes and confidence rows of versions 2 and 3; with
// `validity` (version 2) a pixel whose bit is clear reads as no depth.
bool decodePlanes(const std::uint8_t* data, std::size_t size, std::uint32_t width, std::uint32_t height,
                  const std::uint8_t* validity, DecodedDepthMapTile& tile) {
    const std::size_t pixels = static_cast<std::size_t>(width) * height;
    if (size != 4 * pixels) {
        return false;
    }
    const std::uint8_t* confidenceRows = data + 3 * pixels;
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* high = data + 3 * width * y;
        const std::uint8_t* middle = high + width;
        const std::uint8_t* low = middle + width;
        const std::uint8_t* confidence = confidenceRows + width * y;
        std::uint32_t running = 0;
        std::uint8_t runningConfidence = 0;
        for (std::size_t x = 0; x < width; ++x) {
            const std::size_t pixel = y * width + x;
            running = (running + (static_cast<std::uint32_t>(high[x]) << 16) +
                       (static_cast<std::uint32_t>(middle[x]) << 8) + low[x]) &
                      0xFFFFFFU;
            runningConfidence = static_cast<std::uint8_t>(runningConfidence + confidence[x]);
            const bool carries = validity == nullptr || ((validity[pixel / 8] >> (pixel & 7U)) & 1U) != 0U;
            tile.depth[pixel] = carries ? expandDepthFrom24Bits(running) : 0.0F;
            tile.confidence[pixel] = carries ? runningConfidence : 0U;
        }
    }
    return true;
}

bool decodeVersion1(const std::uint8_t* data, std::size_t pixels, DecodedDepthMapTile& tile) {
    const std::uint8_t* depths = data;
    const std::uint8_t* firstValidity = depths + 4 * pixels;
    const std::uint8_t* secondValidity = firstValidity + pixels + 3 * pixels + 4 * pixels;
    for (std::size_t pixel = 0; pixel < pixels; ++pixel) {
        const std::uint8_t a = firstValidity[pixel];
        const std::uint8_t b = secondValidity[pixel];
        if (a > 1U || a != b) {
            return false;
        }
        tile.depth[pixel] = a == 1U ? std::bit_cast<float>(le::loadU32(depths + 4 * pixel)) : 0.0F;
        tile.confidence[pixel] = a == 1U ? 255U : 0U;
    }
    return true;
}

}  // namespace

DepthMapPackReader::DepthMapPackReader(std::filesystem::path path) : path_(std::move(path)) {
    load();
}

void DepthMapPackReader::load() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
        return;
    }
    in.seekg(0, std::ios::end);
    const std::streamoff end = in.tellg();
    if (end < static_cast<std::streamoff>(kBinaryPackHeaderSize)) {
        return;
    }
    fileSize_ = static_cast<std::uint64_t>(end);
    in.seekg(0, std::ios::beg);

    std::array<std::uint8_t, kBinaryPackHeaderSize> headerBytes{};
    if (!readExactly(in, headerBytes.data(), headerBytes.size())) {
        return;
    }
    const QuendrilBinaryHeader header = decodeBinaryPackHeader(headerBytes.data());
    const bool knownVersion = (header.majorVersion == 1 && header.formatWord == 1) ||
                              ((header.majorVersion == 2 || header.majorVersion == 3) && header.formatWord == 2);
    if (!knownVersion || !binaryPackMagicIs(header, kDepthMapPackMagic) ||
        header.byteOrderMark != kBinaryPackByteOrderMark || header.headerSize != kBinaryPackHeaderSize ||
        header.totalFileSize != fileSize_) {
        return;
    }
    majorVersion_ = header.majorVersion;
    formatWord_ = header.formatWord;

    std::array<std::uint8_t, kDepthMapCameraRecordSize> camera{};
    if (!readExactly(in, camera.data(), camera.size())) {
        return;
    }
    const std::uint32_t idLength = le::loadU32(camera.data());
    const std::uint32_t levelCount = le::loadU32(camera.data() + 4);
    const std::uint64_t tileCount = le::loadU64(camera.data() + 8);
    if (idLength == 0 || levelCount == 0 || tileCount == 0 || idLength > fileSize_ ||
        levelCount > fileSize_ / kDepthMapLevelRecordSize || tileCount > fileSize_ / kDepthMapIndexEntrySize) {
        return;
    }
    cameraId_.resize(idLength);
    if (!readExactly(in, cameraId_.data(), idLength)) {
        return;
    }

    std::array<std::uint8_t, kDepthMapLevelRecordSize> record{};
    for (std::uint32_t i = 0; i < levelCount; ++i) {
        if (!readExactly(in, record.data(), record.size())) {
            return;
        }
        domain::DepthMapLevel level;
        level.level = le::loadU32(record.data());
        level.width = le::loadU32(record.data() + 4);
        level.height = le::loadU32(record.data() + 8);
        level.fx = std::bit_cast<double>(le::loadU64(record.data() + 16));
        level.fy = std::bit_cast<double>(le::loadU64(record.data() + 24));
        level.cx = std::bit_cast<double>(le::loadU64(record.data() + 32));
        level.cy = std::bit_cast<double>(le::loadU64(record.data() + 40));
        level.validPixelCount = le::loadU64(record.data() + 48);
        // The pixel limit of decoded images holds here too: depth maps are
        // computed from decoded photographs, and a level beyond it would
        // make readLevel ask for an impossible raster.
        if (level.level != i || level.width == 0 || level.height == 0 ||
            !base::image::decodedPixelCountWithinLimit(level.width, level.height) ||
            static_cast<std::uint64_t>(level.width) * level.height < level.validPixelCount ||
            !std::isfinite(level.fx) || level.fx <= 0.0 || !std::isfinite(level.fy) || level.fy <= 0.0 ||
            !std::isfinite(level.cx) || !std::isfinite(level.cy) ||
            (i > 0 && !followsPyramid(levels_.back(), level))) {
            return;
        }
        levels_.push_back(level);
    }
    const std::streamoff position = in.tellg();
    if (position < 0 || levels_.back().width != 1U || levels_.back().height != 1U ||
        static_cast<std::uint64_t>(position) != header.indexOffset) {
        return;
    }
    if (header.indexOffset > fileSize_ || header.indexSize > fileSize_ - header.indexOffset ||
        header.indexSize != kDepthMapIndexEntrySize * tileCount ||
        header.payloadOffset != header.indexOffset + header.indexSize || header.payloadOffset > fileSize_ ||
        header.payloadSize != fileSize_ - header.payloadOffset) {
        return;
    }

    std::vector<std::uint8_t> indexBytes(static_cast<std::size_t>(header.indexSize));
    if (!readExactly(in, indexBytes.data(), indexBytes.size())) {
        return;
    }
    tiles_.resize(static_cast<std::size_t>(tileCount));
    std::uint32_t expectedLevel = 0;
    std::uint32_t expectedX = 0;
    std::uint32_t expectedY = 0;
    std::uint64_t offset = header.payloadOffset;
    for (std::size_t i = 0; i < tiles_.size(); ++i) {
        const std::uint8_t* bytes = indexBytes.data() + i * kDepthMapIndexEntrySize;
        DepthMapPackIndexEntry& entry = tiles_[i];
        entry.level = le::loadU32(bytes);
        entry.tileX = le::loadU32(bytes + 4);
        entry.tileY = le::loadU32(bytes + 8);
        entry.width = le::loadU32(bytes + 12);
        entry.height = le::loadU32(bytes + 16);
        entry.offset = le::loadU64(bytes + 20);
        entry.storedSize = le::loadU64(bytes + 28);
        entry.decodedSize = le::loadU64(bytes + 36);
        entry.decodedChecksum = le::loadU64(bytes + 44);
        if (expectedLevel >= levels_.size()) {
            return;
        }
        const domain::DepthMapLevel& level = levels_[expectedLevel];
        const std::uint32_t width = std::min(level.width - kDepthMapTileSide * expectedX, kDepthMapTileSide);
        const std::uint32_t height = std::min(level.height - kDepthMapTileSide * expectedY, kDepthMapTileSide);
        const std::uint64_t expectedDecoded =
            decodedPayloadSize(majorVersion_, static_cast<std::uint64_t>(width) * height);
        if (entry.level != expectedLevel || entry.tileX != expectedX || entry.tileY != expectedY ||
            entry.width != width || entry.height != height || entry.offset != offset || offset > fileSize_ ||
            entry.decodedSize != expectedDecoded ||
            (majorVersion_ == 1 ? entry.storedSize != entry.decodedSize : entry.storedSize == 0) ||
            entry.storedSize > fileSize_ - offset) {
            return;
        }
        offset += entry.storedSize;
        if (++expectedX == depthMapTilesAlong(level.width)) {
            expectedX = 0;
            if (++expectedY == depthMapTilesAlong(level.height)) {
                expectedY = 0;
                ++expectedLevel;
            }
        }
    }
    if (expectedLevel != levels_.size() || expectedX != 0 || expectedY != 0 || offset != fileSize_) {
        return;
    }
    valid_ = true;
}

bool DepthMapPackReader::matchesCamera(const domain::DepthMapCamera& camera) const {
    if (!valid_ || cameraId_ != camera.id || majorVersion_ != camera.packFormatVersion ||
        levels_.size() != camera.levels.size()) {
        return false;
    }
    for (std::size_t i = 0; i < levels_.size(); ++i) {
        const auto& a = levels_[i];
        const auto& b = camera.levels[i];
        if (a.level != b.level || a.width != b.width || a.height != b.height ||
            a.validPixelCount != b.validPixelCount || !nearlyEqual(a.fx, b.fx) || !nearlyEqual(a.fy, b.fy) ||
            !nearlyEqual(a.cx, b.cx) || !nearlyEqual(a.cy, b.cy)) {
            return false;
        }
    }
    return true;
}

std::optional<DecodedDepthMapTile> DepthMapPackReader::readTile(std::uint32_t level, std::uint32_t tileX,
                                                                std::uint32_t tileY) const {
    if (!valid_) {
        return std::nullopt;
    }
    const auto key = [](const DepthMapPackIndexEntry& e) { return std::tuple(e.level, e.tileY, e.tileX); };
    const auto wanted = std::tuple(level, tileY, tileX);
    const auto found = std::lower_bound(tiles_.begin(), tiles_.end(), wanted,
                                        [&](const DepthMapPackIndexEntry& e, const auto& k) { return key(e) < k; });
    if (found == tiles_.end() || key(*found) != wanted) {
        return std::nullopt;
    }
    const DepthMapPackIndexEntry& entry = *found;

    std::ifstream in(path_, std::ios::binary);
    std::vector<std::uint8_t> stored(static_cast<std::size_t>(entry.storedSize));
    in.seekg(static_cast<std::streamoff>(entry.offset), std::ios::beg);
    if (!in || !readExactly(in, stored.data(), stored.size())) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> decoded;
    if (majorVersion_ == 1) {
        decoded = std::move(stored);
    } else {
        decoded.resize(static_cast<std::size_t>(entry.decodedSize));
        const std::size_t length = ZSTD_decompress(decoded.data(), decoded.size(), stored.data(), stored.size());
        if (ZSTD_isError(length) || length != decoded.size()) {
            return std::nullopt;
        }
    }
    if (depthMapPackChecksum(decoded) != entry.decodedChecksum || decoded.size() < kDepthMapTileHeaderSize) {
        return std::nullopt;
    }
    const std::uint64_t pixels = static_cast<std::uint64_t>(entry.width) * entry.height;
    if (le::loadU32(decoded.data()) != level || le::loadU32(decoded.data() + 4) != tileX ||
        le::loadU32(decoded.data() + 8) != tileY || le::loadU32(decoded.data() + 12) != pixels ||
        decoded.size() != decodedPayloadSize(majorVersion_, pixels)) {
        return std::nullopt;
    }

    DecodedDepthMapTile tile;
    tile.level = level;
    tile.tileX = tileX;
    tile.tileY = tileY;
    tile.width = entry.width;
    tile.height = entry.height;
    tile.depth.assign(static_cast<std::size_t>(pixels), 0.0F);
    tile.confidence.assign(static_cast<std::size_t>(pixels), 0U);
    const std::uint8_t* body = decoded.data() + kDepthMapTileHeaderSize;
    const std::size_t bodySize = decoded.size() - kDepthMapTileHeaderSize;
    bool decodedOk = false;
    if (majorVersion_ == 1) {
        decodedOk = decodeVersion1(body, static_cast<std::size_t>(pixels), tile);
    } else if (majorVersion_ == 2) {
        const std::size_t bits = static_cast<std::size_t>((pixels + 7) / 8);
        decodedOk = decodePlanes(body + bits, bodySize - bits, tile.width, tile.height, body, tile);
    } else {
        decodedOk = decodePlanes(body, bodySize, tile.width, tile.height, nullptr, tile);
    }
    if (!decodedOk) {
        return std::nullopt;
    }
    for (std::size_t pixel = 0; pixel < tile.depth.size(); ++pixel) {
        if (!isCanonicalDepth(tile.depth[pixel]) || (tile.depth[pixel] == 0.0F && tile.confidence[pixel] != 0U)) {
            return std::nullopt;
        }
    }
    return tile;
}

bool DepthMapPackReader::verifyLevel(std::uint32_t level) const {
    if (!valid_ || level >= levels_.size()) {
        return false;
    }
    std::uint64_t tileCount = 0;
    std::uint64_t validCount = 0;
    for (const DepthMapPackIndexEntry& entry : tiles_) {
        if (entry.level != level) {
            continue;
        }
        const auto tile = readTile(entry.level, entry.tileX, entry.tileY);
        if (!tile) {
            return false;
        }
        ++tileCount;
        validCount += static_cast<std::uint64_t>(std::count_if(tile->depth.begin(), tile->depth.end(), isValidDepth));
    }
    const auto& record = levels_[level];
    return tileCount == static_cast<std::uint64_t>(depthMapTilesAlong(record.width)) * depthMapTilesAlong(record.height) &&
           validCount == record.validPixelCount;
}

std::optional<DepthMapLevelRaster> DepthMapPackReader::readLevel(
    std::uint32_t level, const std::function<void(std::uint64_t, std::uint64_t)>& progress) const {
    if (!valid_ || level >= levels_.size() || levels_[level].level != level || levels_[level].width == 0 ||
        levels_[level].height == 0) {
        return std::nullopt;
    }
    const auto& record = levels_[level];
    DepthMapLevelRaster raster;
    raster.level = level;
    raster.width = record.width;
    raster.height = record.height;
    const std::size_t pixels = static_cast<std::size_t>(record.width) * record.height;
    // Only address space is taken up front; rows come into use band by band
    // as their tiles decode. The size is the file's claim and no tile has
    // been checked yet: a pack declaring a huge level whose tiles do not
    // decode must not first fill gigabytes with zeros.
    raster.depth.reserve(pixels);
    raster.confidence.reserve(pixels);
    const std::uint64_t expectedTiles =
        static_cast<std::uint64_t>(depthMapTilesAlong(record.width)) * depthMapTilesAlong(record.height);
    std::uint64_t done = 0;
    for (const DepthMapPackIndexEntry& entry : tiles_) {
        if (entry.level != level) {
            continue;
        }
        const auto tile = readTile(entry.level, entry.tileX, entry.tileY);
        if (!tile) {
            return std::nullopt;
        }
        const std::uint64_t tilePixels = static_cast<std::uint64_t>(tile->width) * tile->height;
        const std::uint64_t x0 = static_cast<std::uint64_t>(kDepthMapTileSide) * tile->tileX;
        const std::uint64_t y0 = static_cast<std::uint64_t>(kDepthMapTileSide) * tile->tileY;
        if (tile->depth.size() != tilePixels || tile->confidence.size() != tilePixels ||
            x0 + tile->width > record.width || y0 + tile->height > record.height) {
            return std::nullopt;
        }
        const std::size_t bandEnd = static_cast<std::size_t>((y0 + tile->height) * record.width);
        if (raster.depth.size() < bandEnd) {
            // Within the reserved capacity: no reallocation.
            raster.depth.resize(bandEnd, 0.0F);
            raster.confidence.resize(bandEnd, 0U);
        }
        for (std::uint32_t row = 0; row < tile->height; ++row) {
            const std::size_t to = static_cast<std::size_t>((y0 + row) * record.width + x0);
            const std::size_t from = static_cast<std::size_t>(row) * tile->width;
            std::copy_n(tile->depth.begin() + static_cast<std::ptrdiff_t>(from), tile->width,
                        raster.depth.begin() + static_cast<std::ptrdiff_t>(to));
            std::copy_n(tile->confidence.begin() + static_cast<std::ptrdiff_t>(from), tile->width,
                        raster.confidence.begin() + static_cast<std::ptrdiff_t>(to));
        }
        ++done;
        if (progress) {
            progress(done, expectedTiles);
        }
    }
    if (done != expectedTiles) {
        return std::nullopt;
    }
    const auto valid = static_cast<std::uint64_t>(std::count_if(raster.depth.begin(), raster.depth.end(), isValidDepth));
    if (raster.depth.size() != pixels || valid != record.validPixelCount) {
        return std::nullopt;
    }
    return raster;
}

}  // namespace kestrivan::format
