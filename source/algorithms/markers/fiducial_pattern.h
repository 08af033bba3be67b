#pragma once

// Printable pictures of markers: square tags through OpenCV's predefined
// dictionaries, circular coded targets drawn from their code word, and QR
// codes from the module bits that detection stored for them.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "algorithms/markers/fiducial_family.h"

namespace kestrivan::algorithms::markers {

inline constexpr std::uint64_t kSquareFiducialPatternSide = 64;
inline constexpr std::uint64_t kCircularFiducialPatternSide = 256;

struct FiducialPattern {
    std::uint64_t side = 0;
    std::vector<std::uint8_t> pixels;  // side x side gray levels, rows from the top; 0 black
    std::vector<std::uint8_t> alpha;   // coverage, same order; 255 opaque
    // Anti-aliased edges (circular targets): sample with linear filtering;
    // whole cells otherwise: nearest-neighbour.
    bool smooth = false;
};

// A square tag (64 pixels, one-module black border, no margin) or a
// circular target (256 pixels spanning -4..4 units: dot radius 1, code ring
// 2.25..3.5, cell 0 from the +x axis clockwise on screen, transparent
// outside 3.5). Nothing for QR, unknown families and ids without a marker.
std::optional<FiducialPattern> generateFiducialPattern(FiducialFamily family, std::int32_t id);

// One pixel per module ("1" light, "0" dark), row by row, without quiet
// zone. Nothing unless the text is N x N characters of "0"/"1" for a QR
// module count N (21..177, N mod 4 = 1).
std::optional<FiducialPattern> generateQrFiducialPattern(std::string_view bits);

}  // namespace kestrivan::algorithms::markers
