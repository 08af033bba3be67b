#include "algorithms/gaussian_splatting/renderer/kernels/vk/dispatch.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <limits>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/rassert/rassert.h"
#include "kestrivan_gaussian_splatting_vk_programs.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer::vk {

namespace {

struct PushedUniforms {
    std::uint32_t w[kPushedUniformWords];
};
// 128 bytes is all the push-constant space Vulkan guarantees (lavapipe stops
// there); the rest of the camera travels in the camera projection buffer.
static_assert(sizeof(PushedUniforms) == 128, "the pushed uniform words must fit every device");

PushedUniforms pushedUniforms(const RenderUniforms& uniforms) {
    PushedUniforms pushed{};
    std::memcpy(pushed.w, uniforms.data, sizeof(pushed.w));
    return pushed;
}

// The radix passes submit at once: a sort records some forty small launches
// back to back, and submitting them as they come keeps the engine's queue of
// recorded launches short.
void submitPendingLaunches() {
    gpu::Context().vk()->flushPendingLaunches();
}

std::uint32_t radixBlocks(std::uint32_t n) {
    return (n + 1023U) / 1024U;
}

std::uint32_t radixSuperBlocks(std::uint32_t n) {
    return (radixBlocks(n) + 1023U) / 1024U;
}

}  // namespace

void checkBindings(std::initializer_list<const gpu::shared_device_buffer*> buffers) {
    const gpu::Context context;
    const std::uint64_t limit = context.vk()->device().max_storage_buffer_range;
    for (const gpu::shared_device_buffer* buffer : buffers) {
        RASSERT(!buffer->isNull() && buffer->size() > 0U, "Vulkan splat dispatch: unallocated buffer bound");
        RASSERT(buffer->size() <= limit, "Vulkan splat dispatch: buffer exceeds maxStorageBufferRange",
                buffer->size(), limit);
    }
}

gpu::WorkSize groupGrid(std::uint32_t group_size, std::uint64_t groups) {
    RASSERT(groups <= static_cast<std::uint64_t>(kMaximumGroupsPerAxis) * kMaximumGroupsPerAxis,
            "Vulkan splat dispatch: too many work groups", groups);
    return gpu::WorkSize1DTo2D(group_size, static_cast<std::size_t>(groups) * group_size, kMaximumGroupsPerAxis);
}

gpu::WorkSize itemGrid(std::uint64_t items) {
    const std::uint64_t n = items == 0U ? 1U : items;
    return groupGrid(kGroupSize, (n + kGroupSize - 1U) / kGroupSize);
}

void requireVulkanContext() {
    const gpu::Context context;
    RASSERT(context.type() == gpu::Context::TypeVulkan);
}

void init(U32Buffer& ids, F32Buffer& depths, U32Buffer& visible_count, U32Buffer& tile_counts,
          U32Buffer& total_tiles, F32Buffer& radii, std::uint32_t n, bool sort_all) {
    requireVulkanContext();
    RASSERT(visible_count.number() >= 1U && total_tiles.number() >= 2U && tile_counts.number() >= n &&
                radii.number() >= n && (!sort_all || (ids.number() >= n && depths.number() >= n)),
            n);
    checkBindings({&ids, &depths, &visible_count, &tile_counts, &total_tiles, &radii});
    static avk2::KernelSource source{avk2::programs::program_010_init_comp};
    const std::uint32_t push[2] = {n, sort_all ? 1U : 0U};
    source.exec(avk2::PushConstant(push, sizeof(push)), itemGrid(n), ids, depths, visible_count, tile_counts,
                total_tiles, radii);
}

