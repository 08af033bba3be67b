#pragma once

// The new ignored-pixel mask of one image as the interface hands it to the
// service: either the encoded PNG, or (for the staging of matching inputs)
// a mask asset the same task already wrote under its write journal.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kestrivan::service {

struct ImageIgnoredMaskPngUpdate {
    std::string imageId;
    // Encoded 8-bit greyscale PNG; shared so that many updates can carry one
    // buffer.
    std::shared_ptr<const std::vector<std::uint8_t>> pngBytes;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint64_t ignoredPixels = 0;
    // An already written mask asset (relative to the project's files folder).
    std::string assetPath;
    std::uint64_t sizeBytes = 0;
    std::string sha256;
    bool alreadyWritten = false;
};

} // namespace kestrivan::service
