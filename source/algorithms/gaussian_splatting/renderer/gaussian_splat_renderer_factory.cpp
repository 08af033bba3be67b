#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_factory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "algorithms/gaussian_splatting/gaussian_splat_scene.h"
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_vulkan.h"
#include "base/rassert/rassert.h"

#if KESTRIVAN_HAVE_CUDA
#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer_cuda.h"
#endif

namespace kestrivan::algorithms::gaussian_splatting {

namespace {

// A program built without the CUDA toolkit has no CUDA renderer to offer.
std::unique_ptr<GaussianSplatRenderer> newCudaRenderer(const int* device) {
#if KESTRIVAN_HAVE_CUDA
    if (device != nullptr) {
        return std::make_unique<renderer::CudaGaussianSplatRenderer>(*device);
    }
    return std::make_unique<renderer::CudaGaussianSplatRenderer>();
#else
    (void)device;
    RASSERT(false, "CUDA renderer is not part of this build");
    return nullptr;
#endif
}

} // namespace

std::unique_ptr<GaussianSplatRenderer> createGaussianSplatRenderer(base::gpu::GpuExecutionApi api) {
    switch (api) {
        case base::gpu::GpuExecutionApi::Cuda:
            return newCudaRenderer(nullptr);
        case base::gpu::GpuExecutionApi::Vulkan:
            RASSERT(renderer::VulkanGaussianSplatRenderer::isVulkanAvailable(),
                    "Vulkan renderer was selected explicitly but is unavailable");
            return std::make_unique<renderer::VulkanGaussianSplatRenderer>();
    }
    RASSERT(false, "Gaussian splat renderer received an invalid GPU API");
    return nullptr;
}

std::unique_ptr<GaussianSplatRenderer> makeCudaGaussianSplatRenderer(int device) {
    return newCudaRenderer(&device);
}

std::unique_ptr<GaussianSplatRenderer> createGaussianSplatRendererFromEnvironment() {
    const char* const value = std::getenv("KESTRIVAN_VK_RENDERER");
    if (value != nullptr && std::strcmp(value, "1") == 0) {
        if (renderer::VulkanGaussianSplatRenderer::isVulkanAvailable()) {
            return std::make_unique<renderer::VulkanGaussianSplatRenderer>();
        }
        std::fputs("WARNING: KESTRIVAN_VK_RENDERER=1 but no Vulkan device found; falling back to CUDA renderer.\n",
                   stderr);
        std::fflush(stderr);
    }
    return newCudaRenderer(nullptr);
}

std::uint64_t gaussianSplatViewerParameterBytes(const GaussianSplatScene& scene) {
    RASSERT(scene.splatCount() <= std::numeric_limits<std::uint32_t>::max(), scene.splatCount());
    return static_cast<std::uint64_t>(scene.splatCount()) * (shScalarsPerSplat(scene) + 11U) * 4U;
}

} // namespace kestrivan::algorithms::gaussian_splatting
