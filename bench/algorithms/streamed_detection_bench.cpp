// Streamed SIFT detection against its own detectors run alone.
//
// BM_StreamedDetection/<workers per device>: twelve 192x192 renders of the
// seeded planar texture (held in memory, so the source only copies) go
// through detectFeaturesFromSource on the first Vulkan device with one or two
// workers. The same detector, on a worker thread of its own with the same
// device binding, detects the same twelve images alone after a warm-up
// image; the summed throughput of the run's single detectors is that rate
// times the number of workers. Counters:
// - streamed_images_per_s: images / wall time of the whole call, worker set-up
//   (device binding, detector preallocation, program builds) included;
// - steady_images_per_s: images / the busiest worker's active seconds, the
//   rate once the workers are set up;
// - single_sum_images_per_s: workers x one detector's rate alone;
// - ratio_wall and ratio_steady: the two rates over the summed single rate
//   (the goal is 0.9 or more);
// - io_wall_active_seconds and wall_seconds: I/O is hidden when the first is
//   a small share of the second.
// On lavapipe the device is Mesa's CPU emulation, sharing the processor
// with every other thread, so two workers on it compete for the same cores.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoints_detector.h"
#include "algorithms/keypoints_matching/gpu_worker_context.h"
#include "algorithms/keypoints_matching/streamed_feature_detection.h"
#include "base/image/image.h"
#include "support/synthetic_scene.h"

namespace {

using kestrivan::algorithms::DetectedImageFeatures;
using kestrivan::algorithms::FeatureDetectionInput;
using kestrivan::algorithms::FeatureImageSize;
using kestrivan::algorithms::FeatureMatchingPipelineConfig;
using kestrivan::algorithms::GpuWorkerDevice;
using kestrivan::algorithms::SiftKeypointsDetector;
using kestrivan::algorithms::StreamedDetectionResult;
using kestrivan::base::gpu::GpuExecutionApi;
using kestrivan::base::image::Image;
using kestrivan::base::image::PixelFormat;

constexpr int kImages = 12;
constexpr int kSize = 192;

const std::vector<Image>& images() {
    static const std::vector<Image> rendered = [] {
        std::vector<Image> out;
        const std::array<double, 9> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
        for (int i = 0; i < kImages; ++i) {
            const std::vector<std::uint8_t> grey =
                kestrivan::test_support::renderPlanarTexture(kSize, kSize, identity, 700 + i);
            Image image(kSize, kSize, PixelFormat::Gray8);
            std::memcpy(image.data(), grey.data(), grey.size());
            out.push_back(std::move(image));
        }
        return out;
    }();
    return rendered;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// One detector alone on a worker thread bound like a pipeline worker, as cold
// as a pipeline worker: set-up (device binding, detector, preallocation) and
// the detection of every image (the first one builds the programs) timed
// apart, then the warm rate over all images once more.
struct SingleDetectorRun {
    double setup_seconds = 0.0;
    double cold_detect_seconds = 0.0;
    double warm_detect_seconds = 0.0;
    std::string error;
};

SingleDetectorRun runSingleDetector(const FeatureMatchingPipelineConfig& config) {
    SingleDetectorRun run;
    std::thread worker([&] {
        try {
            const GpuWorkerDevice& device = config.gpu_workers.devices.front();
            auto start = std::chrono::steady_clock::now();
            const kestrivan::algorithms::GpuWorkerContext context =
                kestrivan::algorithms::makeGpuWorkerContext(device);
            SiftKeypointsDetector detector(config.detector, device.gpu_api);
            detector.preallocate(kSize, kSize);
            run.setup_seconds = secondsSince(start);
            for (double* seconds : {&run.cold_detect_seconds, &run.warm_detect_seconds}) {
                start = std::chrono::steady_clock::now();
                for (const Image& image : images()) {
                    auto detected = detector.detect(image);
                    benchmark::DoNotOptimize(detected);
                }
                *seconds = secondsSince(start);
            }
        } catch (const std::exception& failure) {
            run.error = failure.what();
        }
    });
    worker.join();
    return run;
}

void BM_StreamedDetection(benchmark::State& state) {
    ::setenv("KESTRIVAN_VK_ALLOW_SOFTWARE", "1", 0);
    FeatureMatchingPipelineConfig config;
    config.gpu_workers.devices = {{GpuExecutionApi::Vulkan, 0, "vk0", 1}};
    config.gpu_workers.gpu_workers_per_device = static_cast<std::uint32_t>(state.range(0));
    const std::vector<FeatureImageSize> sizes(kImages, FeatureImageSize{kSize, kSize});
    images();

    const SingleDetectorRun single = runSingleDetector(config);
    if (!single.error.empty()) {
        state.SkipWithError(("no Vulkan detector: " + single.error).c_str());
        return;
    }
    StreamedDetectionResult result;
    double wall = 0.0;
    std::uint64_t keypoints = 0;
    for (auto _ : state) {
        keypoints = 0;
        const auto start = std::chrono::steady_clock::now();
        result = kestrivan::algorithms::detectFeaturesFromSource(
            sizes,
            [](std::uint64_t index) {
                FeatureDetectionInput input;
                input.gray = images()[index];
                input.source_bytes = input.gray.byteSize();
                return input;
            },
            [&](std::uint64_t, DetectedImageFeatures features) { keypoints += features.keypoints.size(); }, config,
            {}, 4, 8);
        wall = secondsSince(start);
    }
    double busiest = 0.0;
    for (const auto& worker : result.workers) {
        busiest = std::max(busiest, worker.active_seconds);
    }
    const double workers = static_cast<double>(result.workers.size());
    const double single_sum_wall = workers * kImages / (single.setup_seconds + single.cold_detect_seconds);
    const double single_sum_steady = workers * kImages / single.cold_detect_seconds;
    const double streamed = kImages / wall;
    const double steady = busiest > 0.0 ? kImages / busiest : 0.0;
    state.counters["streamed_images_per_s"] = streamed;
    state.counters["steady_images_per_s"] = steady;
    state.counters["single_sum_images_per_s"] = single_sum_wall;
    state.counters["single_sum_steady_images_per_s"] = single_sum_steady;
    state.counters["single_warm_images_per_s"] = kImages / single.warm_detect_seconds;
    state.counters["ratio_wall"] = streamed / single_sum_wall;
    state.counters["ratio_steady"] = steady / single_sum_steady;
    state.counters["io_wall_active_seconds"] = result.io_wall_active_seconds;
    state.counters["wall_seconds"] = wall;
    state.counters["keypoints_per_image"] = static_cast<double>(keypoints) / kImages;
}
BENCHMARK(BM_StreamedDetection)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
