#include "io/camera_exif_reader.h"

#include <libexif/exif-data.h>
#include <libexif/exif-entry.h>
#include <libexif/exif-format.h>
#include <libexif/exif-loader.h>
#include <libexif/exif-tag.h>
#include <libexif/exif-utils.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <syncstream>

namespace kestrivan::io {
namespace {

constexpr ExifTag kTagFocalLength = static_cast<ExifTag>(0x920A);
constexpr ExifTag kTagFocalPlaneXResolution = static_cast<ExifTag>(0xA20E);
constexpr ExifTag kTagFocalPlaneResolutionUnit = static_cast<ExifTag>(0xA210);
constexpr ExifTag kTagFocalLength35mm = static_cast<ExifTag>(0xA405);
constexpr ExifTag kTagDigitalZoomRatio = static_cast<ExifTag>(0xA404);
constexpr ExifTag kTagSubjectDistance = static_cast<ExifTag>(0x9206);
constexpr ExifTag kTagFNumber = static_cast<ExifTag>(0x829D);
constexpr ExifTag kTagOrientation = static_cast<ExifTag>(0x0112);
constexpr ExifTag kTagMake = static_cast<ExifTag>(0x010F);
constexpr ExifTag kTagModel = static_cast<ExifTag>(0x0110);
constexpr ExifTag kTagLensMake = static_cast<ExifTag>(0xA433);
constexpr ExifTag kTagLensModel = static_cast<ExifTag>(0xA434);

constexpr std::size_t kMaximumAsciiScan = 4096;

struct ExifDataRelease {
    void operator()(ExifData* data) const noexcept { exif_data_unref(data); }
};
using ExifDataHandle = std::unique_ptr<ExifData, ExifDataRelease>;

struct ExifLoaderRelease {
    void operator()(ExifLoader* loader) const noexcept { exif_loader_unref(loader); }
};
using ExifLoaderHandle = std::unique_ptr<ExifLoader, ExifLoaderRelease>;

// The EXIF block of the file as it was written. libexif's default load
// "fixes" the data to the EXIF standard: it converts formats (a LONG
// Orientation becomes a SHORT) and drops tags from IFDs where the
// standard does not list them (a Make in IFD 1), so the lookups
// would no longer see what the camera wrote. Nothing when the file holds no
// EXIF block or cannot be read.
ExifDataHandle loadRawExifData(const std::string& path)
{
    const ExifLoaderHandle loader(exif_loader_new());
    if (!loader) {
        return nullptr;
    }
    exif_loader_write_file(loader.get(), path.c_str());
    const unsigned char* bytes = nullptr;
    unsigned int size = 0;
    exif_loader_get_buf(loader.get(), &bytes, &size);
    if (bytes == nullptr || size == 0) {
        return nullptr;
    }
    ExifDataHandle data(exif_data_new());
    if (!data) {
        return nullptr;
    }
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_FOLLOW_SPECIFICATION);
    exif_data_unset_option(data.get(), EXIF_DATA_OPTION_IGNORE_UNKNOWN_TAGS);
    exif_data_load_data(data.get(), bytes, size);
    return data;
}

// The first IFD (0, 1, Exif, GPS, Interoperability) holding the tag with
// components and data.
ExifEntry* findEntry(ExifData* data, ExifTag tag)
{
    for (const ExifIfd ifd : {EXIF_IFD_0, EXIF_IFD_1, EXIF_IFD_EXIF, EXIF_IFD_GPS, EXIF_IFD_INTEROPERABILITY}) {
        ExifContent* content = data->ifd[ifd];
        if (content == nullptr) {
            continue;
        }
        ExifEntry* entry = exif_content_get_entry(content, tag);
        if (entry != nullptr && entry->components > 0 && entry->data != nullptr && entry->size > 0) {
            return entry;
        }
    }
    return nullptr;
}

std::optional<double> readExifRational(ExifData* data, ExifTag tag)
{
    ExifEntry* entry = findEntry(data, tag);
    if (entry == nullptr) {
        return std::nullopt;
    }
    const ExifByteOrder order = exif_data_get_byte_order(data);
    if (entry->format == EXIF_FORMAT_RATIONAL && entry->size >= exif_format_get_size(EXIF_FORMAT_RATIONAL)) {
        const ExifRational value = exif_get_rational(entry->data, order);
        if (value.denominator == 0) {
            return std::nullopt;
        }
        return static_cast<double>(value.numerator) / static_cast<double>(value.denominator);
    }
    if (entry->format == EXIF_FORMAT_SRATIONAL && entry->size >= exif_format_get_size(EXIF_FORMAT_SRATIONAL)) {
        const ExifSRational value = exif_get_srational(entry->data, order);
        if (value.denominator == 0) {
            return std::nullopt;
        }
        return static_cast<double>(value.numerator) / static_cast<double>(value.denominator);
    }
    return std::nullopt;
}

std::optional<std::uint16_t> readExifShort(ExifData* data, ExifTag tag)
{
    ExifEntry* entry = findEntry(data, tag);
    if (entry == nullptr || entry->format != EXIF_FORMAT_SHORT || entry->size < 2) {
        return std::nullopt;
    }
    return exif_get_short(entry->data, exif_data_get_byte_order(data));
}

std::string readExifText(ExifData* data, ExifTag tag)
{
    ExifEntry* entry = findEntry(data, tag);
    if (entry == nullptr) {
        return {};
    }
    if (entry->format == EXIF_FORMAT_ASCII) {
        const std::size_t limit = std::min<std::size_t>(entry->size, kMaximumAsciiScan);
        const char* begin = reinterpret_cast<const char*>(entry->data);
        const char* end = static_cast<const char*>(std::memchr(begin, 0, limit));
        return trimExifText(std::string(begin, end != nullptr ? end : begin + limit));
    }
    std::array<char, 256> buffer{};
    const char* value = exif_entry_get_value(entry, buffer.data(), static_cast<unsigned int>(buffer.size()));
    return value == nullptr ? std::string() : trimExifText(std::string(value));
}

std::optional<double> focalPlaneResolutionPerMm(ExifData* data)
{
    const std::optional<double> resolution = readExifRational(data, kTagFocalPlaneXResolution);
    const std::optional<std::uint16_t> unit = readExifShort(data, kTagFocalPlaneResolutionUnit);
    if (!resolution || !(*resolution > 0.0) || !unit) {
        return std::nullopt;
    }
    switch (*unit) {
    case 2: return *resolution / 25.4;  // per inch
    case 3: return *resolution / 10.0;  // per centimetre
    case 4: return *resolution;         // per millimetre
    case 5: return *resolution * 1000.0;  // per micrometre
    default: return std::nullopt;
    }
}

std::string fileNameOf(const std::string& path)
{
    const std::size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

void writeDetailLine(const std::string& path, const ExifMetadataForIntrinsics& metadata)
{
    std::ostringstream line;
    line << "[exif-reader] " << fileNameOf(path) << " backend=" << exifReaderBackendName(metadata.backend)
         << " make=" << metadata.make << " model=" << metadata.model << " lens_make=" << metadata.lens_make
         << " lens_model=" << metadata.lens_model;
    if (metadata.focal_length_mm) {
        line << " fl=" << *metadata.focal_length_mm << "mm";
    }
    if (metadata.focal_plane_resolution_per_mm) {
        line << " res=" << *metadata.focal_plane_resolution_per_mm << "/mm";
    }
    if (metadata.focal_length_35mm) {
        line << " fl35=" << *metadata.focal_length_35mm << "mm";
    }
    if (metadata.digital_zoom_ratio) {
        line << " digital_zoom=" << *metadata.digital_zoom_ratio;
    }
    if (metadata.orientation) {
        line << " orientation=" << *metadata.orientation;
    }
    if (metadata.subject_distance_m) {
        line << " focus_m=" << *metadata.subject_distance_m;
    }
    if (metadata.f_number) {
        line << " aperture_f=" << *metadata.f_number;
    }
    line << '\n';
    std::osyncstream(std::cout) << line.str();
}

// Files without EXIF are common (PNG, screenshots); one line per process
// says that such files get no camera data without flooding the log.
void reportFirstFileWithoutMetadata(const std::string& path)
{
    static std::once_flag once;
    std::call_once(once, [&path] {
        std::ostringstream line;
        line << "[exif-reader] stage=metadata_read status=native_no_metadata backend=libexif"
             << " reason=metadata_absent_unsupported_invalid_or_unreadable external_processes=disabled"
             << " first_occurrence=1 path=" << std::quoted(path) << '\n';
        std::osyncstream(std::cerr) << line.str();
    });
}

}  // namespace

std::string trimExifText(const std::string& text)
{
    std::size_t end = text.size();
    while (end > 0) {
        const char c = text[end - 1];
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') {
            break;
        }
        --end;
    }
    std::size_t begin = 0;
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) {
        ++begin;
    }
    return text.substr(begin, end - begin);
}

const char* exifReaderBackendName(ExifReaderBackend backend)
{
    return backend == ExifReaderBackend::Libexif ? "libexif" : "invalid";
}

bool exifMetadataReaderAvailable()
{
    return true;
}

std::optional<ExifMetadataForIntrinsics> readExifMetadataForIntrinsics(const std::string& path, bool log)
{
    const ExifDataHandle data = loadRawExifData(path);
    if (!data) {
        reportFirstFileWithoutMetadata(path);
        return std::nullopt;
    }
    ExifData* exif = data.get();
    ExifMetadataForIntrinsics metadata;
    metadata.focal_length_mm = readExifRational(exif, kTagFocalLength);
    metadata.focal_plane_resolution_per_mm = focalPlaneResolutionPerMm(exif);
    if (const auto focal35 = readExifShort(exif, kTagFocalLength35mm); focal35 && *focal35 != 0) {
        metadata.focal_length_35mm = static_cast<double>(*focal35);
    }
    metadata.digital_zoom_ratio = readExifRational(exif, kTagDigitalZoomRatio);
    metadata.subject_distance_m = readExifRational(exif, kTagSubjectDistance);
    metadata.f_number = readExifRational(exif, kTagFNumber);
    if (const auto orientation = readExifShort(exif, kTagOrientation)) {
        metadata.orientation = std::to_string(*orientation);
    }
    metadata.make = readExifText(exif, kTagMake);
    metadata.model = readExifText(exif, kTagModel);
    metadata.lens_make = readExifText(exif, kTagLensMake);
    metadata.lens_model = readExifText(exif, kTagLensModel);
    metadata.backend = ExifReaderBackend::Libexif;
    if (log) {
        writeDetailLine(path, metadata);
    }
    return metadata;
}

}  // namespace kestrivan::io
