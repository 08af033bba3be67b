// Cost of a passing runtime check in a tight loop, and of the checked pixel
// accessors against a raw pointer walk.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "base/image/image.h"
#include "base/rassert/rassert.h"

namespace {

constexpr std::size_t kValues = 1U << 16U;

std::vector<std::uint32_t> makeValues() {
    std::vector<std::uint32_t> values(kValues);
    std::uint32_t state = 12345U;
    for (auto& value : values) {
        state = state * 1664525U + 1013904223U;
        value = state >> 8U;  // always below 2^24
    }
    return values;
}

// Serial dependency chain (a hash over checked inputs): the compiler can
// neither vectorise nor reassociate it, so the pair isolates the check itself.
void BM_ChainWithoutCheck(benchmark::State& state) {
    const auto values = makeValues();
    for (auto _ : state) {
        std::uint64_t acc = 0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            acc = (acc ^ values[i]) * 0x9E3779B97F4A7C15ULL;
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kValues));
}

void BM_ChainWithCheck(benchmark::State& state) {
    const auto values = makeValues();
    // Taken from the benchmark argument so the compiler cannot prove the check.
    const auto limit = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        std::uint64_t acc = 0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            RASSERT(values[i] < limit, values[i], limit);
            acc = (acc ^ values[i]) * 0x9E3779B97F4A7C15ULL;
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kValues));
}

// Worst case: a plain sum the compiler vectorises unless a check (an early
// exit) sits in the loop.
void BM_SumWithoutCheck(benchmark::State& state) {
    const auto values = makeValues();
    for (auto _ : state) {
        std::uint64_t acc = 0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            acc += values[i];
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kValues));
}

void BM_SumWithCheck(benchmark::State& state) {
    const auto values = makeValues();
    // Taken from the benchmark argument so the compiler cannot prove the check.
    const auto limit = static_cast<std::uint32_t>(state.range(0));
    for (auto _ : state) {
        std::uint64_t acc = 0;
        for (std::size_t i = 0; i < values.size(); ++i) {
            RASSERT(values[i] < limit, values[i], limit);
            acc += values[i];
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kValues));
}

using kestrivan::base::image::Image;
using kestrivan::base::image::PixelFormat;

constexpr std::size_t kSide = 4096;

Image makeRgbImage() {
    Image image(kSide, kSide, PixelFormat::Rgb8);
    for (std::size_t i = 0; i < image.byteSize(); ++i) {
        image.data()[i] = static_cast<std::uint8_t>(i * 7U);
    }
    return image;
}

void BM_PixelWalkRawPointer(benchmark::State& state) {
    const Image image = makeRgbImage();
    const std::size_t width = image.width();
    const std::size_t height = image.height();
    const std::uint8_t* base = image.data();
    for (auto _ : state) {
        std::uint64_t acc = 0;
        const std::uint8_t* p = base;
        for (std::size_t y = 0; y < height; ++y) {
            for (std::size_t x = 0; x < width; ++x, p += 3) {
                acc += static_cast<std::uint64_t>(p[0]) + p[1] + p[2];
            }
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSide * kSide));
}

void BM_PixelWalkCheckedView(benchmark::State& state) {
    const Image image = makeRgbImage();
    const auto view = image.view<std::uint8_t, 3>();
    const std::size_t width = view.width();
    const std::size_t height = view.height();
    for (auto _ : state) {
        std::uint64_t acc = 0;
        for (std::size_t y = 0; y < height; ++y) {
            for (std::size_t x = 0; x < width; ++x) {
                const std::uint8_t* p = view.pixel(x, y);
                acc += static_cast<std::uint64_t>(p[0]) + p[1] + p[2];
            }
        }
        benchmark::DoNotOptimize(acc);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(kSide * kSide));
}

BENCHMARK(BM_ChainWithoutCheck)->Arg(1 << 24);
BENCHMARK(BM_ChainWithCheck)->Arg(1 << 24);
BENCHMARK(BM_SumWithoutCheck)->Arg(1 << 24);
BENCHMARK(BM_SumWithCheck)->Arg(1 << 24);
BENCHMARK(BM_PixelWalkRawPointer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PixelWalkCheckedView)->Unit(benchmark::kMillisecond);

}  // namespace
