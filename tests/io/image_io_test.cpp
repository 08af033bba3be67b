#include "io/image_io.h"

#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "image_test_support.h"

namespace kestrivan::io {
namespace {

using base::rassert::RuntimeAssertError;
using testing::captureCheck;
using testing::readRawFile;
using testing::TempFolder;
using testing::writeRawFile;

// Smooth gradients with a few hard edges: compresses like a photograph and
// makes every channel differ so that channel mix-ups show.
Image makeTestImage(std::size_t width, std::size_t height, PixelFormat format) {
    Image image(width, height, format);
    const std::size_t channels = base::image::bytesPerPixel(format);
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            std::uint8_t* pixel = image.data() + y * image.rowBytes() + x * channels;
            const bool block = ((x / 16) + (y / 16)) % 5 == 0;
            for (std::size_t c = 0; c < channels; ++c) {
                const double wave = 0.5 + 0.5 * std::sin(0.05 * static_cast<double>(x) * static_cast<double>(c + 1) +
                                                          0.03 * static_cast<double>(y));
                double value = 30.0 + 180.0 * wave + (block ? 40.0 : 0.0);
                if (c == 3) {
                    value = static_cast<double>((x * 7 + y * 3) % 256);  // alpha: every value occurs
                }
                pixel[c] = static_cast<std::uint8_t>(std::clamp(value, 0.0, 255.0));
            }
        }
    }
    return image;
}

std::vector<std::uint8_t> pixels(const Image& image) {
    return std::vector<std::uint8_t>(image.data(), image.data() + image.byteSize());
}

struct Difference {
    double mean = 0.0;
    int max = 0;
};

Difference difference(const Image& a, const Image& b) {
    Difference result;
    double sum = 0.0;
    for (std::size_t i = 0; i < a.byteSize(); ++i) {
        const int d = std::abs(static_cast<int>(a.data()[i]) - static_cast<int>(b.data()[i]));
        sum += d;
        result.max = std::max(result.max, d);
    }
    result.mean = a.byteSize() == 0 ? 0.0 : sum / static_cast<double>(a.byteSize());
    return result;
}

ImageReadOptions readAs(PixelFormat format) {
    ImageReadOptions options;
    options.requested_format = format;
    return options;
}

ImageWriteOptions jpegQuality(int quality) {
    ImageWriteOptions options;
    options.jpeg_quality = quality;
    return options;
}

void expectCheck(const RuntimeAssertError& error,
                 const std::string& function,
                 const std::string& condition,
                 const std::string& message) {
    EXPECT_EQ(error.function(), function);
    EXPECT_EQ(error.condition(), condition);
    EXPECT_EQ(error.message(), message);
    EXPECT_EQ(error.file(), "source/io/image_io.cpp");
}

// A PNG in any layout libpng can write, for the reader's transformations.
struct PngLayout {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    int bit_depth = 8;
    int color_type = PNG_COLOR_TYPE_GRAY;
    int interlace = PNG_INTERLACE_NONE;
    std::vector<std::vector<std::uint8_t>> rows;  // packed as in the file
    std::vector<png_color> palette;
    std::vector<png_byte> palette_alpha;  // tRNS for palette images
};

void writeCustomPng(const std::filesystem::path& path, const PngLayout& layout) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        FAIL() << "libpng failed to write the test image";
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, layout.width, layout.height, layout.bit_depth, layout.color_type, layout.interlace,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!layout.palette.empty()) {
        png_set_PLTE(png, info, layout.palette.data(), static_cast<int>(layout.palette.size()));
    }
    if (!layout.palette_alpha.empty()) {
        png_set_tRNS(png, info, layout.palette_alpha.data(), static_cast<int>(layout.palette_alpha.size()), nullptr);
    }
    png_write_info(png, info);
    std::vector<png_bytep> rows;
    for (const auto& row : layout.rows) {
        rows.push_back(const_cast<png_bytep>(row.data()));
    }
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

class ImageIoTest : public ::testing::Test {
protected:
    TempFolder folder_;
};

// ---------------------------------------------------------------------------
// PNG

