#include "io/image_header.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "image_test_support.h"
#include "io/image_io.h"

namespace kestrivan::io {
namespace {

using testing::TempFolder;
using testing::readRawFile;
using testing::writeRawFile;

base::image::Image pattern(std::size_t width, std::size_t height, PixelFormat format)
{
    base::image::Image image(width, height, format);
    std::uint8_t* data = image.data();
    const std::size_t bytes = width * height * (format == PixelFormat::Rgb8 ? 3U : format == PixelFormat::Rgba8 ? 4U : 1U);
    for (std::size_t i = 0; i < bytes; ++i) {
        data[i] = static_cast<std::uint8_t>(i * 13);
    }
    return image;
}

std::vector<std::uint8_t> firstBytes(const std::vector<std::uint8_t>& bytes, std::size_t count)
{
    return {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(std::min(count, bytes.size()))};
}

// The format comes from the content, a corrupt header is a reported
// failure rather than a crash or a made-up size, and anything else is left
// to other readers.
TEST(ImageHeader, SizesFromContentAndFailuresReported)
{
    const TempFolder folder;
    ImageWriteOptions withExif;
    ImageMetadata camera;
    camera.make = "Kestrel";
    camera.model = "K1";
    withExif.exif_metadata = camera;
    writeImage(folder / "photo.jpg", pattern(97, 41, PixelFormat::Rgb8), withExif);
    writeImage(folder / "gray.jpeg", pattern(16, 300, PixelFormat::Gray8), {});
    writeImage(folder / "alpha.png", pattern(33, 7, PixelFormat::Rgba8), {});
    const std::vector<std::uint8_t> jpeg = readRawFile(folder / "photo.jpg");
    const std::vector<std::uint8_t> png = readRawFile(folder / "alpha.png");
    writeRawFile(folder / "jpeg_named.png", jpeg);
    writeRawFile(folder / "jpeg_cut_in_header.jpg", firstBytes(jpeg, 40));
    writeRawFile(folder / "png_cut_in_header.png", firstBytes(png, 20));
    std::vector<std::uint8_t> zeroWidth = png;
    zeroWidth[16] = zeroWidth[17] = zeroWidth[18] = zeroWidth[19] = 0;  // IHDR width
    writeRawFile(folder / "png_zero_width.png", zeroWidth);
    writeRawFile(folder / "bitmap.bmp", {'B', 'M', 0x3A, 0, 0, 0, 0, 0, 0, 0, 0x36, 0});
    writeRawFile(folder / "tiny.jpg", {0xFF});

    struct Case {
        const char* name;
        ImageHeaderFormat format;
        std::uint32_t width;
        std::uint32_t height;
        bool failed;
    };
    const Case cases[] = {
        {"photo.jpg", ImageHeaderFormat::Jpeg, 97, 41, false},
        {"gray.jpeg", ImageHeaderFormat::Jpeg, 16, 300, false},
        {"alpha.png", ImageHeaderFormat::Png, 33, 7, false},
        {"jpeg_named.png", ImageHeaderFormat::Jpeg, 97, 41, false},
        {"jpeg_cut_in_header.jpg", ImageHeaderFormat::Jpeg, 0, 0, true},
        {"png_cut_in_header.png", ImageHeaderFormat::Png, 0, 0, true},
        {"png_zero_width.png", ImageHeaderFormat::Png, 0, 0, true},
        {"bitmap.bmp", ImageHeaderFormat::Unknown, 0, 0, false},
        {"tiny.jpg", ImageHeaderFormat::Unknown, 0, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImageHeaderRead read = readImageHeader(folder / c.name);
        EXPECT_TRUE(read.opened);
        EXPECT_EQ(read.format, c.format);
        EXPECT_EQ(read.width, c.width);
        EXPECT_EQ(read.height, c.height);
        EXPECT_EQ(!read.error.empty(), c.failed) << read.error;
        if (c.format != ImageHeaderFormat::Unknown && !c.failed) {
            EXPECT_GT(read.bytes_read, 0U);
        }
    }

    const ImageHeaderRead missing = readImageHeader(folder / "absent.jpg");
    EXPECT_FALSE(missing.opened);
    EXPECT_FALSE(missing.error.empty());
}

}  // namespace
}  // namespace kestrivan::io
