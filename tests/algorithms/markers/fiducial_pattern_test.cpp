#include "algorithms/markers/fiducial_pattern.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/objdetect.hpp>

namespace kestrivan::algorithms::markers {
namespace {

using F = FiducialFamily;

TEST(FiducialPatternTest, FamiliesAndIdsWithoutAPattern) {
    struct Case {
        F family;
        std::int32_t id;
    };
    for (const Case& c : std::vector<Case>{{F::Qr, 0},
                                           {static_cast<F>(26), 1},
                                           {static_cast<F>(-1), 1},
                                           {F::Aruco4x4_50, 50},
                                           {F::Aruco4x4_50, -1},
                                           {F::AprilTag36h11, 587},
                                           {F::MetashapeCircular12Bit, 0},
                                           {F::MetashapeCircular12Bit, -1},
                                           {F::MetashapeCircular12Bit, 162},
                                           {F::MetashapeCircular20Bit, 26014}}) {
        EXPECT_FALSE(generateFiducialPattern(c.family, c.id).has_value())
            << static_cast<int>(c.family) << " " << c.id;
    }
}

TEST(FiducialPatternTest, SquareTags) {
    for (const F family : {F::Aruco4x4_50, F::AprilTag36h11, F::ArucoOriginal, F::Aruco7x7_1000}) {
        const std::optional<FiducialPattern> pattern = generateFiducialPattern(family, 49);
        ASSERT_TRUE(pattern.has_value()) << static_cast<int>(family);
        EXPECT_EQ(pattern->side, 64U);
        EXPECT_EQ(pattern->pixels.size(), 64U * 64U);
        EXPECT_EQ(pattern->alpha, std::vector<std::uint8_t>(64U * 64U, 255U));
        EXPECT_FALSE(pattern->smooth);
        // The black border touches the raster's edge: no margin.
        EXPECT_EQ(pattern->pixels.front(), 0U);
        EXPECT_EQ(pattern->pixels.back(), 0U);
    }
}

TEST(FiducialPatternTest, CircularTarget) {
    const std::optional<FiducialPattern> pattern = generateFiducialPattern(F::MetashapeCircular12Bit, 1);
    ASSERT_TRUE(pattern.has_value());
    ASSERT_EQ(pattern->side, 256U);
    EXPECT_TRUE(pattern->smooth);
    const auto at = [&](std::size_t column, std::size_t row) { return row * 256U + column; };
    for (const std::size_t c : {127U, 128U}) {
        for (const std::size_t r : {127U, 128U}) {
            EXPECT_EQ(pattern->pixels[at(c, r)], 0U);
            EXPECT_EQ(pattern->alpha[at(c, r)], 255U);
        }
    }
    for (const std::size_t i : {at(0, 0), at(255, 0), at(0, 255), at(255, 255)}) {
        EXPECT_EQ(pattern->pixels[i], 255U);
        EXPECT_EQ(pattern->alpha[i], 0U);
    }
    // Pixel (207, 207) spans 3.49 to 3.53 units from the centre: the rim at
    // 3.5 units crosses it.
    const std::uint8_t rim = pattern->alpha[at(207U, 207U)];
    EXPECT_GT(rim, 0U);
    EXPECT_LT(rim, 255U);
    // Id 1 is 000001000111: cells 0..4 light, cell 5 dark; sectors run
    // clockwise on screen from the +x axis, 30 degrees each. The middle of
    // cell 0 lies just below the +x axis, cell 5 just left of straight down.
    const double ring = 2.875 * 32.0;
    const auto sector = [&](int cell) {
        const double angle = (cell + 0.5) * M_PI / 6.0;
        return pattern->pixels[at(static_cast<std::size_t>(127.5 + ring * std::cos(angle)),
                                  static_cast<std::size_t>(127.5 + ring * std::sin(angle)))];
    };
    EXPECT_EQ(sector(0), 255U);
    EXPECT_EQ(sector(5), 0U);
    EXPECT_EQ(sector(8), 255U);
    EXPECT_EQ(sector(9), 0U);
    EXPECT_EQ(sector(11), 0U);
    // The light ring between the dot and the code ring.
    EXPECT_EQ(pattern->pixels[at(128U + 52U, 128U)], 255U);
}

std::string moduleBits(const std::string& text) {
    const cv::Ptr<cv::QRCodeEncoder> encoder = cv::QRCodeEncoder::create();
    cv::Mat drawn;
    encoder->encode(text, drawn);
    // The encoder draws one pixel per module inside a quiet zone.
    const int border = 2;
    const int modules = drawn.rows - 2 * border;
    std::string bits;
    for (int row = 0; row < modules; ++row) {
        for (int column = 0; column < modules; ++column) {
            bits += drawn.at<std::uint8_t>(row + border, column + border) != 0 ? '1' : '0';
        }
    }
    return bits;
}

TEST(FiducialPatternTest, QrModules) {
    const std::string bits = moduleBits("KESTRIVAN-QR-0001");
    ASSERT_EQ(bits.size(), 441U);
    const std::optional<FiducialPattern> pattern = generateQrFiducialPattern(bits);
    ASSERT_TRUE(pattern.has_value());
    EXPECT_EQ(pattern->side, 21U);
    EXPECT_FALSE(pattern->smooth);
    EXPECT_EQ(pattern->alpha, std::vector<std::uint8_t>(441U, 255U));
    for (std::size_t i = 0; i < bits.size(); ++i) {
        EXPECT_EQ(pattern->pixels[i], bits[i] == '1' ? 255U : 0U) << i;
    }
    EXPECT_EQ(pattern->pixels[0], 0U);  // the finder pattern's dark corner

    std::string wrongCharacter = bits;
    wrongCharacter[200] = '2';
    for (const std::string& text : {std::string(440, '1'), std::string(442, '1'), std::string(529, '1'),
                                    std::string(32041, '1'), wrongCharacter, std::string()}) {
        EXPECT_FALSE(generateQrFiducialPattern(text).has_value()) << text.size();
    }
    EXPECT_TRUE(generateQrFiducialPattern(std::string(625, '0')).has_value());    // 25 x 25
    EXPECT_TRUE(generateQrFiducialPattern(std::string(31329, '1')).has_value());  // 177 x 177
}

}  // namespace
}  // namespace kestrivan::algorithms::markers