TEST_F(ImageIoTest, PngRoundTripIsExactForEveryFormat) {
    struct Case {
        PixelFormat format;
        std::size_t width;
        std::size_t height;
    };
    const Case cases[] = {
        {PixelFormat::Gray8, 1, 1},  {PixelFormat::Gray8, 37, 5},   {PixelFormat::Rgb8, 64, 48},
        {PixelFormat::Rgb8, 3, 101}, {PixelFormat::Rgba8, 50, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(base::image::pixelFormatName(c.format)) + " " + std::to_string(c.width) + "x" +
                     std::to_string(c.height));
        const Image original = makeTestImage(c.width, c.height, c.format);
        const auto path = folder_ / "round.png";
        writeImage(path, original, ImageWriteOptions{});
        const Image back = readImage(path, readAs(c.format));
        EXPECT_EQ(back.width(), c.width);
        EXPECT_EQ(back.height(), c.height);
        EXPECT_EQ(back.format(), c.format);
        EXPECT_EQ(pixels(back), pixels(original));
    }
}

TEST_F(ImageIoTest, PngReadConvertsBetweenFormats) {
    const Image rgba = makeTestImage(20, 10, PixelFormat::Rgba8);
    const auto rgba_path = folder_ / "rgba.png";
    writePng(rgba_path, rgba);

    // Alpha is dropped, not composited.
    const Image rgb = readPng(rgba_path, PixelFormat::Rgb8);
    ASSERT_EQ(rgb.format(), PixelFormat::Rgb8);
    for (std::size_t i = 0; i < 20 * 10; ++i) {
        for (std::size_t c = 0; c < 3; ++c) {
            ASSERT_EQ(rgb.data()[i * 3 + c], rgba.data()[i * 4 + c]);
        }
    }

    const Image gray = makeTestImage(20, 10, PixelFormat::Gray8);
    const auto gray_path = folder_ / "gray.png";
    writePng(gray_path, gray);
    const Image gray_as_rgba = readPng(gray_path, PixelFormat::Rgba8);
    for (std::size_t i = 0; i < 20 * 10; ++i) {
        const std::uint8_t* px = gray_as_rgba.data() + i * 4;
        ASSERT_EQ(px[0], gray.data()[i]);
        ASSERT_EQ(px[1], gray.data()[i]);
        ASSERT_EQ(px[2], gray.data()[i]);
        ASSERT_EQ(px[3], 255);
    }

    // Colour to grey uses libpng's luminance weights; neutral colours keep
    // their value and saturated ones land on the usual luma.
    Image colours(3, 1, PixelFormat::Rgb8);
    const std::uint8_t colour_bytes[] = {90, 90, 90, 255, 0, 0, 0, 0, 255};
    std::copy(std::begin(colour_bytes), std::end(colour_bytes), colours.data());
    const auto colour_path = folder_ / "colours.png";
    writePng(colour_path, colours);
    const Image luma = readPng(colour_path, PixelFormat::Gray8);
    EXPECT_EQ(luma.data()[0], 90);
    EXPECT_NEAR(luma.data()[1], 54, 2);  // 0.2126 * 255
    EXPECT_NEAR(luma.data()[2], 18, 2);  // 0.0722 * 255
}

