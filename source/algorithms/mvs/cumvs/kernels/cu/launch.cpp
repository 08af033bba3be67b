#include "algorithms/mvs/cumvs/kernels/cu/launch.h"

#include <cstdint>

#include "algorithms/mvs/cumvs/internal/kernel_specialization.h"
#include "algorithms/mvs/cumvs/kernels/cu/device_launchers.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/cuda/cuda_checks.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::cumvs::internal {
namespace {

namespace device = kernels::cuda;

CUstream_st* activeStream() { return gpu::Context().cudaStream(); }

void checkCost(const KernelParams& p, const FloatBuffer& cost) {
    RASSERT(cost.number() >= static_cast<std::size_t>(p.width) * p.height, cost.number());
}

SplitDispatch splitOf(const NeighborDispatch& q) { return {q.first_row, q.rows, q.color, q.offset, q.stride}; }

void validateSplitLaunch(const KernelParams& p, const SplitDispatch& q, const SceneBuffer& scene,
                         const FloatBuffer& z, const FloatBuffer& n, const FloatBuffer& c) {
    validateLaunch(p, scene, z, n);
    validateSplit(p, q, c);
}

void validateNeighborLaunch(const KernelParams& p, const NeighborDispatch& q, const SceneBuffer& scene,
                            const FloatBuffer& z, const FloatBuffer& n, const FloatBuffer& c) {
    validateSplitLaunch(p, splitOf(q), scene, z, n, c);
    validateNeighbor(p, q);
}

}  // namespace

void validateLaunch(const KernelParams& p, const SceneBuffer& scene, const FloatBuffer& z, const FloatBuffer& n) {
    RASSERT(p.width > 0 && p.height > 0 && p.views >= 2 && p.views <= 21, p.width, p.height, p.views);
    const std::size_t pixels = static_cast<std::size_t>(p.width) * static_cast<std::size_t>(p.height);
    RASSERT(scene.number() >= 1 && z.number() >= pixels && n.number() >= 3 * pixels, pixels, z.number(), n.number());
    const gpu::Context context;
    RASSERT(context.type() == gpu::Context::TypeCUDA, context.type());
}

void validateSplit(const KernelParams& p, const SplitDispatch& q, const FloatBuffer& c) {
    RASSERT(q.rows>0 && q.color<=1 && q.first_row<std::uint32_t(p.height) && q.rows<=std::uint32_t(p.height)-q.first_row && std::size_t((p.width+1)/2)*q.rows<=q.stride && q.offset>=std::size_t(p.width)*p.height && c.number()>=q.offset+std::size_t(q.stride)*CUMVS_SPLIT_WORDS,
            q.first_row, q.rows, q.stride, q.offset, c.number());
}

void validateNeighbor(const KernelParams& p, const NeighborDispatch& q) {
    RASSERT(q.source<std::uint32_t(p.views-1)&&q.phase<=CUMVS_NEIGHBOR_REFINEMENT, q.source, q.phase, p.views);
}

void initialize(const KernelParams& p, const SceneBuffer& scene, FloatBuffer& z, FloatBuffer& n) {
    validateLaunch(p, scene, z, n);
    CUstream_st* stream = activeStream();
    device::launchInitialize(stream, scene.cuptr(), z.cuptr(), n.cuptr(), p);
    cuda::synchronizeAfterLaunch(stream, __LINE__);
}

void initialCost(const KernelParams& p, const SceneBuffer& scene, const FloatBuffer& z, const FloatBuffer& n,
                 FloatBuffer& c, bool native) {
    validateLaunch(p, scene, z, n);
    checkCost(p, c);
    const int variant = selectKernelVariant(native ? 1U : 0U, p.geometric);
    CUstream_st* stream = activeStream();
    device::launchInitialCost(stream, variant, scene.cuptr(), z.cuptr(), n.cuptr(), c.cuptr(), p);
    cuda::synchronizeAfterLaunch(stream, __LINE__);
}

template <int Color>
void propagate(const KernelParams& p, const SceneBuffer& scene, FloatBuffer& z, FloatBuffer& n, FloatBuffer& c,
               bool native) {
    validateLaunch(p, scene, z, n);
    checkCost(p, c);
    const int variant = selectKernelVariant(native ? 1U : 0U, p.geometric);
    CUstream_st* stream = activeStream();
    visitKernelVariant(variant, [&](auto, auto) {
        device::launchPropagate(stream, Color, variant, scene.cuptr(), z.cuptr(), n.cuptr(), c.cuptr(), p);
    });
    cuda::synchronizeAfterLaunch(stream, __LINE__);
}

template void propagate<0>(const KernelParams&, const SceneBuffer&, FloatBuffer&, FloatBuffer&, FloatBuffer&, bool);
template void propagate<1>(const KernelParams&, const SceneBuffer&, FloatBuffer&, FloatBuffer&, FloatBuffer&, bool);

void photoPropagation(const KernelParams& p, const SplitDispatch& q, const SceneBuffer& scene, const FloatBuffer& z,
                      const FloatBuffer& n, FloatBuffer& c) {
    validateSplitLaunch(p, q, scene, z, n, c);
    CUstream_st* stream = activeStream();
    device::launchPhotoPropagation(stream, scene.cuptr(), z.cuptr(), n.cuptr(), c.cuptr(), p, q);
    cuda::synchronizeAfterLaunch(stream, __LINE__);
}

void geometryPropagation(const KernelParams& p, const SplitDispatch& q, const SceneBuffer& scene,
                         const FloatBuffer& z, const FloatBuffer& n, FloatBuffer& c) {
    validateSplitLaunch(p, q, scene, z, n, c);
    CUstream_st* stream = activeStream();
    device::launchGeometryPropagation(stream, scene.cuptr(), c.cuptr(), p, q);
    cuda::synchronizeAfterLaunch(stream, __LINE__);
}

void photoRefinement(const KernelParams& p, const SplitDispatch& q, const SceneBuffer& scene, const FloatBuffer& z,
                     const FloatBuffer& n, FloatBuffer& c) {
    validateSplitLaunch(p, q, scene, z, n, c);
    CUstream_st* stream = activeStream();
    device::launchPhotoRefinement(stream, scene.cuptr(), c.cuptr(), p, q);
    cuda::synchronizeAfterLaunch(stream, __LINE__);
}

void geometryRefinement(const KernelParams& p, const SplitDispatch& q, const SceneBuffer& scene, FloatBuffer& z,
                        FloatBuffer& n, FloatBuffer& c) {
    validateSplitLaunch(p, q, scene, z, n, c);
    CUstream_st* stream = activeStream();
    device::launchGeometryRefinement(stream, scene.cuptr(), z.cuptr(), n.cuptr(), c.cuptr(), p, q);
    cuda::synchronizeAfterLaunch(stream, __LINE__);
}

void neighborPrepare(const KernelParams& p, const NeighborDispatch& q, const SceneBuffer& scene,
                     const FloatBuffer& z, const FloatBuffer& n, FloatBuffer& c) {
    validateNeighborLaunch(p, q, scene, z, n, c);
    CUstream_st* stream = activeStream();
    device::launchNeighborPrepare(stream, scene.cuptr(), z.cuptr(), n.cuptr(), c.cuptr(), p, q);
    cuda::synchronizeAfterLaunch(stream, __LINE__);
}

void neighborPhoto(const KernelParams& p, const NeighborDispatch& q, const SceneBuffer& scene, const FloatBuffer& z,
                   const FloatBuffer& n, FloatBuffer& c) {
    validateNeighborLaunch(p, q, scene, z, n, c);
    CUstream_st* stream = activeStream();
    device::launchNeighborPhoto(stream, scene.cuptr(), c.cuptr(), p, q);
    cuda::synchronizeAfterLaunch(stream, __LINE__);
}

void neighborGeometry(const KernelParams& p, const NeighborDispatch& q, const SceneBuffer& scene,
                      const FloatBuffer& z, const FloatBuffer& n, FloatBuffer& c) {
    validateNeighborLaunch(p, q, scene, z, n, c);
    CUstream_st* stream = activeStream();
    device::launchNeighborGeometry(stream, scene.cuptr(), c.cuptr(), p, q);
    cuda::synchronizeAfterLaunch(stream, __LINE__);
}

void neighborFinish(const KernelParams& p, const NeighborDispatch& q, const SceneBuffer& scene, FloatBuffer& z,
                    FloatBuffer& n, FloatBuffer& c) {
    validateNeighborLaunch(p, q, scene, z, n, c);
    CUstream_st* stream = activeStream();
    device::launchNeighborFinish(stream, scene.cuptr(), z.cuptr(), n.cuptr(), c.cuptr(), p, q);
    cuda::synchronizeAfterLaunch(stream, __LINE__);
}

}  // namespace kestrivan::algorithms::mvs::cumvs::internal
