// Random initial hypotheses, one thread per pixel.

#include "algorithms/mvs/cumvs/kernels/cu/device_access.cuh"
#include "algorithms/mvs/cumvs/kernels/cu/device_launchers.h"

namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda {
namespace {

__global__ void initializeKernel(const KernelScene* scene, float* z, float* n, KernelParams p) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= p.width || y >= p.height) {
        return;
    }
    const DeviceAccess access{scene, nullptr, 0, 0};
    initializePixel(access, *scene, p, z, n, x, y);
}

}  // namespace

void launchInitialize(CUstream_st* stream, const KernelScene* scene, float* z, float* n, KernelParams p) {
    initializeKernel<<<fullGrid(p), dim3(kBlockSide, kBlockSide), 0, stream>>>(scene, z, n, p);
}

}  // namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda
