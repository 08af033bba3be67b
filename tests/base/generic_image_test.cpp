#include "base/image/generic_image.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>

namespace {

using kestrivan::base::DataType;
using kestrivan::base::image::GenericImage;
using kestrivan::base::rassert::RuntimeAssertError;

std::string failedCondition(const std::function<void()>& body) {
    try {
        body();
    } catch (const RuntimeAssertError& error) {
        return error.condition();
    }
    return "<no check failed>";
}

TEST(GenericImageTest, HoldsZeroFilledInterleavedPixels) {
    GenericImage image(5, 3, 2, DataType::UInt16);
    EXPECT_EQ(image.width(), 5U);
    EXPECT_EQ(image.height(), 3U);
    EXPECT_EQ(image.channels(), 2U);
    EXPECT_EQ(image.elementsPerRow(), 10U);
    EXPECT_EQ(image.dataType(), DataType::UInt16);
    EXPECT_EQ(image.elementSize(), 2U);
    EXPECT_EQ(image.rowBytes(), 20U);
    ASSERT_EQ(image.sizeBytes(), 60U);
    for (std::size_t i = 0; i < image.sizeBytes(); ++i) {
        EXPECT_EQ(image.data()[i], 0U);
    }
    // Pixel (column 4, row 2), second channel: the last element.
    image.pixel<std::uint16_t>(2, 4)[1] = 0xBEEF;
    const std::uint16_t last = static_cast<std::uint16_t>(image.data()[58] | (image.data()[59] << 8));
    EXPECT_EQ(last, 0xBEEF);

    image.resize(2, 2, 1, DataType::Float64);
    EXPECT_EQ(image.sizeBytes(), 32U);
    EXPECT_EQ(image.pixel<double>(1, 1)[0], 0.0);

    const GenericImage empty;
    EXPECT_EQ(empty.dataType(), DataType::Undefined);
    EXPECT_EQ(empty.elementSize(), 0U);
    EXPECT_EQ(empty.sizeBytes(), 0U);
}

TEST(GenericImageTest, CropCopiesTheRectangleWithAllChannels) {
    GenericImage image(4, 3, 3, DataType::UInt8);
    for (std::size_t i = 0; i < image.sizeBytes(); ++i) {
        image.data()[i] = static_cast<std::uint8_t>(i);
    }
    const GenericImage crop(image, 1, 1, 2, 2);
    ASSERT_EQ(crop.sizeBytes(), 12U);
    EXPECT_EQ(crop.channels(), 3U);
    for (std::size_t row = 0; row < 2; ++row) {
        for (std::size_t column = 0; column < 2; ++column) {
            for (std::size_t c = 0; c < 3; ++c) {
                EXPECT_EQ(crop.pixel<std::uint8_t>(row, column)[c], image.pixel<std::uint8_t>(row + 1, column + 1)[c]);
            }
        }
    }
    // The last pixel alone, and an empty rectangle at the far corner.
    EXPECT_EQ(GenericImage(image, 3, 2, 1, 1).pixel<std::uint8_t>(0, 0)[2], image.data()[image.sizeBytes() - 1]);
    EXPECT_EQ(GenericImage(image, 4, 3, 0, 0).sizeBytes(), 0U);
}

TEST(GenericImageTest, ChecksShapeBoundsAndElementSize) {
    GenericImage image(4, 3, 1, DataType::Float32);
    const struct {
        const char* name;
        std::function<void()> body;
        const char* condition;
    } cases[] = {
        {"no channels", [] { GenericImage(1, 1, 0, DataType::UInt8); }, "channels >= 1"},
        {"no data type", [] { GenericImage(1, 1, 1, DataType::Undefined); },
         "data_type != kestrivan::base::DataType::Undefined"},
        {"resize to no channels", [&] { GenericImage copy = image; copy.resize(2, 2, 0, DataType::UInt8); },
         "channels >= 1"},
        {"crop one column too far", [&] { GenericImage(image, 1, 0, 4, 1); }, "offset_x + width <= image.width_"},
        {"crop one row too far", [&] { GenericImage(image, 0, 3, 1, 1); }, "offset_y + height <= image.height_"},
        {"crop position that wraps around",
         [&] { GenericImage(image, std::numeric_limits<std::size_t>::max(), 0, 2, 1); },
         "offset_x + width >= offset_x && offset_y + height >= offset_y"},
        {"row past the end", [&] { image.pixel<float>(3, 0); }, "row < height_"},
        {"column past the end", [&] { image.pixel<float>(0, 4); }, "column < width_"},
        {"element of another size", [&] { image.pixel<double>(0, 0); }, "element_size == elementSize()"},
        {"size that overflows",
         [] { GenericImage(std::numeric_limits<std::size_t>::max() / 2, 3, 1, DataType::UInt8); }, "!overflow"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failedCondition(c.body), c.condition) << c.name;
    }
}

}  // namespace
