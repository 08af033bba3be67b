#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"

namespace kestrivan::algorithms {
namespace {

thread_local base::gpu::GpuExecutionApi thread_gpu_execution_api = base::gpu::GpuExecutionApi::Cuda;

}  // namespace

base::gpu::GpuExecutionApi setThreadGpuExecutionApi(base::gpu::GpuExecutionApi api) {
    const base::gpu::GpuExecutionApi previous = thread_gpu_execution_api;
    thread_gpu_execution_api = api;
    return previous;
}

void restoreThreadGpuExecutionApi(base::gpu::GpuExecutionApi saved) {
    thread_gpu_execution_api = saved;
}

void assignThreadGpuExecutionApi(base::gpu::GpuExecutionApi api) {
    thread_gpu_execution_api = api;
}

base::gpu::GpuExecutionApi threadGpuExecutionApi() {
    return thread_gpu_execution_api;
}

bool threadUsesVulkanMatching() {
    return thread_gpu_execution_api == base::gpu::GpuExecutionApi::Vulkan;
}

}  // namespace kestrivan::algorithms
