// One monolithic propagation half-iteration per colour: the whole per-pixel
// step of the pixels of that colour, in eight specialisations (colour,
// native, geometric).

#include "algorithms/mvs/cumvs/kernels/cu/device_access.cuh"
#include "algorithms/mvs/cumvs/kernels/cu/device_launchers.h"

namespace kestrivan_cumvs_cuda_detail {

using namespace kestrivan::algorithms::mvs::cumvs::kernels;
using namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda;

template <int COLOR, bool NATIVE, bool GEOMETRIC>
__global__ void propagateKernel(const KernelScene* scene, float* z, Vec_<float, 3>* n, float* c, KernelParams p) {
    __shared__ float tile[kTileRows * kTileStride];
    const int x0 = checkerboardTileX();
    const int y0 = static_cast<int>(blockIdx.y) * kBlockSide - kPatchRadius;
    loadReferenceTile(scene, tile, x0, y0, kTileStride);
    int x = 0;
    int y = 0;
    const int gx = blockIdx.x * blockDim.x + threadIdx.x;
    const int gy = blockIdx.y * blockDim.y + threadIdx.y;
    if (!checkerboardPixel(p, 0U, static_cast<std::uint32_t>(p.height), COLOR, gx, gy, x, y)) {
        return;
    }
    (void)NATIVE;
    (void)GEOMETRIC;
    const DeviceAccess access{scene, tile, x0, y0};
    propagatePixel(access, *scene, p, z, reinterpret_cast<float*>(n), c, x, y);
}

}  // namespace kestrivan_cumvs_cuda_detail

namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda {

void launchPropagate(CUstream_st* stream, int color, int variant, const KernelScene* scene, float* z, float* n,
                     float* c, KernelParams p) {
    using kestrivan_cumvs_cuda_detail::propagateKernel;
    auto* normals = reinterpret_cast<kestrivan_cumvs_cuda_detail::Vec_<float, 3>*>(n);
    const dim3 grid = checkerboardGrid(p, static_cast<unsigned>(p.height));
    withKernelVariant(variant, [&](auto native, auto geometric) {
        constexpr bool kNative = decltype(native)::value;
        constexpr bool kGeometric = decltype(geometric)::value;
        if (color == 0) {
            propagateKernel<0, kNative, kGeometric>
                <<<grid, dim3(kBlockSide, kBlockSide), 0, stream>>>(scene, z, normals, c, p);
        } else {
            propagateKernel<1, kNative, kGeometric>
                <<<grid, dim3(kBlockSide, kBlockSide), 0, stream>>>(scene, z, normals, c, p);
        }
    });
}

}  // namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda
