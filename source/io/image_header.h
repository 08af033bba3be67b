#pragma once

// The pixel size of a JPEG or PNG file read from its header alone, the
// format told by the file's content rather than its name. Used where many
// photos are checked at once: it needs no image plugin lookup, so threads
// reading headers side by side do not wait on each other.

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrivan::io {

enum class ImageHeaderFormat : std::int32_t {
    Unknown = 0,  // neither JPEG nor PNG by content (or the file is shorter than a signature)
    Jpeg = 1,
    Png = 2,
};

struct ImageHeaderRead {
    bool opened = false;  // false: error holds why the file could not be opened
    ImageHeaderFormat format = ImageHeaderFormat::Unknown;
    // Positive on success; 0 when the codec refused the header (see error).
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Bytes fetched from the file while the header was read, the codec's
    // read-ahead included.
    std::uint64_t bytes_read = 0;
    std::string error;  // empty on success and for an unknown format
};

// Re-entrant; never throws for a bad file (the outcome says what happened).
ImageHeaderRead readImageHeader(const std::filesystem::path& path);

}  // namespace kestrivan::io
