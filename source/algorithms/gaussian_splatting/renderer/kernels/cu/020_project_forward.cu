// Stage 020: every splat projected into the camera, culled, and given its
// depth, tile count and normalised screen radius (splat_projection_math.h).

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_projection_math.h"

namespace k = kestrivan::algorithms::gaussian_splatting::renderer::kernels;

extern "C" __global__ void project_forward_kernel(const float* transforms, const float* raw_opacities,
                                                  std::uint32_t* global_from_compact_gid, float* depths,
                                                  std::uint32_t* num_visible, std::uint32_t* num_tiles_hit,
                                                  std::uint32_t* total_tiles_hit, float* normalized_radius,
                                                  k::RenderUniforms uniforms) {
    const std::uint32_t i = blockIdx.x * blockDim.x + threadIdx.x;
    if (i >= uniforms.data[k::slot::kSplatCountOrBackgroundR]) {
        return;
    }
    const k::ForwardProjection p =
        k::projectSplatForward(uniforms, transforms + static_cast<std::size_t>(i) * 10U, raw_opacities[i]);
    if (!p.visible) {
        return;
    }
    num_tiles_hit[i] = p.tile_count;
    const std::uint32_t previous_total = atomicAdd(total_tiles_hit, p.tile_count);
    if (k::tileTotalWraps(previous_total, p.tile_count)) {
        atomicExch(total_tiles_hit + 1, 1U);
    }
    normalized_radius[i] = p.normalized_radius;
    const std::uint32_t slot = atomicAdd(num_visible, 1U);
    if (uniforms.data[k::slot::kSortAllOrShOrBackgroundG] != 0U) {
        depths[i] = p.depth;
    } else {
        global_from_compact_gid[slot] = i;
        depths[slot] = p.depth;
    }
}

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

void projectForward(CUstream_st* stream, std::uint32_t grid, const float* transforms, const float* raw_opacities,
                    std::uint32_t* global_from_compact_gid, float* depths, std::uint32_t* num_visible,
                    std::uint32_t* num_tiles_hit, std::uint32_t* total_tiles_hit, float* normalized_radius,
                    const RenderUniforms& uniforms) {
    project_forward_kernel<<<grid, 256, 0, stream>>>(transforms, raw_opacities, global_from_compact_gid, depths,
                                                     num_visible, num_tiles_hit, total_tiles_hit,
                                                     normalized_radius, uniforms);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry
