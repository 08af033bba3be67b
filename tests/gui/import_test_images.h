#pragma once

// Photographs for the import tests: small JPEGs with EXIF camera data,
// written with the application's own encoder, and other formats through Qt.

#include "io/image_io.h"

#include <QImage>
#include <QString>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrivan::test {

struct TestCamera {
    std::string make;
    std::string model;
    std::optional<double> focalMm;
    std::optional<double> focal35mm;
};

// A gradient that differs per seed, so every photo has its own bytes.
inline void writeTestJpeg(const std::filesystem::path& path, std::size_t width, std::size_t height,
                          const std::optional<TestCamera>& camera, std::uint8_t seed = 0)
{
    base::image::Image image(width, height, base::image::PixelFormat::Rgb8);
    std::uint8_t* pixel = image.data();
    for (std::size_t y = 0; y < height; ++y) {
        for (std::size_t x = 0; x < width; ++x) {
            *pixel++ = static_cast<std::uint8_t>(x * 3 + seed);
            *pixel++ = static_cast<std::uint8_t>(y * 5);
            *pixel++ = static_cast<std::uint8_t>(seed * 7 + x + y);
        }
    }
    io::ImageWriteOptions options;
    if (camera) {
        io::ImageMetadata metadata;
        metadata.make = camera->make;
        metadata.model = camera->model;
        metadata.focal_length_mm = camera->focalMm;
        metadata.focal_length_35mm = camera->focal35mm;
        options.exif_metadata = metadata;
    }
    io::writeImage(path, image, options);
}

// Any format Qt can write ("PNG", "TIFF", "WEBP", "BMP"); false when it cannot.
inline bool writeQtImage(const std::filesystem::path& path, int width, int height, const char* format)
{
    QImage image(width, height, QImage::Format_RGB888);
    image.fill(Qt::darkCyan);
    return image.save(QString::fromStdString(path.string()), format);
}

}  // namespace kestrivan::test
