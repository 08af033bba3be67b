#pragma once

// Little-endian loads and stores of the pack formats. On a little-endian
// host they compile to plain unaligned moves.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kestrivan::format::le {

template <typename T>
[[nodiscard]] inline T load(const std::uint8_t* bytes) noexcept {
    static_assert(std::is_unsigned_v<T>);
    if constexpr (std::endian::native == std::endian::little) {
        T value;
        std::memcpy(&value, bytes, sizeof(T));
        return value;
    } else {
        T value = 0;
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            value |= static_cast<T>(static_cast<T>(bytes[i]) << (8U * i));
        }
        return value;
    }
}

template <typename T>
inline void store(std::uint8_t* bytes, T value) noexcept {
    static_assert(std::is_unsigned_v<T>);
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(bytes, &value, sizeof(T));
    } else {
        for (std::size_t i = 0; i < sizeof(T); ++i) {
            bytes[i] = static_cast<std::uint8_t>(value >> (8U * i));
        }
    }
}

[[nodiscard]] inline std::uint16_t loadU16(const std::uint8_t* b) noexcept { return load<std::uint16_t>(b); }
[[nodiscard]] inline std::uint32_t loadU32(const std::uint8_t* b) noexcept { return load<std::uint32_t>(b); }
[[nodiscard]] inline std::uint64_t loadU64(const std::uint8_t* b) noexcept { return load<std::uint64_t>(b); }
inline void storeU16(std::uint8_t* b, std::uint16_t v) noexcept { store(b, v); }
inline void storeU32(std::uint8_t* b, std::uint32_t v) noexcept { store(b, v); }
inline void storeU64(std::uint8_t* b, std::uint64_t v) noexcept { store(b, v); }

// Copies `count` 32-bit words (floats or integers) between memory and their
// little-endian byte form.
template <typename T>
inline void storeWords(std::uint8_t* bytes, const T* values, std::size_t count) noexcept {
    static_assert(sizeof(T) == 4);
    if constexpr (std::endian::native == std::endian::little) {
        if (count != 0) {
            std::memcpy(bytes, values, count * 4);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            storeU32(bytes + 4 * i, std::bit_cast<std::uint32_t>(values[i]));
        }
    }
}

template <typename T>
inline void loadWords(T* values, const std::uint8_t* bytes, std::size_t count) noexcept {
    static_assert(sizeof(T) == 4);
    if constexpr (std::endian::native == std::endian::little) {
        if (count != 0) {
            std::memcpy(values, bytes, count * 4);
        }
    } else {
        for (std::size_t i = 0; i < count; ++i) {
            values[i] = std::bit_cast<T>(loadU32(bytes + 4 * i));
        }
    }
}

}  // namespace kestrivan::format::le
