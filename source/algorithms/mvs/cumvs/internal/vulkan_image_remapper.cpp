// The Vulkan image remapper: the uniform travels as the 128-byte push block;
// it holds the Vulkan context mutex for its whole life, like the Vulkan
// solve back end, sharing the thread's hold with it.

#include <cstdint>
#include <memory>

#include "algorithms/mvs/cumvs/internal/image_remap_backend.h"
#include "algorithms/mvs/cumvs/internal/vulkan_context_lease.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/rassert/rassert.h"
#include "kestrivan_mvs_image_remap_vk_programs.h"

namespace kestrivan::algorithms::mvs::cumvs::internal {
namespace {

class VulkanImageRemapper final : public ImageRemapBackend {
public:
    VulkanImageRemapper(std::uint64_t maximum_source_pixels, std::uint64_t maximum_target_pixels,
                        const DepthEstimatorOptions& options)
        : lease_(options.vulkan_device_id), program_(avk2::programs::program_005_image_remap_comp) {
        requireStorageBufferRange(lease_.context(), "source", 4 * maximum_source_pixels);
        requireStorageBufferRange(lease_.context(), "target", 4 * maximum_target_pixels);
        source_.resizeN(maximum_source_pixels);
        source_valid_.resizeN(maximum_source_pixels);
        target_.resizeN(maximum_target_pixels);
        target_valid_.resizeN(maximum_target_pixels);
    }

    ~VulkanImageRemapper() override {
        try {
            lease_.activate();
            lease_.context().vk()->flushPendingLaunches();
        } catch (...) {
            // Teardown must not throw.
        }
    }

    ImageRemapResult remap(const ImageRemapRequest& request, const RemapUniform& uniform) override {
        lease_.activate();
        const std::size_t sourceCount = std::size_t(uniform.source_width) * uniform.source_height;
        const std::size_t targetCount = std::size_t(uniform.target_width) * uniform.target_height;
        RASSERT(sourceCount<=source_.number() && targetCount<=target_.number(), sourceCount, targetCount,
                source_.number(), target_.number());
        source_.writeN(request.source_rgb.data(), sourceCount);
        source_valid_.writeN(request.source_valid.data(), sourceCount);
        program_.exec(avk2::PushConstant(uniform), gpu::WorkSize(16, 16, uniform.target_width, uniform.target_height),
                      source_, source_valid_, target_, target_valid_);
        lease_.activate();
        lease_.context().vk()->flushPendingLaunches();
        ImageRemapResult result;
        result.rgb.resize(targetCount);
        result.valid.resize(targetCount);
        target_.readN(result.rgb.data(), targetCount);
        target_valid_.readN(result.valid.data(), targetCount);
        return result;
    }

    void releaseThreadContext() override { gpu::Context::clearActive(); }

private:
    // First member: released last, after the program and the buffers.
    VulkanContextLease lease_;
    avk2::KernelSource program_;
    gpu::shared_device_buffer_typed<std::uint32_t> source_;
    gpu::shared_device_buffer_typed<std::uint32_t> source_valid_;
    gpu::shared_device_buffer_typed<std::uint32_t> target_;
    gpu::shared_device_buffer_typed<std::uint32_t> target_valid_;
};

}  // namespace

std::unique_ptr<ImageRemapBackend> makeVulkanImageRemapper(std::uint64_t maximum_source_pixels,
                                                           std::uint64_t maximum_target_pixels,
                                                           const DepthEstimatorOptions& options) {
    return std::make_unique<VulkanImageRemapper>(maximum_source_pixels, maximum_target_pixels, options);
}

}  // namespace kestrivan::algorithms::mvs::cumvs::internal
