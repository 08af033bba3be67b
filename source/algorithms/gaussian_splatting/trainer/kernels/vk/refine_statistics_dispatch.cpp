#include "algorithms/gaussian_splatting/trainer/kernels/vk/refine_statistics_dispatch.h"

#include "algorithms/gaussian_splatting/renderer/kernels/vk/dispatch.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/rassert/rassert.h"
#include "kestrivan_gaussian_splatting_vk_programs.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer::vk {

using renderer::vk::checkBindings;
using renderer::vk::itemGrid;
using renderer::vk::requireVulkanContext;

void visibleFromIntersectCounts(const U32Buffer& tile_counts, F32Buffer& visibility, std::uint32_t count) {
    if (count == 0U) {
        return;
    }
    requireVulkanContext();
    checkBindings({&tile_counts, &visibility});
    static avk2::KernelSource kernel{avk2::programs::program_080_visible_from_intersect_counts_comp};
    kernel.exec(avk2::PushConstant(count), itemGrid(count), tile_counts, visibility);
}

void refineGatherStats(const F32Buffer& gradient, const F32Buffer& visibility, const F32Buffer& radius,
                       F32Buffer& max_gradient, F32Buffer& visible_views, F32Buffer& max_radius, std::uint32_t count) {
    if (count == 0U) {
        return;
    }
    requireVulkanContext();
    checkBindings({&gradient, &visibility, &radius, &max_gradient, &visible_views, &max_radius});
    static avk2::KernelSource kernel{avk2::programs::program_080_refine_gather_stats_comp};
    const std::uint32_t push[4] = {count, 0U, 0U, 0U};
    kernel.exec(avk2::PushConstant(push, sizeof(push)), itemGrid(count), gradient, visibility, radius, max_gradient,
                visible_views, max_radius);
}

namespace {

void thresholdMask(avk2::KernelSource& kernel, const F32Buffer& values, const F32Buffer& gate, ByteBuffer& mask,
                   float threshold, std::uint32_t count) {
    if (count == 0U) {
        return;
    }
    RASSERT(values.number() >= count && gate.number() >= count &&
                mask.number() >= (static_cast<std::size_t>(count) + 3U) / 4U * 4U,
            values.number(), gate.number(), mask.number(), count);
    requireVulkanContext();
    checkBindings({&values, &gate, &mask});
    struct Push {
        float threshold;
        std::uint32_t count;
    };
    kernel.exec(avk2::PushConstant(Push{threshold, count}), itemGrid(count), values, gate, mask);
}

}  // namespace

void oversizedMask(const F32Buffer& values, const F32Buffer& gate, ByteBuffer& mask, float threshold,
                   std::uint32_t count) {
    static avk2::KernelSource kernel{avk2::programs::program_160_oversized_mask_comp};
    thresholdMask(kernel, values, gate, mask, threshold, count);
}

void aboveThresholdMask(const F32Buffer& values, const F32Buffer& gate, ByteBuffer& mask, float threshold,
                        std::uint32_t count) {
    static avk2::KernelSource kernel{avk2::programs::program_170_above_threshold_mask_comp};
    thresholdMask(kernel, values, gate, mask, threshold, count);
}

void maximumFloatBuffer(F32Buffer& target, const F32Buffer& source, std::uint32_t count) {
    if (count == 0U) {
        return;
    }
    requireVulkanContext();
    checkBindings({&target, &source});
    static avk2::KernelSource kernel{avk2::programs::program_116_maximum_float_buffer_comp};
    kernel.exec(avk2::PushConstant(count), itemGrid(count), target, source);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer::vk
