// Stage 070: each visible splat writes its share of (tile id, compact index)
// intersection entries at its prefix-sum base (tile_mapping_math.h).

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_colour_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/tile_mapping_math.h"

namespace k = kestrivan::algorithms::gaussian_splatting::renderer::kernels;

extern "C" __global__ void map_gaussians_kernel(const float* projected, const std::uint32_t* cumulative_counts,
                                                std::uint32_t* tile_id_from_isect,
                                                std::uint32_t* compact_gid_from_isect, k::RenderUniforms uniforms) {
    const std::uint32_t compact = blockIdx.x * blockDim.x + threadIdx.x;
    if (compact >= uniforms.data[k::slot::kAntialiasOrVisibleOrBackgroundB]) {
        return;
    }
    k::mapSplatToTiles(uniforms, projected + static_cast<std::size_t>(compact) * k::kProjectedRecordLanes,
                       cumulative_counts, compact, tile_id_from_isect, compact_gid_from_isect);
}

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

void mapGaussians(CUstream_st* stream, std::uint32_t grid, const float* projected,
                  const std::uint32_t* cumulative_counts, std::uint32_t* tile_id_from_isect,
                  std::uint32_t* compact_gid_from_isect, const RenderUniforms& uniforms) {
    map_gaussians_kernel<<<grid, 256, 0, stream>>>(projected, cumulative_counts, tile_id_from_isect,
                                                   compact_gid_from_isect, uniforms);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry
