#pragma once

// The GPU back end that matching dispatch uses on the calling thread. Every
// thread starts on CUDA; a GPU worker selects its device's back end for the
// work it runs and restores the previous value when that work ends, so
// threads of different back ends can match at the same time.

#include "base/gpu/gpu_execution_api.h"

namespace kestrivan::algorithms {

// Stores `api` and returns the previous value, to be handed back to
// restoreThreadGpuExecutionApi.
base::gpu::GpuExecutionApi setThreadGpuExecutionApi(base::gpu::GpuExecutionApi api);
void restoreThreadGpuExecutionApi(base::gpu::GpuExecutionApi saved);
void assignThreadGpuExecutionApi(base::gpu::GpuExecutionApi api);
base::gpu::GpuExecutionApi threadGpuExecutionApi();

// Only Vulkan selects the Vulkan back end; every other value selects CUDA.
bool threadUsesVulkanMatching();

}  // namespace kestrivan::algorithms
