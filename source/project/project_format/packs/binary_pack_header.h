#pragma once

// The 128-byte header that begins every binary pack but the descriptor
// shard. Writers fill one and store its bytes; each reader decodes the bytes
// and applies the checks of its own kind (there is deliberately no shared
// validation: the kinds differ in what they accept).

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kestrivan::format {

inline constexpr std::size_t kBinaryPackHeaderSize = 128;
inline constexpr std::uint16_t kBinaryPackByteOrderMark = 0x0102;

// Field by field, in file order; the on-disk form is packed little-endian
// (see encodeBinaryPackHeader), so the 64-bit fields at offsets 20 to 59
// are unaligned there.
struct QuendrilBinaryHeader {
    std::array<std::uint8_t, 8> magic{};       // offset 0
    std::uint16_t majorVersion = 0;            // 8
    std::uint16_t minorVersion = 0;            // 10
    std::uint16_t byteOrderMark = 0;           // 12
    std::uint16_t headerSize = 0;              // 14
    std::uint32_t formatWord = 0;              // 16
    std::uint64_t totalFileSize = 0;           // 20
    std::uint64_t payloadOffset = 0;           // 28
    std::uint64_t payloadSize = 0;             // 36
    std::uint64_t indexOffset = 0;             // 44
    std::uint64_t indexSize = 0;               // 52
    std::array<std::uint8_t, 68> reserved{};   // 60
};

using BinaryPackHeaderBytes = std::array<std::uint8_t, kBinaryPackHeaderSize>;

// A header with every byte zero except magic, major version (minor 0),
// byte-order mark, header size 128 and format word. `magic` holds at most
// eight letters; the rest of the 8-byte field stays zero.
[[nodiscard]] QuendrilBinaryHeader makeBinaryPackHeader(std::string_view magic, std::uint16_t majorVersion,
                                                        std::uint32_t formatWord) noexcept;

void encodeBinaryPackHeader(const QuendrilBinaryHeader& header, std::uint8_t* out) noexcept;
[[nodiscard]] BinaryPackHeaderBytes encodeBinaryPackHeader(const QuendrilBinaryHeader& header) noexcept;
[[nodiscard]] QuendrilBinaryHeader decodeBinaryPackHeader(const std::uint8_t* bytes) noexcept;

// All 8 magic bytes: the letters followed by zero bytes.
[[nodiscard]] bool binaryPackMagicIs(const QuendrilBinaryHeader& header, std::string_view magic) noexcept;

// offset <= size and length <= size - offset, tested in that order so that
// no sum can wrap.
[[nodiscard]] constexpr bool rangeWithin(std::uint64_t offset, std::uint64_t length, std::uint64_t size) noexcept {
    return offset <= size && length <= size - offset;
}

}  // namespace kestrivan::format
