// Stage 110: one block per tile, one thread per pixel (Morton order inside
// the tile). The tile's run of intersections is staged in shared memory in
// batches of 256 records and composited front to back (rasterize_math.h);
// the block stops once every pixel is finished or outside the image.

#include "algorithms/gaussian_splatting/renderer/kernels/cu/rasterize_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_colour_math.h"

namespace k = kestrivan::algorithms::gaussian_splatting::renderer::kernels;

extern "C" __global__ void brush_raw_rasterize_kernel(const std::uint32_t* compact_gid_from_isect,
                                                      const std::uint32_t* tile_offsets, const float* projected,
                                                      std::uint32_t* out_img_packed, float* out_img_f32,
                                                      std::uint32_t num_tiles, k::RenderUniforms uniforms,
                                                      const float* depth_per_visible, float* out_depth,
                                                      std::uint32_t effective_begin, std::uint32_t effective_end) {
    __shared__ float local_batch[k::kRasterThreads * k::kProjectedRecordLanes];
    __shared__ float local_depth[k::kRasterThreads];
    __shared__ std::uint32_t range[2];
    __shared__ std::uint32_t finished_count;

    const std::uint32_t tile = effective_begin + blockIdx.x;
    if (tile >= effective_end || tile >= num_tiles) {
        return;
    }
    const std::uint32_t t = threadIdx.x;
    const std::uint32_t tiles_x = uniforms.data[k::slot::kTilesX];
    const std::uint32_t width = uniforms.data[k::slot::kImageWidth];
    const std::uint32_t height = uniforms.data[k::slot::kImageHeight];
    const std::uint32_t px = (tile % tiles_x) * k::kTileSize + k::mortonLocalX(t);
    const std::uint32_t py = (tile / tiles_x) * k::kTileSize + k::mortonLocalY(t);
    const bool inside = px < width && py < height;
    const float d = static_cast<float>(k::uniformDilation(uniforms));
    const float sx = d * static_cast<float>(px) + static_cast<float>(uniforms.data[k::slot::kDilationOffsetX]) + 0.5F;
    const float sy = d * static_cast<float>(py) + static_cast<float>(uniforms.data[k::slot::kDilationOffsetY]) + 0.5F;
    const float threshold = k::uniformFloat(uniforms, k::slot::kDepthOpacityThreshold);
    const bool has_depth = depth_per_visible != nullptr && out_depth != nullptr;

    if (t == 0U) {
        range[0] = tile_offsets[2U * tile];
        range[1] = tile_offsets[2U * tile + 1U];
        finished_count = 0U;
    }
    __syncthreads();
    if (!inside) {
        atomicAdd(&finished_count, 1U);
    }
    k::PixelBlend state = k::startPixelBlend();
    bool done = !inside;
    std::uint32_t start = range[0];
    const std::uint32_t end = range[1];
    __syncthreads();
    while (start < end) {
        if (finished_count >= k::kRasterThreads) {
            break;
        }
        const std::uint32_t m = min(end - start, k::kRasterThreads);
        __syncthreads();
        if (t < m) {
            const std::uint32_t compact = compact_gid_from_isect[start + t];
            for (std::uint32_t lane = 0; lane < k::kProjectedRecordLanes; ++lane) {
                local_batch[t * k::kProjectedRecordLanes + lane] =
                    projected[static_cast<std::size_t>(compact) * k::kProjectedRecordLanes + lane];
            }
            if (has_depth) {
                local_depth[t] = depth_per_visible[compact];
            }
        }
        __syncthreads();
        if (!done) {
            for (std::uint32_t r = 0; r < m && !state.finished; ++r) {
                k::blendRecord(state, local_batch + r * k::kProjectedRecordLanes, sx, sy, has_depth,
                               has_depth ? local_depth[r] : 0.0F, threshold);
            }
            if (state.finished) {
                done = true;
                atomicAdd(&finished_count, 1U);
            }
        }
        start += k::kRasterThreads;
        __syncthreads();
    }
    if (!inside) {
        return;
    }
    const float background[3] = {k::uniformFloat(uniforms, k::slot::kSplatCountOrBackgroundR),
                                 k::uniformFloat(uniforms, k::slot::kSortAllOrShOrBackgroundG),
                                 k::uniformFloat(uniforms, k::slot::kAntialiasOrVisibleOrBackgroundB)};
    float rgba[4];
    k::finishPixel(state, background, rgba);
    const std::size_t pixel = static_cast<std::size_t>(py) * width + px;
    if (uniforms.data[k::slot::kForceOpaqueOrTrustOrOutputMode] != 0U) {
        for (int c = 0; c < 4; ++c) {
            out_img_f32[4U * pixel + c] = rgba[c];
        }
    } else {
        out_img_packed[pixel] = k::packRgba8(rgba);
    }
    if (out_depth != nullptr) {
        out_depth[pixel] = k::finishedDepth(state);
    }
}

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

void rasterize(CUstream_st* stream, std::uint32_t grid, const std::uint32_t* compact_gid_from_isect,
               const std::uint32_t* tile_offsets, const float* projected, std::uint32_t* out_img_packed,
               float* out_img_f32, std::uint32_t num_tiles, const RenderUniforms& uniforms,
               const float* depth_per_visible, float* out_depth, std::uint32_t effective_begin,
               std::uint32_t effective_end) {
    brush_raw_rasterize_kernel<<<grid, 256, 0, stream>>>(compact_gid_from_isect, tile_offsets, projected,
                                                         out_img_packed, out_img_f32, num_tiles, uniforms,
                                                         depth_per_visible, out_depth, effective_begin,
                                                         effective_end);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry
