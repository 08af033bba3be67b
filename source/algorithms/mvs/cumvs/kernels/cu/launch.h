#pragma once

// Checked launches of the CUDA depth kernels. Each runs on the CUDA stream of
// the calling thread's active gpu::Context, checks its inputs before
// anything is queued (a failed check launches nothing), queues the kernel
// and queries the launch status (cuda::synchronizeAfterLaunch). Every
// function checks the scene, z and n sizes even when its kernel does not
// read them.

#include <cstddef>

#include "algorithms/mvs/cumvs/internal/kernel_interface.h"
#include "base/gpu/libgpu/shared_device_buffer.h"

namespace kestrivan::algorithms::mvs::cumvs::internal {

using SceneBuffer = gpu::shared_device_buffer_typed<KernelScene>;
using FloatBuffer = gpu::shared_device_buffer_typed<float>;

// Views 2..21, a scene record, width x height depths and 3 floats of normal
// per pixel, and an active CUDA context.
void validateLaunch(const KernelParams& p, const SceneBuffer& scene, const FloatBuffer& z, const FloatBuffer& n);
// A chunk inside the raster whose scratch fits behind the per-pixel costs.
void validateSplit(const KernelParams& p, const SplitDispatch& q, const FloatBuffer& c);
void validateNeighbor(const KernelParams& p, const NeighborDispatch& q);

void initialize(const KernelParams& p, const SceneBuffer& scene, FloatBuffer& z, FloatBuffer& n);
void initialCost(const KernelParams& p, const SceneBuffer& scene, const FloatBuffer& z, const FloatBuffer& n,
                 FloatBuffer& c, bool native);
// One function per colour: 0 black (x + y even), 1 red.
template <int Color>
void propagate(const KernelParams& p, const SceneBuffer& scene, FloatBuffer& z, FloatBuffer& n, FloatBuffer& c,
               bool native);

void photoPropagation(const KernelParams& p, const SplitDispatch& q, const SceneBuffer& scene, const FloatBuffer& z,
                      const FloatBuffer& n, FloatBuffer& c);
void geometryPropagation(const KernelParams& p, const SplitDispatch& q, const SceneBuffer& scene,
                         const FloatBuffer& z, const FloatBuffer& n, FloatBuffer& c);
void photoRefinement(const KernelParams& p, const SplitDispatch& q, const SceneBuffer& scene, const FloatBuffer& z,
                     const FloatBuffer& n, FloatBuffer& c);
void geometryRefinement(const KernelParams& p, const SplitDispatch& q, const SceneBuffer& scene, FloatBuffer& z,
                        FloatBuffer& n, FloatBuffer& c);

void neighborPrepare(const KernelParams& p, const NeighborDispatch& q, const SceneBuffer& scene,
                     const FloatBuffer& z, const FloatBuffer& n, FloatBuffer& c);
void neighborPhoto(const KernelParams& p, const NeighborDispatch& q, const SceneBuffer& scene, const FloatBuffer& z,
                   const FloatBuffer& n, FloatBuffer& c);
void neighborGeometry(const KernelParams& p, const NeighborDispatch& q, const SceneBuffer& scene,
                      const FloatBuffer& z, const FloatBuffer& n, FloatBuffer& c);
void neighborFinish(const KernelParams& p, const NeighborDispatch& q, const SceneBuffer& scene, FloatBuffer& z,
                    FloatBuffer& n, FloatBuffer& c);

}  // namespace kestrivan::algorithms::mvs::cumvs::internal
