// The starting cost of every pixel's hypothesis, in four specialisations
// (native, geometric).

#include "algorithms/mvs/cumvs/kernels/cu/device_access.cuh"
#include "algorithms/mvs/cumvs/kernels/cu/device_launchers.h"

namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda {
namespace {

template <bool NATIVE, bool GEOMETRIC>
__global__ void initialKernel(const KernelScene* scene, const float* __restrict__ z, const float* __restrict__ n,
                              float* c, KernelParams p) {
    __shared__ float tile[kTileRows * kTileStride];
    const int x0 = static_cast<int>(blockIdx.x) * kBlockSide - kPatchRadius;
    const int y0 = static_cast<int>(blockIdx.y) * kBlockSide - kPatchRadius;
    loadReferenceTile(scene, tile, x0, y0, kBlockSide + 2 * kPatchRadius);
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= p.width || y >= p.height) {
        return;
    }
    const DeviceAccess access{scene, tile, x0, y0};
    // The back end sets the scene's native flag together with the variant.
    (void)NATIVE;
    c[x + static_cast<std::size_t>(y) * p.width] = initialCostPixel(access, *scene, p, z, n, x, y, GEOMETRIC);
}

}  // namespace

void launchInitialCost(CUstream_st* stream, int variant, const KernelScene* scene, const float* z, const float* n,
                       float* c, KernelParams p) {
    withKernelVariant(variant, [&](auto native, auto geometric) {
        initialKernel<decltype(native)::value, decltype(geometric)::value>
            <<<fullGrid(p), dim3(kBlockSide, kBlockSide), 0, stream>>>(scene, z, n, c, p);
    });
}

}  // namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda
