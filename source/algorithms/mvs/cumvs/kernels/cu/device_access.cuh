#pragma once

// The device side of the access object of matching_cost.h: reference
// intensities from the block's shared tile, source intensities from each
// view's texture (linear filtering, clamp-to-edge, normalised reads: the
// 8-bit filtering that sampleGray8 reproduces), masks, source depth maps
// and the reference ray table from the scene's device addresses.

#include <cuda_runtime.h>

#include <type_traits>

#include "algorithms/mvs/cumvs/kernels/pixel_passes.h"

namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda {

inline constexpr int kBlockSide = 16;
// Tile of a block plus the 4-pixel patch margin, in a 40-float row stride:
// 40 x 24 for the half-width checkerboard blocks, 24 x 24 for full-width ones.
inline constexpr int kTileStride = 40;
inline constexpr int kTileRows = kBlockSide + 2 * kPatchRadius;

struct DeviceAccess {
    const KernelScene* scene;
    const float* tile;
    int tile_x0;
    int tile_y0;

    __device__ float referenceIntensity(int x, int y) const {
        return tile[(y - tile_y0) * kTileStride + (x - tile_x0)];
    }
    __device__ float sourceIntensity(int view, float u, float v) const {
        return tex2D<float>(static_cast<cudaTextureObject_t>(scene->images[view].handle), u + 0.5F, v + 0.5F);
    }
    __device__ bool maskAdmits(int view, int x, int y) const {
        const auto& slot = scene->masks[view];
        if (slot.handle == 0) {
            return true;
        }
        if (x < 0 || y < 0 || x >= static_cast<int>(slot.width) || y >= static_cast<int>(slot.height)) {
            return false;
        }
        const auto* bytes = reinterpret_cast<const unsigned char*>(slot.handle);
        return bytes[static_cast<std::size_t>(y) * slot.width + x] != 0;
    }
    __device__ bool sourceDepth(int view, int x, int y, float& depth) const {
        const auto& slot = scene->source_maps[view];
        if (slot.handle == 0 || x < 0 || y < 0 || x >= static_cast<int>(slot.width) ||
            y >= static_cast<int>(slot.height)) {
            return false;
        }
        depth = reinterpret_cast<const float*>(slot.handle)[static_cast<std::size_t>(y) * slot.width + x];
        return true;
    }
    __device__ Vec3 storedRay(int x, int y) const {
        if (scene->reference_rays == 0) {
            return makeVec3(0.0F, 0.0F, 0.0F);
        }
        const int w = static_cast<int>(scene->images[0].width);
        const int h = static_cast<int>(scene->images[0].height);
        const int cx = x < 0 ? 0 : (x >= w ? w - 1 : x);
        const int cy = y < 0 ? 0 : (y >= h ? h - 1 : y);
        const float* r = reinterpret_cast<const float*>(scene->reference_rays) + 3 * (cx + cy * w);
        return makeVec3(r[0], r[1], r[2]);
    }
};

// Loads the tile whose top-left texel is (x0, y0), each texel the reference
// grey at its pixel clamped to the image, then synchronises the block. Every
// thread of the block must call it.
__device__ inline void loadReferenceTile(const KernelScene* scene, float* tile, int x0, int y0, int columns) {
    const auto texture = static_cast<cudaTextureObject_t>(scene->images[0].handle);
    const int w = static_cast<int>(scene->images[0].width);
    const int h = static_cast<int>(scene->images[0].height);
    const int thread = threadIdx.y * blockDim.x + threadIdx.x;
    const int threads = blockDim.x * blockDim.y;
    for (int i = thread; i < columns * kTileRows; i += threads) {
        const int tx = i % columns;
        const int ty = i / columns;
        int x = x0 + tx;
        int y = y0 + ty;
        x = x < 0 ? 0 : (x >= w ? w - 1 : x);
        y = y < 0 ? 0 : (y >= h ? h - 1 : y);
        tile[ty * kTileStride + tx] = tex2D<float>(texture, x + 0.5F, y + 0.5F);
    }
    __syncthreads();
}

inline dim3 fullGrid(const KernelParams& p) {
    return dim3((p.width + kBlockSide - 1) / kBlockSide, (p.height + kBlockSide - 1) / kBlockSide);
}

inline dim3 checkerboardGrid(const KernelParams& p, unsigned rows) {
    return dim3(((p.width + 1) / 2 + kBlockSide - 1) / kBlockSide, (rows + kBlockSide - 1) / kBlockSide);
}

// Calls launch(std::bool_constant<native>, std::bool_constant<geometric>)
// for a variant index 2 native + geometric; the launch functions have
// checked the index (kernel_specialization.h).
template <typename Launch>
void withKernelVariant(int variant, Launch&& launch) {
    switch (variant) {
        case 0: launch(std::false_type{}, std::false_type{}); break;
        case 1: launch(std::false_type{}, std::true_type{}); break;
        case 2: launch(std::true_type{}, std::false_type{}); break;
        default: launch(std::true_type{}, std::true_type{}); break;
    }
}

// Tile origin of a checkerboard block: 32 columns and 16 rows per block.
__device__ inline int checkerboardTileX() { return 2 * kBlockSide * static_cast<int>(blockIdx.x) - kPatchRadius; }

}  // namespace kestrivan::algorithms::mvs::cumvs::kernels::cuda
