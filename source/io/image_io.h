#pragma once

// Still images on disk: JPEG (libjpeg-turbo) and PNG (libpng) files read into
// and written from base::image::Image, plus the EXIF camera data that JPEG
// files written here carry and that readImageMetadata reads back.
//
// Every failure is a failed runtime check (RuntimeAssertError) carrying the
// codec's own message where there is one. All functions are re-entrant.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/image/image.h"

namespace kestrivan::io {

using base::image::Image;
using base::image::PixelFormat;

// Camera data of an image; every field may be absent.
struct ImageMetadata {
    std::optional<std::string> make;
    std::optional<std::string> model;
    std::optional<double> focal_length_mm;
    std::optional<double> focal_length_35mm;
    std::optional<double> focal_plane_x_pixels_per_mm;
    std::optional<double> focal_plane_y_pixels_per_mm;
    std::optional<std::uint32_t> orientation;
};

struct ImageReadOptions {
    PixelFormat requested_format = PixelFormat::Rgb8;
    // Decode a JPEG to Gray8 on the GPU.
    bool prefer_nvjpeg_gray_for_jpeg = false;
    // Return the Gray8 image as it decodes after the GPU-friendly transcoding.
    bool prepare_jpeg_gray_for_gpu = false;
};

struct ImageWriteOptions {
    // libjpeg quality 1..100; ignored for PNG.
    std::int32_t jpeg_quality = 90;
    // Embedded as an EXIF APP1 segment in a JPEG; ignored for PNG.
    std::optional<ImageMetadata> exif_metadata;
};

struct FileCloser {
    void operator()(std::FILE* file) const noexcept;
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

// Codec chosen by the lower-cased extension: ".jpg"/".jpeg" or ".png";
// every other extension is refused. A file whose header declares more than
// base::image::kMaxDecodedImagePixels pixels, or a size its file is too
// short to hold, is refused before anything is allocated for it.
Image readImage(const std::filesystem::path& path, const ImageReadOptions& options);
void writeImage(const std::filesystem::path& path, const Image& image, const ImageWriteOptions& options);

// The whole file.
std::vector<std::uint8_t> readFileBytes(const std::filesystem::path& path);
FileHandle openFile(const std::filesystem::path& path, const char* mode);
// The extension with its dot, lower-cased byte by byte; empty when there is none.
std::string lowercaseExtension(const std::filesystem::path& path);

// JPEG decodes to Rgb8 or Gray8; encodes Rgb8 or Gray8 with baseline defaults.
Image readJpeg(const std::filesystem::path& path, PixelFormat requested_format);
void writeJpeg(const std::filesystem::path& path,
               const Image& image,
               int quality,
               const std::optional<ImageMetadata>& metadata);

// PNG decodes to Rgb8, Rgba8 or Gray8 (alpha dropped, 16-bit samples cut to
// their high byte); encodes those formats at 8 bits per sample.
Image readPng(const std::filesystem::path& path, PixelFormat requested_format);
void writePng(const std::filesystem::path& path, const Image& image);

// The body of a JPEG APP1 EXIF segment (little-endian TIFF) holding make,
// model, focal length and 35 mm focal length; empty when none is writable.
std::vector<std::uint8_t> makeExifPayload(const ImageMetadata& metadata);

// Make, model, focal lengths, focal-plane resolutions and orientation from
// the first EXIF segment of a JPEG file. Other files, and malformed or
// missing EXIF data, give a record with whatever could be read.
ImageMetadata readImageMetadata(const std::filesystem::path& path);

// Reads one IFD at tiff_start + ifd_offset of bytes and updates the outputs.
// Reads past the end of bytes yield nothing.
void parseExifIfd(std::span<const std::uint8_t> bytes,
                  std::size_t tiff_start,
                  std::uint64_t ifd_offset,
                  bool little_endian,
                  ImageMetadata* metadata,
                  std::optional<std::uint32_t>* exif_ifd_offset,
                  std::optional<double>* focal_plane_x_resolution,
                  std::optional<double>* focal_plane_y_resolution,
                  std::optional<std::uint32_t>* focal_plane_resolution_unit);

}  // namespace kestrivan::io
