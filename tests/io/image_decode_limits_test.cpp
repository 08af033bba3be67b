// Image files whose headers claim more than the file can hold, or more than
// any photograph has, are refused with a failed check before anything is
// allocated for them; real files near the limits still read.

#include "io/image_io.h"

#include <gtest/gtest.h>

#include <jpeglib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "image_test_support.h"

namespace kestrivan::io {
namespace {

using testing::captureCheck;
using testing::readRawFile;
using testing::TempFolder;
using testing::writeRawFile;

ImageReadOptions readAs(PixelFormat format) {
    ImageReadOptions options;
    options.requested_format = format;
    return options;
}

Image flatImage(std::size_t width, std::size_t height, PixelFormat format, std::uint8_t value) {
    Image image(width, height, format);
    std::fill(image.data(), image.data() + image.byteSize(), value);
    return image;
}

// A real JPEG whose frame header (SOF0) is patched to declare another size.
std::vector<std::uint8_t> jpegDeclaring(const std::filesystem::path& scratch, std::uint16_t width,
                                        std::uint16_t height) {
    writeImage(scratch, flatImage(16, 16, PixelFormat::Rgb8, 90), ImageWriteOptions{});
    std::vector<std::uint8_t> bytes = readRawFile(scratch);
    for (std::size_t i = 0; i + 9 < bytes.size(); ++i) {
        if (bytes[i] == 0xFF && bytes[i + 1] == 0xC0) {
            // Marker, length (2), precision (1), then height and width, big-endian.
            bytes[i + 5] = static_cast<std::uint8_t>(height >> 8U);
            bytes[i + 6] = static_cast<std::uint8_t>(height & 0xFFU);
            bytes[i + 7] = static_cast<std::uint8_t>(width >> 8U);
            bytes[i + 8] = static_cast<std::uint8_t>(width & 0xFFU);
            return bytes;
        }
    }
    ADD_FAILURE() << "no SOF0 marker in the test JPEG";
    return bytes;
}

std::uint32_t crc32(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFU;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit) {
            crc = (crc >> 1U) ^ (0xEDB88320U & (0U - (crc & 1U)));
        }
    }
    return ~crc;
}

void storeBigEndian32(std::uint8_t* out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(value >> (24 - 8 * i));
    }
}

// A real grey PNG whose IHDR is patched (with a fresh CRC, which libpng
// checks) to declare another size.
std::vector<std::uint8_t> pngDeclaring(const std::filesystem::path& scratch, std::uint32_t width,
                                       std::uint32_t height) {
    writeImage(scratch, flatImage(16, 16, PixelFormat::Gray8, 90), ImageWriteOptions{});
    std::vector<std::uint8_t> bytes = readRawFile(scratch);
    // Signature (8), IHDR length (4), "IHDR" (4), width, height, 5 more bytes, CRC.
    constexpr std::size_t kIhdrType = 12;
    storeBigEndian32(bytes.data() + 16, width);
    storeBigEndian32(bytes.data() + 20, height);
    storeBigEndian32(bytes.data() + 29, crc32(bytes.data() + kIhdrType, 4 + 13));
    return bytes;
}

// A flat grey JPEG coded as tightly as libjpeg can: arithmetic coding, or
// progressive Huffman coding with optimal tables.
void writeFlatJpeg(const std::filesystem::path& path, std::uint32_t side, bool arithmetic) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr error{};
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_compress(&cinfo);
    jpeg_stdio_dest(&cinfo, file);
    cinfo.image_width = side;
    cinfo.image_height = side;
    cinfo.input_components = 1;
    cinfo.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&cinfo);
    if (arithmetic) {
        cinfo.arith_code = TRUE;
    } else {
        cinfo.optimize_coding = TRUE;
        jpeg_simple_progression(&cinfo);
    }
    jpeg_start_compress(&cinfo, TRUE);
    std::vector<JSAMPLE> row(side, 128);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW rows[] = {row.data()};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    std::fclose(file);
}

