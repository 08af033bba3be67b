// The registry of the Vulkan splat training programs: every program is
// registered under its name as a SPIR-V compute module with the 256-wide
// workgroup its launches assume, a push block within the 128 bytes every
// device offers, and no more workgroup memory than the loop checks for.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_loop_vulkan.h"
#include "algorithms/gaussian_splatting/trainer/kernels/vk/dispatch.h"
#include "base/gpu/libgpu/vulkan/engine/program_registry.h"
#include "base/gpu/libgpu/vulkan/spirv/spirv_reader.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

const char* const kTrainerPrograms[] = {
    "030_pack_training_target_comp",
    "035_photo_brightness_comp",
    "036_gmsd_loss_comp",
    "040_image_loss_forward_comp",
    "050_image_loss_backward_comp",
    "060_rasterize_backward_comp",
    "070_project_backward_comp",
    "075_sh_gradient_precision_probe_comp",
    "085_global_needle_shrink_gradient_comp",
    "090_adam_scaled_update_transforms_comp",
    "100_adam_scaled_update_sh_comp",
    "100b_adam_scaled_update_packed_sh_comp",
    "100c_adam_all_bf16_moments_comp",
    "110_adam_scaled_update_opacity_comp",
    "120_normalize_quaternions_comp",
    "120_zero_float_buffer_comp",
    "120_fill_float_buffer_comp",
    "120_rgba_to_rgb_comp",
    "120_zero_sh_rest_gradients_comp",
};

TEST(VulkanSplatTrainerPrograms, ProgramsAreComputeModulesWithinTheDeviceGuarantees) {
    for (const char* name : kTrainerPrograms) {
        SCOPED_TRACE(name);
        const avk2::ProgramBinaries* program = avk2::findProgram(name);
        ASSERT_NE(program, nullptr);
        const avk2::ProgramBinary& binary = program->getBinary();
        ASSERT_EQ(binary.size() % 4U, 0U);
        std::vector<std::uint32_t> words(binary.size() / 4U);
        std::memcpy(words.data(), binary.data(), binary.size());
        avk2::SpvReflectShaderModule module;
        ASSERT_EQ(avk2::spvReflectCreateShaderModule(binary.size(), words.data(), &module),
                  avk2::SPV_REFLECT_RESULT_SUCCESS);
        const avk2::SpvReflectEntryPoint* entry = avk2::spvReflectGetEntryPoint(&module, "main");
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->local_size.x, 256U);
        EXPECT_EQ(entry->local_size.y, 1U);
        EXPECT_EQ(entry->local_size.z, 1U);
        for (const avk2::SpvReflectBlockVariable& block : module.push_constant_blocks) {
            EXPECT_LE(block.size, 128U);
        }
        avk2::spvReflectDestroyShaderModule(&module);
    }
    // The loop refuses devices below the SSIM backward's workgroup memory,
    // the largest of the programs.
    EXPECT_EQ(VulkanGaussianSplatTrainingLoop::requiredComputeSharedMemoryBytes(), 29088U);
    EXPECT_EQ(vk::kImageLossForwardSharedMemoryBytes, 16432U);
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
