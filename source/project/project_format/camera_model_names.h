#pragma once

// The projection models a camera group may name. Kept header-only so that the
// domain checks can use it without linking the format library.

#include <string_view>

namespace kestrivan::format {

// Byte-wise "frame", "equidistant" or "equisolid"; no trimming, no case
// folding, and the empty text is not a model.
inline bool isKnownCameraModelName(std::string_view name) noexcept {
    return name == "frame" || name == "equidistant" || name == "equisolid";
}

}  // namespace kestrivan::format
