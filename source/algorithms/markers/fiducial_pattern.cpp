#include "algorithms/markers/fiducial_pattern.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>

#include "algorithms/markers/marker_detection/ring_code.h"
#include "algorithms/markers/opencv_aruco.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::markers {
namespace {

constexpr double kUnitsPerHalfSide = 4.0;
constexpr double kDotRadius = 1.0;
constexpr double kCodeRingInner = 2.25;
constexpr double kCodeRingOuter = 3.5;

std::uint8_t roundedByte(double value) {
    return static_cast<std::uint8_t>(std::lround(value));  // halves away from zero
}

std::optional<FiducialPattern> circularPattern(std::uint32_t cell_count, std::int32_t id) {
    if (id < 0) {
        return std::nullopt;
    }
    const std::optional<std::uint32_t> code = marker_detection::idToCode(id, static_cast<int>(cell_count), true);
    if (!code.has_value()) {
        return std::nullopt;
    }
    constexpr std::uint64_t side = kCircularFiducialPatternSide;
    FiducialPattern pattern;
    pattern.side = side;
    pattern.pixels.resize(side * side);
    pattern.alpha.resize(side * side);
    pattern.smooth = true;
    const auto scale = static_cast<double>(side);
    for (std::uint64_t row = 0; row < side; ++row) {
        for (std::uint64_t column = 0; column < side; ++column) {
            int counted = 0;
            int light = 0;
            // 4 x 4 supersamples per pixel for anti-aliased edges.
            for (int i = 0; i < 4; ++i) {
                for (int j = 0; j < 4; ++j) {
                    const double x =
                        ((static_cast<double>(column) + (j + 0.5) * 0.25) / scale * 2.0 - 1.0) * kUnitsPerHalfSide;
                    const double y =
                        ((static_cast<double>(row) + (i + 0.5) * 0.25) / scale * 2.0 - 1.0) * kUnitsPerHalfSide;
                    const double distance = std::hypot(x, y);
                    if (distance > kCodeRingOuter) {
                        continue;
                    }
                    ++counted;
                    if (distance <= kDotRadius) {
                        continue;  // the dark dot
                    }
                    if (distance < kCodeRingInner) {
                        ++light;
                        continue;
                    }
                    double angle = std::atan2(y, x);
                    if (angle < 0.0) {
                        angle += 2.0 * M_PI;
                    }
                    // y grows downwards, so growing angles run clockwise on screen.
                    auto sector = static_cast<std::uint32_t>(angle / (2.0 * M_PI) * static_cast<double>(cell_count));
                    sector = std::min(sector, cell_count - 1U);
                    if (((*code >> (cell_count - 1U - sector)) & 1U) == 0U) {
                        ++light;
                    }
                }
            }
            const std::uint64_t at = row * side + column;
            pattern.pixels[at] = counted == 0 ? 255U : roundedByte(255.0 * light / counted);
            pattern.alpha[at] = roundedByte(counted * 255.0 * 0.0625);
        }
    }
    return pattern;
}

std::optional<FiducialPattern> squarePattern(std::int32_t dictionary, std::int32_t id) {
    if (id < 0 || id >= opencv_aruco::predefinedDictionaryMarkerCount(dictionary)) {
        return std::nullopt;
    }
    const cv::Mat raster =
        opencv_aruco::drawPredefinedMarker(dictionary, id, static_cast<int>(kSquareFiducialPatternSide));
    RASSERT(raster.type() == CV_8UC1 && raster.rows == static_cast<int>(kSquareFiducialPatternSide) &&
                raster.cols == static_cast<int>(kSquareFiducialPatternSide),
            raster.type(), raster.rows, raster.cols, kSquareFiducialPatternSide);
    FiducialPattern pattern;
    pattern.side = kSquareFiducialPatternSide;
    pattern.pixels.reserve(kSquareFiducialPatternSide * kSquareFiducialPatternSide);
    for (int row = 0; row < raster.rows; ++row) {
        const std::uint8_t* line = raster.ptr<std::uint8_t>(row);
        pattern.pixels.insert(pattern.pixels.end(), line, line + raster.cols);
    }
    pattern.alpha.assign(pattern.pixels.size(), 255U);
    pattern.smooth = false;
    return pattern;
}

}  // namespace

std::optional<FiducialPattern> generateFiducialPattern(FiducialFamily family, std::int32_t id) {
    if (const std::optional<std::uint32_t> cells = fiducialFamilyCircularCodeBits(family)) {
        return circularPattern(*cells, id);
    }
    const std::optional<std::int32_t> dictionary = arucoDictionaryForFamily(family);
    if (!dictionary.has_value()) {
        return std::nullopt;
    }
    return squarePattern(*dictionary, id);
}

std::optional<FiducialPattern> generateQrFiducialPattern(std::string_view bits) {
    const std::size_t length = bits.size();
    const auto modules = static_cast<std::size_t>(std::sqrt(static_cast<double>(length)));
    if (modules < 21U || modules > 177U || modules % 4U != 1U || modules * modules != length) {
        return std::nullopt;
    }
    FiducialPattern pattern;
    pattern.side = modules;
    pattern.pixels.reserve(length);
    for (const char bit : bits) {
        if (bit != '0' && bit != '1') {
            return std::nullopt;
        }
        pattern.pixels.push_back(bit == '1' ? 255U : 0U);  // "1" is a light module
    }
    pattern.alpha.assign(length, 255U);
    pattern.smooth = false;
    return pattern;
}

}  // namespace kestrivan::algorithms::markers
