#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "image_test_support.h"
#include "io/image_io.h"

namespace kestrivan::io {
namespace {

using testing::captureCheck;
using testing::TempFolder;
using testing::writeRawFile;

using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------
// Little-endian reads of a payload made by makeExifPayload; offsets are TIFF
// offsets (from the byte-order mark).

std::uint32_t leAt(const Bytes& payload, std::size_t tiff_offset, std::size_t size) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < size; ++i) {
        value |= static_cast<std::uint32_t>(payload.at(6 + tiff_offset + i)) << (8 * i);
    }
    return value;
}

struct Entry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    std::uint32_t value;
};

Entry entryAt(const Bytes& payload, std::size_t ifd_offset, std::size_t index) {
    const std::size_t at = ifd_offset + 2 + 12 * index;
    return {static_cast<std::uint16_t>(leAt(payload, at, 2)), static_cast<std::uint16_t>(leAt(payload, at + 2, 2)),
            leAt(payload, at + 4, 4), leAt(payload, at + 8, 4)};
}

ImageMetadata onlyFocal(double focal) {
    ImageMetadata metadata;
    metadata.focal_length_mm = focal;
    return metadata;
}

ImageMetadata onlyFocal35(double focal) {
    ImageMetadata metadata;
    metadata.focal_length_35mm = focal;
    return metadata;
}

ImageMetadata onlyMake(std::string make) {
    ImageMetadata metadata;
    metadata.make = std::move(make);
    return metadata;
}

TEST(MakeExifPayload, WorkedExampleBytes) {
    ImageMetadata metadata;
    metadata.model = "X1";
    metadata.focal_length_mm = 4.5;
    const Bytes expected = {
        'E',  'x',  'i',  'f',  0,    0,                         // header
        'I',  'I',  42,   0,    8,    0,    0,    0,             // TIFF header
        2,    0,                                                 // IFD0: 2 entries
        0x10, 0x01, 2,    0,    3,    0,    0,    0,    'X', '1', 0, 0,  // Model, inline
        0x69, 0x87, 4,    0,    1,    0,    0,    0,    38,  0,   0, 0,  // Exif IFD at 38
        0,    0,    0,    0,                                     // no next IFD
        1,    0,                                                 // Exif IFD: 1 entry
        0x0A, 0x92, 5,    0,    1,    0,    0,    0,    56,  0,   0, 0,  // FocalLength at 56
        0,    0,    0,    0,                                     // no next IFD
        0x20, 0xAA, 0x44, 0x00, 0x40, 0x42, 0x0F, 0x00,          // 4500000 / 1000000
    };
    const Bytes payload = makeExifPayload(metadata);
    EXPECT_EQ(payload.size(), 70U);
    EXPECT_EQ(payload, expected);
}

TEST(MakeExifPayload, TextsStandInlineUpToThreeCharacters) {
    const Bytes inline_make = makeExifPayload(onlyMake("ABC"));
    ASSERT_EQ(inline_make.size(), 6U + 26U);
    EXPECT_EQ(leAt(inline_make, 8, 2), 1U);
    const Entry make = entryAt(inline_make, 8, 0);
    EXPECT_EQ(make.tag, 0x010F);
    EXPECT_EQ(make.type, 2);
    EXPECT_EQ(make.count, 4U);
    EXPECT_EQ(make.value, 'A' | ('B' << 8) | ('C' << 16));

    // Four characters go out of line; the texts end at the odd offset 31, so
    // one zero byte pads the payload to 38 bytes.
    const Bytes outline_make = makeExifPayload(onlyMake("ABCD"));
    ASSERT_EQ(outline_make.size(), 38U);
    const Entry make4 = entryAt(outline_make, 8, 0);
    EXPECT_EQ(make4.count, 5U);
    EXPECT_EQ(make4.value, 26U);
    EXPECT_EQ(Bytes(outline_make.begin() + 32, outline_make.end()), (Bytes{'A', 'B', 'C', 'D', 0, 0}));

    // Both texts out of line: the model follows the make directly.
    ImageMetadata both;
    both.make = "Canon";
    both.model = "EOS 5D";
    const Bytes two = makeExifPayload(both);
    EXPECT_EQ(entryAt(two, 8, 0).value, 38U);
    EXPECT_EQ(entryAt(two, 8, 1).value, 44U);
    EXPECT_EQ(entryAt(two, 8, 1).count, 7U);
    EXPECT_EQ(two.size(), 6U + 52U);  // texts end at 51, padded

    // Texts stop at their first zero byte and at 4095 bytes.
    const Bytes cut = makeExifPayload(onlyMake(std::string("AB\0CDEF", 7)));
    EXPECT_EQ(entryAt(cut, 8, 0).count, 3U);
    const Bytes longest = makeExifPayload(onlyMake(std::string(5000, 'm')));
    EXPECT_EQ(entryAt(longest, 8, 0).count, 4096U);
    EXPECT_EQ(longest.size(), 6U + 26U + 4096U);
}

