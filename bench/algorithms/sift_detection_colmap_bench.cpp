// SIFT detection per image: our Vulkan detector against COLMAP's CPU feature
// extractor on the same pictures, in one run. Twelve 640x480 views of the
// seeded synthetic scene are written once as 8-bit grey PNG files into a
// private temporary folder, so both tools read the very same pixels (no
// colour conversion of their own in between).
//
// - BM_SiftVulkanPerImage/<budget>: one detect per iteration, cycling over the
//   views, with a detector made and preallocated once for 640x480 and warmed
//   up by one detect outside the timing. Budget 0 is the detector's default
//   density budget (600 keypoints per megapixel, i.e. 184 at 640x480); budget
//   1 lifts it to COLMAP's cap of 8192 keypoints. Everything else is the
//   default configuration (first octave -1, 3 layers, contrast threshold 0.04,
//   edge ratio 20, RootSIFT, legacy execution profile).
// - BM_ColmapSiftPerImage/<threads>: `colmap feature_extractor` with
//   --SiftExtraction.use_gpu 0 on all twelve views into a fresh database,
//   with 1 thread and with every hardware thread (-1); the wall time of the
//   whole command (process start, database writing included) divided by the
//   number of views. COLMAP's other settings stay at their defaults (first
//   octave -1, 4 octaves, 3 layers, peak threshold 0.02/3, edge threshold
//   10, at most 8192 features, up to 2 orientations). Its keypoint count per
//   view comes from the `rows` column of the database's `keypoints` table.
//   Skipped with a message when no `colmap` is on PATH.
// - BM_SiftVulkanOverColmap: the ratios of the per-image times measured above
//   (ours / COLMAP; below 1 ours is faster). On lavapipe the Vulkan device is
//   Mesa's CPU emulation, so these are CPU-Vulkan figures, not GPU ones.
//
// COLMAP runs as a child process from an argument vector (fork/exec, no
// shell), in a run folder of its own under the private temporary folder; its
// output goes to a log file there, whose tail is shown when it fails.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoints_detector.h"
#include "base/image/image.h"
#include "colmap_bench_support.h"

namespace {

namespace fs = std::filesystem;
using kestrivan::bench::ColmapViewSet;
using kestrivan::bench::DatabaseCounts;
using kestrivan::bench::findColmap;
using kestrivan::bench::keypointRows;
using kestrivan::bench::runInFolder;
using kestrivan::algorithms::SiftDetectionResult;
using kestrivan::algorithms::SiftDetectorConfig;
using kestrivan::algorithms::SiftKeypointsDetector;
using kestrivan::base::gpu::GpuExecutionApi;

constexpr int kViews = 12;
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr std::int32_t kColmapMaxFeatures = 8192;

// The views on disk and in memory; the folder goes when the process ends.
ColmapViewSet& views() {
    static ColmapViewSet set("kestrivan-siftbench", 20261217, kViews, kWidth, kHeight);
    return set;
}

// Per-image seconds measured by the cases, for the ratio case at the end.
std::map<std::string, double>& measuredSeconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

SiftDetectorConfig vulkanConfig(bool colmap_cap) {
    SiftDetectorConfig config;
    if (colmap_cap) {
        config.max_keypoints = kColmapMaxFeatures;
        config.keypoints_per_megapixel = 1000000;  // the density budget no longer binds
    }
    return config;
}

void BM_SiftVulkanPerImage(benchmark::State& state) {
    // Admits lavapipe (only on request; a real GPU is chosen before it).
    ::setenv("KESTRIVAN_VK_ALLOW_SOFTWARE", "1", 0);
    ColmapViewSet& set = views();
    if (!set.error.empty()) {
        state.SkipWithError(set.error.c_str());
        return;
    }
    const bool colmap_cap = state.range(0) != 0;
    std::optional<SiftKeypointsDetector> detector;
    try {
        detector.emplace(vulkanConfig(colmap_cap), GpuExecutionApi::Vulkan);
        detector->preallocate(kWidth, kHeight);
        benchmark::DoNotOptimize(detector->detect(set.images[0]));  // programs and first-use costs
    } catch (const std::exception& failure) {
        state.SkipWithError((std::string("no Vulkan SIFT detector: ") + failure.what()).c_str());
        return;
    }
    std::uint64_t keypoints = 0;
    std::uint64_t detections = 0;
    std::size_t next = 0;
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        SiftDetectionResult result = detector->detect(set.images[next]);
        keypoints += result.first.size();
        ++detections;
        benchmark::DoNotOptimize(result);
        next = (next + 1) % set.images.size();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    measuredSeconds()[colmap_cap ? "vulkan_cap8192" : "vulkan_default"] = seconds / static_cast<double>(detections);
    state.counters["keypoints_per_image"] = static_cast<double>(keypoints) / static_cast<double>(detections);
    state.counters["keypoint_limit"] =
        static_cast<double>(kestrivan::algorithms::effectiveKeypointLimit(vulkanConfig(colmap_cap), kWidth, kHeight));
}
// Every view once per repetition of the cycle; real time, since lavapipe
// works on threads of its own.
BENCHMARK(BM_SiftVulkanPerImage)->Arg(0)->Arg(1)->Iterations(2 * kViews)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ColmapSiftPerImage(benchmark::State& state) {
    const std::optional<fs::path> colmap = findColmap();
    if (!colmap) {
        state.SkipWithError("colmap is not installed (no colmap on PATH); COLMAP comparison skipped");
        return;
    }
    ColmapViewSet& set = views();
    if (!set.error.empty()) {
        state.SkipWithError(set.error.c_str());
        return;
    }
    const int threads = static_cast<int>(state.range(0));
    std::uint64_t keypoints = 0;
    std::uint64_t images = 0;
    double seconds = 0.0;
    int run = 0;
    for (auto _ : state) {
        const fs::path folder =
            set.root / ("colmap-threads" + std::to_string(threads) + "-run" + std::to_string(run++));
        fs::create_directory(folder);
        const fs::path database = folder / "database.db";
        const std::vector<std::string> arguments{colmap->string(),
                                                 "feature_extractor",
                                                 "--database_path",
                                                 database.string(),
                                                 "--image_path",
                                                 set.image_folder.string(),
                                                 "--ImageReader.single_camera",
                                                 "1",
                                                 "--SiftExtraction.use_gpu",
                                                 "0",
                                                 "--SiftExtraction.num_threads",
                                                 std::to_string(threads)};
        const auto start = std::chrono::steady_clock::now();
        const std::string failure = runInFolder(arguments, folder, folder / "colmap.log");
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!failure.empty()) {
            state.SkipWithError(failure.c_str());
            return;
        }
        const DatabaseCounts counts = keypointRows(database);
        if (!counts.error.empty() || counts.rows.size() != set.images.size()) {
            const std::string message = !counts.error.empty()
                                            ? counts.error
                                            : "COLMAP stored keypoints for " + std::to_string(counts.rows.size()) +
                                                  " of " + std::to_string(set.images.size()) + " images";
            state.SkipWithError(message.c_str());
            return;
        }
        for (const std::int64_t rows : counts.rows) {
            keypoints += static_cast<std::uint64_t>(rows);
        }
        images += counts.rows.size();
        seconds += elapsed;
        state.SetIterationTime(elapsed / static_cast<double>(counts.rows.size()));
    }
    measuredSeconds()[threads == 1 ? "colmap_1" : "colmap_all"] = seconds / static_cast<double>(images);
    state.counters["keypoints_per_image"] = static_cast<double>(keypoints) / static_cast<double>(images);
    state.counters["threads"] = threads > 0 ? threads : static_cast<double>(::sysconf(_SC_NPROCESSORS_ONLN));
}
// One whole extraction per iteration; the reported time is per image.
BENCHMARK(BM_ColmapSiftPerImage)
    ->ArgName("threads")
    ->Arg(1)
    ->Arg(-1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_SiftVulkanOverColmap(benchmark::State& state) {
    const std::map<std::string, double>& seconds = measuredSeconds();
    for (const char* needed : {"vulkan_default", "vulkan_cap8192", "colmap_1", "colmap_all"}) {
        if (seconds.find(needed) == seconds.end()) {
            state.SkipWithError("the ratio needs both Vulkan cases and both COLMAP cases in the same run");
            return;
        }
    }
    for (auto _ : state) {
    }
    state.counters["default_over_colmap_1thread"] = seconds.at("vulkan_default") / seconds.at("colmap_1");
    state.counters["default_over_colmap_all"] = seconds.at("vulkan_default") / seconds.at("colmap_all");
    state.counters["cap8192_over_colmap_1thread"] = seconds.at("vulkan_cap8192") / seconds.at("colmap_1");
    state.counters["cap8192_over_colmap_all"] = seconds.at("vulkan_cap8192") / seconds.at("colmap_all");
}
BENCHMARK(BM_SiftVulkanOverColmap)->Iterations(1);

}  // namespace
