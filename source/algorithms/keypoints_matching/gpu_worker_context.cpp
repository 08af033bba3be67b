#include "algorithms/keypoints_matching/gpu_worker_context.h"

#include <atomic>
#include <limits>
#include <optional>
#include <stdexcept>

#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/rassert/rassert.h"

#ifdef KESTRIVAN_HAVE_CUDA
#include "base/gpu/libgpu/cuda/cuda_device_scope.h"
#endif

namespace kestrivan::algorithms {
namespace {

std::atomic<std::uint64_t> contexts_created{0};
std::atomic<std::uint64_t> contexts_destroyed{0};
std::atomic<std::uint64_t> contexts_live{0};

}  // namespace

class GpuWorkerContext::Impl {
public:
    explicit Impl(const GpuWorkerDevice& device) {
        if (device.gpu_api == base::gpu::GpuExecutionApi::Cuda) {
            RASSERT(device.backend_device_id <= static_cast<std::uint64_t>(std::numeric_limits<int>::max()),
                    device.backend_device_id);
#ifdef KESTRIVAN_HAVE_CUDA
            cuda_scope_.emplace(static_cast<int>(device.backend_device_id));
#else
            throw std::runtime_error("CUDA worker context requested but the CUDA back end is not built");
#endif
        } else if (device.gpu_api == base::gpu::GpuExecutionApi::Vulkan) {
            vulkan_lease_.emplace(device.backend_device_id);
        } else {
            RASSERT(false, static_cast<std::int32_t>(device.gpu_api), device.name);
        }
        contexts_created.fetch_add(1, std::memory_order_relaxed);
        contexts_live.fetch_add(1, std::memory_order_relaxed);
        counted_ = true;
    }

    ~Impl() {
        vulkan_lease_.reset();
        if (counted_) {
            contexts_live.fetch_sub(1, std::memory_order_relaxed);
            contexts_destroyed.fetch_add(1, std::memory_order_relaxed);
        }
#ifdef KESTRIVAN_HAVE_CUDA
        cuda_scope_.reset();
#endif
    }

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

private:
#ifdef KESTRIVAN_HAVE_CUDA
    std::optional<cuda::CudaDeviceScope> cuda_scope_;
#endif
    std::optional<avk2::VulkanWorkerContextGuard> vulkan_lease_;
    bool counted_ = false;
};

GpuWorkerContext::GpuWorkerContext() = default;
GpuWorkerContext::GpuWorkerContext(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
GpuWorkerContext::~GpuWorkerContext() = default;
GpuWorkerContext::GpuWorkerContext(GpuWorkerContext&&) noexcept = default;
GpuWorkerContext& GpuWorkerContext::operator=(GpuWorkerContext&&) noexcept = default;

GpuWorkerContext makeGpuWorkerContext(const GpuWorkerDevice& device) {
    return GpuWorkerContext(std::make_unique<GpuWorkerContext::Impl>(device));
}

GpuWorkerContextCounters gpuWorkerContextCounters() {
    return {contexts_created.load(std::memory_order_relaxed), contexts_destroyed.load(std::memory_order_relaxed),
            contexts_live.load(std::memory_order_relaxed)};
}

}  // namespace kestrivan::algorithms
