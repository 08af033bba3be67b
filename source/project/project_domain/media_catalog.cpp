#include "project/project_domain/media_catalog.h"

#include <cstring>

namespace kestrivan::format {

namespace {

constexpr std::uint8_t kPngSignature[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
           (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

bool chunkTypeIs(const std::uint8_t* chunk, const char (&type)[5]) {
    return std::memcmp(chunk + 4, type, 4) == 0;
}

}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> gray8PngDimensions(std::span<const std::uint8_t> bytes) {
    const std::uint8_t* data = bytes.data();
    const std::size_t size = bytes.size();
    if (size < 33 || std::memcmp(data, kPngSignature, sizeof kPngSignature) != 0) {
        return std::nullopt;
    }
    if (bigEndian32(data + 8) != 13 || !chunkTypeIs(data + 8, "IHDR")) {
        return std::nullopt;
    }
    const std::uint32_t width = bigEndian32(data + 16);
    const std::uint32_t height = bigEndian32(data + 20);
    if (width == 0 || height == 0) {
        return std::nullopt;
    }
    if (data[24] != 8 || data[25] != 0 || data[26] != 0 || data[27] != 0 || data[28] != 0) {
        return std::nullopt;
    }
    bool sawIdat = false;
    std::size_t offset = 8;
    while (size - offset >= 12) {
        const std::size_t remaining = size - offset;
        // Compared as "length > remaining - 12" so that a length near 2^32
        // cannot wrap the sum on any width of size_t.
        const std::uint64_t length = bigEndian32(data + offset);
        if (length > remaining - 12) {
            return std::nullopt;
        }
        const std::uint8_t* chunk = data + offset;
        if (chunkTypeIs(chunk, "IEND")) {
            if (length != 0 || remaining != 12 || !sawIdat) {
                return std::nullopt;
            }
            return std::make_pair(width, height);
        }
        if (chunkTypeIs(chunk, "IDAT")) {
            sawIdat = true;
        }
        offset += static_cast<std::size_t>(length) + 12;
    }
    return std::nullopt;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> gray8PngDimensions(std::string_view bytes) {
    return gray8PngDimensions(
        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace kestrivan::format