void projectForward(const F32Buffer& transforms, const F32Buffer& raw_opacities, U32Buffer& ids, F32Buffer& depths,
                    U32Buffer& visible_count, U32Buffer& tile_counts, U32Buffer& total_tiles, F32Buffer& radii,
                    const U32Buffer& camera_projection, const RenderUniforms& uniforms) {
    requireVulkanContext();
    const std::uint32_t n = uniforms.data[28];
    RASSERT(transforms.number() >= static_cast<std::size_t>(n) * 10U && raw_opacities.number() >= n &&
                ids.number() >= n && depths.number() >= n && tile_counts.number() >= n && radii.number() >= n &&
                camera_projection.number() >= kCameraProjectionWords && total_tiles.number() >= 2U,
            n);
    checkBindings({&transforms, &raw_opacities, &ids, &depths, &visible_count, &tile_counts, &total_tiles, &radii,
                   &camera_projection});
    static avk2::KernelSource source{avk2::programs::program_020_project_forward_comp};
    source.exec(avk2::PushConstant(pushedUniforms(uniforms)), itemGrid(n), transforms, raw_opacities, ids, depths,
                visible_count, tile_counts, total_tiles, radii, camera_projection);
}

void floatBitsToU32(const F32Buffer& input, U32Buffer& output, std::uint32_t n) {
    requireVulkanContext();
    RASSERT(input.number() >= n && output.number() >= n, n);
    checkBindings({&input, &output});
    static avk2::KernelSource source{avk2::programs::program_floatBitsToU32_comp};
    source.exec(avk2::PushConstant(n), itemGrid(n), input, output);
}

void radixSortCount(std::uint32_t n, const U32Buffer& keys, U32Buffer& counts, std::uint32_t shift) {
    requireVulkanContext();
    const std::uint32_t blocks = radixBlocks(n);
    RASSERT(keys.number() >= n && counts.number() >= static_cast<std::size_t>(blocks) * 16U && shift < 32U, n,
            counts.number(), shift);
    checkBindings({&keys, &counts});
    static avk2::KernelSource source{avk2::programs::program_030_radix_sort_count_comp};
    const std::uint32_t push[3] = {n, blocks, shift};
    source.exec(avk2::PushConstant(push, sizeof(push)), groupGrid(kGroupSize, blocks), keys, counts);
    submitPendingLaunches();
}

void radixSortReduce(std::uint32_t n, const U32Buffer& counts, U32Buffer& reduced) {
    requireVulkanContext();
    const std::uint32_t super_blocks = radixSuperBlocks(n);
    RASSERT(counts.number() >= static_cast<std::size_t>(radixBlocks(n)) * 16U &&
                reduced.number() >= static_cast<std::size_t>(super_blocks) * 16U,
            n, counts.number(), reduced.number());
    checkBindings({&counts, &reduced});
    static avk2::KernelSource source{avk2::programs::program_031_radix_sort_reduce_comp};
    source.exec(avk2::PushConstant(n), groupGrid(kGroupSize, 16U * super_blocks), counts, reduced);
    submitPendingLaunches();
}

void radixSortScan(std::uint32_t n, U32Buffer& reduced) {
    requireVulkanContext();
    const std::uint32_t entries = 16U * radixSuperBlocks(n);
    RASSERT(reduced.number() >= entries, n, reduced.number());
    checkBindings({&reduced});
    static avk2::KernelSource source{avk2::programs::program_032_radix_sort_scan_comp};
    source.exec(avk2::PushConstant(entries), groupGrid(kGroupSize, 1U), reduced);
    submitPendingLaunches();
}

void radixSortScanAdd(std::uint32_t n, const U32Buffer& reduced, U32Buffer& counts) {
    requireVulkanContext();
    const std::uint32_t super_blocks = radixSuperBlocks(n);
    RASSERT(counts.number() >= static_cast<std::size_t>(radixBlocks(n)) * 16U &&
                reduced.number() >= static_cast<std::size_t>(super_blocks) * 16U,
            n, counts.number(), reduced.number());
    checkBindings({&reduced, &counts});
    static avk2::KernelSource source{avk2::programs::program_033_radix_sort_scan_add_comp};
    source.exec(avk2::PushConstant(n), groupGrid(kGroupSize, 16U * super_blocks), reduced, counts);
    submitPendingLaunches();
}

void radixSortScatter(std::uint32_t n, const U32Buffer& keys_in, const U32Buffer& values_in, const U32Buffer& counts,
                      U32Buffer& keys_out, U32Buffer& values_out, std::uint32_t shift) {
    requireVulkanContext();
    const std::uint32_t blocks = radixBlocks(n);
    RASSERT(keys_in.number() >= n && values_in.number() >= n && keys_out.number() >= n && values_out.number() >= n &&
                counts.number() >= static_cast<std::size_t>(blocks) * 16U && shift < 32U,
            n, shift);
    checkBindings({&keys_in, &values_in, &counts, &keys_out, &values_out});
    static avk2::KernelSource source{avk2::programs::program_034_radix_sort_scatter_comp};
    const std::uint32_t push[3] = {n, blocks, shift};
    source.exec(avk2::PushConstant(push, sizeof(push)), groupGrid(kGroupSize, blocks), keys_in, values_in, counts,
                keys_out, values_out);
    submitPendingLaunches();
}

void gatherU32(const U32Buffer& values, const U32Buffer& indices, U32Buffer& out, std::uint32_t n) {
    requireVulkanContext();
    RASSERT(indices.number() >= static_cast<std::size_t>(n) && out.number() >= static_cast<std::size_t>(n));
    RASSERT(values.number() > 0u && values.number() <= std::numeric_limits<uint32_t>::max());
    checkBindings({&values, &indices, &out});
    static avk2::KernelSource source{avk2::programs::program_040_gather_u32_comp};
    const std::uint32_t push[2] = {n, static_cast<std::uint32_t>(values.number())};
    source.exec(avk2::PushConstant(push, sizeof(push)), itemGrid(n), values, indices, out);
}

void gatherF32(const F32Buffer& values, const U32Buffer& indices, F32Buffer& out, std::uint32_t n) {
    requireVulkanContext();
    RASSERT(values.number() > 0u && values.number() <= std::numeric_limits<std::uint32_t>::max() &&
            indices.number() >= static_cast<std::size_t>(n) && out.number() >= static_cast<std::size_t>(n));
    checkBindings({&values, &indices, &out});
    static avk2::KernelSource source{avk2::programs::program_041_gather_f32_comp};
    const std::uint32_t push[2] = {n, static_cast<std::uint32_t>(values.number())};
    source.exec(avk2::PushConstant(push, sizeof(push)), itemGrid(n), values, indices, out);
}

void prefixSumScan(const U32Buffer& input, U32Buffer& output, std::uint32_t n) {
    requireVulkanContext();
    RASSERT(input.number() >= n && output.number() >= n, n);
    checkBindings({&input, &output});
    static avk2::KernelSource source{avk2::programs::program_050_prefix_sum_scan_comp};
    source.exec(avk2::PushConstant(n), itemGrid(n), input, output);
}

void prefixSumScanSums(const U32Buffer& below, std::uint32_t below_count, U32Buffer& output, std::uint32_t count) {
    requireVulkanContext();
    RASSERT(below.number() >= below_count && output.number() >= count, below_count, count);
    checkBindings({&below, &output});
    static avk2::KernelSource source{avk2::programs::program_051_prefix_sum_scan_sums_comp};
    const std::uint32_t push[2] = {below_count, count};
    source.exec(avk2::PushConstant(push, sizeof(push)), itemGrid(count), below, output);
}

void prefixSumAddScannedSums(const U32Buffer& sums, U32Buffer& values, std::uint32_t n) {
    requireVulkanContext();
    RASSERT(values.number() >= n && sums.number() >= (static_cast<std::size_t>(n) + 255U) / 256U, n);
    checkBindings({&sums, &values});
    static avk2::KernelSource source{avk2::programs::program_052_prefix_sum_add_scanned_sums_comp};
    source.exec(avk2::PushConstant(n), itemGrid(n), sums, values);
}

void iotaU32(U32Buffer& out, std::uint32_t n) {
    requireVulkanContext();
    RASSERT(out.number() >= n, n);
    checkBindings({&out});
    static avk2::KernelSource source{avk2::programs::program_055_iota_u32_comp};
    source.exec(avk2::PushConstant(n), itemGrid(n), out);
}

void projectVisibleDegree3(const F32Buffer& transforms, const F32Buffer& sh_coeffs, const F32Buffer& raw_opacities,
                           const U32Buffer& sorted_ids, F32Buffer& projected, const U32Buffer& camera_projection,
                           const RenderUniforms& uniforms) {
    requireVulkanContext();
    const std::uint32_t visible = uniforms.data[30];
    RASSERT(sorted_ids.number() >= visible && projected.number() >= static_cast<std::size_t>(visible) * 9U &&
                camera_projection.number() >= kCameraProjectionWords && (uniforms.data[29] & 0xFFU) <= 3U,
            visible);
    checkBindings({&transforms, &sh_coeffs, &raw_opacities, &sorted_ids, &projected, &camera_projection});
    static avk2::KernelSource source{avk2::programs::program_060_project_visible_degree3_comp};
    source.exec(avk2::PushConstant(pushedUniforms(uniforms)), itemGrid(visible), transforms, sh_coeffs,
                raw_opacities, sorted_ids, projected, camera_projection);
}

void countProjectedTiles(const F32Buffer& projected, U32Buffer& tile_counts, std::uint32_t n, std::uint32_t tiles_x,
                         std::uint32_t tiles_y) {
    requireVulkanContext();
    RASSERT(projected.number() >= static_cast<std::size_t>(n) * 9U && tile_counts.number() >= n, n);
    checkBindings({&projected, &tile_counts});
    static avk2::KernelSource source{avk2::programs::program_065_count_projected_tiles_comp};
    const std::uint32_t push[3] = {n, tiles_x, tiles_y};
    source.exec(avk2::PushConstant(push, sizeof(push)), itemGrid(n), projected, tile_counts);
}

void mapGaussians(const F32Buffer& projected, const U32Buffer& cumulative_counts, U32Buffer& tile_keys,
                  U32Buffer& values, const RenderUniforms& uniforms) {
    requireVulkanContext();
    const std::uint32_t visible = uniforms.data[30];
    RASSERT(projected.number() >= static_cast<std::size_t>(visible) * 9U && cumulative_counts.number() >= visible,
            visible);
    checkBindings({&projected, &cumulative_counts, &tile_keys, &values});
    static avk2::KernelSource source{avk2::programs::program_070_map_gaussians_comp};
    source.exec(avk2::PushConstant(pushedUniforms(uniforms)), itemGrid(visible), projected, cumulative_counts,
                tile_keys, values);
}

void clearTileOffsets(U32Buffer& ranges, std::uint32_t words) {
    requireVulkanContext();
    RASSERT(ranges.number() >= words, words, ranges.number());
    checkBindings({&ranges});
    static avk2::KernelSource source{avk2::programs::program_090_clear_tile_offsets_comp};
    source.exec(avk2::PushConstant(words), itemGrid((static_cast<std::uint64_t>(words) + 3U) / 4U), ranges);
}

void getTileOffsets(const U32Buffer& sorted_keys, U32Buffer& ranges, std::uint32_t intersections,
                    std::uint32_t tiles) {
    requireVulkanContext();
    RASSERT(sorted_keys.number() >= intersections && ranges.number() >= static_cast<std::size_t>(tiles) * 2U,
            intersections, tiles);
    checkBindings({&sorted_keys, &ranges});
    static avk2::KernelSource source{avk2::programs::program_100_get_tile_offsets_comp};
    const std::uint32_t push[2] = {intersections, tiles};
    source.exec(avk2::PushConstant(push, sizeof(push)), itemGrid((static_cast<std::uint64_t>(intersections) + 7U) / 8U),
                sorted_keys, ranges);
}

void rasterize(const U32Buffer& sorted_values, const U32Buffer& ranges, const F32Buffer& projected,
               U32Buffer& out_packed, F32Buffer& out_rgba, const F32Buffer& visible_depths, F32Buffer& out_depth,
               std::uint32_t tiles, const RenderUniforms& uniforms) {
    requireVulkanContext();
    const std::size_t pixels = static_cast<std::size_t>(uniforms.data[24]) * uniforms.data[25];
    const std::uint32_t tiles_x = uniforms.data[26];
    const std::uint32_t tiles_y = (uniforms.data[25] + 15U) / 16U;
    RASSERT(tiles == tiles_x * tiles_y && ranges.number() >= static_cast<std::size_t>(tiles) * 2U &&
                out_depth.number() >= pixels &&
                (uniforms.data[31] == 0U ? out_packed.number() >= pixels : out_rgba.number() >= pixels * 4U),
            tiles, tiles_x, tiles_y, pixels);
    checkBindings({&sorted_values, &ranges, &projected, &out_packed, &out_rgba, &visible_depths, &out_depth});
    static avk2::KernelSource source{avk2::programs::program_110_rasterize_comp};
    source.exec(avk2::PushConstant(pushedUniforms(uniforms)), groupGrid(kGroupSize, tiles), sorted_values, ranges,
                projected, out_packed, out_rgba, visible_depths, out_depth);
}

std::size_t flagBufferBytes(std::size_t flags) {
    return (flags + 3U) / 4U * 4U;
}

void accumulateContributions(const U32Buffer& sorted_values, const U32Buffer& ranges, const F32Buffer& projected,
                             const U32Buffer& sorted_ids, F32Buffer& weight_sum, U32Buffer& max_weight_bits,
                             F32Buffer& colour_weighted_sum, U32Buffer& significant_pixels,
                             float significant_weight_threshold, std::uint32_t tiles, const RenderUniforms& uniforms) {
    requireVulkanContext();
    RASSERT(std::isfinite(significant_weight_threshold) && significant_weight_threshold >= 0.0f,
            significant_weight_threshold);
    RASSERT(ranges.number() >= static_cast<std::size_t>(tiles) * 2U, tiles, ranges.number());
    checkBindings({&sorted_values, &ranges, &projected, &sorted_ids, &weight_sum, &max_weight_bits,
                   &colour_weighted_sum, &significant_pixels});
    RenderUniforms u = uniforms;
    kernels::setUniformFloat(u, 27, significant_weight_threshold);
    static avk2::KernelSource source{avk2::programs::program_120_accumulate_contributions_comp};
    source.exec(avk2::PushConstant(pushedUniforms(u)), groupGrid(kGroupSize, tiles), sorted_values, ranges, projected,
                sorted_ids, weight_sum, max_weight_bits, colour_weighted_sum, significant_pixels);
}

void d50CenterSupport(const F32Buffer& projected, const U32Buffer& sorted_ids, const F32Buffer& visible_depths,
                      const F32Buffer& depth_image, ByteBuffer& support, const F32Buffer& transforms,
                      std::uint32_t visible, std::uint32_t image_width, std::uint32_t image_height,
                      float depth_tolerance, float depth_radius_multiplier) {
    requireVulkanContext();
    RASSERT(image_width > 0u && image_height > 0u && std::isfinite(depth_tolerance) && depth_tolerance >= 1.0f &&
                std::isfinite(depth_radius_multiplier) && depth_radius_multiplier >= 0.0f,
            image_width, image_height, depth_tolerance, depth_radius_multiplier);
    RASSERT(projected.number() >= static_cast<std::size_t>(visible) * 9U && sorted_ids.number() >= visible &&
                visible_depths.number() >= visible &&
                depth_image.number() >= static_cast<std::size_t>(image_width) * image_height &&
                support.number() % 4U == 0U,
            visible, support.number());
    checkBindings({&projected, &sorted_ids, &visible_depths, &depth_image, &support, &transforms});
    struct {
        std::uint32_t count;
        std::uint32_t width;
        std::uint32_t height;
        float tolerance;
        float radius_multiplier;
    } push{visible, image_width, image_height, depth_tolerance, depth_radius_multiplier};
    static avk2::KernelSource source{avk2::programs::program_125_d50_center_support_comp};
    source.exec(avk2::PushConstant(push), itemGrid(visible), projected, sorted_ids, visible_depths, depth_image,
                support, transforms);
}

void longAxisEndpointFrustumSupport(const F32Buffer& transforms, ByteBuffer& endpoint_bits,
                                    const U32Buffer& camera_projection, std::uint32_t num_splats,
                                    RenderUniforms uniforms, float sigma_multiplier, float interior_margin_fraction) {
    requireVulkanContext();
    RASSERT(transforms.number() >= static_cast<std::size_t>(num_splats) * 10U && camera_projection.number() >= 10U &&
                endpoint_bits.number() >= num_splats && endpoint_bits.number() % 4U == 0U,
            num_splats, transforms.number(), camera_projection.number(), endpoint_bits.number());
    RASSERT(std::isfinite(sigma_multiplier) && sigma_multiplier > 0.0F && std::isfinite(interior_margin_fraction) &&
                interior_margin_fraction >= 0.0F && interior_margin_fraction < 0.5F && uniforms.data[24] > 0U &&
                uniforms.data[25] > 0U,
            sigma_multiplier, interior_margin_fraction);
    checkBindings({&transforms, &endpoint_bits, &camera_projection});
    kernels::setUniformFloat(uniforms, 27, sigma_multiplier);
    uniforms.data[28] = num_splats;
    kernels::setUniformFloat(uniforms, 29, interior_margin_fraction);
    static avk2::KernelSource source{avk2::programs::program_126_long_axis_endpoint_frustum_comp};
    source.exec(avk2::PushConstant(pushedUniforms(uniforms)), itemGrid(num_splats), transforms, endpoint_bits,
                camera_projection);
}

void centerFrustumSupport(const F32Buffer& transforms, ByteBuffer& center_support, const U32Buffer& camera_projection,
                          std::uint32_t num_splats, RenderUniforms uniforms) {
    requireVulkanContext();
    RASSERT(transforms.number() >= static_cast<std::size_t>(num_splats) * 10U && camera_projection.number() >= 10U &&
            center_support.number() >= num_splats && uniforms.data[24] > 0U && uniforms.data[25] > 0U);
    RASSERT(center_support.number() % 4U == 0U, center_support.number());
    checkBindings({&transforms, &center_support, &camera_projection});
    uniforms.data[28] = num_splats;
    static avk2::KernelSource source{avk2::programs::program_127_center_frustum_support_comp};
    source.exec(avk2::PushConstant(pushedUniforms(uniforms)), itemGrid(num_splats), transforms, center_support,
                camera_projection);
}

void rgb8Metrics(const U32Buffer& rendered_packed, const F32Buffer& rendered_float_rgba, const ByteBuffer& target,
                 U32Buffer& partials, std::uint32_t pixels, std::uint32_t target_channels, std::uint32_t output_mode) {
    requireVulkanContext();
    const std::uint64_t groups = (static_cast<std::uint64_t>(pixels) + kRgb8MetricGroupPixels - 1U) /
                                 kRgb8MetricGroupPixels;
    RASSERT(pixels > 0U && (target_channels == 3U || target_channels == 4U) && output_mode <= 1U &&
                target.number() >= static_cast<std::size_t>(pixels) * target_channels &&
                partials.number() >= static_cast<std::size_t>(groups) * 17U &&
                ((output_mode == 0U && rendered_packed.number() >= pixels) ||
                 (output_mode == 1U && rendered_float_rgba.number() >= static_cast<std::size_t>(pixels) * 4U)),
            pixels, target_channels, output_mode);
    RASSERT(target.number() % 4U == 0U, target.number());
    checkBindings({&rendered_packed, &rendered_float_rgba, &target, &partials});
    const std::uint32_t push[3] = {pixels, target_channels, output_mode};
    static avk2::KernelSource source{avk2::programs::program_130_rgb8_metrics_comp};
    source.exec(avk2::PushConstant(push, sizeof(push)), groupGrid(128U, groups), rendered_packed, rendered_float_rgba,
                target, partials);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::vk
