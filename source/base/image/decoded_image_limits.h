#pragma once

// How large an image decoded from outside data (an image file, a depth map
// pack) may be before anything is allocated for it.

#include <cstdint>

namespace kestrivan::base::image {

// One gigapixel. No photograph comes near it (the largest camera files hold
// about 400 MP), so a header that claims more is broken or forged; at four
// bytes per pixel the decoded buffer stays within 4 GiB.
inline constexpr std::uint64_t kMaxDecodedImagePixels = std::uint64_t{1} << 30;

// width × height is at most kMaxDecodedImagePixels (no product is formed, so
// nothing can wrap).
[[nodiscard]] constexpr bool decodedPixelCountWithinLimit(std::uint64_t width, std::uint64_t height) noexcept {
    return height == 0 || width <= kMaxDecodedImagePixels / height;
}

}  // namespace kestrivan::base::image