TEST(MakeExifPayload, FocalLengthRationals) {
    struct Case {
        double focal;
        std::uint32_t numerator;
        std::uint32_t denominator;
    };
    const std::uint32_t q5000 = 4294967295U / 5000U;
    const Case cases[] = {
        {4.5, 4500000U, 1000000U},
        {4294.967295, 4294967295U, 1000000U},
        {5000.0, static_cast<std::uint32_t>(std::llround(5000.0 * q5000)), q5000},
        {3000000000.0, 3000000000U, 1U},
        {4294967295.0, 4294967295U, 1U},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.focal);
        const Bytes payload = makeExifPayload(onlyFocal(c.focal));
        // IFD0 holds only the Exif pointer: the Exif IFD sits at 26 and the
        // rational at 26 + 2 + 12 + 4 = 44.
        ASSERT_EQ(payload.size(), 6U + 52U);
        EXPECT_EQ(entryAt(payload, 8, 0).value, 26U);
        EXPECT_EQ(entryAt(payload, 26, 0).value, 44U);
        EXPECT_EQ(leAt(payload, 44, 4), c.numerator);
        EXPECT_EQ(leAt(payload, 48, 4), c.denominator);
    }
}

TEST(MakeExifPayload, FocalLength35mmIsARoundedShort) {
    struct Case {
        double focal;
        std::optional<std::uint32_t> stored;
    };
    const Case cases[] = {
        {27.5, 28U}, {65534.6, 65535U}, {65535.0, 65535U}, {65535.4, std::nullopt}, {-3.0, std::nullopt},
        {std::numeric_limits<double>::quiet_NaN(), std::nullopt}, {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.focal);
        const Bytes payload = makeExifPayload(onlyFocal35(c.focal));
        if (!c.stored) {
            EXPECT_TRUE(payload.empty());
            continue;
        }
        ASSERT_EQ(payload.size(), 6U + 26U + 2U + 12U + 4U);  // no rational follows
        const Entry entry = entryAt(payload, 26, 0);
        EXPECT_EQ(entry.tag, 0xA405);
        EXPECT_EQ(entry.type, 3);
        EXPECT_EQ(entry.count, 1U);
        EXPECT_EQ(entry.value, *c.stored);  // two value bytes, then two zeros
    }
}

TEST(MakeExifPayload, NothingWritableGivesAnEmptyPayload) {
    ImageMetadata empty_texts;
    empty_texts.make = "";
    empty_texts.model = std::string("\0X", 2);
    const ImageMetadata cases[] = {
        ImageMetadata{},
        empty_texts,
        onlyFocal(0.0000001),
        onlyFocal(0.0),
        onlyFocal(-4.5),
        onlyFocal(std::numeric_limits<double>::quiet_NaN()),
        onlyFocal(4294967296.0),
    };
    for (const ImageMetadata& metadata : cases) {
        EXPECT_TRUE(makeExifPayload(metadata).empty());
    }
    // Fields the payload does not carry do not make one either.
    ImageMetadata unwritten;
    unwritten.orientation = 6;
    unwritten.focal_plane_x_pixels_per_mm = 100.0;
    EXPECT_TRUE(makeExifPayload(unwritten).empty());
}

// ---------------------------------------------------------------------------
// Crafted EXIF data for the reader, in either byte order.

struct RawEntry {
    std::uint16_t tag;
    std::uint16_t type;
    std::uint32_t count;
    Bytes value;  // already in the file's byte order; up to 4 bytes stand inline
};

class TiffWriter {
public:
    explicit TiffWriter(bool little_endian) : little_(little_endian) {}

    Bytes u16(std::uint32_t value) const {
        const auto lo = static_cast<std::uint8_t>(value & 0xFF);
        const auto hi = static_cast<std::uint8_t>((value >> 8) & 0xFF);
        return little_ ? Bytes{lo, hi} : Bytes{hi, lo};
    }
    Bytes u32(std::uint32_t value) const {
        Bytes out;
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<std::uint8_t>(value >> (little_ ? 8 * i : 24 - 8 * i)));
        }
        return out;
    }
    Bytes rational(std::uint32_t numerator, std::uint32_t denominator) const {
        Bytes out = u32(numerator);
        const Bytes d = u32(denominator);
        out.insert(out.end(), d.begin(), d.end());
        return out;
    }

    RawEntry text(std::uint16_t tag, const std::string& value) const {
        return {tag, 2, static_cast<std::uint32_t>(value.size()), Bytes(value.begin(), value.end())};
    }
    RawEntry shortValue(std::uint16_t tag, std::uint32_t value) const { return {tag, 3, 1, u16(value)}; }
    RawEntry longValue(std::uint16_t tag, std::uint32_t value) const { return {tag, 4, 1, u32(value)}; }
    RawEntry rationalValue(std::uint16_t tag, std::uint32_t numerator, std::uint32_t denominator) const {
        return {tag, 5, 1, rational(numerator, denominator)};
    }

    // "Exif\0\0", the TIFF header, IFD0 (plus an Exif pointer when exif is
    // not empty) with its data, then the Exif IFD with its data.
    Bytes payload(const std::vector<RawEntry>& ifd0, const std::vector<RawEntry>& exif,
                  const char byte_order[2] = nullptr) const {
        std::vector<RawEntry> first = ifd0;
        if (!exif.empty()) {
            first.push_back(longValue(0x8769, 0));  // patched below
        }
        Bytes tiff = {0, 0};
        tiff[0] = tiff[1] = little_ ? 'I' : 'M';
        if (byte_order != nullptr) {
            tiff[0] = static_cast<std::uint8_t>(byte_order[0]);
            tiff[1] = static_cast<std::uint8_t>(byte_order[1]);
        }
        append(tiff, u16(42));
        append(tiff, u32(8));
        const std::size_t exif_pointer_pos = appendIfd(tiff, first);
        if (!exif.empty()) {
            const Bytes offset = u32(static_cast<std::uint32_t>(tiff.size()));
            std::copy(offset.begin(), offset.end(), tiff.begin() + static_cast<std::ptrdiff_t>(exif_pointer_pos));
            appendIfd(tiff, exif);
        }
        Bytes out = {'E', 'x', 'i', 'f', 0, 0};
        append(out, tiff);
        return out;
    }

private:
    static void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

    // Returns the position of the last entry's value field.
    std::size_t appendIfd(Bytes& tiff, const std::vector<RawEntry>& entries) const {
        const std::size_t start = tiff.size();
        std::size_t data = start + 2 + 12 * entries.size() + 4;
        Bytes data_bytes;
        append(tiff, u16(static_cast<std::uint32_t>(entries.size())));
        std::size_t last_value_pos = 0;
        for (const RawEntry& entry : entries) {
            append(tiff, u16(entry.tag));
            append(tiff, u16(entry.type));
            append(tiff, u32(entry.count));
            last_value_pos = tiff.size();
            if (entry.value.size() <= 4) {
                Bytes field = entry.value;
                field.resize(4, 0);
                append(tiff, field);
            } else {
                append(tiff, u32(static_cast<std::uint32_t>(data + data_bytes.size())));
                append(data_bytes, entry.value);
            }
        }
        append(tiff, u32(0));
        append(tiff, data_bytes);
        (void)data;
        return last_value_pos;
    }

    bool little_;
};

struct Segment {
    std::uint8_t marker;
    Bytes body;
};

// SOI, the segments with their lengths, then a token scan and EOI.
Bytes jpegWith(const std::vector<Segment>& segments) {
    Bytes out = {0xFF, 0xD8};
    for (const Segment& segment : segments) {
        const std::size_t length = segment.body.size() + 2;
        out.insert(out.end(), {0xFF, segment.marker, static_cast<std::uint8_t>(length >> 8),
                               static_cast<std::uint8_t>(length & 0xFF)});
        out.insert(out.end(), segment.body.begin(), segment.body.end());
    }
    out.insert(out.end(), {0xFF, 0xD9});
    return out;
}

class ExifMetadataTest : public ::testing::Test {
protected:
    ImageMetadata readBytes(const Bytes& bytes, const std::string& name = "photo.jpg") {
        const auto path = folder_ / name;
        writeRawFile(path, bytes);
        return readImageMetadata(path);
    }
    ImageMetadata readPayload(const Bytes& payload) { return readBytes(jpegWith({{0xE1, payload}})); }

    TempFolder folder_;
};

void expectSame(const ImageMetadata& actual, const ImageMetadata& expected) {
    EXPECT_EQ(actual.make, expected.make);
    EXPECT_EQ(actual.model, expected.model);
    EXPECT_EQ(actual.focal_length_mm, expected.focal_length_mm);
    EXPECT_EQ(actual.focal_length_35mm, expected.focal_length_35mm);
    EXPECT_EQ(actual.focal_plane_x_pixels_per_mm, expected.focal_plane_x_pixels_per_mm);
    EXPECT_EQ(actual.focal_plane_y_pixels_per_mm, expected.focal_plane_y_pixels_per_mm);
    EXPECT_EQ(actual.orientation, expected.orientation);
}

bool allAbsent(const ImageMetadata& m) {
    return !m.make && !m.model && !m.focal_length_mm && !m.focal_length_35mm && !m.focal_plane_x_pixels_per_mm &&
           !m.focal_plane_y_pixels_per_mm && !m.orientation;
}

TEST_F(ExifMetadataTest, WrittenJpegReadsBackItsCameraData) {
    struct Case {
        const char* make;
        const char* model;
        double focal;
        double focal35;
        double focal_read;
    };
    const Case cases[] = {
        {"Kestrivan", "X1", 4.5, 27.0, 4.5},
        {"ABC", "Camera Model With Spaces", 5000.0, 65534.6, std::llround(5000.0 * (4294967295U / 5000U)) /
                                                                  static_cast<double>(4294967295U / 5000U)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.make);
        Image image(32, 24, PixelFormat::Rgb8);
        ImageWriteOptions options;
        options.jpeg_quality = 90;
        options.exif_metadata = ImageMetadata{};
        options.exif_metadata->make = c.make;
        options.exif_metadata->model = c.model;
        options.exif_metadata->focal_length_mm = c.focal;
        options.exif_metadata->focal_length_35mm = c.focal35;
        const auto path = folder_ / "frame.jpg";
        writeImage(path, image, options);

        const ImageMetadata read = readImageMetadata(path);
        EXPECT_EQ(read.make, std::optional<std::string>(c.make));
        EXPECT_EQ(read.model, std::optional<std::string>(c.model));
        ASSERT_TRUE(read.focal_length_mm.has_value());
        EXPECT_DOUBLE_EQ(*read.focal_length_mm, c.focal_read);
        EXPECT_EQ(read.focal_length_35mm, std::optional<double>(std::llround(c.focal35)));
        EXPECT_FALSE(read.orientation.has_value());
        EXPECT_FALSE(read.focal_plane_x_pixels_per_mm.has_value());
    }
}

