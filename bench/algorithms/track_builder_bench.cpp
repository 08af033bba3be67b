// Track building on a large image set: 1,000 images of 9,000 keypoints, each
// image paired with its next two neighbours (1,997 pairs, 5,000 matches per
// pair, 9,985,000 matches, 1 % of them random outliers), against a plain
// union-find over the same matches that ends with a component label per
// keypoint, the least any track builder has to do. The ratio case runs both
// per iteration and reports buildTracks time over union-find time, once with
// fresh pages for every large block and once on a warm heap. buildTracks
// also writes its result, about 1.7 million track records and 9 million
// observations (some 370 MB); where fresh pages are expensive (virtual
// machines) that writing, not the union-find, sets the cold figure.
//
// The scene: keypoint slot k of every image follows one scene point over a
// run of 4 to 8 consecutive images (runs start at a per-slot phase), so
// neighbouring images share most slots. Rows are shuffled per image, as a
// detector's order has nothing to do with the points.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <numeric>
#include <optional>
#include <random>
#include <sstream>
#include <vector>

#include "algorithms/sfm/track_builder.h"

namespace {

using kestrivan::algorithms::KeypointMatch;
using kestrivan::algorithms::PairwiseMatches;
using kestrivan::algorithms::sfm::buildTracks;
using kestrivan::algorithms::sfm::TrackBuildInput;
using kestrivan::algorithms::sfm::TrackBuildResult;

constexpr std::uint64_t kImages = 1000;
constexpr std::uint64_t kKeypoints = 9000;
constexpr std::uint64_t kNeighbours = 2;
constexpr std::size_t kMatchesPerPair = 5000;
constexpr double kOutlierShare = 0.01;

const TrackBuildInput& benchInput() {
    static const TrackBuildInput input = [] {
        std::mt19937_64 rng(2391);
        TrackBuildInput built;
        built.keypoint_counts_per_image.assign(kImages, kKeypoints);
        std::vector<std::vector<std::uint32_t>> row_of_slot(kImages, std::vector<std::uint32_t>(kKeypoints));
        for (auto& rows : row_of_slot) {
            std::iota(rows.begin(), rows.end(), 0U);
            std::shuffle(rows.begin(), rows.end(), rng);
        }
        const auto runLength = [](std::uint64_t slot) { return 4U + slot % 5U; };
        const auto phase = [](std::uint64_t slot) { return (slot * 7919U) % (4U + slot % 5U); };
        // The run of consecutive images that slot k's point spans in image i.
        const auto run = [&](std::uint64_t slot, std::uint64_t image) { return (image + phase(slot)) / runLength(slot); };
        std::uniform_int_distribution<std::uint32_t> any_row(0, kKeypoints - 1);
        const auto outliers = static_cast<std::size_t>(kOutlierShare * kMatchesPerPair);
        std::vector<std::uint64_t> shared;
        for (std::uint64_t a = 0; a < kImages; ++a) {
            for (std::uint64_t b = a + 1; b <= a + kNeighbours && b < kImages; ++b) {
                shared.clear();
                for (std::uint64_t slot = 0; slot < kKeypoints; ++slot) {
                    if (run(slot, a) == run(slot, b)) {
                        shared.push_back(slot);
                    }
                }
                std::shuffle(shared.begin(), shared.end(), rng);
                shared.resize(std::min(shared.size(), kMatchesPerPair - outliers));
                PairwiseMatches& pair = built.fine_matches.emplace_back();
                pair.image_index_a = a;
                pair.image_index_b = b;
                pair.matches.reserve(kMatchesPerPair);
                for (const std::uint64_t slot : shared) {
                    KeypointMatch match;
                    match.keypoint_index_a = row_of_slot[a][slot];
                    match.keypoint_index_b = row_of_slot[b][slot];
                    match.distance = 0.1F;
                    pair.matches.push_back(match);
                }
                while (pair.matches.size() < kMatchesPerPair) {
                    KeypointMatch match;
                    match.keypoint_index_a = any_row(rng);
                    match.keypoint_index_b = any_row(rng);
                    match.distance = 0.9F;
                    pair.matches.push_back(match);
                }
            }
        }
        return built;
    }();
    return input;
}

// Union by rank with path halving over every keypoint of the set, then the
// root of every keypoint as its component label.
std::vector<std::uint64_t> plainUnionFind(const TrackBuildInput& input) {
    std::vector<std::uint64_t> offsets(input.keypoint_counts_per_image.size() + 1U, 0);
    for (std::size_t i = 0; i < input.keypoint_counts_per_image.size(); ++i) {
        offsets[i + 1U] = offsets[i] + input.keypoint_counts_per_image[i];
    }
    std::vector<std::uint64_t> parent(offsets.back());
    std::iota(parent.begin(), parent.end(), 0U);
    std::vector<std::uint8_t> rank(offsets.back(), 0);
    const auto find = [&parent](std::uint64_t x) {
        while (parent[x] != x) {
            parent[x] = parent[parent[x]];
            x = parent[x];
        }
        return x;
    };
    for (const PairwiseMatches& pair : input.fine_matches) {
        if (!pair.accepted) {
            continue;
        }
        const std::uint64_t count_a = input.keypoint_counts_per_image[pair.image_index_a];
        const std::uint64_t count_b = input.keypoint_counts_per_image[pair.image_index_b];
        for (const KeypointMatch& match : pair.matches) {
            if (match.keypoint_index_a >= count_a || match.keypoint_index_b >= count_b) {
                continue;
            }
            std::uint64_t a = find(offsets[pair.image_index_a] + match.keypoint_index_a);
            std::uint64_t b = find(offsets[pair.image_index_b] + match.keypoint_index_b);
            if (a == b) {
                continue;
            }
            if (rank[a] < rank[b]) {
                std::swap(a, b);
            }
            parent[b] = a;
            if (rank[a] == rank[b]) {
                ++rank[a];
            }
        }
    }
    for (std::uint64_t x = 0; x < parent.size(); ++x) {
        parent[x] = find(x);
    }
    return parent;
}

// Keeps buildTracks' summary line out of the benchmark's table.
struct QuietStreams {
    std::ostringstream sink;
    std::streambuf* out = std::cout.rdbuf(sink.rdbuf());
    std::streambuf* err = std::cerr.rdbuf(sink.rdbuf());
    ~QuietStreams() {
        std::cout.rdbuf(out);
        std::cerr.rdbuf(err);
    }
};

void setCounters(benchmark::State& state, const TrackBuildResult& result) {
    state.counters["pairs"] = static_cast<double>(result.report.pair_count);
    state.counters["matches"] = static_cast<double>(result.report.edges);
    state.counters["tracks"] = static_cast<double>(result.report.output_track_count);
    state.counters["len>=4"] = static_cast<double>(result.report.tracks_len_ge4);
}

void BM_BuildTracks(benchmark::State& state) {
    const TrackBuildInput& input = benchInput();
    QuietStreams quiet;
    for (auto _ : state) {
        TrackBuildResult result = buildTracks(input);
        benchmark::DoNotOptimize(result.tracks.data());
        state.PauseTiming();
        setCounters(state, result);
        result = TrackBuildResult();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_BuildTracks)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PlainUnionFind(benchmark::State& state) {
    const TrackBuildInput& input = benchInput();
    for (auto _ : state) {
        std::vector<std::uint64_t> labels = plainUnionFind(input);
        benchmark::DoNotOptimize(labels.data());
    }
}
BENCHMARK(BM_PlainUnionFind)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Keeps freed memory in the heap for the guard's lifetime, so that the
// iterations after the first reuse pages instead of faulting in fresh ones.
// On a virtual machine a fresh page can cost more than the work done on it.
struct WarmHeap {
    WarmHeap() {
        mallopt(M_MMAP_THRESHOLD, 1 << 30);
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
    ~WarmHeap() {
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        mallopt(M_TRIM_THRESHOLD, 128 * 1024);
        malloc_trim(0);
    }
};

// Both per iteration; "ratio" is buildTracks time over union-find time.
// Argument 0: fresh pages for every allocation (glibc's default for large
// blocks); 1: a warm heap.
void BM_BuildTracksOverUnionFind(benchmark::State& state) {
    const TrackBuildInput& input = benchInput();
    QuietStreams quiet;
    std::optional<WarmHeap> warm;
    if (state.range(0) != 0) {
        warm.emplace();
        // Two untimed rounds to fill the heap.
        for (int round = 0; round < 2; ++round) {
            TrackBuildResult result = buildTracks(input);
            benchmark::DoNotOptimize(result.tracks.data());
            result = TrackBuildResult();
            std::vector<std::uint64_t> labels = plainUnionFind(input);
            benchmark::DoNotOptimize(labels.data());
        }
    }
    double tracks_seconds = 0.0;
    double union_find_seconds = 0.0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        {
            TrackBuildResult result = buildTracks(input);
            benchmark::DoNotOptimize(result.tracks.data());
            tracks_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }
        start = std::chrono::steady_clock::now();
        std::vector<std::uint64_t> labels = plainUnionFind(input);
        benchmark::DoNotOptimize(labels.data());
        union_find_seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["tracks_ms"] = 1000.0 * tracks_seconds / static_cast<double>(state.iterations());
    state.counters["union_find_ms"] = 1000.0 * union_find_seconds / static_cast<double>(state.iterations());
    state.counters["ratio"] = tracks_seconds / union_find_seconds;
}
BENCHMARK(BM_BuildTracksOverUnionFind)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