class ImageDecodeLimitsTest : public ::testing::Test {
protected:
    TempFolder folder_;
};

// Before these checks each case either allocated gigabytes (bad_alloc on a
// smaller machine) or decoded for minutes filling in the missing data.
TEST_F(ImageDecodeLimitsTest, ForgedSizesAreRefusedBeforeDecoding) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string extension;
        const char* function;
        std::string message;
    };
    const auto scratchJpeg = folder_ / "scratch.jpg";
    const auto scratchPng = folder_ / "scratch.png";
    const std::vector<Case> cases = {
        {"JPEG beyond a gigapixel (65000 x 65000 in a few hundred bytes)", jpegDeclaring(scratchJpeg, 65000, 65000),
         ".jpg", "readJpeg", "image is too large to decode"},
        {"JPEG within the pixel limit but far too short for its size (20000 x 20000)",
         jpegDeclaring(scratchJpeg, 20000, 20000), ".jpg", "readJpeg", "JPEG file is too short for its declared size"},
        {"PNG beyond a gigapixel (100000 x 100000)", pngDeclaring(scratchPng, 100000, 100000), ".png", "readPng",
         "image is too large to decode"},
        {"PNG beyond a gigapixel by one row (32768 x 32769)", pngDeclaring(scratchPng, 32768, 32769), ".png",
         "readPng", "image is too large to decode"},
        {"PNG within the pixel limit but far too short for its size (30000 x 30000)",
         pngDeclaring(scratchPng, 30000, 30000), ".png", "readPng", "PNG file is too short for its declared size"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = folder_ / ("forged" + c.extension);
        writeRawFile(path, c.bytes);
        for (const PixelFormat format : {PixelFormat::Rgb8, PixelFormat::Gray8}) {
            base::rassert::RuntimeAssertError error("", 0, "", 0, "", "");
            try {
                error = captureCheck([&] { readImage(path, readAs(format)); });
            } catch (const std::exception& escaped) {
                ADD_FAILURE() << "escaped as another exception: " << escaped.what();
                continue;
            }
            EXPECT_EQ(error.function(), c.function);
            EXPECT_EQ(error.message().rfind(c.message, 0), 0U) << error.message();
            EXPECT_NE(error.message().find(path.native()), std::string::npos) << error.message();
        }
    }
}

// The file-size floors are lower bounds of what the codecs can reach, so
// files compressed as far as the encoders go still read.
TEST_F(ImageDecodeLimitsTest, MaximallyCompressedFilesStillRead) {
    const auto progressive = folder_ / "progressive.jpg";
    const auto arithmetic = folder_ / "arithmetic.jpg";
    const auto png = folder_ / "flat.png";
    writeFlatJpeg(progressive, 2048, false);
    writeFlatJpeg(arithmetic, 2048, true);
    writeImage(png, flatImage(4096, 4096, PixelFormat::Gray8, 0), ImageWriteOptions{});
    // The arithmetic file lies below the Huffman floor (one bit per 8 x 8
    // block: 8 KiB here), which it is exempt from.
    ASSERT_LT(std::filesystem::file_size(arithmetic), 2048U / 8U * (2048U / 8U) / 8U);

    for (const auto& [path, side, value] : {std::tuple{progressive, 2048U, 128}, std::tuple{arithmetic, 2048U, 128},
                                            std::tuple{png, 4096U, 0}}) {
        SCOPED_TRACE(path.filename().string());
        const Image image = readImage(path, readAs(PixelFormat::Gray8));
        ASSERT_EQ(image.width(), side);
        ASSERT_EQ(image.height(), side);
        EXPECT_TRUE(std::all_of(image.data(), image.data() + image.byteSize(),
                                [value](std::uint8_t v) { return std::abs(static_cast<int>(v) - value) <= 1; }));
    }
}

}  // namespace
}  // namespace kestrivan::io
