#pragma once

// The grid of spatially balanced selections: about 512 cells shaped after
// the image's aspect ratio, so cells stay roughly square.

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace kestrivan::base::selection {

inline constexpr double kSelectionGridCellTarget = 512.0;

struct SelectionGridShape {
    std::int32_t columns = 1;
    std::int32_t rows = 1;
};

// columns = round(sqrt(512 * aspect)), rows = ceil(512 / columns). Very
// narrow images, and any shape that would get one column, get 1 x 512:
// one column of thin rows. Examples: square 23 x 23, 4:3 26 x 20, 16:9
// 30 x 18, 1:2 16 x 32, 4:1 45 x 12.
inline SelectionGridShape selectionGridShape(double width, double height) {
    const double aspect = width / height;
    if (aspect < 0.001) {
        return {1, 512};
    }
    const long columns = std::lround(std::sqrt(aspect * kSelectionGridCellTarget));
    if (columns <= 1) {
        return {1, 512};
    }
    const auto rows = static_cast<std::int32_t>(std::ceil(kSelectionGridCellTarget / static_cast<double>(columns)));
    return {static_cast<std::int32_t>(columns), std::max<std::int32_t>(1, rows)};
}

}  // namespace kestrivan::base::selection
