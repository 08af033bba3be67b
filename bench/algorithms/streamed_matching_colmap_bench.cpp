// Streamed matching per image pair: our streamed matching driver against
// COLMAP's CPU exhaustive matcher on the same pictures, in one run. Six
// 640x480 views of the seeded synthetic scene are written once as 8-bit grey
// PNG files into a private temporary folder.
//
// - BM_StreamedMatchingPerPair/<budget>: the views' features come from our
//   Vulkan SIFT detector (detected once outside the timing; budget 0 is the
//   default density budget, 184 keypoints at 640x480, budget 1 lifts it to
//   COLMAP's cap of 8192 keypoints) and
//   go through runMatchingPipelineFromSource with an in-memory store, one
//   Vulkan worker, 4 pairs per batch and 2 batches in flight (the callers'
//   values). Every pair of still images is a basic pair, so the basic stage
//   line ("stage=streamed_pairs done stage_id=0 pairs=15 ...") counts the
//   same 15 pairs that COLMAP matches exhaustively. Reported per pair: the
//   basic, coarse and fine stage wall times divided by their own pair counts,
//   the three stages together over the basic pairs, and the whole driver
//   (training and quantisation included) over the basic pairs.
// - BM_ColmapExhaustivePerPair: `colmap feature_extractor` (not timed) then
//   `colmap exhaustive_matcher --SiftMatching.use_gpu 0` (timed, all hardware
//   threads) on a fresh database; wall time over the n (n - 1) / 2 pairs,
//   with COLMAP's keypoints per image read from the database. COLMAP's
//   matcher includes its two-view geometric verification. Skipped
//   with a message when no `colmap` is on PATH.
// - BM_StreamedMatchingOverColmap: the ratios (ours / COLMAP; below 1 ours is
//   faster). On lavapipe the Vulkan device is Mesa's CPU emulation, so these
//   are CPU-Vulkan figures, not GPU ones.
//
// COLMAP runs as a child process from an argument vector (fork/exec, no
// shell) in a run folder of its own under the private temporary folder.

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
#include "algorithms/keypoints_matching/streamed_matching.h"
#include "base/image/image.h"
#include "colmap_bench_support.h"
#include "support/in_memory_matching_store.h"

namespace {

namespace fs = std::filesystem;
using kestrivan::bench::ColmapViewSet;
using kestrivan::bench::DatabaseCounts;
using kestrivan::bench::findColmap;
using kestrivan::bench::keypointRows;
using kestrivan::bench::runInFolder;
using kestrivan::algorithms::MatchingSourceImage;
using kestrivan::base::gpu::GpuExecutionApi;
using kestrivan::base::image::Image;

constexpr int kViews = 6;
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kPairs = kViews * (kViews - 1) / 2.0;

ColmapViewSet& views() {
    static ColmapViewSet set("kestrivan-matchbench", 20261218, kViews, kWidth, kHeight);
    return set;
}

std::map<std::string, double>& measuredSeconds() {
    static std::map<std::string, double> seconds;
    return seconds;
}

void BM_StreamedMatchingPerPair(benchmark::State& state) {
    ::setenv("KESTRIVAN_VK_ALLOW_SOFTWARE", "1", 0);
    ColmapViewSet& set = views();
    if (!set.error.empty()) {
        state.SkipWithError(set.error.c_str());
        return;
    }
    const bool colmap_cap = state.range(0) != 0;
    const std::string suffix = colmap_cap ? "_cap8192" : "_default";
    std::vector<MatchingSourceImage> raw;
    try {
        kestrivan::algorithms::SiftDetectorConfig detector_config;
        if (colmap_cap) {
            detector_config.max_keypoints = 8192;
            detector_config.keypoints_per_megapixel = 1000000;  // the density budget no longer binds
        }
        kestrivan::algorithms::SiftKeypointsDetector detector(detector_config, GpuExecutionApi::Vulkan);
        detector.preallocate(kWidth, kHeight);
        for (const Image& image : set.images) {
            auto [keypoints, descriptors] = detector.detect(image);
            MatchingSourceImage source;
            source.keypoints = std::move(keypoints);
            source.descriptors.assign(descriptors.begin(), descriptors.end());
            raw.push_back(std::move(source));
        }
    } catch (const std::exception& failure) {
        state.SkipWithError((std::string("no Vulkan SIFT detector: ") + failure.what()).c_str());
        return;
    }
    std::vector<std::uint64_t> counts;
    std::uint64_t rows = 0;
    for (const MatchingSourceImage& image : raw) {
        counts.push_back(image.keypoints.size());
        rows += image.keypoints.size();
    }
    const std::vector<std::pair<std::int32_t, std::int32_t>> sizes(raw.size(), {kWidth, kHeight});
    kestrivan::algorithms::GpuWorkerExecutionConfig workers;
    workers.devices = {{GpuExecutionApi::Vulkan, 0, "vulkan0", 1}};
    kestrivan::algorithms::StreamedMatchingOptions options;  // 4 pairs per batch, 2 batches in flight

    kestrivan::algorithms::StreamedMatchingResult result;
    double whole = 0.0;
    for (auto _ : state) {
        kestrivan::test_support::InMemoryMatchingStore store(raw);
        const auto start = std::chrono::steady_clock::now();
        try {
            result = kestrivan::algorithms::runMatchingPipelineFromSource(
                counts, sizes, store.sources(), kestrivan::algorithms::MatchingPipelineConfig{},
                GpuExecutionApi::Vulkan, workers, {}, {}, options);
        } catch (const std::exception& failure) {
            state.SkipWithError((std::string("streamed matching failed: ") + failure.what()).c_str());
            return;
        }
        whole = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(whole / kPairs);
    }
    const double basic = static_cast<double>(result.basic_matching_ms) / 1000.0;
    const double coarse = static_cast<double>(result.coarse_matching_ms) / 1000.0;
    const double fine = static_cast<double>(result.fine_matching_ms) / 1000.0;
    const auto per = [](double seconds, std::size_t pairs) { return pairs == 0U ? 0.0 : seconds / pairs; };
    measuredSeconds()["ours_matching" + suffix] = (basic + coarse + fine) / kPairs;
    measuredSeconds()["ours_whole" + suffix] = whole / kPairs;
    state.counters["keypoints_per_image"] = static_cast<double>(rows) / static_cast<double>(raw.size());
    state.counters["basic_pairs"] = static_cast<double>(result.basic_graph.size());
    state.counters["coarse_pairs"] = static_cast<double>(result.coarse_candidate_pairs.size());
    state.counters["fine_pairs"] = static_cast<double>(result.fine_candidate_pairs.size());
    state.counters["basic_s_per_pair"] = per(basic, result.basic_graph.size());
    state.counters["coarse_s_per_pair"] = per(coarse, result.coarse_candidate_pairs.size());
    state.counters["fine_s_per_pair"] = per(fine, result.fine_candidate_pairs.size());
    state.counters["stages_s_per_basic_pair"] = (basic + coarse + fine) / kPairs;
    state.counters["quantization_s"] = static_cast<double>(result.quantization_ms) / 1000.0;
    state.counters["whole_s_per_basic_pair"] = whole / kPairs;
}
BENCHMARK(BM_StreamedMatchingPerPair)->ArgName("budget")->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

// Mean keypoint rows per image in a COLMAP database; 0 when unreadable.
double meanKeypointRows(const fs::path& database) {
    const DatabaseCounts counts = keypointRows(database);
    double total = 0.0;
    for (const std::int64_t rows : counts.rows) {
        total += static_cast<double>(rows);
    }
    return counts.rows.empty() ? 0.0 : total / static_cast<double>(counts.rows.size());
}

void BM_ColmapExhaustivePerPair(benchmark::State& state) {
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
    double seconds = 0.0;
    double keypoints_per_image = 0.0;
    int run = 0;
    for (auto _ : state) {
        const fs::path folder = set.root / ("colmap-run" + std::to_string(run++));
        fs::create_directory(folder);
        const fs::path database = folder / "database.db";
        const std::string extracted = runInFolder(
            {colmap->string(), "feature_extractor", "--database_path", database.string(), "--image_path",
             set.image_folder.string(), "--ImageReader.single_camera", "1", "--SiftExtraction.use_gpu", "0"},
            folder, folder / "extract.log");
        if (!extracted.empty()) {
            state.SkipWithError(extracted.c_str());
            return;
        }
        const auto start = std::chrono::steady_clock::now();
        const std::string matched =
            runInFolder({colmap->string(), "exhaustive_matcher", "--database_path", database.string(),
                         "--SiftMatching.use_gpu", "0"},
                        folder, folder / "match.log");
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!matched.empty()) {
            state.SkipWithError(matched.c_str());
            return;
        }
        seconds = elapsed;
        state.SetIterationTime(elapsed / kPairs);
        keypoints_per_image = meanKeypointRows(database);
    }
    measuredSeconds()["colmap"] = seconds / kPairs;
    state.counters["s_per_pair"] = seconds / kPairs;
    state.counters["keypoints_per_image"] = keypoints_per_image;
}
BENCHMARK(BM_ColmapExhaustivePerPair)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StreamedMatchingOverColmap(benchmark::State& state) {
    const std::map<std::string, double>& seconds = measuredSeconds();
    for (const char* needed : {"ours_matching_default", "ours_whole_default", "ours_matching_cap8192",
                               "ours_whole_cap8192", "colmap"}) {
        if (seconds.find(needed) == seconds.end()) {
            state.SkipWithError("the ratio needs both the streamed and the COLMAP case in the same run");
            return;
        }
    }
    for (auto _ : state) {
    }
    for (const char* budget : {"_default", "_cap8192"}) {
        state.counters[std::string("stages_over_colmap") + budget] =
            seconds.at(std::string("ours_matching") + budget) / seconds.at("colmap");
        state.counters[std::string("whole_over_colmap") + budget] =
            seconds.at(std::string("ours_whole") + budget) / seconds.at("colmap");
    }
}
BENCHMARK(BM_StreamedMatchingOverColmap)->Iterations(1);

}  // namespace
