// Splat PLY throughput against the bare system calls on the same bytes: the
// writer against one fwrite of the encoded file image, the reader (from the
// file and from the image in memory) against one fread of the file. A
// degree-3 scene of 200,000 splats is about 47 MB; files go to the temporary
// folder and stay in the page cache, so the figures compare CPU work.

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"
#include "algorithms/gaussian_splatting/io/gaussian_splat_ply_io.h"

namespace {

using kestrivan::algorithms::gaussian_splatting::GaussianSplatScene;
namespace io = kestrivan::algorithms::gaussian_splatting::io;

constexpr std::uint32_t kSplats = 200000;

const GaussianSplatScene& benchScene() {
    static const GaussianSplatScene scene = [] {
        std::mt19937 random(34102U);
        std::uniform_real_distribution<float> unit(-1.0F, 1.0F);
        GaussianSplatScene s;
        s.sh_degree = 3;
        for (std::uint32_t i = 0; i < kSplats; ++i) {
            s.means.emplace_back(10.0F * unit(random), 10.0F * unit(random), 10.0F * unit(random));
            s.rotations.emplace_back(1.0F, 0.3F * unit(random), 0.3F * unit(random), 0.3F * unit(random));
            s.log_scales.emplace_back(unit(random) - 4.0F, unit(random) - 4.0F, unit(random) - 4.0F);
            s.opacity_logits.push_back(3.0F * unit(random));
            for (int c = 0; c < 48; ++c) {
                s.sh_coefficients.push_back(0.5F * unit(random));
            }
        }
        return s;
    }();
    return scene;
}

// A process-private file in the temporary folder, removed at exit.
std::filesystem::path benchFile(const char* stem) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / (std::string(stem) + "-" + std::to_string(::getpid()) + ".ply");
    return path;
}

void setBytes(benchmark::State& state, std::size_t bytes) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_PlyWriteFile(benchmark::State& state) {
    const GaussianSplatScene& scene = benchScene();
    const std::filesystem::path path = benchFile("splat-ply-write");
    for (auto _ : state) {
        io::writeGaussianSplatPly(path, scene);
    }
    setBytes(state, std::filesystem::file_size(path));
    std::filesystem::remove(path);
}

void BM_RawFwrite(benchmark::State& state) {
    const std::vector<std::uint8_t> image = io::encodeGaussianSplatPly(benchScene());
    const std::filesystem::path path = benchFile("splat-raw-write");
    for (auto _ : state) {
        std::FILE* file = std::fopen(path.c_str(), "wb");
        if (file == nullptr || std::fwrite(image.data(), 1, image.size(), file) != image.size()) {
            state.SkipWithError("raw write failed");
        }
        if (file != nullptr) {
            std::fclose(file);
        }
    }
    setBytes(state, image.size());
    std::filesystem::remove(path);
}

void BM_PlyEncode(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::vector<std::uint8_t> image = io::encodeGaussianSplatPly(benchScene());
        bytes = image.size();
        benchmark::DoNotOptimize(image.data());
    }
    setBytes(state, bytes);
}

void BM_PlyReadFile(benchmark::State& state) {
    const std::filesystem::path path = benchFile("splat-ply-read");
    io::writeGaussianSplatPly(path, benchScene());
    for (auto _ : state) {
        const GaussianSplatScene scene = io::readGaussianSplatPly(path);
        benchmark::DoNotOptimize(scene.means.data());
    }
    setBytes(state, std::filesystem::file_size(path));
    std::filesystem::remove(path);
}

void BM_PlyReadImage(benchmark::State& state) {
    const std::vector<std::uint8_t> image = io::encodeGaussianSplatPly(benchScene());
    for (auto _ : state) {
        const GaussianSplatScene scene = io::readGaussianSplatPly(std::span<const std::uint8_t>(image));
        benchmark::DoNotOptimize(scene.means.data());
    }
    setBytes(state, image.size());
}

void BM_RawFread(benchmark::State& state) {
    const std::filesystem::path path = benchFile("splat-raw-read");
    io::writeGaussianSplatPly(path, benchScene());
    const std::size_t size = std::filesystem::file_size(path);
    std::vector<std::uint8_t> bytes(size);
    for (auto _ : state) {
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr || std::fread(bytes.data(), 1, size, file) != size) {
            state.SkipWithError("raw read failed");
        }
        if (file != nullptr) {
            std::fclose(file);
        }
        benchmark::DoNotOptimize(bytes.data());
    }
    setBytes(state, size);
    std::filesystem::remove(path);
}

// The reader returns its scene in new memory, whose first touch costs page
// faults; this baseline pays them too, reading into a fresh buffer each time.
void BM_RawFreadFreshBuffer(benchmark::State& state) {
    const std::filesystem::path path = benchFile("splat-raw-read-fresh");
    io::writeGaussianSplatPly(path, benchScene());
    const std::size_t size = std::filesystem::file_size(path);
    for (auto _ : state) {
        const std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[size]);
        std::FILE* file = std::fopen(path.c_str(), "rb");
        if (file == nullptr || std::fread(bytes.get(), 1, size, file) != size) {
            state.SkipWithError("raw read failed");
        }
        if (file != nullptr) {
            std::fclose(file);
        }
        benchmark::DoNotOptimize(bytes.get());
    }
    setBytes(state, size);
    std::filesystem::remove(path);
}

}  // namespace

BENCHMARK(BM_PlyWriteFile)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawFwrite)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlyEncode)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlyReadFile)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlyReadImage)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawFread)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawFreadFreshBuffer)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
