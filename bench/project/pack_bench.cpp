// Throughput of the binary packs: keypoint and match packs built in memory
// and read back from the page cache, selected keypoint rows, match pack
// opening and single pairs, and the depth map pack writer on a Full HD
// pyramid.

#include <benchmark/benchmark.h>

#include "project/project_format/packs/depth_map_pack_writer.h"
#include "project/project_format/packs/gaussian_splat_pack.h"
#include "project/project_format/packs/keypoint_pack.h"
#include "project/project_format/packs/match_pack.h"

#include <stdlib.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fmt = kestrivan::format;
using kestrivan::domain::DepthMapLevel;
using kestrivan::domain::KeypointRecord;
using kestrivan::domain::MatchPair;

// One scratch folder for the whole run, removed at exit.
class Scratch {
public:
    Scratch() {
        std::string pattern = (std::filesystem::temp_directory_path() / "kestrivan-pack-bench-XXXXXX").string();
        if (mkdtemp(pattern.data()) != nullptr) {
            path_ = pattern;
        }
    }
    ~Scratch() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

Scratch& scratch() {
    static Scratch folder;
    return folder;
}

void writeFile(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<KeypointRecord> keypoints(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> unit(0.0F, 1.0F);
    std::vector<KeypointRecord> out(n);
    for (KeypointRecord& k : out) {
        k = {unit(rng) * 4000, unit(rng) * 3000, unit(rng) * 8, unit(rng) * 6 - 3, unit(rng), unit(rng), unit(rng),
             unit(rng), static_cast<std::int32_t>(rng() % 6), 0};
    }
    return out;
}

// 48 images of 16384 keypoints: a 28 MB pack.
constexpr std::size_t kImages = 48;
constexpr std::size_t kKeypointsPerImage = 16384;

fmt::KeypointPackBuilder& keypointBuilder() {
    static fmt::KeypointPackBuilder builder = [] {
        fmt::KeypointPackBuilder b;
        for (std::uint32_t i = 0; i < kImages; ++i) {
            b.addImage(i, keypoints(kKeypointsPerImage, i));
        }
        return b;
    }();
    return builder;
}

void BM_KeypointPackAddImage(benchmark::State& state) {
    const auto kps = keypoints(kKeypointsPerImage, 1);
    for (auto _ : state) {
        fmt::KeypointPackBuilder builder;
        builder.addImage(0, kps);
        benchmark::DoNotOptimize(builder);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (16 + 36 * kKeypointsPerImage)));
}
BENCHMARK(BM_KeypointPackAddImage);

void BM_KeypointPackFinish(benchmark::State& state) {
    const fmt::KeypointPackBuilder& builder = keypointBuilder();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto pack = builder.finish();
        bytes = pack.size();
        benchmark::DoNotOptimize(pack.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_KeypointPackFinish)->Unit(benchmark::kMillisecond);

const std::filesystem::path& keypointPackFile() {
    static const std::filesystem::path path = [] {
        const auto p = scratch() / "keypoints.qdkp";
        writeFile(p, keypointBuilder().finish());
        return p;
    }();
    return path;
}

void BM_KeypointPackReadImage(benchmark::State& state) {
    fmt::KeypointPackReader reader;
    reader.open(keypointPackFile());
    std::uint32_t image = 0;
    for (auto _ : state) {
        auto kps = fmt::readKeypointPackImage(reader, image);
        if (!kps) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(kps->data());
        image = (image + 1) % kImages;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (16 + 36 * kKeypointsPerImage)));
}
BENCHMARK(BM_KeypointPackReadImage);

// 100 spread rows out of an image of range(0) keypoints.
void BM_KeypointPackReadSelectedRows(benchmark::State& state) {
    const auto n = static_cast<std::size_t>(state.range(0));
    const auto path = scratch() / ("selected-" + std::to_string(n) + ".qdkp");
    fmt::KeypointPackBuilder builder;
    builder.addImage(0, keypoints(n, 7));
    writeFile(path, builder.finish());
    fmt::KeypointPackReader reader;
    reader.open(path);
    std::vector<std::uint32_t> rows;
    for (std::uint32_t i = 0; i < 100; ++i) {
        rows.push_back(static_cast<std::uint32_t>(i * (n / 100)));
    }
    for (auto _ : state) {
        auto selected = fmt::readSelectedKeypointRows(reader, 0, rows);
        benchmark::DoNotOptimize(selected);
    }
}
BENCHMARK(BM_KeypointPackReadSelectedRows)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);

// 4096 pairs of 1000 matches: 32 MB of indices.
fmt::MatchPackBuilder& matchBuilder() {
    static fmt::MatchPackBuilder builder = [] {
        fmt::MatchPackBuilder b;
        std::vector<std::uint32_t> a(1000);
        std::vector<std::uint32_t> c(1000);
        for (std::uint32_t i = 0; i < 1000; ++i) {
            a[i] = i * 3;
            c[i] = i * 5;
        }
        for (std::uint32_t i = 0; i < 64; ++i) {
            for (std::uint32_t j = i + 1; j < 65; ++j) {
                b.addPair(i, j, a, 0, c);
            }
        }
        return b;
    }();
    return builder;
}

void BM_MatchPackFinish(benchmark::State& state) {
    const fmt::MatchPackBuilder& builder = matchBuilder();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto pack = builder.finish();
        bytes = pack.size();
        benchmark::DoNotOptimize(pack.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_MatchPackFinish)->Unit(benchmark::kMillisecond);

void BM_MatchPackVisitPairs(benchmark::State& state) {
    const auto path = scratch() / "matches.qdmp";
    const auto pack = matchBuilder().finish();
    writeFile(path, pack);
    fmt::MatchPackReader reader;
    reader.open(path, pack.size());
    for (auto _ : state) {
        std::uint64_t total = 0;
        reader.visitPairs([&total](MatchPair&& pair) { total += pair.indicesA.size(); });
        benchmark::DoNotOptimize(total);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * pack.size()));
}
BENCHMARK(BM_MatchPackVisitPairs)->Unit(benchmark::kMillisecond);

const std::filesystem::path& millionPairFile() {
    static const std::filesystem::path path = [] {
        fmt::MatchPackBuilder builder;
        const std::vector<std::uint32_t> one{1};
        for (std::uint32_t i = 0; i < 1000; ++i) {
            for (std::uint32_t j = 1000; j < 2000; ++j) {
                builder.addPair(i, j, one, 0, one);
            }
        }
        const auto p = scratch() / "million.qdmp";
        writeFile(p, builder.finish());
        return p;
    }();
    return path;
}

void BM_MatchPackOpenMillionPairs(benchmark::State& state) {
    const auto& path = millionPairFile();
    for (auto _ : state) {
        fmt::MatchPackReader reader;
        benchmark::DoNotOptimize(reader.open(path, ~0ULL));
    }
}
BENCHMARK(BM_MatchPackOpenMillionPairs)->Unit(benchmark::kMillisecond);

void BM_MatchPackReadPair(benchmark::State& state) {
    fmt::MatchPackReader reader;
    reader.open(millionPairFile(), ~0ULL);
    std::uint32_t i = 0;
    for (auto _ : state) {
        auto pair = reader.readPair(1000 + i % 1000, i % 997);
        benchmark::DoNotOptimize(pair);
        ++i;
    }
}
BENCHMARK(BM_MatchPackReadPair)->Unit(benchmark::kMicrosecond);

std::vector<DepthMapLevel> fullHdPyramid() {
    std::vector<DepthMapLevel> levels;
    DepthMapLevel level{0, 1920, 1080, 1500.0, 1500.0, 960.0, 540.0, 0};
    while (true) {
        levels.push_back(level);
        if (level.width == 1 && level.height == 1) {
            return levels;
        }
        level.level += 1;
        level.width = (level.width + 1) / 2;
        level.height = (level.height + 1) / 2;
        level.fx *= 0.5;
        level.fy *= 0.5;
        level.cx *= 0.5;
        level.cy *= 0.5;
    }
}

struct DepthTile {
    std::uint32_t level, tileX, tileY, width, height;
    std::vector<float> depth;
    std::vector<std::uint8_t> confidence;
};

// A smooth surface with noise and holes, like a real depth map, cut into
// tiles once.
void BM_DepthMapPackWriter(benchmark::State& state) {
    const auto levels = fullHdPyramid();
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(0.0F, 0.002F);
    std::vector<DepthTile> tiles;
    std::uint64_t decodedBytes = 0;
    for (const DepthMapLevel& level : levels) {
        for (std::uint32_t ty = 0; ty * 256 < level.height; ++ty) {
            for (std::uint32_t tx = 0; tx * 256 < level.width; ++tx) {
                DepthTile tile{level.level, tx, ty, std::min(level.width - 256 * tx, 256U),
                               std::min(level.height - 256 * ty, 256U), {}, {}};
                for (std::uint32_t y = 256 * ty; y < 256 * ty + tile.height; ++y) {
                    for (std::uint32_t x = 256 * tx; x < 256 * tx + tile.width; ++x) {
                        const bool hole = ((x / 37 + y / 23) % 17) == 0;
                        tile.depth.push_back(hole ? 0.0F : 5.0F + 0.001F * x + 0.002F * y + noise(rng));
                        tile.confidence.push_back(hole ? 0 : static_cast<std::uint8_t>(128 + (x + y) % 64));
                    }
                }
                decodedBytes += 16 + 4 * tile.depth.size();
                tiles.push_back(std::move(tile));
            }
        }
    }
    const auto path = scratch() / "camera.qddepth";
    for (auto _ : state) {
        fmt::DepthMapPackWriter writer(path);
        writer.beginCamera("camera", levels);
        for (const DepthTile& t : tiles) {
            writer.addTile({t.level, t.tileX, t.tileY, t.width, t.height, t.depth, t.confidence});
        }
        writer.finish();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * decodedBytes));
    state.counters["packBytes"] = static_cast<double>(std::filesystem::file_size(path));
}
BENCHMARK(BM_DepthMapPackWriter)->Unit(benchmark::kMillisecond);

void BM_GaussianSplatPackFromFile(benchmark::State& state) {
    const auto ply = scratch() / "scene.ply";
    std::vector<std::uint8_t> bytes(64U << 20);
    for (std::size_t i = 0; i < bytes.size(); i += 4096) {
        bytes[i] = static_cast<std::uint8_t>(i >> 12);
    }
    writeFile(ply, bytes);
    const auto pack = scratch() / "scene.qdgauss";
    for (auto _ : state) {
        benchmark::DoNotOptimize(fmt::writeGaussianSplatPack(ply, pack, 1000, 3));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_GaussianSplatPackFromFile)->Unit(benchmark::kMillisecond);

}  // namespace
