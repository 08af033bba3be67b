// JPEG decode and encode of a 12 MP photo-like image through readImage /
// writeImage, next to libjpeg-turbo's own tjDecompress2 on the same bytes.
//
// KESTRIVAN_JPEG_BENCH_OUTPUT=<file.jpg> keeps the test JPEG there, so that
// external tools (tjbench) can be run on the very same file.

#include <benchmark/benchmark.h>

#include <turbojpeg.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

#include "io/image_io.h"

namespace {

using kestrivan::io::Image;
using kestrivan::io::ImageReadOptions;
using kestrivan::io::ImageWriteOptions;
using kestrivan::io::PixelFormat;

constexpr std::size_t kWidth = 4000;
constexpr std::size_t kHeight = 3000;
constexpr int kQuality = 90;

// Smooth shading, soft texture and hard-edged objects with sensor-like
// noise: entropy close to a real photograph, unlike a plain gradient.
Image makePhotoLikeImage() {
    Image image(kWidth, kHeight, PixelFormat::Rgb8);
    std::mt19937 random(12345);
    std::normal_distribution<double> noise(0.0, 3.0);
    struct Box {
        std::size_t x0, y0, x1, y1;
        double r, g, b;
    };
    std::vector<Box> boxes;
    std::uniform_int_distribution<std::size_t> px(0, kWidth - 1);
    std::uniform_int_distribution<std::size_t> py(0, kHeight - 1);
    std::uniform_real_distribution<double> colour(-60.0, 60.0);
    for (int i = 0; i < 60; ++i) {
        const std::size_t x = px(random);
        const std::size_t y = py(random);
        boxes.push_back({x, y, x + 50 + px(random) / 8, y + 50 + py(random) / 8, colour(random), colour(random),
                         colour(random)});
    }
    for (std::size_t y = 0; y < kHeight; ++y) {
        std::uint8_t* row = image.data() + y * image.rowBytes();
        const double fy = static_cast<double>(y);
        for (std::size_t x = 0; x < kWidth; ++x) {
            const double fx = static_cast<double>(x);
            const double shade = 60.0 * std::sin(fx * 0.0015 + fy * 0.001) + 30.0 * std::sin(fx * 0.031) *
                                                                                   std::cos(fy * 0.027);
            double rgb[3] = {120.0 + shade, 110.0 + 0.8 * shade, 100.0 + 0.6 * shade};
            for (const Box& box : boxes) {
                if (x >= box.x0 && x < box.x1 && y >= box.y0 && y < box.y1) {
                    rgb[0] += box.r;
                    rgb[1] += box.g;
                    rgb[2] += box.b;
                }
            }
            for (int c = 0; c < 3; ++c) {
                const double v = rgb[c] + noise(random);
                row[x * 3 + c] = static_cast<std::uint8_t>(v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v));
            }
        }
    }
    return image;
}

class BenchFiles {
public:
    BenchFiles() {
        const char* keep = std::getenv("KESTRIVAN_JPEG_BENCH_OUTPUT");
        keep_ = keep != nullptr && *keep != '\0';
        jpeg_ = keep_ ? std::filesystem::path(keep)
                      : std::filesystem::temp_directory_path() /
                            ("kestrivan_jpeg_bench_" + std::to_string(::getpid()) + ".jpg");
        source_ = makePhotoLikeImage();
        ImageWriteOptions options;
        options.jpeg_quality = kQuality;
        kestrivan::io::writeImage(jpeg_, source_, options);
        bytes_ = kestrivan::io::readFileBytes(jpeg_);
    }
    ~BenchFiles() {
        std::error_code ignored;
        if (!keep_) {
            std::filesystem::remove(jpeg_, ignored);
        }
        std::filesystem::remove(scratch(), ignored);
    }

    const std::filesystem::path& jpeg() const { return jpeg_; }
    const std::vector<std::uint8_t>& bytes() const { return bytes_; }
    const Image& source() const { return source_; }
    std::filesystem::path scratch() const { return jpeg_.string() + ".encode.jpg"; }

private:
    bool keep_ = false;
    std::filesystem::path jpeg_;
    Image source_;
    std::vector<std::uint8_t> bytes_;
};

const BenchFiles& files() {
    static const BenchFiles instance;
    return instance;
}

void setPixelCounters(benchmark::State& state) {
    state.counters["MP/s"] = benchmark::Counter(static_cast<double>(kWidth * kHeight) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ReadImageJpeg(benchmark::State& state, PixelFormat format) {
    const auto& path = files().jpeg();
    ImageReadOptions options;
    options.requested_format = format;
    for (auto _ : state) {
        Image image = kestrivan::io::readImage(path, options);
        benchmark::DoNotOptimize(image.data());
    }
    setPixelCounters(state);
}
BENCHMARK_CAPTURE(BM_ReadImageJpeg, Rgb8, PixelFormat::Rgb8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadImageJpeg, Gray8, PixelFormat::Gray8)->Unit(benchmark::kMillisecond)->UseRealTime();

// Baseline: libjpeg-turbo's own one-call decoder on the bytes in memory.
void BM_TjDecompress2(benchmark::State& state, int pixel_format) {
    const auto& bytes = files().bytes();
    tjhandle handle = tjInitDecompress();
    const int channels = tjPixelSize[pixel_format];
    const std::size_t out_bytes = kWidth * kHeight * static_cast<std::size_t>(channels);
    for (auto _ : state) {
        // A fresh buffer each time, as readImage hands out a new image.
        std::vector<unsigned char> buffer(out_bytes);
        if (tjDecompress2(handle, bytes.data(), static_cast<unsigned long>(bytes.size()), buffer.data(),
                          static_cast<int>(kWidth), 0, static_cast<int>(kHeight), pixel_format, 0) != 0) {
            state.SkipWithError(tjGetErrorStr2(handle));
            break;
        }
        benchmark::DoNotOptimize(buffer.data());
    }
    tjDestroy(handle);
    setPixelCounters(state);
}
BENCHMARK_CAPTURE(BM_TjDecompress2, RGB, static_cast<int>(TJPF_RGB))->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_TjDecompress2, GRAY, static_cast<int>(TJPF_GRAY))->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_WriteImageJpeg(benchmark::State& state) {
    const auto path = files().scratch();
    ImageWriteOptions options;
    options.jpeg_quality = kQuality;
    for (auto _ : state) {
        kestrivan::io::writeImage(path, files().source(), options);
    }
    setPixelCounters(state);
}
BENCHMARK(BM_WriteImageJpeg)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
