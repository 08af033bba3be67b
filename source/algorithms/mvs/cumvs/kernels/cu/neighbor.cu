// The single-source neighbour passes: prepare, one source's photometric
// costs, one source's geometric term, finish; one instance per phase.

#include "algorithms/mvs/cumvs/kernels/cu/device_access.cuh"
#include "algorithms/mvs/cumvs/kernels/cu/device_launchers.h"

namespace kestrivan_cumvs_cuda_detail {

using namespace kestrivan::algorithms::mvs::cumvs::kernels;
using namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda;

__device__ inline bool neighborPixel(const KernelParams& p, const NeighborDispatch& q, float* c, int& x, int& y,
                                     BufferScratch& s) {
    const int gx = blockIdx.x * blockDim.x + threadIdx.x;
    const int gy = blockIdx.y * blockDim.y + threadIdx.y;
    if (!checkerboardPixel(p, q.first_row, q.rows, q.color, gx, gy, x, y)) {
        return false;
    }
    s = BufferScratch{c, q.offset, q.stride, scratchEntry(p.width, gy, x)};
    return true;
}

template <int PHASE>
__global__ void neighborPrepareKernel(const KernelScene* scene, const float* z, const Vec_<float, 3>* n, float* c,
                                      KernelParams p, NeighborDispatch q) {
    int x = 0;
    int y = 0;
    BufferScratch s{};
    if (!neighborPixel(p, q, c, x, y, s)) {
        return;
    }
    const DeviceAccess access{scene, nullptr, 0, 0};
    neighborPreparePixel(access, *scene, p, z, reinterpret_cast<const float*>(n), c, x, y, PHASE, s);
}

template <int PHASE>
__global__ void neighborPhotoKernel(const KernelScene* scene, float* c, KernelParams p, NeighborDispatch q) {
    __shared__ float tile[kTileRows * kTileStride];
    const int x0 = checkerboardTileX();
    const int y0 = static_cast<int>(q.first_row) + static_cast<int>(blockIdx.y) * kBlockSide - kPatchRadius;
    loadReferenceTile(scene, tile, x0, y0, kTileStride);
    int x = 0;
    int y = 0;
    BufferScratch s{};
    if (!neighborPixel(p, q, c, x, y, s)) {
        return;
    }
    const DeviceAccess access{scene, tile, x0, y0};
    neighborPhotoPixel(access, *scene, p, x, y, PHASE, static_cast<int>(q.source), s);
}

template <int PHASE>
__global__ void neighborGeometryKernel(const KernelScene* scene, float* c, KernelParams p, NeighborDispatch q) {
    int x = 0;
    int y = 0;
    BufferScratch s{};
    if (!neighborPixel(p, q, c, x, y, s)) {
        return;
    }
    const DeviceAccess access{scene, nullptr, 0, 0};
    neighborGeometryPixel(access, *scene, p, x, y, PHASE, static_cast<int>(q.source), s);
}

template <int PHASE>
__global__ void neighborFinishKernel(const KernelScene* scene, float* z, Vec_<float, 3>* n, float* c, KernelParams p,
                                     NeighborDispatch q) {
    int x = 0;
    int y = 0;
    BufferScratch s{};
    if (!neighborPixel(p, q, c, x, y, s)) {
        return;
    }
    const DeviceAccess access{scene, nullptr, 0, 0};
    neighborFinishPixel(access, *scene, p, z, reinterpret_cast<float*>(n), c, x, y, PHASE, s);
}

}  // namespace kestrivan_cumvs_cuda_detail

namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda {

namespace detail = kestrivan_cumvs_cuda_detail;

namespace {

// Calls launch(std::integral_constant<int, phase>) for phase 0, 1 or 2.
template <typename Launch>
void withPhase(std::uint32_t phase, Launch&& launch) {
    if (phase == 0) {
        launch(std::integral_constant<int, 0>{});
    } else if (phase == 1) {
        launch(std::integral_constant<int, 1>{});
    } else {
        launch(std::integral_constant<int, 2>{});
    }
}

}  // namespace

void launchNeighborPrepare(CUstream_st* stream, const KernelScene* scene, const float* z, const float* n, float* c,
                           KernelParams p, NeighborDispatch q) {
    const auto* normals = reinterpret_cast<const detail::Vec_<float, 3>*>(n);
    const dim3 grid = checkerboardGrid(p, q.rows);
    // Phases 1 and 2 share the candidate-gathering instance.
    if (q.phase == 0) {
        detail::neighborPrepareKernel<0><<<grid, dim3(kBlockSide, kBlockSide), 0, stream>>>(scene, z, normals, c, p, q);
    } else {
        detail::neighborPrepareKernel<1><<<grid, dim3(kBlockSide, kBlockSide), 0, stream>>>(scene, z, normals, c, p, q);
    }
}

void launchNeighborPhoto(CUstream_st* stream, const KernelScene* scene, float* c, KernelParams p, NeighborDispatch q) {
    withPhase(q.phase, [&](auto phase) {
        detail::neighborPhotoKernel<decltype(phase)::value>
            <<<checkerboardGrid(p, q.rows), dim3(kBlockSide, kBlockSide), 0, stream>>>(scene, c, p, q);
    });
}

void launchNeighborGeometry(CUstream_st* stream, const KernelScene* scene, float* c, KernelParams p,
                            NeighborDispatch q) {
    withPhase(q.phase, [&](auto phase) {
        detail::neighborGeometryKernel<decltype(phase)::value>
            <<<checkerboardGrid(p, q.rows), dim3(kBlockSide, kBlockSide), 0, stream>>>(scene, c, p, q);
    });
}

void launchNeighborFinish(CUstream_st* stream, const KernelScene* scene, float* z, float* n, float* c,
                          KernelParams p, NeighborDispatch q) {
    auto* normals = reinterpret_cast<detail::Vec_<float, 3>*>(n);
    withPhase(q.phase, [&](auto phase) {
        detail::neighborFinishKernel<decltype(phase)::value>
            <<<checkerboardGrid(p, q.rows), dim3(kBlockSide, kBlockSide), 0, stream>>>(scene, z, normals, c, p, q);
    });
}

}  // namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda
