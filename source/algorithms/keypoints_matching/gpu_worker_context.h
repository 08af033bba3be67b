#pragma once

// The device binding of one GPU worker thread: the thread's current CUDA
// device, or a reference to the thread's Vulkan worker context. Opened as
// the first step of a worker's thread body and closed on the same thread
// when the worker ends.

#include <cstdint>
#include <memory>

#include "algorithms/keypoints_matching/gpu_worker_execution.h"

namespace kestrivan::algorithms {

class GpuWorkerContext {
public:
    class Impl;

    GpuWorkerContext();
    explicit GpuWorkerContext(std::unique_ptr<Impl> impl);
    ~GpuWorkerContext();
    GpuWorkerContext(GpuWorkerContext&&) noexcept;
    GpuWorkerContext& operator=(GpuWorkerContext&&) noexcept;

private:
    std::unique_ptr<Impl> impl_;
};

// Process-wide counts of worker contexts, for leak checks.
struct GpuWorkerContextCounters {
    std::uint64_t created = 0;
    std::uint64_t destroyed = 0;
    std::uint64_t live = 0;
};

// Binds the calling thread to the device. A failure releases whatever was
// taken and counts nothing.
GpuWorkerContext makeGpuWorkerContext(const GpuWorkerDevice& device);

GpuWorkerContextCounters gpuWorkerContextCounters();

}  // namespace kestrivan::algorithms
