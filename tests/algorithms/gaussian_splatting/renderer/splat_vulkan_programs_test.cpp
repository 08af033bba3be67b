// The registry of the Vulkan splat rendering programs: every program is
// registered under its name in pipeline order as one SPIR-V compute module
// with the workgroup size its launches assume and a push block within the
// 128 bytes every device offers; the two programs no render launches still
// compile and compute what their host maths compute.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/splat_projection_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/vk/dispatch.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/engine/program_registry.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/spirv/spirv_reader.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/vulkan_test_support.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer {
namespace {

const char* const kRenderPrograms[] = {
    "010_init_comp",
    "020_project_forward_comp",
    "floatBitsToU32_comp",
    "030_radix_sort_count_comp",
    "031_radix_sort_reduce_comp",
    "032_radix_sort_scan_comp",
    "033_radix_sort_scan_add_comp",
    "034_radix_sort_scatter_comp",
    "040_gather_u32_comp",
    "041_gather_f32_comp",
    "050_prefix_sum_scan_comp",
    "051_prefix_sum_scan_sums_comp",
    "052_prefix_sum_add_scanned_sums_comp",
    "055_iota_u32_comp",
    "060_project_visible_degree3_comp",
    "065_count_projected_tiles_comp",
    "070_map_gaussians_comp",
    "090_clear_tile_offsets_comp",
    "100_get_tile_offsets_comp",
    "110_rasterize_comp",
    "120_accumulate_contributions_comp",
    "125_d50_center_support_comp",
    "126_long_axis_endpoint_frustum_comp",
    "127_center_frustum_support_comp",
    "130_rgb8_metrics_comp",
};

TEST(VulkanSplatProgramRegistry, ProgramsAreComputeModulesInPipelineOrder) {
    std::uint32_t previous_id = 0;
    bool first = true;
    for (const char* name : kRenderPrograms) {
        SCOPED_TRACE(name);
        const avk2::ProgramBinaries* program = avk2::findProgram(name);
        ASSERT_NE(program, nullptr);
        if (!first) {
            EXPECT_GT(program->id(), previous_id);
        }
        first = false;
        previous_id = program->id();
        const avk2::ProgramBinary& binary = program->getBinary();
        ASSERT_GE(binary.size(), 20U);
        ASSERT_EQ(binary.size() % 4U, 0U);
        std::vector<std::uint32_t> words(binary.size() / 4U);
        std::memcpy(words.data(), binary.data(), binary.size());
        EXPECT_EQ(words[0], 0x07230203U);
        avk2::SpvReflectShaderModule module;
        ASSERT_EQ(avk2::spvReflectCreateShaderModule(binary.size(), words.data(), &module),
                  avk2::SPV_REFLECT_RESULT_SUCCESS);
        const avk2::SpvReflectEntryPoint* entry = avk2::spvReflectGetEntryPoint(&module, "main");
        ASSERT_NE(entry, nullptr);
        const std::uint32_t lanes = std::string(name) == "130_rgb8_metrics_comp" ? 128U : 256U;
        EXPECT_EQ(entry->local_size.x, lanes);
        EXPECT_EQ(entry->local_size.y, 1U);
        EXPECT_EQ(entry->local_size.z, 1U);
        for (const avk2::SpvReflectBlockVariable& block : module.push_constant_blocks) {
            EXPECT_LE(block.size, 128U);
        }
        avk2::spvReflectDestroyShaderModule(&module);
    }
}

TEST(VulkanSplatProgramRegistry, UnusedProgramsCompileAndCompute) {
    vulkan_test::ScopedEnv allow_software("KESTRIVAN_VK_ALLOW_SOFTWARE", "1");
    vulkan_test::ScopedEnv device("KESTRIVAN_VK_DEVICE", std::nullopt);
    {
        const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
        avk2::acquireSharedVulkanContext();
        vk::U32Buffer out;
        out.resizeN(700);
        vk::iotaU32(out, 700);
        std::vector<std::uint32_t> values(700);
        out.readN(values.data(), 700);
        for (std::uint32_t i = 0; i < 700U; ++i) {
            ASSERT_EQ(values[i], i);
        }

        // Records of splats of several sizes around a 5 x 4 tile grid,
        // counted against the host tile test.
        const std::uint32_t n = 40;
        std::vector<float> records(9U * n, 0.0F);
        std::vector<std::uint32_t> expected(n);
        for (std::uint32_t i = 0; i < n; ++i) {
            float* r = records.data() + 9U * i;
            r[0] = -10.0F + 3.0F * static_cast<float>(i);
            r[1] = 70.0F - 2.0F * static_cast<float>(i);
            const float sigma = 1.0F + static_cast<float>(i % 7) * 3.0F;
            r[2] = 1.0F / (sigma * sigma);
            r[3] = (i % 3 == 0) ? 0.3F / (sigma * sigma) : 0.0F;
            r[4] = 1.0F / (sigma * sigma * 2.0F);
            r[5] = 0.2F + 0.02F * static_cast<float>(i);
            const float level = std::log(255.0F * r[5]);
            float ex = 0.0F;
            float ey = 0.0F;
            kernels::conicExtents(r[2], r[3], r[4], level, ex, ey);
            kernels::GridEllipse g{r[0], r[1], ex, ey, r[2], r[3], r[4]};
            expected[i] = kernels::countTileHits(g, level, kernels::tileRectangle(r[0], r[1], ex, ey, 5, 4));
        }
        vk::F32Buffer projected;
        projected.resizeN(records.size());
        projected.writeN(records.data(), records.size());
        vk::U32Buffer counts;
        counts.resizeN(n);
        vk::countProjectedTiles(projected, counts, n, 5, 4);
        std::vector<std::uint32_t> got(n);
        counts.readN(got.data(), n);
        EXPECT_EQ(got, expected);
    }
    gpu::Context::clearActive();
}

TEST(VulkanSplatProgramRegistry, DispatchRefusesBuffersBeyondOneStorageBinding) {
    vulkan_test::ScopedEnv allow_software("KESTRIVAN_VK_ALLOW_SOFTWARE", "1");
    vulkan_test::ScopedEnv device("KESTRIVAN_VK_DEVICE", std::nullopt);
    {
        const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::sharedVulkanContextMutex());
        const avk2::SelectedVulkanContext& shared = avk2::acquireSharedVulkanContext();
        const std::uint64_t range = shared.context->vk()->device().max_storage_buffer_range;
        if (range > (std::uint64_t{1} << 30)) {
            GTEST_SKIP() << "the device binds more than 1 GiB per storage buffer";
        }
        vk::U32Buffer large;
        large.resizeN(static_cast<std::size_t>(range / 4U + 1U));
        EXPECT_EQ(test_support::failedCondition([&] { vk::iotaU32(large, 1); }), "buffer->size() <= limit");
        EXPECT_EQ(test_support::failedCondition([&] {
                      vk::U32Buffer unallocated;
                      vk::iotaU32(unallocated, 0);
                  }),
                  "!buffer->isNull() && buffer->size() > 0U");
    }
    gpu::Context::clearActive();
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::renderer
