// The four split passes of one colour over a chunk of rows, handing their
// words on through the scratch behind the cost buffer.

#include "algorithms/mvs/cumvs/kernels/cu/device_access.cuh"
#include "algorithms/mvs/cumvs/kernels/cu/device_launchers.h"

namespace kestrivan_cumvs_cuda_detail {

using namespace kestrivan::algorithms::mvs::cumvs::kernels;
using namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda;

// The thread's pixel and scratch words; false when the thread has none.
__device__ inline bool splitPixel(const KernelParams& p, const SplitDispatch& q, float* c, int& x, int& y,
                                  BufferScratch& s) {
    const int gx = blockIdx.x * blockDim.x + threadIdx.x;
    const int gy = blockIdx.y * blockDim.y + threadIdx.y;
    if (!checkerboardPixel(p, q.first_row, q.rows, q.color, gx, gy, x, y)) {
        return false;
    }
    s = BufferScratch{c, q.offset, q.stride, scratchEntry(p.width, gy, x)};
    return true;
}

__device__ inline int splitTileY(const SplitDispatch& q) {
    return static_cast<int>(q.first_row) + static_cast<int>(blockIdx.y) * kBlockSide - kPatchRadius;
}

__global__ void photoPropagationKernel(const KernelScene* scene, const float* z, const Vec_<float, 3>* n, float* c,
                                       KernelParams p, SplitDispatch q) {
    __shared__ float tile[kTileRows * kTileStride];
    const int x0 = checkerboardTileX();
    const int y0 = splitTileY(q);
    loadReferenceTile(scene, tile, x0, y0, kTileStride);
    int x = 0;
    int y = 0;
    BufferScratch s{};
    if (!splitPixel(p, q, c, x, y, s)) {
        return;
    }
    const DeviceAccess access{scene, tile, x0, y0};
    photoPropagationPixel(access, *scene, p, z, reinterpret_cast<const float*>(n), c, x, y, s);
}

__global__ void geometryPropagationKernel(const KernelScene* scene, float* c, KernelParams p, SplitDispatch q) {
    int x = 0;
    int y = 0;
    BufferScratch s{};
    if (!splitPixel(p, q, c, x, y, s)) {
        return;
    }
    const DeviceAccess access{scene, nullptr, 0, 0};
    geometryPropagationPixel(access, *scene, p, x, y, s);
}

__global__ void photoRefinementKernel(const KernelScene* scene, float* c, KernelParams p, SplitDispatch q) {
    __shared__ float tile[kTileRows * kTileStride];
    const int x0 = checkerboardTileX();
    const int y0 = splitTileY(q);
    loadReferenceTile(scene, tile, x0, y0, kTileStride);
    int x = 0;
    int y = 0;
    BufferScratch s{};
    if (!splitPixel(p, q, c, x, y, s)) {
        return;
    }
    const DeviceAccess access{scene, tile, x0, y0};
    photoRefinementPixel(access, *scene, p, x, y, s);
}

__global__ void geometryRefinementKernel(const KernelScene* scene, float* z, Vec_<float, 3>* n, float* c,
                                         KernelParams p, SplitDispatch q) {
    int x = 0;
    int y = 0;
    BufferScratch s{};
    if (!splitPixel(p, q, c, x, y, s)) {
        return;
    }
    const DeviceAccess access{scene, nullptr, 0, 0};
    geometryRefinementPixel(access, *scene, p, x, y, s, z, reinterpret_cast<float*>(n), c);
}

}  // namespace kestrivan_cumvs_cuda_detail

namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda {

namespace detail = kestrivan_cumvs_cuda_detail;

void launchPhotoPropagation(CUstream_st* stream, const KernelScene* scene, const float* z, const float* n, float* c,
                            KernelParams p, SplitDispatch q) {
    detail::photoPropagationKernel<<<checkerboardGrid(p, q.rows), dim3(kBlockSide, kBlockSide), 0, stream>>>(
        scene, z, reinterpret_cast<const detail::Vec_<float, 3>*>(n), c, p, q);
}

void launchGeometryPropagation(CUstream_st* stream, const KernelScene* scene, float* c, KernelParams p,
                               SplitDispatch q) {
    detail::geometryPropagationKernel<<<checkerboardGrid(p, q.rows), dim3(kBlockSide, kBlockSide), 0, stream>>>(
        scene, c, p, q);
}

void launchPhotoRefinement(CUstream_st* stream, const KernelScene* scene, float* c, KernelParams p, SplitDispatch q) {
    detail::photoRefinementKernel<<<checkerboardGrid(p, q.rows), dim3(kBlockSide, kBlockSide), 0, stream>>>(
        scene, c, p, q);
}

void launchGeometryRefinement(CUstream_st* stream, const KernelScene* scene, float* z, float* n, float* c,
                              KernelParams p, SplitDispatch q) {
    detail::geometryRefinementKernel<<<checkerboardGrid(p, q.rows), dim3(kBlockSide, kBlockSide), 0, stream>>>(
        scene, z, reinterpret_cast<detail::Vec_<float, 3>*>(n), c, p, q);
}

}  // namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda
