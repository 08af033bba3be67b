#pragma once

// 3D point pack ("QD3DPTS"): the triangulated points of an alignment behind
// the common header, stored column by column (x, y and z as floats, then the
// red, green, blue and valid bytes), so that each channel is one run. No
// index; the format word holds the point count.

#include "project/project_domain/point3d.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <span>
#include <vector>

namespace kestrivan::format {

inline constexpr char kPoints3DPackMagic[] = "QD3DPTS";
inline constexpr std::uint16_t kPoints3DPackVersion = 2;
// Bytes per point of a version 2 pack; version 1 has no valid run.
inline constexpr std::uint64_t kBytesPerPoint = 16;
inline constexpr std::uint64_t kBytesPerPointVersion1 = 15;
// Largest number of points moved by one callback call or one range read.
inline constexpr std::uint64_t kPoints3DChunkSize = 4096;

// Fills the whole span with the points from `firstIndex` on. Asked once per
// stored column for every chunk, so it must give the same points each time.
using Points3DChunkReader = std::function<void(std::uint64_t firstIndex, std::span<domain::Point3D> points)>;

// Writes the version 2 pack of `pointCount` points and returns its size
// (128 + 16 per point). More than 4294967295 points or an empty reader fail
// a runtime check before anything is written. Writing stops at the first
// block the stream refuses; the caller must check the stream (and may
// compare the file size with the returned total).
std::uint64_t writePoints3DPackFromChunks(std::ostream& out, std::uint64_t pointCount,
                                          const Points3DChunkReader& readChunk);
std::uint64_t writePoints3DPack(std::ostream& out, std::span<const domain::Point3D> points);

// The column form of a pack built in memory; every vector has the length of
// `x`.
struct Points3DColumns {
    std::vector<float> x;
    std::vector<float> y;
    std::vector<float> z;
    std::vector<std::uint8_t> r;
    std::vector<std::uint8_t> g;
    std::vector<std::uint8_t> b;
    std::vector<std::uint8_t> valid;

    void append(std::uint8_t red, std::uint8_t green, std::uint8_t blue, std::uint8_t isValid, float px, float py,
                float pz);
};

// The complete version 2 pack. Columns of unequal length fail a runtime
// check.
[[nodiscard]] std::vector<std::uint8_t> buildPoints3DPack(const Points3DColumns& columns);

// Reads ranges of points from a pack file or from a whole pack in memory.
// The file is not kept open: every range read reopens it and first checks
// that its size has not changed since the header was read.
class Points3DPackReader {
public:
    Points3DPackReader() = default;
    explicit Points3DPackReader(const std::filesystem::path& path) { open(path); }

    bool open(const std::filesystem::path& path);
    // The bytes must outlive the reader.
    bool openMemory(const std::uint8_t* data, std::size_t size);
    // Checks the first 128 bytes against the real size of the file or range
    // and, when acceptable, takes the point count, payload offset and
    // version from them.
    bool validateHeader(std::span<const std::uint8_t> header, std::uint64_t actualSize);

    // `count` points from `first` on (at most 4096 and never past the end);
    // false for a closed reader, a range out of bounds, a failed read or a
    // file that changed size.
    bool readRange(std::uint64_t first, domain::Point3D* out, std::uint64_t count) const;

    [[nodiscard]] bool isOpen() const noexcept { return open_; }
    [[nodiscard]] bool valid() const noexcept { return open_; }
    [[nodiscard]] std::uint64_t pointCount() const noexcept { return pointCount_; }
    [[nodiscard]] std::uint16_t formatVersion() const noexcept { return formatVersion_; }
    [[nodiscard]] std::uint64_t payloadOffset() const noexcept { return payloadOffset_; }
    [[nodiscard]] std::uint64_t totalSize() const noexcept { return totalSize_; }

private:
    void close() noexcept;

    std::filesystem::path path_;
    const std::uint8_t* data_ = nullptr;
    std::uint64_t dataSize_ = 0;
    std::uint64_t pointCount_ = 0;
    std::uint64_t payloadOffset_ = 0;
    std::uint64_t totalSize_ = 0;
    std::uint16_t formatVersion_ = 0;
    bool open_ = false;
};

// Every point of an open reader, in pack order, with the deletion mark
// clear; nothing when the reader is closed or a read fails.
[[nodiscard]] std::optional<std::vector<domain::Point3D>> readAllPoints3D(const Points3DPackReader& reader);

// Loads a whole pack file and checks it at construction.
class Points3DPackFile {
public:
    explicit Points3DPackFile(std::filesystem::path path);

    [[nodiscard]] bool ok() const noexcept { return ok_; }
    [[nodiscard]] std::uint64_t pointCount() const noexcept { return pointCount_; }
    [[nodiscard]] std::uint16_t formatVersion() const noexcept { return formatVersion_; }
    // Every point (version 1 points all valid); nothing when not ok.
    [[nodiscard]] std::optional<std::vector<domain::Point3D>> readAll() const;

private:
    std::filesystem::path path_;
    std::vector<std::uint8_t> bytes_;
    std::uint64_t pointCount_ = 0;
    std::uint64_t payloadOffset_ = 0;
    std::uint16_t formatVersion_ = 0;
    bool ok_ = false;
};

}  // namespace kestrivan::format
