#include "algorithms/gaussian_splatting/trainer/kernels/vk/compaction_dispatch.h"

#include <algorithm>
#include <array>
#include <tuple>
#include <cmath>
#include <vector>

#include "algorithms/gaussian_splatting/renderer/kernels/vk/dispatch.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/rassert/rassert.h"
#include "kestrivan_gaussian_splatting_vk_programs.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer::vk {

using renderer::vk::checkBindings;
using renderer::vk::groupGrid;
using renderer::vk::itemGrid;
using renderer::vk::requireVulkanContext;

namespace {

void submitPending() {
    const gpu::Context ctx;
    RASSERT(ctx.type() == gpu::Context::TypeVulkan && ctx.vk());
    ctx.vk()->flushPendingLaunches();
}

}  // namespace

void pruneMask(const F32Buffer& transforms, const F32Buffer& raw_opacities, const F32Buffer& sh_coeffs,
               const F32Buffer& centre, const F32Buffer& accumulated_visibility,
               const F32Buffer& maximum_screen_radius, ByteBuffer& mask, float world_bound,
               float integrated_alpha_threshold, std::uint32_t rows, std::uint32_t coefficients,
               bool use_integrated_projected_alpha, bool packed_sh) {
    if (rows == 0U) {
        return;
    }
    RASSERT(!use_integrated_projected_alpha ||
                (accumulated_visibility.number() >= rows && maximum_screen_radius.number() >= rows &&
                 std::isfinite(integrated_alpha_threshold) && integrated_alpha_threshold >= 0.0F),
            accumulated_visibility.number(), maximum_screen_radius.number(), integrated_alpha_threshold);
    RASSERT(coefficients > 0U && mask.number() >= (static_cast<std::size_t>(rows) + 3U) / 4U * 4U &&
                transforms.number() >= std::size_t{rows} * 10U && raw_opacities.number() >= rows &&
                centre.number() >= 3U,
            coefficients, mask.number(), rows);
    requireVulkanContext();
    checkBindings({&transforms, &raw_opacities, &sh_coeffs, &centre, &accumulated_visibility, &maximum_screen_radius,
                   &mask});
    static avk2::KernelSource kernel{avk2::programs::program_130_prune_mask_comp};
    struct Push {
        std::uint32_t rows, coefficients;
        float world_bound;
        std::uint32_t rows_again, integrated;
        float threshold;
        std::uint32_t packed;
    };
    const Push push{rows, coefficients, world_bound, rows, use_integrated_projected_alpha ? 1U : 0U,
                    integrated_alpha_threshold, packed_sh ? 1U : 0U};
    kernel.exec(avk2::PushConstant(push), itemGrid(rows), transforms, raw_opacities, sh_coeffs, centre,
                accumulated_visibility, maximum_screen_radius, mask);
}

std::uint32_t compactSplats(const ByteBuffer& mask, const CompactedRows& b, std::uint32_t rows,
                            std::uint32_t capacity, std::uint32_t coefficients,
                            GaussianSplatCompactionWorkspace* workspace, bool packed_sh) {
    if (rows == 0U) {
        return 0U;
    }
    GaussianSplatCompactionWorkspace local;
    if (workspace == nullptr) {
        local.preallocate(capacity, coefficients, capacity,
                          packed_sh ? GaussianSplatVramMode::Compressed : GaussianSplatVramMode::LegacyBaseline,
                          nullptr);
        workspace = &local;
    }
    const std::uint32_t sh_per_splat =
        packed_sh ? gaussianSplatPackedDirectionalShStorageLanes(coefficients) : 3U * coefficients;
    const std::size_t num_blocks = (static_cast<std::size_t>(capacity) + 255U) / 256U;
    RASSERT(workspace->row_capacity >= capacity && workspace->chunk_rows > 0U &&
                workspace->coefficient_count == coefficients && workspace->sh_storage_lanes == sh_per_splat &&
                workspace->destination_index.number() >= capacity && workspace->block_sums.number() >= num_blocks &&
                workspace->block_offsets.number() >= num_blocks,
            workspace->row_capacity, capacity, workspace->chunk_rows, workspace->coefficient_count, coefficients,
            workspace->sh_storage_lanes, sh_per_splat);
    RASSERT(rows <= capacity, rows, capacity);
    requireVulkanContext();
    checkBindings({&mask, &workspace->destination_index, &workspace->block_sums});
    static avk2::KernelSource scan{avk2::programs::program_140_compact_block_scan_comp};
    const std::uint32_t scan_push[2] = {rows, capacity};
    scan.exec(avk2::PushConstant(scan_push, sizeof(scan_push)), groupGrid(256U, num_blocks), mask,
              workspace->destination_index, workspace->block_sums);

    std::vector<std::uint32_t> sums(num_blocks);
    workspace->block_sums.readN(sums.data(), num_blocks);
    std::vector<std::uint32_t> offsets(num_blocks);
    std::uint32_t kept = 0;
    for (std::size_t k = 0; k < num_blocks; ++k) {
        offsets[k] = kept;
        kept += sums[k];
    }
    workspace->block_offsets.writeN(offsets.data(), num_blocks);

    // Array, its staging copy, floats a row.
    const std::array<std::tuple<F32Buffer*, gpu::shared_device_buffer*, std::size_t>, 12> arrays{{
        {b.transforms, &workspace->transform_scratch, 10U},
        {b.sh_coeffs, &workspace->sh_scratch, sh_per_splat},
        {b.raw_opacities, &workspace->opacity_scratch, 1U},
        {b.m1_transforms, &workspace->float_moment_scratch[0], 10U},
        {b.m2_transforms, &workspace->float_moment_scratch[1], 10U},
        {b.m1_sh, &workspace->float_moment_scratch[2], sh_per_splat},
        {b.m2_sh, &workspace->float_moment_scratch[3], 1U},
        {b.m1_opacity, &workspace->float_moment_scratch[4], 1U},
        {b.m2_opacity, &workspace->float_moment_scratch[5], 1U},
        {b.refine_gradient, &workspace->refine_statistic_scratch[0], 1U},
        {b.accumulated_visibility, &workspace->refine_statistic_scratch[1], 1U},
        {b.maximum_screen_radius, &workspace->refine_statistic_scratch[2], 1U},
    }};
    for (const auto& [array, staging, lanes] : arrays) {
        RASSERT(array != nullptr && array->number() >= static_cast<std::size_t>(rows) * lanes &&
                    staging->size() >= std::size_t{workspace->chunk_rows} * lanes * 4U,
                rows, lanes);
    }
    static avk2::KernelSource scatter{avk2::programs::program_140_compact_scatter_comp};
    for (std::uint32_t begin = 0; begin < rows; begin += workspace->chunk_rows) {
        const std::uint32_t count = std::min(workspace->chunk_rows, rows - begin);
        submitPending();
        for (const auto& [array, staging, lanes] : arrays) {
            const gpu::shared_device_buffer view(*array, std::size_t{begin} * lanes * 4U);
            view.copyTo(*staging, std::size_t{count} * lanes * 4U);
        }
        submitPending();
        const std::uint32_t push[4] = {begin, count, rows, sh_per_splat};
        const auto& s = workspace;
        scatter.exec(avk2::PushConstant(push, sizeof(push)), itemGrid(count), mask, s->destination_index,
                     s->block_offsets, *b.transforms, *b.sh_coeffs, *b.raw_opacities, *b.m1_transforms,
                     *b.m2_transforms, *b.m1_sh, *b.m2_sh, *b.m1_opacity, *b.m2_opacity, *b.refine_gradient,
                     *b.accumulated_visibility, *b.maximum_screen_radius, s->transform_scratch, s->sh_scratch,
                     s->opacity_scratch, s->float_moment_scratch[0], s->float_moment_scratch[1],
                     s->float_moment_scratch[2], s->float_moment_scratch[3], s->float_moment_scratch[4],
                     s->float_moment_scratch[5], s->refine_statistic_scratch[0], s->refine_statistic_scratch[1],
                     s->refine_statistic_scratch[2]);
        submitPending();
    }
    return kept;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer::vk
