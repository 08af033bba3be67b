#pragma once

// A scene that stays resident on the GPU while its renderer holds another
// one: further references to the renderer's three scene buffers, so the
// memory lives while either the renderer or the handle holds it. A handle
// can move a scene between viewers of one renderer without a second upload,
// never to another renderer.

#include <cstdint>

#include "base/gpu/libgpu/shared_device_buffer.h"

namespace kestrivan::algorithms::gaussian_splatting {

class GaussianSplatRenderer;

class GaussianSplatResidentScene {
public:
    virtual ~GaussianSplatResidentScene();
};

namespace renderer {

struct ResidentSceneBuffers final : GaussianSplatResidentScene {
    // Sum of the three buffers' byte sizes when the handle was made.
    std::uint64_t device_bytes = 0;
    // The renderer that made it; never owning.
    const GaussianSplatRenderer* owner = nullptr;
    // 10 floats per splat: mean, rotation w x y z, log scales.
    gpu::shared_device_buffer transforms;
    gpu::shared_device_buffer sh_coeffs;
    gpu::shared_device_buffer raw_opacities;
    std::uint32_t count = 0;
    std::uint32_t sh_degree = 0;
};

} // namespace renderer

// The handle as the ResidentSceneBuffers made by `owner`, with splats; any
// other handle fails "buffers && buffers->owner == owner && buffers->count > 0".
const renderer::ResidentSceneBuffers& checkedResidentScene(const GaussianSplatResidentScene& scene,
                                                           const GaussianSplatRenderer* owner);

} // namespace kestrivan::algorithms::gaussian_splatting