TEST_F(ExifMetadataTest, BothByteOrdersReadTheSameFields) {
    ImageMetadata expected;
    expected.make = "Maker";
    expected.model = "M";
    expected.orientation = 6;
    expected.focal_length_mm = 3.5;
    expected.focal_length_35mm = 50.0;
    expected.focal_plane_x_pixels_per_mm = 200.0;
    expected.focal_plane_y_pixels_per_mm = 150.0;
    for (const bool little : {true, false}) {
        SCOPED_TRACE(little ? "II" : "MM");
        const TiffWriter w(little);
        const Bytes payload = w.payload(
            {w.text(0x010F, std::string("Maker\0", 6)), w.text(0x0110, std::string("M\0", 2)), w.shortValue(0x0112, 6)},
            {w.rationalValue(0x920A, 35, 10), w.shortValue(0xA405, 50), w.rationalValue(0xA20E, 2000, 1),
             w.rationalValue(0xA20F, 1500, 1), w.shortValue(0xA210, 3)});
        expectSame(readPayload(payload), expected);
    }
    const TiffWriter w(true);
    EXPECT_TRUE(allAbsent(readPayload(w.payload({w.text(0x010F, "Maker")}, {}, "IM"))));
}

TEST_F(ExifMetadataTest, FocalPlaneResolutionUnits) {
    struct Case {
        RawEntry unit;
        std::optional<double> expected;
    };
    const TiffWriter w(true);
    const Case cases[] = {
        {w.shortValue(0xA210, 2), 2000.0 / 25.4}, {w.shortValue(0xA210, 3), 200.0}, {w.longValue(0xA210, 4), 2000.0},
        {w.shortValue(0xA210, 1), std::nullopt},  {w.shortValue(0xA210, 5), std::nullopt},
        {w.text(0xA210, "3"), std::nullopt},  // wrong type: no unit
    };
    for (const Case& c : cases) {
        const ImageMetadata m = readPayload(w.payload({}, {w.rationalValue(0xA20E, 2000, 1), c.unit}));
        EXPECT_EQ(m.focal_plane_x_pixels_per_mm, c.expected);
        EXPECT_FALSE(m.focal_plane_y_pixels_per_mm.has_value());
    }
    // Zero and negative resolutions are no value.
    EXPECT_FALSE(readPayload(w.payload({}, {w.rationalValue(0xA20E, 0, 1), w.shortValue(0xA210, 3)}))
                     .focal_plane_x_pixels_per_mm);
    EXPECT_FALSE(readPayload(w.payload({}, {{0xA20E, 10, 1, w.rational(static_cast<std::uint32_t>(-5), 1)},
                                            w.shortValue(0xA210, 3)}))
                     .focal_plane_x_pixels_per_mm);
}

TEST_F(ExifMetadataTest, TextValuesAreTrimmed) {
    struct Case {
        std::string stored;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {std::string("X1  \0\0\0", 7), "X1"},
        {std::string(" \tX1", 4), "X1"},
        {std::string("A\0B\0", 4), std::string("A\0B", 3)},
        {std::string("  \0", 3), std::nullopt},
        {std::string("Long Maker Name\0", 16), "Long Maker Name"},
    };
    const TiffWriter w(true);
    for (const Case& c : cases) {
        EXPECT_EQ(readPayload(w.payload({w.text(0x010F, c.stored)}, {})).make, c.expected);
    }
}

TEST_F(ExifMetadataTest, LaterOccurrencesReplaceOrClear) {
    const TiffWriter w(true);
    {
        SCOPED_TRACE("make, focal length: every occurrence counts");
        const ImageMetadata m = readPayload(w.payload({w.text(0x010F, "First"), w.text(0x010F, "Second"),
                                                       w.text(0x0110, "Model"), w.shortValue(0x0110, 1)},
                                                      {w.rationalValue(0x920A, 4, 1), w.rationalValue(0x920A, 4, 0)}));
        EXPECT_EQ(m.make, std::optional<std::string>("Second"));
        EXPECT_FALSE(m.model.has_value());
        EXPECT_FALSE(m.focal_length_mm.has_value());
    }
    {
        SCOPED_TRACE("orientation, 35 mm: only occurrences with a value count");
        const ImageMetadata m = readPayload(
            w.payload({w.shortValue(0x0112, 3), w.text(0x0112, "8")},
                      {w.longValue(0xA405, 24), {0xA405, 5, 1, w.rational(1, 1)}, w.rationalValue(0x920A, 7, 2)}));
        EXPECT_EQ(m.orientation, std::optional<std::uint32_t>(3));
        EXPECT_EQ(m.focal_length_35mm, std::optional<double>(24.0));
        EXPECT_EQ(m.focal_length_mm, std::optional<double>(3.5));
    }
    {
        SCOPED_TRACE("signed rationals");
        const ImageMetadata m = readPayload(
            w.payload({}, {{0x920A, 10, 1, w.rational(static_cast<std::uint32_t>(-70), static_cast<std::uint32_t>(-2))}}));
        EXPECT_EQ(m.focal_length_mm, std::optional<double>(35.0));
    }
}