TEST_F(ImageIoTest, PngReaderExpandsSpecialLayouts) {
    {
        SCOPED_TRACE("16-bit RGBA as Rgb8 keeps the high byte and drops alpha");
        PngLayout layout;
        layout.width = 2;
        layout.height = 1;
        layout.bit_depth = 16;
        layout.color_type = PNG_COLOR_TYPE_RGB_ALPHA;
        layout.rows = {{0x12, 0x34, 0xAB, 0xCD, 0x00, 0xFF, 0x80, 0x00,  //
                      0xFF, 0xFF, 0x01, 0x02, 0x7F, 0x80, 0x00, 0x01}};
        const auto path = folder_ / "deep.png";
        writeCustomPng(path, layout);
        const Image image = readImage(path, readAs(PixelFormat::Rgb8));
        EXPECT_EQ(pixels(image), (std::vector<std::uint8_t>{0x12, 0xAB, 0x00, 0xFF, 0x01, 0x7F}));
    }
    {
        SCOPED_TRACE("1-bit grey as Rgba8 gives 0 or 255 and opaque alpha");
        PngLayout layout;
        layout.width = 10;
        layout.height = 1;
        layout.bit_depth = 1;
        layout.color_type = PNG_COLOR_TYPE_GRAY;
        layout.rows = {{0b10110000, 0b01000000}};  // 1 0 1 1 0 0 0 0 | 0 1
        const auto path = folder_ / "bits.png";
        writeCustomPng(path, layout);
        const Image image = readImage(path, readAs(PixelFormat::Rgba8));
        const int expected_bits[] = {1, 0, 1, 1, 0, 0, 0, 0, 0, 1};
        for (std::size_t x = 0; x < 10; ++x) {
            const std::uint8_t v = expected_bits[x] != 0 ? 255 : 0;
            EXPECT_EQ(image.data()[x * 4 + 0], v) << x;
            EXPECT_EQ(image.data()[x * 4 + 1], v) << x;
            EXPECT_EQ(image.data()[x * 4 + 2], v) << x;
            EXPECT_EQ(image.data()[x * 4 + 3], 255) << x;
        }
    }
    {
        SCOPED_TRACE("palette with tRNS carries the transparency into A");
        PngLayout layout;
        layout.width = 3;
        layout.height = 1;
        layout.bit_depth = 8;
        layout.color_type = PNG_COLOR_TYPE_PALETTE;
        layout.palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
        layout.palette_alpha = {0, 128};  // the third entry stays opaque
        layout.rows = {{2, 0, 1}};
        const auto path = folder_ / "palette.png";
        writeCustomPng(path, layout);
        EXPECT_EQ(pixels(readImage(path, readAs(PixelFormat::Rgba8))),
                  (std::vector<std::uint8_t>{70, 80, 90, 255, 10, 20, 30, 0, 40, 50, 60, 128}));
        EXPECT_EQ(pixels(readImage(path, readAs(PixelFormat::Rgb8))),
                  (std::vector<std::uint8_t>{70, 80, 90, 10, 20, 30, 40, 50, 60}));
    }
    {
        SCOPED_TRACE("interlaced files are read whole");
        const Image original = makeTestImage(13, 11, PixelFormat::Rgb8);
        PngLayout layout;
        layout.width = 13;
        layout.height = 11;
        layout.color_type = PNG_COLOR_TYPE_RGB;
        layout.interlace = PNG_INTERLACE_ADAM7;
        for (std::size_t y = 0; y < 11; ++y) {
            const std::uint8_t* row = original.data() + y * original.rowBytes();
            layout.rows.emplace_back(row, row + original.rowBytes());
        }
        const auto path = folder_ / "interlaced.png";
        writeCustomPng(path, layout);
        EXPECT_EQ(pixels(readImage(path, readAs(PixelFormat::Rgb8))), pixels(original));
    }
}

// ---------------------------------------------------------------------------
// JPEG

TEST_F(ImageIoTest, JpegRoundTripStaysWithinTolerance) {
    struct Case {
        PixelFormat format;
        int quality;
        double max_mean;
        int max_abs;
    };
    const Case cases[] = {
        {PixelFormat::Gray8, 95, 1.0, 8},
        {PixelFormat::Rgb8, 95, 2.0, 40},  // 4:2:0 chroma blurs the hard colour edges
        {PixelFormat::Gray8, 50, 3.0, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(base::image::pixelFormatName(c.format)) + " q" + std::to_string(c.quality));
        const Image original = makeTestImage(96, 80, c.format);
        const auto path = folder_ / "round.jpg";
        writeImage(path, original, jpegQuality(c.quality));
        const Image back = readImage(path, readAs(c.format));
        ASSERT_EQ(back.width(), original.width());
        ASSERT_EQ(back.height(), original.height());
        ASSERT_EQ(back.format(), c.format);
        const Difference d = difference(original, back);
        EXPECT_LE(d.mean, c.max_mean);
        EXPECT_LE(d.max, c.max_abs);
    }
}

TEST_F(ImageIoTest, ColourJpegReadAsGrayIsItsLuminance) {
    const Image colour = makeTestImage(64, 64, PixelFormat::Rgb8);
    const auto path = folder_ / "colour.jpg";
    writeImage(path, colour, jpegQuality(98));
    const Image gray = readImage(path, readAs(PixelFormat::Gray8));
    ASSERT_EQ(gray.format(), PixelFormat::Gray8);
    Image expected(64, 64, PixelFormat::Gray8);
    for (std::size_t i = 0; i < 64 * 64; ++i) {
        const std::uint8_t* px = colour.data() + i * 3;
        expected.data()[i] = static_cast<std::uint8_t>(std::lround(0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2]));
    }
    EXPECT_LE(difference(expected, gray).mean, 1.5);
}

// Segment markers of a JPEG file up to the start of scan, with the bodies.
struct JpegSegment {
    std::uint8_t marker;
    std::vector<std::uint8_t> body;
};

std::vector<JpegSegment> jpegSegments(const std::vector<std::uint8_t>& bytes) {
    std::vector<JpegSegment> segments;
    std::size_t pos = 2;
    while (pos + 4 <= bytes.size() && bytes[pos] == 0xFF) {
        const std::uint8_t marker = bytes[pos + 1];
        const std::size_t length = (static_cast<std::size_t>(bytes[pos + 2]) << 8) | bytes[pos + 3];
        segments.push_back({marker, std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(pos + 4),
                                                              bytes.begin() + static_cast<std::ptrdiff_t>(pos + 2 + length))});
        if (marker == 0xDA) {
            break;
        }
        pos += 2 + length;
    }
    return segments;
}

TEST_F(ImageIoTest, JpegWriterUsesBaselineDefaultsAndPlacesExifAfterJfif) {
    ImageWriteOptions options = jpegQuality(90);
    options.exif_metadata = ImageMetadata{};
    options.exif_metadata->model = "X1";
    const auto path = folder_ / "layout.jpg";
    writeImage(path, makeTestImage(40, 30, PixelFormat::Rgb8), options);
    const std::vector<std::uint8_t> bytes = readRawFile(path);
    ASSERT_GE(bytes.size(), 2U);
    EXPECT_EQ(bytes[0], 0xFF);
    EXPECT_EQ(bytes[1], 0xD8);
    const auto segments = jpegSegments(bytes);
    ASSERT_GE(segments.size(), 3U);
    EXPECT_EQ(segments[0].marker, 0xE0);  // JFIF
    EXPECT_EQ(segments[1].marker, 0xE1);  // EXIF right after it
    EXPECT_EQ(segments[1].body, makeExifPayload(*options.exif_metadata));
    const auto frame = std::find_if(segments.begin(), segments.end(), [](const JpegSegment& s) {
        return s.marker >= 0xC0 && s.marker <= 0xC2;
    });
    ASSERT_NE(frame, segments.end());
    EXPECT_EQ(frame->marker, 0xC0);  // baseline sequential
    ASSERT_EQ(frame->body.size(), 6U + 3U * 3U);
    EXPECT_EQ(frame->body[5], 3);     // components
    EXPECT_EQ(frame->body[7], 0x22);  // luma 2x2: 4:2:0
    EXPECT_EQ(frame->body[10], 0x11);
    EXPECT_EQ(std::count_if(segments.begin(), segments.end(), [](const JpegSegment& s) { return s.marker == 0xDD; }),
              0);  // no restart interval

    const auto gray_path = folder_ / "gray.jpg";
    writeImage(gray_path, makeTestImage(40, 30, PixelFormat::Gray8), jpegQuality(90));
    const auto gray_segments = jpegSegments(readRawFile(gray_path));
    const auto gray_frame = std::find_if(gray_segments.begin(), gray_segments.end(),
                                         [](const JpegSegment& s) { return s.marker == 0xC0; });
    ASSERT_NE(gray_frame, gray_segments.end());
    EXPECT_EQ(gray_frame->body[5], 1);
}

TEST_F(ImageIoTest, JpegGetsNoExifSegmentWhenThePayloadIsEmpty) {
    struct Case {
        const char* name;
        std::optional<ImageMetadata> metadata;
    };
    ImageMetadata empty_texts;
    empty_texts.make = "";
    empty_texts.model = std::string("\0abc", 4);
    empty_texts.focal_length_mm = -1.0;
    const Case cases[] = {{"no metadata", std::nullopt}, {"all absent", ImageMetadata{}}, {"unusable", empty_texts}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageWriteOptions options = jpegQuality(90);
        options.exif_metadata = c.metadata;
        const auto path = folder_ / "plain.jpg";
        writeImage(path, makeTestImage(8, 8, PixelFormat::Gray8), options);
        const auto segments = jpegSegments(readRawFile(path));
        EXPECT_TRUE(std::none_of(segments.begin(), segments.end(), [](const JpegSegment& s) { return s.marker == 0xE1; }));
    }
}

// ---------------------------------------------------------------------------
// Extension dispatch

TEST(LowercaseExtension, KeepsTheDotAndLowersBytes) {
    struct Case {
        const char* path;
        const char* expected;
    };
    const Case cases[] = {
        {"IMG_0001.JPG", ".jpg"}, {"a.JPeG", ".jpeg"}, {"dir.PNG/b.PnG", ".png"}, {"noext", ""},
        {".jpg", ""},             {"x.tar.GZ", ".gz"}, {"/tmp/f.", "."},          {"d.T\xC3\x89", ".t\xC3\x89"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lowercaseExtension(c.path), c.expected) << c.path;
    }
}

TEST_F(ImageIoTest, ExtensionsAreMatchedWithoutRegardToCase) {
    const Image image = makeTestImage(16, 16, PixelFormat::Rgb8);
    for (const char* name : {"IMG_0001.JPG", "a.JPeG", "b.PNG"}) {
        SCOPED_TRACE(name);
        const auto path = folder_ / name;
        writeImage(path, image, jpegQuality(90));
        const std::vector<std::uint8_t> bytes = readRawFile(path);
        ASSERT_GE(bytes.size(), 2U);
        const bool png = std::string(name) == "b.PNG";
        EXPECT_EQ(bytes[0], png ? 0x89 : 0xFF);
        EXPECT_EQ(bytes[1], png ? 'P' : 0xD8);
        EXPECT_EQ(readImage(path, readAs(PixelFormat::Rgb8)).width(), 16U);
    }
}

TEST_F(ImageIoTest, OtherExtensionsAreRefused) {
    const Image image = makeTestImage(4, 4, PixelFormat::Rgb8);
    for (const char* name : {"c.jpe", "d.tif", "noext", ".jpg"}) {
        SCOPED_TRACE(name);
        const auto path = folder_ / name;

        const auto write_error = captureCheck([&] { writeImage(path, image, jpegQuality(90)); });
        expectCheck(write_error, "writeImage", "false", "unsupported image file extension:  " + path.string());
        EXPECT_FALSE(std::filesystem::exists(path)) << "nothing may be created";

        writeRawFile(path, {0xFF, 0xD8, 0xFF});
        const auto read_error = captureCheck([&] { readImage(path, readAs(PixelFormat::Rgb8)); });
        expectCheck(read_error, "readImage", "false", "unsupported image file extension:  " + path.string());
    }
}

// ---------------------------------------------------------------------------
// Failures

TEST_F(ImageIoTest, ReadFailuresCarryTheirTexts) {
    const auto empty_jpg = folder_ / "empty.jpg";
    const auto empty_png = folder_ / "empty.png";
    const auto not_png = folder_ / "text.png";
    const auto not_jpg = folder_ / "text.jpg";
    const auto missing_bmp = folder_ / "x.bmp";
    writeRawFile(empty_jpg, {});
    writeRawFile(empty_png, {});
    writeRawFile(not_png, {'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd'});
    writeRawFile(not_jpg, {'h', 'e', 'l', 'l', 'o'});

    std::vector<std::uint8_t> truncated_png;
    {
        const auto full = folder_ / "full.png";
        writePng(full, makeTestImage(32, 32, PixelFormat::Rgb8));
        truncated_png = readRawFile(full);
        truncated_png.resize(truncated_png.size() / 2);
    }
    const auto cut_png = folder_ / "cut.png";
    writeRawFile(cut_png, truncated_png);

    struct Case {
        const char* name;
        std::function<void()> body;
        const char* function;
        std::string condition;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"missing file is reported before its extension", [&] { readImage(missing_bmp, readAs(PixelFormat::Rgb8)); },
         "readImage", "std::filesystem::exists(path)", "image file does not exist:  " + missing_bmp.string()},
        {"empty JPEG", [&] { readImage(empty_jpg, readAs(PixelFormat::Rgb8)); }, "readJpeg", "false",
         "Empty input file"},
        {"not a JPEG", [&] { readImage(not_jpg, readAs(PixelFormat::Gray8)); }, "readJpeg", "false",
         "Not a JPEG file: starts with 0x68 0x65"},
        {"empty PNG", [&] { readImage(empty_png, readAs(PixelFormat::Rgb8)); }, "readPng",
         "std::fread(signature.data(), 1, signature.size(), file.get()) == signature.size()",
         "failed to read PNG signature"},
        {"not a PNG", [&] { readImage(not_png, readAs(PixelFormat::Rgb8)); }, "readPng",
         "png_sig_cmp(signature.data(), 0, signature.size()) == 0", "invalid PNG signature"},
        {"truncated PNG", [&] { readImage(cut_png, readAs(PixelFormat::Rgb8)); }, "readPng", "false",
         "PNG read failed"},
        {"JPEG as Rgba8 fails before the file is opened", [&] { readJpeg(folder_ / "absent.jpg", PixelFormat::Rgba8); },
         "readJpeg", "requested_format == PixelFormat::Rgb8 || requested_format == PixelFormat::Gray8",
         "JPEG reader supports RGB8 or Gray8 output"},
        {"PNG as Gray16 fails before the file is opened", [&] { readPng(folder_ / "absent.png", PixelFormat::Gray16); },
         "readPng",
         "requested_format == PixelFormat::Rgb8 || requested_format == PixelFormat::Rgba8 || requested_format == "
         "PixelFormat::Gray8",
         "PNG reader supports RGB8, RGBA8, or Gray8 output"},
        {"open failure", [&] { openFile(folder_ / "no" / "such.jpg", "rb"); }, "openFile", "file != nullptr",
         "failed to open image file:  " + (folder_ / "no" / "such.jpg").string()},
        {"whole-file read of a missing file", [&] { readFileBytes(folder_ / "absent.bin"); }, "readFileBytes",
         "stream.is_open()", "failed to open image bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectCheck(captureCheck(c.body), c.function, c.condition, c.message);
    }
}

TEST_F(ImageIoTest, WriteFailuresCarryTheirTexts) {
    const Image rgb = makeTestImage(4, 4, PixelFormat::Rgb8);
    struct Case {
        const char* name;
        std::function<void()> body;
        const char* function;
        std::string condition;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"empty image as PNG", [&] { writeImage(folder_ / "e.png", Image(0, 5, PixelFormat::Rgb8), {}); }, "writeImage",
         "image.width() > 0 && image.height() > 0", "cannot write empty image"},
        {"empty image as JPEG", [&] { writeImage(folder_ / "e.jpg", Image(5, 0, PixelFormat::Rgb8), {}); },
         "writeImage", "image.width() > 0 && image.height() > 0", "cannot write empty image"},
        {"quality 0", [&] { writeImage(folder_ / "q.jpg", rgb, jpegQuality(0)); }, "writeImage",
         "options.jpeg_quality >= 1 && options.jpeg_quality <= 100", "0"},
        {"quality 101", [&] { writeImage(folder_ / "q.jpeg", rgb, jpegQuality(101)); }, "writeImage",
         "options.jpeg_quality >= 1 && options.jpeg_quality <= 100", "101"},
        {"JPEG wider than libjpeg allows",
         [&] { writeImage(folder_ / "wide.jpg", Image(65501, 1, PixelFormat::Gray8), jpegQuality(90)); }, "writeJpeg",
         "false", "Maximum supported image dimension is 65500 pixels"},
        {"PNG from Gray16", [&] { writePng(folder_ / "g.png", Image(2, 2, PixelFormat::Gray16)); }, "writePng",
         "image.format() == PixelFormat::Rgb8 || image.format() == PixelFormat::Rgba8 || image.format() == "
         "PixelFormat::Gray8",
         "PNG writer supports RGB8, RGBA8, or Gray8 input"},
        {"JPEG out of space", [&] { writeJpeg("/dev/full", makeTestImage(256, 256, PixelFormat::Rgb8), 90, {}); },
         "writeJpeg", "false", "Output file write error --- out of disk space?"},
        {"PNG out of space", [&] { writePng("/dev/full", rgb); }, "writePng", "flushed && closed",
         "failed to write image file:  /dev/full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expectCheck(captureCheck(c.body), c.function, c.condition, c.message);
    }

    // Quality is a JPEG matter only.
    EXPECT_NO_THROW(writeImage(folder_ / "q.png", rgb, jpegQuality(0)));
}

TEST_F(ImageIoTest, RgbaToJpegFailsBeforeTheFileIsTouched) {
    const auto path = folder_ / "keep.jpg";
    writeRawFile(path, {1, 2, 3});
    const auto error = captureCheck([&] { writeImage(path, makeTestImage(4, 4, PixelFormat::Rgba8), jpegQuality(90)); });
    expectCheck(error, "writeJpeg", "image.format() == PixelFormat::Rgb8 || image.format() == PixelFormat::Gray8",
                "JPEG writer supports RGB8 or Gray8 input");
    EXPECT_EQ(readRawFile(path), (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "new.jpg"));
    captureCheck([&] { writeImage(folder_ / "new.jpg", makeTestImage(4, 4, PixelFormat::Rgba8), jpegQuality(90)); });
    EXPECT_FALSE(std::filesystem::exists(folder_ / "new.jpg"));
}

