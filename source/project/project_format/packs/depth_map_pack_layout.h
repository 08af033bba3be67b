#pragma once

// Records, constants and pure helpers of the depth map pack ("QDDEPTH"),
// shared by its writer and its reader.
//
// File layout: the common 128-byte header, a 16-byte camera record, the
// camera id, 56-byte level records, a 52-byte index row per tile, then the
// tiles, each an independent zstd frame of its decoded payload.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace kestrivan::format {

inline constexpr char kDepthMapPackMagic[] = "QDDEPTH";
inline constexpr std::uint16_t kDepthMapPackVersion = 3;
inline constexpr std::uint32_t kDepthMapPackFormatWord = 2;
inline constexpr std::uint64_t kDepthMapCameraRecordSize = 16;
inline constexpr std::uint64_t kDepthMapLevelRecordSize = 56;
inline constexpr std::uint64_t kDepthMapIndexEntrySize = 52;
inline constexpr std::uint64_t kDepthMapTileHeaderSize = 16;
inline constexpr std::uint32_t kDepthMapTileSide = 256;
inline constexpr int kDepthMapTileCompressionLevel = 6;
// Deliberately not the usual FNV-1a offset basis: stored packs depend on it.
inline constexpr std::uint64_t kDepthMapChecksumBasis = 0x14650fb0739d0383ULL;
inline constexpr std::uint64_t kDepthMapChecksumPrime = 0x100000001b3ULL;

// One tile as the caller hands it over: `width` x `height` values row by
// row, the row stride being the tile's own width.
struct DepthMapPackTile {
    std::uint32_t level = 0;
    std::uint32_t tileX = 0;
    std::uint32_t tileY = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::span<const float> depth;
    std::span<const std::uint8_t> confidence;
};

// One tile index row (52 bytes on disk, fields in this order).
struct DepthMapPackIndexEntry {
    std::uint32_t level = 0;
    std::uint32_t tileX = 0;
    std::uint32_t tileY = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t offset = 0;
    std::uint64_t storedSize = 0;
    std::uint64_t decodedSize = 0;
    std::uint64_t decodedChecksum = 0;
};

// width x height after checking both are above 0 (RuntimeAssertError).
std::uint64_t checkedPixelCount(std::uint32_t width, std::uint32_t height);

// A depth with a value: finite and above 0.
[[nodiscard]] inline bool isValidDepth(float depth) noexcept {
    // Written without <cmath>: above 0 and below infinity (NaN fails both).
    return depth > 0.0F && depth <= std::numeric_limits<float>::max();
}
// What a pack may hold: +0 or -0 (no depth) or a valid depth.
[[nodiscard]] inline bool isCanonicalDepth(float depth) noexcept { return depth == 0.0F || isValidDepth(depth); }
// |a - b| <= 1e-12 * max(|a|, |b|, 1).
[[nodiscard]] bool nearlyEqual(double a, double b) noexcept;

// Tiles needed along a side of n pixels: ceil(n / 256).
[[nodiscard]] constexpr std::uint32_t depthMapTilesAlong(std::uint32_t n) noexcept {
    return (n & 255U) != 0U ? (n >> 8) + 1U : n >> 8;
}

// Side of the next coarser level: ceil(n / 2).
[[nodiscard]] constexpr std::uint32_t depthMapHalfSide(std::uint32_t n) noexcept { return (n & 1U) + n / 2U; }

// The 24-bit float (sign, 8-bit exponent, 15-bit mantissa) a depth is
// stored as, rounding the dropped bits half up the way PXR24 does; a valid
// depth never becomes 0.
[[nodiscard]] std::uint32_t reduceDepthTo24Bits(float depth) noexcept;
// The float a stored 24-bit value reads back as.
[[nodiscard]] float expandDepthFrom24Bits(std::uint32_t value) noexcept;

// 64-bit FNV-1a over the bytes, from kDepthMapChecksumBasis.
[[nodiscard]] std::uint64_t depthMapPackChecksum(std::span<const std::uint8_t> bytes) noexcept;

// The decoded payload of a tile whose sizes and pixels have been checked:
// tile header, depth differences as three byte planes per row, then the
// confidence differences per row. Replaces the contents of `out`.
void encodeDepthMapTilePayload(const DepthMapPackTile& tile, std::vector<std::uint8_t>& out);

}  // namespace kestrivan::format