TEST_F(ExifMetadataTest, MarkerScanFindsTheFirstExifSegment) {
    const TiffWriter w(true);
    const Bytes exif_a = w.payload({w.text(0x010F, "First")}, {});
    const Bytes exif_b = w.payload({w.text(0x010F, "Second")}, {});
    const std::string xmp_text = "http://ns.adobe.com/xap/1.0/\0<x:xmpmeta/>";
    const Bytes xmp(xmp_text.begin(), xmp_text.end());
    const Bytes jfif = {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
    const Bytes short_exif = {'E', 'x', 'i', 'f', 0, 0, 'I', 'I', 42, 0, 8, 0, 0};  // 13 bytes: too short

    struct Case {
        const char* name;
        Bytes file;
        std::optional<std::string> make;
    };
    Bytes with_fill = jpegWith({{0xE1, exif_a}});
    with_fill.insert(with_fill.begin() + 2, {0xFF, 0xFF});  // fill bytes before the marker
    Bytes with_restart = jpegWith({{0xE1, exif_a}});
    with_restart.insert(with_restart.begin() + 2, {0xFF, 0xD3, 0xFF, 0x01});
    Bytes bad_length = jpegWith({{0xE0, jfif}, {0xE1, exif_a}});
    bad_length[4] = 0;
    bad_length[5] = 1;  // the JFIF length is below 2
    Bytes past_end = jpegWith({{0xE1, exif_a}});
    past_end.resize(past_end.size() - 4);  // the segment ends beyond the file
    Bytes no_soi = jpegWith({{0xE1, exif_a}});
    no_soi.erase(no_soi.begin(), no_soi.begin() + 2);

    const Case cases[] = {
        {"XMP first, EXIF second", jpegWith({{0xE0, jfif}, {0xE1, xmp}, {0xE1, exif_a}}), "First"},
        {"a second EXIF is never read", jpegWith({{0xE1, exif_a}, {0xE1, exif_b}}), "First"},
        {"a too short EXIF is skipped", jpegWith({{0xE1, short_exif}, {0xE1, exif_b}}), "Second"},
        {"start of scan stops the scan", jpegWith({{0xDA, {0, 1, 2}}, {0xE1, exif_a}}), std::nullopt},
        {"fill bytes", with_fill, "First"},
        {"restart and TEM markers carry no length", with_restart, "First"},
        {"length below 2 stops the scan", bad_length, std::nullopt},
        {"segment past the end stops the scan", past_end, std::nullopt},
        {"no start of image", no_soi, std::nullopt},
        {"too short a file", Bytes{0xFF, 0xD8, 0xFF}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(readBytes(c.file).make, c.make);
    }
}

TEST_F(ExifMetadataTest, OutOfRangeValuesAreSkipped) {
    const TiffWriter w(true);
    Bytes payload = w.payload({w.text(0x010F, "Outside the buffer"), w.text(0x0110, "Kept")},
                              {w.rationalValue(0x920A, 9, 2)});
    // Point the make's text and the Exif IFD far past the end of the file.
    // Entries start at TIFF offset 10; the value fields sit 8 bytes in.
    const std::size_t make_value = 6 + 10 + 8;
    const std::size_t exif_pointer_value = 6 + 10 + 24 + 8;
    for (std::size_t i = 0; i < 4; ++i) {
        payload[make_value + i] = 0xF0;
        payload[exif_pointer_value + i] = 0xF0;
    }
    const ImageMetadata m = readPayload(payload);
    EXPECT_FALSE(m.make.has_value());
    EXPECT_EQ(m.model, std::optional<std::string>("Kept"));
    EXPECT_FALSE(m.focal_length_mm.has_value());

    // An entry count far larger than the data.
    Bytes many = w.payload({w.text(0x0110, "Kept")}, {});
    many[6 + 8] = 0xFF;
    many[6 + 9] = 0xFF;
    EXPECT_EQ(readPayload(many).model, std::optional<std::string>("Kept"));
}

TEST_F(ExifMetadataTest, CorruptedPayloadsNeverFail) {
    const TiffWriter w(false);
    const Bytes payload = w.payload({w.text(0x010F, "Maker"), w.text(0x0110, "Model"), w.shortValue(0x0112, 1)},
                                    {w.rationalValue(0x920A, 35, 10), w.shortValue(0xA405, 50),
                                     w.rationalValue(0xA20E, 2000, 1), w.shortValue(0xA210, 3)});
    for (std::size_t i = 0; i < payload.size(); ++i) {
        for (const std::uint8_t value : {0x00, 0x7F, 0xFF}) {
            Bytes corrupt = payload;
            corrupt[i] = value;
            EXPECT_NO_THROW(readPayload(corrupt)) << "byte " << i << " = " << int(value);
        }
    }
}

TEST_F(ExifMetadataTest, OnlyJpegFilesAreRead) {
    const Bytes file = jpegWith({{0xE1, makeExifPayload(onlyMake("Maker"))}});
    EXPECT_EQ(readBytes(file, "upper.JPEG").make, std::optional<std::string>("Maker"));
    EXPECT_TRUE(allAbsent(readBytes(file, "photo.png")));
    EXPECT_TRUE(allAbsent(readBytes(file, "photo.tif")));

    for (const char* name : {"missing.png", "missing.jpg"}) {
        const auto path = folder_ / name;
        const auto error = captureCheck([&] { readImageMetadata(path); });
        EXPECT_EQ(error.function(), "readImageMetadata");
        EXPECT_EQ(error.condition(), "std::filesystem::exists(path)");
        EXPECT_EQ(error.message(), "metadata image file does not exist");
    }
}

TEST(ParseExifIfd, RefusesNullOutputs) {
    const Bytes bytes(16, 0);
    ImageMetadata metadata;
    std::optional<std::uint32_t> pointer;
    std::optional<double> x;
    std::optional<double> y;
    std::optional<std::uint32_t> unit;
    const auto error = captureCheck([&] { parseExifIfd(bytes, 0, 8, true, &metadata, &pointer, &x, nullptr, &unit); });
    EXPECT_EQ(error.function(), "parseExifIfd");
    EXPECT_EQ(error.message(), "EXIF parse output pointer is null");
    EXPECT_NO_THROW(parseExifIfd(bytes, 0, 8, true, &metadata, &pointer, &x, &y, &unit));
}

}  // namespace
}  // namespace kestrivan::io
