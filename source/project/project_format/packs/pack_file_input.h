#pragma once

// Positioned binary reads for the pack readers: opening learns the file size
// (the readers check every header field against it), and every read names
// its absolute offset, so an offset beyond the stream's signed position
// range fails instead of wrapping.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

namespace kestrivan::format {

class PackFileInput {
public:
    // Opens for binary reading at the end; false when the file cannot be
    // opened or its size cannot be learnt.
    bool open(const std::filesystem::path& path);

    [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

    // Reads exactly `length` bytes at `offset`; false on a failed seek or a
    // short read.
    bool readAt(std::uint64_t offset, void* out, std::size_t length);

    // Reads exactly `length` bytes where the previous read stopped.
    bool readNext(void* out, std::size_t length);

private:
    std::ifstream stream_;
    std::uint64_t size_ = 0;
};

}  // namespace kestrivan::format
