// The CUDA image remapper: the uniform in a device buffer, source and target
// words in buffers sized once, the kernel queued on the context's stream.

#include <cstdint>
#include <memory>

#include "algorithms/mvs/cumvs/internal/image_remap_backend.h"
#include "base/gpu/libgpu/context.h"
#include "base/rassert/rassert.h"

#if KESTRIVAN_HAVE_CUDA
#include "algorithms/mvs/cumvs/kernels/cu/image_remap_launcher.h"
#include "base/gpu/libgpu/cuda/cuda_checks.h"
#include "base/gpu/libgpu/cuda/cuda_synchronize.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#endif

namespace kestrivan::algorithms::mvs::cumvs::internal {

#if KESTRIVAN_HAVE_CUDA
namespace {

class CudaImageRemapper final : public ImageRemapBackend {
public:
    CudaImageRemapper(std::uint64_t maximum_source_pixels, std::uint64_t maximum_target_pixels, int ordinal) {
        context_.initCuda(ordinal, gpu::Context::CudaContextRuntime);
        context_.switchTo();
        uniform_.resizeN(1);
        source_.resizeN(maximum_source_pixels);
        source_valid_.resizeN(maximum_source_pixels);
        target_.resizeN(maximum_target_pixels);
        target_valid_.resizeN(maximum_target_pixels);
    }

    ~CudaImageRemapper() override {
        try {
            context_.switchTo();
            gpu::cuda::synchronizeCudaContext(context_);
        } catch (...) {
            // Teardown must not throw.
        }
    }

    ImageRemapResult remap(const ImageRemapRequest& request, const RemapUniform& uniform) override {
        context_.switchTo();
        const std::size_t sourceCount = std::size_t(uniform.source_width) * uniform.source_height;
        const std::size_t targetCount = std::size_t(uniform.target_width) * uniform.target_height;
        RASSERT(sourceCount<=source_.number() && targetCount<=target_.number(), sourceCount, targetCount,
                source_.number(), target_.number());
        uniform_.writeN(&uniform, 1);
        source_.writeN(request.source_rgb.data(), sourceCount);
        source_valid_.writeN(request.source_valid.data(), sourceCount);
        kernels::cuda::launchImageRemap(context_.cudaStream(), uniform_.cuptr(), source_.cuptr(),
                                        source_valid_.cuptr(), target_.cuptr(), target_valid_.cuptr(),
                                        static_cast<int>(uniform.target_width),
                                        static_cast<int>(uniform.target_height));
        ::cuda::synchronizeAfterLaunch(context_.cudaStream(), __LINE__);
        gpu::cuda::synchronizeCudaContext(context_);
        ImageRemapResult result;
        result.rgb.resize(targetCount);
        result.valid.resize(targetCount);
        target_.readN(result.rgb.data(), targetCount);
        target_valid_.readN(result.valid.data(), targetCount);
        return result;
    }

    void releaseThreadContext() override { gpu::Context::clearActive(); }

private:
    gpu::Context context_;
    gpu::shared_device_buffer_typed<RemapUniform> uniform_;
    gpu::shared_device_buffer_typed<std::uint32_t> source_;
    gpu::shared_device_buffer_typed<std::uint32_t> source_valid_;
    gpu::shared_device_buffer_typed<std::uint32_t> target_;
    gpu::shared_device_buffer_typed<std::uint32_t> target_valid_;
};

}  // namespace
#endif

std::unique_ptr<ImageRemapBackend> makeCudaImageRemapper(std::uint64_t maximum_source_pixels,
                                                         std::uint64_t maximum_target_pixels, int ordinal) {
    RASSERT(ordinal>=0, ordinal);
#if KESTRIVAN_HAVE_CUDA
    return std::make_unique<CudaImageRemapper>(maximum_source_pixels, maximum_target_pixels, ordinal);
#else
    (void)maximum_source_pixels;
    (void)maximum_target_pixels;
    // Built without the CUDA back end: fails as a machine without the driver.
    gpu::Context context;
    context.initCuda(ordinal, gpu::Context::CudaContextRuntime);
    return nullptr;
#endif
}

}  // namespace kestrivan::algorithms::mvs::cumvs::internal