TEST_F(ImageIoTest, GpuModeFlagsAreCheckedBeforeDecoding) {
    const auto jpg = folder_ / "photo.jpg";
    const Image colour = makeTestImage(24, 16, PixelFormat::Rgb8);
    writeImage(jpg, colour, jpegQuality(90));

    ImageReadOptions both = readAs(PixelFormat::Gray8);
    both.prefer_nvjpeg_gray_for_jpeg = true;
    both.prepare_jpeg_gray_for_gpu = true;
    expectCheck(captureCheck([&] { readImage(jpg, both); }), "readImage",
                "!(options.prefer_nvjpeg_gray_for_jpeg && options.prepare_jpeg_gray_for_gpu)",
                "nvJPEG and prepared JPEG Gray8 modes are mutually exclusive");

    ImageReadOptions prepared_rgb = readAs(PixelFormat::Rgb8);
    prepared_rgb.prepare_jpeg_gray_for_gpu = true;
    expectCheck(captureCheck([&] { readImage(jpg, prepared_rgb); }), "readImage",
                "options.requested_format == PixelFormat::Gray8", "prepared JPEG mode only supports Gray8 output");

    // nvJPEG serves Gray8 only: any other format is decoded on the CPU.
    ImageReadOptions nvjpeg_rgb = readAs(PixelFormat::Rgb8);
    nvjpeg_rgb.prefer_nvjpeg_gray_for_jpeg = true;
    EXPECT_EQ(pixels(readImage(jpg, nvjpeg_rgb)), pixels(readJpeg(jpg, PixelFormat::Rgb8)));

    // PNG ignores both flags.
    const auto png = folder_ / "photo.png";
    writeImage(png, colour, {});
    EXPECT_EQ(pixels(readImage(png, both)), pixels(readPng(png, PixelFormat::Gray8)));
}

// Worker pools encode and decode on many threads at once; each call must
// own all of its codec state, including the error paths.
TEST_F(ImageIoTest, CallsOnManyThreadsShareNothing) {
    constexpr int kThreads = 8;
    std::vector<std::string> failures(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t, &failures] {
            const std::size_t width = 40 + static_cast<std::size_t>(t);
            const Image original = makeTestImage(width, 30, t % 2 == 0 ? PixelFormat::Rgb8 : PixelFormat::Gray8);
            const auto png = folder_ / ("t" + std::to_string(t) + ".png");
            const auto jpg = folder_ / ("t" + std::to_string(t) + ".jpg");
            const auto bad = folder_ / ("t" + std::to_string(t) + "_bad.jpg");
            writeRawFile(bad, {'n', 'o', 'p', 'e'});
            for (int round = 0; round < 20; ++round) {
                writeImage(png, original, {});
                writeImage(jpg, original, jpegQuality(90));
                if (pixels(readImage(png, readAs(original.format()))) != pixels(original)) {
                    failures[t] = "PNG round trip differs";
                }
                if (readImage(jpg, readAs(original.format())).width() != width) {
                    failures[t] = "JPEG width differs";
                }
                try {
                    readImage(bad, readAs(PixelFormat::Gray8));
                    failures[t] = "corrupt JPEG accepted";
                } catch (const RuntimeAssertError& error) {
                    if (error.message() != "Not a JPEG file: starts with 0x6e 0x6f") {
                        failures[t] = "wrong message: " + error.message();
                    }
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(failures[t], "") << "thread " << t;
    }
}

TEST_F(ImageIoTest, ReadFileBytesReturnsTheWholeFile) {
    std::vector<std::uint8_t> bytes(200000);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<std::uint8_t>((i * 131) ^ (i >> 7));
    }
    writeRawFile(folder_ / "blob.bin", bytes);
    EXPECT_EQ(readFileBytes(folder_ / "blob.bin"), bytes);
    writeRawFile(folder_ / "zero.bin", {});
    EXPECT_TRUE(readFileBytes(folder_ / "zero.bin").empty());
}

}  // namespace
}  // namespace kestrivan::io
