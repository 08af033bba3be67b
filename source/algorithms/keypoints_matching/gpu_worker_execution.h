#pragma once

// The arrangement of GPU stages (detection, quantisation, the three matching
// stages) over worker threads: one or two workers per selected GPU, their
// names and scheduling weights, the stage names, and the per-device
// telemetry summary each stage prints when it ends.

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/gpu/gpu_execution_api.h"
#include "base/parallel/indexed_worker_pipeline.h"

namespace kestrivan::algorithms {

// One selected GPU.
struct GpuWorkerDevice {
    base::gpu::GpuExecutionApi gpu_api = base::gpu::GpuExecutionApi::Cuda;
    // The CUDA device ordinal, or the Vulkan device identifier of the shared
    // Vulkan context layer.
    std::uint64_t backend_device_id = 0;
    std::string name;  // used in worker names and telemetry lines
    // Relative throughput for work assignment; 0 and 1 both mean 1.
    std::uint64_t weight = 1;
};

enum class GpuWorkerProgressStage : std::int32_t {
    Detection = 0,
    BasicMatching = 1,
    BasicFirstMatching = 2,
    BasicSupplementalMatching = 3,
    CoarseMatching = 4,
    FineMatching = 5,
    Quantization = 6,
};

// Copyable; a copy shares the stop token's state.
struct GpuWorkerExecutionConfig {
    // In the interface's order. The matchers run on the calling thread when
    // the list is empty; the streamed driver requires at least one device.
    std::vector<GpuWorkerDevice> devices;
    std::uint32_t gpu_workers_per_device = 1;  // 1 or 2
    std::uint64_t queue_capacity_per_worker = 4;
    std::stop_token cancellation;
    // (stage, completed, total) in the stage's units (images, pairs); may be empty.
    std::function<void(GpuWorkerProgressStage, std::uint64_t, std::uint64_t)> progress;
};

// What one worker did in one stage.
struct GpuStageWorkerTelemetry {
    std::string stage;  // the caller's label, e.g. "streamed_pairs"
    std::string device_name;
    base::gpu::GpuExecutionApi gpu_api = base::gpu::GpuExecutionApi::Cuda;
    std::uint64_t backend_device_id = 0;
    std::uint64_t worker_index = 0;
    std::uint64_t completed_items = 0;
    // For matching: the product of the two images' descriptor rows per pair.
    std::uint64_t completed_work_units = 0;
    double active_seconds = 0.0;
    double pop_wait_seconds = 0.0;
    double push_wait_seconds = 0.0;
};

// gpu_workers_per_device consecutive workers per device, named after the
// device ("GPU0-worker0", "GPU0-worker1"), with the device index as group.
std::vector<base::parallel::IndexedWorkerSpec> buildGpuWorkerSpecs(const GpuWorkerExecutionConfig& config);

// One weight per worker spec: its device's weight, at least 1.
std::vector<std::uint64_t> buildGpuWorkerWeights(const GpuWorkerExecutionConfig& config);

// "detection", "basic_matching", ... ; "invalid" for any other value.
std::string_view gpuWorkerProgressStageName(GpuWorkerProgressStage stage);

// One row per worker of a finished pipeline, in the same order, with the
// device's name, API and number found through the worker's group index.
std::vector<GpuStageWorkerTelemetry> makeGpuStageTelemetry(
    std::string_view stage, const GpuWorkerExecutionConfig& config,
    const std::vector<base::parallel::IndexedWorkerTelemetry>& workers);

// The "stage=gpu_worker_summary" lines of one stage, one per device ordered
// by (API, device number), without line ends.
std::vector<std::string> gpuStageTelemetryLogLines(std::string_view stage,
                                                   const std::vector<GpuStageWorkerTelemetry>& rows);

}  // namespace kestrivan::algorithms
