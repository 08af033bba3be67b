// The image remap, one thread per target pixel in 16 x 16 blocks.

#include <cuda_runtime.h>

#include "algorithms/mvs/cumvs/kernels/cu/image_remap_launcher.h"
#include "algorithms/mvs/cumvs/kernels/image_remap.h"

namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda {
namespace {

constexpr int kRemapBlockSide = 16;

__global__ void imageRemapKernel(const RemapUniform* uniform, const std::uint32_t* source_rgb,
                                 const std::uint32_t* source_valid, std::uint32_t* target_rgb,
                                 std::uint32_t* target_valid, int width, int height) {
    const int x = blockIdx.x * blockDim.x + threadIdx.x;
    const int y = blockIdx.y * blockDim.y + threadIdx.y;
    if (x >= width || y >= height) {
        return;
    }
    std::uint32_t rgb = 0U;
    const bool valid = remapPixel(*uniform, source_rgb, source_valid, x, y, rgb);
    target_rgb[y * width + x] = valid ? rgb : 0U;
    target_valid[y * width + x] = valid ? 1U : 0U;
}

}  // namespace

void launchImageRemap(CUstream_st* stream, const RemapUniform* uniform, const std::uint32_t* source_rgb,
                      const std::uint32_t* source_valid, std::uint32_t* target_rgb, std::uint32_t* target_valid,
                      int width, int height) {
    const dim3 block(kRemapBlockSide, kRemapBlockSide);
    const dim3 grid((width + kRemapBlockSide - 1) / kRemapBlockSide, (height + kRemapBlockSide - 1) / kRemapBlockSide);
    imageRemapKernel<<<grid, block, 0, stream>>>(uniform, source_rgb, source_valid, target_rgb, target_valid, width,
                                                 height);
}

}  // namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda
