// Dense top-2 Hamming search on 256-bit descriptors, for context: the Vulkan
// dense matcher (on lavapipe here, i.e. on the CPU), FAISS's IndexBinaryFlat
// with k = 2 (only where FAISS was found at configure time) and OpenCV's
// BFMatcher(NORM_HAMMING).knnMatch with k = 2, all on the same random sets.
//
// All three run with the same thread count: LP_NUM_THREADS when it is set,
// otherwise the number of hardware threads (lavapipe's own default). lavapipe
// reads LP_NUM_THREADS once, when the process's Vulkan context is made, so
// set it in the environment rather than between cases. FAISS gets it through
// OpenMP, OpenCV through cv::setNumThreads.
//
// After timing, each case checks its per-query best distances against a
// plain popcount reference and reports the count that differ as the counter
// "best_mismatches" (also printed); zero in every case means the three tools
// agree. Indices are not compared: ties may legitimately pick different rows.

#include <benchmark/benchmark.h>
#include <omp.h>

#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>

#ifdef KESTRIVAN_BENCH_HAVE_FAISS
#include <faiss/IndexBinaryFlat.h>
#endif

#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "base/gpu/hamming_match_types.h"

namespace {

using kestrivan::base::gpu::BinaryDescriptorView;
using kestrivan::base::gpu::HammingMatchConfig;

constexpr int kBits = 256;
constexpr std::size_t kRowBytes = kBits / 8;

struct DescriptorSets {
    std::vector<std::uint8_t> query;
    std::vector<std::uint8_t> train;
    // Each query's smallest distance over all train rows.
    std::vector<int> best_distance;
};

std::vector<std::uint8_t> randomBytes(std::size_t rows, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> bytes(rows * kRowBytes);
    for (std::uint8_t& b : bytes) {
        b = static_cast<std::uint8_t>(rng());
    }
    return bytes;
}

int hamming(const std::uint8_t* a, const std::uint8_t* b) {
    int distance = 0;
    for (std::size_t i = 0; i < kRowBytes; i += 8) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        distance += std::popcount(x ^ y);
    }
    return distance;
}

// The same seeds for every case and size, so all tools see identical rows.
DescriptorSets makeSets(std::size_t query_rows, std::size_t train_rows) {
    DescriptorSets sets{randomBytes(query_rows, 11), randomBytes(train_rows, 12), {}};
    sets.best_distance.assign(query_rows, std::numeric_limits<int>::max());
    for (std::size_t q = 0; q < query_rows; ++q) {
        for (std::size_t t = 0; t < train_rows; ++t) {
            const int d = hamming(&sets.query[q * kRowBytes], &sets.train[t * kRowBytes]);
            if (d < sets.best_distance[q]) {
                sets.best_distance[q] = d;
            }
        }
    }
    return sets;
}

int benchThreads() {
    if (const char* value = std::getenv("LP_NUM_THREADS")) {
        const int n = std::atoi(value);
        if (n > 0) {
            return n;
        }
    }
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? static_cast<int>(hardware) : 1;
}

void reportAgreement(benchmark::State& state, const char* tool, const DescriptorSets& sets,
                     const std::vector<int>& best_distance) {
    std::size_t mismatches = 0;
    for (std::size_t q = 0; q < sets.best_distance.size(); ++q) {
        if (q >= best_distance.size() || best_distance[q] != sets.best_distance[q]) {
            ++mismatches;
        }
    }
    if (mismatches != 0) {
        std::fprintf(stderr, "%s %zux%zu: %zu of %zu best distances differ from the popcount reference\n", tool,
                     sets.best_distance.size(), sets.train.size() / kRowBytes, mismatches,
                     sets.best_distance.size());
    }
    state.counters["best_mismatches"] = static_cast<double>(mismatches);
    state.counters["threads"] = static_cast<double>(benchThreads());
    state.counters["comparisons"] =
        benchmark::Counter(static_cast<double>(sets.best_distance.size() * (sets.train.size() / kRowBytes)),
                           benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Top2VulkanDense(benchmark::State& state) {
    ::setenv("KESTRIVAN_VK_ALLOW_SOFTWARE", "1", 0);
    const auto rows = static_cast<std::size_t>(state.range(0));
    const DescriptorSets sets = makeSets(rows, rows);
    const BinaryDescriptorView query_view{sets.query.data(), rows, kBits, nullptr};
    const BinaryDescriptorView train_view{sets.train.data(), rows, kBits, nullptr};
    // Retained device memory, as a pair loop would hold it.
    kestrivan::algorithms::VulkanHammingWorkspaceScope scope;
    kestrivan::algorithms::openVulkanHammingPairWorkspace(scope, rows, kBits);
    if (!scope.available()) {
        state.SkipWithError(scope.error().c_str());
        return;
    }
    HammingMatchConfig config;
    config.keep_forward_best = true;
    kestrivan::base::gpu::HammingMatchResult result;
    for (auto _ : state) {
        result = kestrivan::algorithms::matchBinaryDescriptorsVulkan(query_view, train_view, config);
        if (!result.executed) {
            state.SkipWithError(result.error.c_str());
            return;
        }
        benchmark::DoNotOptimize(result.forward_best.data());
    }
    std::vector<int> best(rows, -1);
    for (const auto& match : result.forward_best) {
        if (match.query_index >= 0 && static_cast<std::size_t>(match.query_index) < rows) {
            best[static_cast<std::size_t>(match.query_index)] = match.distance;
        }
    }
    reportAgreement(state, "vulkan", sets, best);
}

#ifdef KESTRIVAN_BENCH_HAVE_FAISS
void BM_Top2FaissBinaryFlat(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const DescriptorSets sets = makeSets(rows, rows);
    omp_set_num_threads(benchThreads());
    faiss::IndexBinaryFlat index(kBits);
    // Adding the train rows is setup, like the Vulkan workspace: only the
    // search is timed.
    index.add(static_cast<faiss::IndexBinary::idx_t>(rows), sets.train.data());
    std::vector<std::int32_t> distances(rows * 2);
    std::vector<faiss::IndexBinary::idx_t> labels(rows * 2);
    for (auto _ : state) {
        index.search(static_cast<faiss::IndexBinary::idx_t>(rows), sets.query.data(), 2, distances.data(), labels.data());
        benchmark::DoNotOptimize(distances.data());
    }
    std::vector<int> best(rows);
    for (std::size_t q = 0; q < rows; ++q) {
        best[q] = distances[q * 2];
    }
    reportAgreement(state, "faiss", sets, best);
}
#endif

void BM_Top2OpenCvBruteForce(benchmark::State& state) {
    const auto rows = static_cast<std::size_t>(state.range(0));
    const DescriptorSets sets = makeSets(rows, rows);
    cv::setNumThreads(benchThreads());
    const int n = static_cast<int>(rows);
    const cv::Mat query(n, static_cast<int>(kRowBytes), CV_8U, const_cast<std::uint8_t*>(sets.query.data()));
    const cv::Mat train(n, static_cast<int>(kRowBytes), CV_8U, const_cast<std::uint8_t*>(sets.train.data()));
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    std::vector<std::vector<cv::DMatch>> matches;
    for (auto _ : state) {
        matches.clear();
        matcher.knnMatch(query, train, matches, 2);
        benchmark::DoNotOptimize(matches.data());
    }
    std::vector<int> best(rows, -1);
    for (const auto& knn : matches) {
        if (!knn.empty() && knn[0].queryIdx >= 0 && static_cast<std::size_t>(knn[0].queryIdx) < rows) {
            best[static_cast<std::size_t>(knn[0].queryIdx)] = static_cast<int>(knn[0].distance);
        }
    }
    reportAgreement(state, "opencv", sets, best);
}

}  // namespace

BENCHMARK(BM_Top2VulkanDense)->Arg(1000)->Arg(2048)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
#ifdef KESTRIVAN_BENCH_HAVE_FAISS
BENCHMARK(BM_Top2FaissBinaryFlat)->Arg(1000)->Arg(2048)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
#endif
BENCHMARK(BM_Top2OpenCvBruteForce)->Arg(1000)->Arg(2048)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();
