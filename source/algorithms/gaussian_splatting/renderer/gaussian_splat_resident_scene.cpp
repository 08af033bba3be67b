#include "algorithms/gaussian_splatting/renderer/gaussian_splat_resident_scene.h"

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {

GaussianSplatResidentScene::~GaussianSplatResidentScene() = default;

const renderer::ResidentSceneBuffers& checkedResidentScene(const GaussianSplatResidentScene& scene,
                                                           const GaussianSplatRenderer* owner) {
    const auto* buffers = dynamic_cast<const renderer::ResidentSceneBuffers*>(&scene);
    RASSERT(buffers && buffers->owner == owner && buffers->count > 0, static_cast<const void*>(owner),
            buffers != nullptr ? buffers->count : 0U);
    return *buffers;
}

} // namespace kestrivan::algorithms::gaussian_splatting
