#pragma once

// Where the splat viewer and the trainer's rendering steps get their
// renderer: CUDA or Vulkan by back end, or as the environment chooses; and
// the size of a scene's parameters in GPU memory, which the viewer compares
// with its budget before an upload.

#include <cstdint>
#include <memory>

#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer.h"
#include "base/gpu/gpu_execution_api.h"

namespace kestrivan::algorithms::gaussian_splatting {

struct GaussianSplatScene;

// Cuda: the device named by KESTRIVAN_CUDA_DEVICE, else the first CUDA
// device. Vulkan: the shared Vulkan context; fails when no hardware Vulkan
// device exists (never falls back to CUDA). Any other value fails.
std::unique_ptr<GaussianSplatRenderer> createGaussianSplatRenderer(base::gpu::GpuExecutionApi api);

// A CUDA renderer on exactly that device.
std::unique_ptr<GaussianSplatRenderer> makeCudaGaussianSplatRenderer(int device);

// Vulkan when KESTRIVAN_VK_RENDERER is exactly "1" and a hardware Vulkan
// device exists (without one a warning goes to standard error), else CUDA.
std::unique_ptr<GaussianSplatRenderer> createGaussianSplatRendererFromEnvironment();

// Bytes of the scene's parameters on the GPU: per splat one float per colour
// coefficient plus 11 (mean, rotation, log scales, opacity logit).
std::uint64_t gaussianSplatViewerParameterBytes(const GaussianSplatScene& scene);

} // namespace kestrivan::algorithms::gaussian_splatting
