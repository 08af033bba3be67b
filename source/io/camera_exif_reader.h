#pragma once

// The camera data that initial intrinsics and calibration grouping need,
// read with libexif from any file it can load. Independent of the JPEG
// metadata reader of image_io, which reads only what this system writes.

#include <cstdint>
#include <optional>
#include <string>

namespace kestrivan::io {

enum class ExifReaderBackend : std::int32_t {
    Libexif = 0,
};

struct ExifMetadataForIntrinsics {
    ExifReaderBackend backend = ExifReaderBackend::Libexif;
    std::optional<double> focal_length_mm;
    // FocalPlaneXResolution converted to pixels per millimetre.
    std::optional<double> focal_plane_resolution_per_mm;
    std::optional<double> focal_length_35mm;
    std::optional<double> digital_zoom_ratio;
    std::optional<double> subject_distance_m;
    std::optional<double> f_number;
    // Decimal digits of the Orientation tag.
    std::optional<std::string> orientation;
    // Empty when the tag is missing.
    std::string make;
    std::string model;
    std::string lens_make;
    std::string lens_model;
};

// Nothing when libexif finds no EXIF data (missing, unreadable or EXIF-less
// file); the first such file of the process is reported once on standard
// error. With `log` a "[exif-reader]" detail line goes to standard output.
// Safe to call from any number of threads at once.
std::optional<ExifMetadataForIntrinsics> readExifMetadataForIntrinsics(const std::string& path, bool log);

// "libexif", or "invalid" for a value outside the enumeration.
const char* exifReaderBackendName(ExifReaderBackend backend);

// Always true: the reader is part of every build.
bool exifMetadataReaderAvailable();

// Blanks, tabs, CR and LF removed from the end; blanks and tabs from the start.
std::string trimExifText(const std::string& text);

}  // namespace kestrivan::io
