#pragma once

// Helpers shared by the binary pack tests: a private temporary folder,
// whole-file reads and writes, little-endian byte assembly for expected
// layouts, and in-place patches of stored fields.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivan::packtest {

using Bytes = std::vector<std::uint8_t>;

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrivan-packs-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    [[nodiscard]] std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

inline Bytes readFileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void writeFileBytes(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes `bytes` at `offset` of a file without touching the rest (extends
// it sparsely when the offset lies past its end).
inline bool writeAt(const std::filesystem::path& path, std::uint64_t offset, const Bytes& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        return false;
    }
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    ::close(fd);
    return written == static_cast<ssize_t>(bytes.size());
}

// Little-endian byte assembly of an expected layout.
class ByteWriter {
public:
    ByteWriter& u8(std::uint8_t v) {
        bytes_.push_back(v);
        return *this;
    }
    ByteWriter& u16(std::uint16_t v) { return put(v, 2); }
    ByteWriter& u32(std::uint32_t v) { return put(v, 4); }
    ByteWriter& u64(std::uint64_t v) { return put(v, 8); }
    ByteWriter& f32(float v) { return u32(std::bit_cast<std::uint32_t>(v)); }
    ByteWriter& f64(double v) { return u64(std::bit_cast<std::uint64_t>(v)); }
    ByteWriter& text(std::string_view s) {
        bytes_.insert(bytes_.end(), s.begin(), s.end());
        return *this;
    }
    // `s` padded with zero bytes to `width`.
    ByteWriter& padded(std::string_view s, std::size_t width) {
        text(s);
        return zeros(width - s.size());
    }
    ByteWriter& zeros(std::size_t count) {
        bytes_.insert(bytes_.end(), count, 0);
        return *this;
    }
    ByteWriter& raw(const Bytes& b) {
        bytes_.insert(bytes_.end(), b.begin(), b.end());
        return *this;
    }
    [[nodiscard]] std::size_t size() const { return bytes_.size(); }
    [[nodiscard]] const Bytes& bytes() const { return bytes_; }

private:
    ByteWriter& put(std::uint64_t v, int width) {
        for (int i = 0; i < width; ++i) {
            bytes_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
        }
        return *this;
    }
    Bytes bytes_;
};

// The common 128-byte header, written field by field from the layout table.
struct HeaderFields {
    std::string magic;
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t bom = 0x0102;
    std::uint16_t headerSize = 128;
    std::uint32_t formatWord = 0;
    std::uint64_t total = 0;
    std::uint64_t payloadOffset = 0;
    std::uint64_t payloadSize = 0;
    std::uint64_t indexOffset = 0;
    std::uint64_t indexSize = 0;
};

inline Bytes headerBytes(const HeaderFields& h) {
    ByteWriter w;
    w.padded(h.magic, 8).u16(h.major).u16(h.minor).u16(h.bom).u16(h.headerSize).u32(h.formatWord);
    w.u64(h.total).u64(h.payloadOffset).u64(h.payloadSize).u64(h.indexOffset).u64(h.indexSize).zeros(68);
    return w.bytes();
}

template <typename T>
void patch(Bytes& bytes, std::size_t offset, T value) {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        bytes.at(offset + i) = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
    }
}

template <typename T>
T fieldAt(const Bytes& bytes, std::size_t offset) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) {
        value |= static_cast<std::uint64_t>(bytes.at(offset + i)) << (8 * i);
    }
    return static_cast<T>(value);
}

// Header field offsets.
inline constexpr std::size_t kMajorAt = 8;
inline constexpr std::size_t kMinorAt = 10;
inline constexpr std::size_t kBomAt = 12;
inline constexpr std::size_t kHeaderSizeAt = 14;
inline constexpr std::size_t kFormatWordAt = 16;
inline constexpr std::size_t kTotalAt = 20;
inline constexpr std::size_t kPayloadOffsetAt = 28;
inline constexpr std::size_t kPayloadSizeAt = 36;
inline constexpr std::size_t kIndexOffsetAt = 44;
inline constexpr std::size_t kIndexSizeAt = 52;

}  // namespace kestrivan::packtest
