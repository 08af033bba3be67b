#include "io/camera_exif_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "image_test_support.h"
#include "io/image_io.h"

namespace kestrivan::io {
namespace {

using testing::TempFolder;
using Bytes = std::vector<std::uint8_t>;

// One IFD entry: tag, TIFF type, component count and its value bytes
// (little endian); values longer than four bytes go out of line.
struct Tag {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    Bytes value;
};

constexpr std::uint16_t kAscii = 2;
constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
constexpr std::uint16_t kRational = 5;

void putLe(Bytes& bytes, std::size_t at, std::uint64_t value, std::size_t size) {
    for (std::size_t i = 0; i < size; ++i) {
        bytes[at + i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

Tag ascii(std::uint16_t tag, const std::string& text) {
    Bytes value(text.begin(), text.end());
    value.push_back(0);
    return {tag, kAscii, static_cast<std::uint32_t>(value.size()), value};
}

Tag shortTag(std::uint16_t tag, std::uint16_t number) {
    Bytes value(2);
    putLe(value, 0, number, 2);
    return {tag, kShort, 1, value};
}

Tag longTag(std::uint16_t tag, std::uint32_t number) {
    Bytes value(4);
    putLe(value, 0, number, 4);
    return {tag, kLong, 1, value};
}

Tag rational(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator) {
    Bytes value(8);
    putLe(value, 0, numerator, 4);
    putLe(value, 4, denominator, 4);
    return {tag, kRational, 1, value};
}

// "Exif\0\0" and a little-endian TIFF block: IFD 0 (with a pointer to the
// Exif IFD when exif tags are given), then IFD 1 when ifd1 tags are given.
Bytes exifPayload(std::vector<Tag> ifd0, const std::vector<Tag>& exif, const std::vector<Tag>& ifd1 = {}) {
    Bytes tiff = {'I', 'I', 42, 0, 8, 0, 0, 0};
    const auto ifdSize = [](const std::vector<Tag>& tags) {
        std::size_t size = 2 + 12 * tags.size() + 4;
        for (const Tag& tag : tags) {
            if (tag.value.size() > 4) {
                size += tag.value.size() + (tag.value.size() % 2);
            }
        }
        return size;
    };
    const std::size_t ifd0Offset = 8;
    if (!exif.empty()) {
        ifd0.push_back(longTag(0x8769, 0));  // patched below
    }
    const std::size_t exifOffset = ifd0Offset + ifdSize(ifd0);
    const std::size_t ifd1Offset = exifOffset + (exif.empty() ? 0 : ifdSize(exif));
    if (!exif.empty()) {
        putLe(ifd0.back().value, 0, exifOffset, 4);
    }
    const auto writeIfd = [&tiff](const std::vector<Tag>& tags, std::size_t offset, std::size_t next) {
        tiff.resize(offset + 2 + 12 * tags.size() + 4, 0);
        putLe(tiff, offset, tags.size(), 2);
        std::size_t data = offset + 2 + 12 * tags.size() + 4;
        for (std::size_t i = 0; i < tags.size(); ++i) {
            const Tag& tag = tags[i];
            const std::size_t at = offset + 2 + 12 * i;
            putLe(tiff, at, tag.tag, 2);
            putLe(tiff, at + 2, tag.type, 2);
            putLe(tiff, at + 4, tag.count, 4);
            if (tag.value.size() <= 4) {
                std::memcpy(&tiff[at + 8], tag.value.data(), tag.value.size());
            } else {
                putLe(tiff, at + 8, data, 4);
                tiff.resize(data + tag.value.size() + (tag.value.size() % 2), 0);
                std::memcpy(&tiff[data], tag.value.data(), tag.value.size());
                data += tag.value.size() + (tag.value.size() % 2);
            }
        }
        putLe(tiff, offset + 2 + 12 * tags.size(), next, 4);
    };
    writeIfd(ifd0, ifd0Offset, ifd1.empty() ? 0 : ifd1Offset);
    if (!exif.empty()) {
        writeIfd(exif, exifOffset, 0);
    }
    if (!ifd1.empty()) {
        writeIfd(ifd1, ifd1Offset, 0);
    }
    Bytes payload = {'E', 'x', 'i', 'f', 0, 0};
    payload.insert(payload.end(), tiff.begin(), tiff.end());
    return payload;
}

// A small JPEG whose APP1 segment right after SOI holds the payload.
std::filesystem::path jpegWithExif(const TempFolder& folder, const std::string& name, const Bytes& payload) {
    const std::filesystem::path path = folder / name;
    writeImage(path, Image(8, 8, PixelFormat::Rgb8), ImageWriteOptions{});
    Bytes jpeg = testing::readRawFile(path);
    Bytes segment = {0xFF, 0xE1, static_cast<std::uint8_t>((payload.size() + 2) >> 8),
                     static_cast<std::uint8_t>((payload.size() + 2) & 0xFF)};
    segment.insert(segment.end(), payload.begin(), payload.end());
    jpeg.insert(jpeg.begin() + 2, segment.begin(), segment.end());
    testing::writeRawFile(path, jpeg);
    return path;
}

TEST(CameraExifReader, ReadsEveryFieldFromTheirIfds) {
    const TempFolder folder;
    const auto path = jpegWithExif(
        folder, "full.jpg",
        exifPayload({ascii(0x010F, "\tCanon  "), ascii(0x0110, "EOS R5"), shortTag(0x0112, 6)},
                    {rational(0x829D, 28, 10), rational(0x9206, 15, 10), rational(0x920A, 24, 1),
                     rational(0xA20E, 2000, 1), shortTag(0xA210, 2), rational(0xA404, 2, 1), shortTag(0xA405, 36),
                     ascii(0xA433, "Canon"), ascii(0xA434, "RF24-105mm F4 L IS USM\r\n")}));
    const auto metadata = readExifMetadataForIntrinsics(path.string(), false);
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->backend, ExifReaderBackend::Libexif);
    EXPECT_EQ(metadata->make, "Canon");
    EXPECT_EQ(metadata->model, "EOS R5");
    EXPECT_EQ(metadata->lens_make, "Canon");
    EXPECT_EQ(metadata->lens_model, "RF24-105mm F4 L IS USM");
    EXPECT_EQ(metadata->orientation, std::optional<std::string>("6"));
    EXPECT_DOUBLE_EQ(metadata->focal_length_mm.value_or(0), 24.0);
    EXPECT_NEAR(metadata->focal_plane_resolution_per_mm.value_or(0), 2000.0 / 25.4, 1e-9);
    EXPECT_DOUBLE_EQ(metadata->focal_length_35mm.value_or(0), 36.0);
    EXPECT_DOUBLE_EQ(metadata->digital_zoom_ratio.value_or(0), 2.0);
    EXPECT_DOUBLE_EQ(metadata->subject_distance_m.value_or(0), 1.5);
    EXPECT_DOUBLE_EQ(metadata->f_number.value_or(0), 2.8);
}

TEST(CameraExifReader, FocalPlaneUnitsAndUnusableValues) {
    const TempFolder folder;
    const struct {
        const char* name;
        std::vector<Tag> exif;
        std::optional<double> resolution;
        std::optional<double> focal;
        std::optional<double> focal35;
    } cases[] = {
        {"inch", {rational(0xA20E, 2000, 1), shortTag(0xA210, 2)}, 2000.0 / 25.4, {}, {}},
        {"centimetre", {rational(0xA20E, 2000, 1), shortTag(0xA210, 3)}, 200.0, {}, {}},
        {"millimetre", {rational(0xA20E, 2000, 1), shortTag(0xA210, 4)}, 2000.0, {}, {}},
        {"micrometre", {rational(0xA20E, 2000, 1), shortTag(0xA210, 5)}, 2000000.0, {}, {}},
        {"no unit", {rational(0xA20E, 2000, 1), shortTag(0xA210, 1)}, {}, {}, {}},
        {"unit missing", {rational(0xA20E, 2000, 1)}, {}, {}, {}},
        {"zero resolution", {rational(0xA20E, 0, 1), shortTag(0xA210, 4)}, {}, {}, {}},
        {"zero focal", {rational(0x920A, 0, 1)}, {}, 0.0, {}},
        {"zero denominator", {rational(0x920A, 5, 0)}, {}, {}, {}},
        {"zero 35 mm", {shortTag(0xA405, 0)}, {}, {}, {}},
    };
    int index = 0;
    for (const auto& c : cases) {
        const auto path = jpegWithExif(folder, "case" + std::to_string(index++) + ".jpg",
                                       exifPayload({ascii(0x010F, "M")}, c.exif));
        const auto metadata = readExifMetadataForIntrinsics(path.string(), false);
        ASSERT_TRUE(metadata.has_value()) << c.name;
        ASSERT_EQ(metadata->focal_plane_resolution_per_mm.has_value(), c.resolution.has_value()) << c.name;
        if (c.resolution) {
            EXPECT_NEAR(*metadata->focal_plane_resolution_per_mm, *c.resolution, 1e-9) << c.name;
        }
        EXPECT_EQ(metadata->focal_length_mm, c.focal) << c.name;
        EXPECT_EQ(metadata->focal_length_35mm, c.focal35) << c.name;
    }
}

TEST(CameraExifReader, TextsAndTagPlacement) {
    const TempFolder folder;
    // ASCII ends at its first zero byte; a make found only in IFD 1 counts.
    Tag cut = ascii(0x0110, "AB");
    cut.value = {'A', 'B', 0, 'C', 'D', 0};
    cut.count = 6;
    const auto path =
        jpegWithExif(folder, "texts.jpg", exifPayload({cut}, {rational(0x920A, 45, 10)}, {ascii(0x010F, "Thumb Maker")}));
    const auto metadata = readExifMetadataForIntrinsics(path.string(), false);
    ASSERT_TRUE(metadata.has_value());
    EXPECT_EQ(metadata->model, "AB");
    EXPECT_EQ(metadata->make, "Thumb Maker");
    EXPECT_TRUE(metadata->lens_model.empty());
    EXPECT_FALSE(metadata->orientation.has_value());
}

TEST(CameraExifReader, OrientationMustBeAShort) {
    const TempFolder folder;
    const auto path = jpegWithExif(folder, "long.jpg", exifPayload({ascii(0x010F, "M"), longTag(0x0112, 6)}, {}));
    const auto metadata = readExifMetadataForIntrinsics(path.string(), false);
    ASSERT_TRUE(metadata.has_value());
    EXPECT_FALSE(metadata->orientation.has_value()) << *metadata->orientation;
}

TEST(CameraExifReader, DetailLineListsPresentFields) {
    const TempFolder folder;
    const auto path =
        jpegWithExif(folder, "detail.jpg", exifPayload({ascii(0x010F, "Maker")}, {rational(0x920A, 45, 10)}));
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(readExifMetadataForIntrinsics(path.string(), true).has_value());
    const std::string line = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(line, "[exif-reader] detail.jpg backend=libexif make=Maker model= lens_make= lens_model= fl=4.5mm\n");
}

TEST(CameraExifReader, FilesWithoutExifGiveNothingAndAreReportedOnce) {
    const TempFolder folder;
    const auto png = folder / "plain \"quoted\".png";
    writeImage(png, Image(4, 4, PixelFormat::Rgb8), ImageWriteOptions{});
    const auto text = folder / "notes.txt";
    testing::writeRawFile(text, Bytes{'h', 'i'});
    ::testing::internal::CaptureStderr();
    EXPECT_FALSE(readExifMetadataForIntrinsics(png.string(), false).has_value());
    EXPECT_FALSE(readExifMetadataForIntrinsics(text.string(), false).has_value());
    EXPECT_FALSE(readExifMetadataForIntrinsics((folder / "missing.jpg").string(), false).has_value());
    const std::string reported = ::testing::internal::GetCapturedStderr();
    std::string quoted = png.string();
    quoted.replace(quoted.find("\"quoted\""), 8, "\\\"quoted\\\"");
    EXPECT_EQ(reported,
              "[exif-reader] stage=metadata_read status=native_no_metadata backend=libexif "
              "reason=metadata_absent_unsupported_invalid_or_unreadable external_processes=disabled "
              "first_occurrence=1 path=\"" +
                  quoted + "\"\n");
}

TEST(CameraExifReader, BackendNamesAndTrimming) {
    EXPECT_STREQ(exifReaderBackendName(ExifReaderBackend::Libexif), "libexif");
    EXPECT_STREQ(exifReaderBackendName(static_cast<ExifReaderBackend>(3)), "invalid");
    EXPECT_TRUE(exifMetadataReaderAvailable());
    EXPECT_EQ(trimExifText(" \tA B \t\r\n"), "A B");
    EXPECT_EQ(trimExifText("\nA"), "\nA");
}

}  // namespace
}  // namespace kestrivan::io
