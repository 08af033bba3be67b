// Stage 100: the run [start, end) of sorted intersections of every tile,
// eight intersections per thread (rasterize_math.h).

#include "algorithms/gaussian_splatting/renderer/kernels/cu/rasterize_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"

namespace k = kestrivan::algorithms::gaussian_splatting::renderer::kernels;

extern "C" __global__ void get_tile_offsets_kernel(const std::uint32_t* tile_id_from_isect,
                                                   std::uint32_t* tile_offsets, std::uint32_t n,
                                                   std::uint32_t tile_count) {
    const std::uint64_t first = (static_cast<std::uint64_t>(blockIdx.x) * blockDim.x + threadIdx.x) * 8U;
    for (std::uint64_t i = first; i < first + 8U && i < n; ++i) {
        k::tileOffsetsAt(tile_id_from_isect, tile_offsets, static_cast<std::uint32_t>(i), n, tile_count);
    }
}

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

void getTileOffsets(CUstream_st* stream, std::uint32_t grid, const std::uint32_t* tile_id_from_isect,
                    std::uint32_t* tile_offsets, std::uint32_t n, std::uint32_t tile_count) {
    get_tile_offsets_kernel<<<grid, 256, 0, stream>>>(tile_id_from_isect, tile_offsets, n, tile_count);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry
