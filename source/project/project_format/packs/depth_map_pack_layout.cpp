#include "project/project_format/packs/depth_map_pack_layout.h"

#include "base/rassert/rassert.h"
#include "project/project_format/packs/little_endian.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace kestrivan::format {

std::uint64_t checkedPixelCount(std::uint32_t width, std::uint32_t height) {
    RASSERT(width > 0U && height > 0U, width, height);
    return static_cast<std::uint64_t>(width) * height;
}

bool nearlyEqual(double a, double b) noexcept {
    const double scale = std::max({std::abs(a), std::abs(b), 1.0});
    return std::abs(a - b) <= 1e-12 * scale;
}

std::uint32_t reduceDepthTo24Bits(float depth) noexcept {
    const auto bits = std::bit_cast<std::uint32_t>(depth);
    const std::uint32_t sign = bits & 0x80000000U;
    const std::uint32_t exponent = bits & 0x7F800000U;
    const std::uint32_t mantissa = bits & 0x007FFFFFU;
    std::uint32_t value = 0;
    if (exponent == 0x7F800000U) {
        // NaN or infinity: keep a NaN a NaN even when its payload lies only
        // in the dropped bits.
        value = (sign >> 8) | 0x7F8000U | (mantissa >> 8);
        if (mantissa != 0U && (mantissa >> 8) == 0U) {
            value |= 1U;
        }
    } else {
        std::uint32_t rounded = ((exponent | mantissa) + (mantissa & 0x80U)) >> 8;
        if (rounded >= 0x7F8000U) {
            // Rounding would carry into the infinity exponent: truncate.
            rounded = (exponent | mantissa) >> 8;
        }
        value = (sign >> 8) | rounded;
    }
    if (value == 0U && isValidDepth(depth)) {
        value = 1U;
    }
    return value;
}

float expandDepthFrom24Bits(std::uint32_t value) noexcept { return std::bit_cast<float>(value << 8); }

std::uint64_t depthMapPackChecksum(std::span<const std::uint8_t> bytes) noexcept {
    std::uint64_t hash = kDepthMapChecksumBasis;
    for (const std::uint8_t byte : bytes) {
        hash ^= byte;
        hash *= kDepthMapChecksumPrime;
    }
    return hash;
}

void encodeDepthMapTilePayload(const DepthMapPackTile& tile, std::vector<std::uint8_t>& out) {
    const std::size_t width = tile.width;
    const std::size_t height = tile.height;
    const std::size_t pixels = width * height;
    out.resize(kDepthMapTileHeaderSize + 4 * pixels);
    std::uint8_t* bytes = out.data();
    le::storeU32(bytes, tile.level);
    le::storeU32(bytes + 4, tile.tileX);
    le::storeU32(bytes + 8, tile.tileY);
    le::storeU32(bytes + 12, static_cast<std::uint32_t>(pixels));

    std::uint8_t* depthRows = bytes + kDepthMapTileHeaderSize;
    std::uint8_t* confidenceRows = depthRows + 3 * pixels;
    for (std::size_t y = 0; y < height; ++y) {
        const float* depth = tile.depth.data() + y * width;
        const std::uint8_t* confidence = tile.confidence.data() + y * width;
        std::uint8_t* high = depthRows + 3 * width * y;
        std::uint8_t* middle = high + width;
        std::uint8_t* low = middle + width;
        std::uint8_t* confidenceOut = confidenceRows + width * y;
        std::uint32_t previous = 0;
        std::uint8_t previousConfidence = 0;
        for (std::size_t x = 0; x < width; ++x) {
            const std::uint32_t value = reduceDepthTo24Bits(depth[x]);
            const std::uint32_t difference = (value - previous) & 0xFFFFFFU;
            previous = value;
            high[x] = static_cast<std::uint8_t>(difference >> 16);
            middle[x] = static_cast<std::uint8_t>(difference >> 8);
            low[x] = static_cast<std::uint8_t>(difference);
            confidenceOut[x] = static_cast<std::uint8_t>(confidence[x] - previousConfidence);
            previousConfidence = confidence[x];
        }
    }
}

}  // namespace kestrivan::format
