#include "algorithms/gaussian_splatting/renderer/gaussian_splat_renderer.h"

namespace kestrivan::algorithms::gaussian_splatting {

GaussianSplatRenderer::~GaussianSplatRenderer() = default;

bool GaussianSplatRenderer::copyLastRenderToGlInterop(gpu::cuda::GlInteropPixelBuffer& /*pixel_buffer*/,
                                                      std::string* reason) {
    if (reason != nullptr) {
        *reason = kRenderBackendHasNoCudaGlInterop;
    }
    return false;
}

} // namespace kestrivan::algorithms::gaussian_splatting
