// Stage 060: the 9-float record of each visible splat in depth order, with
// its view-dependent colour (splat_colour_math.h).

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_colour_math.h"

namespace k = kestrivan::algorithms::gaussian_splatting::renderer::kernels;

extern "C" __global__ void project_visible_degree3_kernel(const float* transforms, const float* sh_coeffs,
                                                          const float* raw_opacities,
                                                          const std::uint32_t* global_from_compact_gid,
                                                          float* projected, k::RenderUniforms uniforms) {
    const std::uint32_t compact = blockIdx.x * blockDim.x + threadIdx.x;
    if (compact >= uniforms.data[k::slot::kAntialiasOrVisibleOrBackgroundB]) {
        return;
    }
    const std::uint32_t g = global_from_compact_gid[compact];
    const std::uint32_t sh_word = uniforms.data[k::slot::kSortAllOrShOrBackgroundG];
    const std::uint32_t degree = sh_word & 0xFFU;
    const std::uint32_t coefficients = (degree + 1U) * (degree + 1U);
    const std::uint32_t lanes =
        ((sh_word >> 8) & 1U) != 0U ? k::packedDirectionalShLanes(coefficients) : 3U * coefficients;
    k::projectVisibleRecord(uniforms, transforms + static_cast<std::size_t>(g) * 10U,
                            sh_coeffs + static_cast<std::size_t>(g) * lanes, raw_opacities[g],
                            projected + static_cast<std::size_t>(compact) * k::kProjectedRecordLanes);
}

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

void projectVisibleDegree3(CUstream_st* stream, std::uint32_t grid, const float* transforms,
                           const float* sh_coeffs, const float* raw_opacities,
                           const std::uint32_t* global_from_compact_gid, float* projected,
                           const RenderUniforms& uniforms) {
    project_visible_degree3_kernel<<<grid, 256, 0, stream>>>(transforms, sh_coeffs, raw_opacities,
                                                             global_from_compact_gid, projected, uniforms);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry
