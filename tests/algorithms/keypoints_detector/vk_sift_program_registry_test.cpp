// The twenty Vulkan SIFT programs as the pipeline finds them: registered by
// name, with the interfaces the pipeline launches them with, the device
// capabilities they declare, and silent under the validation layer.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "base/gpu/libgpu/vulkan/engine/program_registry.h"
#include "base/gpu/libgpu/vulkan/spirv_reflect/shader_module_info.h"
#include "sift_cpu_reference.h"
#include "sift_vk_test_support.h"

namespace sift_vk_test {
namespace {

struct ProgramInterface {
    const char* name;
    std::uint64_t group_size;
    std::uint64_t push_constant_bytes;
    std::size_t bindings;
    std::uint64_t shared_bytes;
};

const std::vector<ProgramInterface>& programInterfaces() {
    static const std::vector<ProgramInterface> interfaces = {
        {"010_prepare_gray_f32_comp", 256, 16, 2, 0},
        {"020_upsample_base_image_comp", 256, 16, 2, 0},
        {"030_downsample_octave_base_comp", 256, 16, 2, 0},
        {"040_gaussian_blur_horizontal_comp", 256, 24, 3, 0},
        {"050_gaussian_blur_vertical_comp", 256, 24, 3, 0},
        {"060_build_dog_comp", 256, 4, 3, 0},
        {"070_detect_extrema_flags_comp", 256, 20, 4, 0},
        {"080_count_candidates_rows_comp", 256, 12, 3, 0},
        {"085_stable_compact_tile_counts_comp", 256, 16, 3, 1024},
        {"095_stable_compact_scatter_comp", 256, 16, 5, 1024},
        {"090_scatter_candidates_rows_comp", 256, 12, 3, 0},
        {"100_refine_keypoints_comp", 128, 32, 7, 0},
        {"110_count_refined_rows_comp", 256, 16, 3, 0},
        {"120_scatter_refined_keypoints_comp", 256, 16, 3, 0},
        {"130_compute_gradients_comp", 256, 16, 3, 0},
        {"140_assign_orientations_comp", 1, 16, 5, 0},
        {"150_score_and_bin_oriented_jobs_comp", 128, 16, 11, 0},
        {"180_build_descriptors_rootsift_comp", 128, 20, 4, 1024},
        {"180_build_descriptors_fixed_comp", 128, 20, 4, 16384},
        {"190_pack_descriptor_fp16_comp", 256, 16, 2, 0},
    };
    return interfaces;
}

std::vector<std::uint32_t> words(const avk2::ProgramBinary& binary) {
    std::vector<std::uint32_t> out(binary.size() / 4);
    std::memcpy(out.data(), binary.data(), out.size() * 4);
    return out;
}

// SPIR-V capabilities a module declares (OpCapability, opcode 17).
std::set<std::uint32_t> capabilities(const avk2::ProgramBinary& binary) {
    const std::vector<std::uint32_t> w = words(binary);
    std::set<std::uint32_t> found;
    for (std::size_t at = 5; at < w.size();) {
        const std::uint32_t count = w[at] >> 16;
        if (count == 0) {
            break;
        }
        if ((w[at] & 0xFFFFU) == 17U && count == 2) {
            found.insert(w[at + 1]);
        }
        at += count;
    }
    return found;
}

// Bytes of all work-group (shared) variables of a module: scalars and arrays
// of them, the only shared types these programs use.
std::uint64_t sharedBytes(const avk2::ProgramBinary& binary) {
    const std::vector<std::uint32_t> w = words(binary);
    std::map<std::uint32_t, std::uint64_t> type_bytes;
    std::map<std::uint32_t, std::uint64_t> constants;
    std::map<std::uint32_t, std::uint32_t> workgroup_pointee;
    std::uint64_t total = 0;
    for (std::size_t at = 5; at < w.size();) {
        const std::uint32_t count = w[at] >> 16;
        const std::uint32_t opcode = w[at] & 0xFFFFU;
        if (count == 0) {
            break;
        }
        if (opcode == 21 || opcode == 22) {  // OpTypeInt, OpTypeFloat
            type_bytes[w[at + 1]] = w[at + 2] / 8;
        } else if (opcode == 43) {  // OpConstant
            constants[w[at + 2]] = w[at + 3];
        } else if (opcode == 28) {  // OpTypeArray
            type_bytes[w[at + 1]] = type_bytes[w[at + 2]] * constants[w[at + 3]];
        } else if (opcode == 32 && w[at + 2] == 4) {  // OpTypePointer Workgroup
            workgroup_pointee[w[at + 1]] = w[at + 3];
        } else if (opcode == 59 && w[at + 3] == 4) {  // OpVariable Workgroup
            total += type_bytes[workgroup_pointee[w[at + 1]]];
        }
        at += count;
    }
    return total;
}

// Every program is registered under its name with the work-group size,
// push-constant block, bindings and shared memory of its interface, as a
// SPIR-V 1.5 module that needs nothing but shaders (and 8-bit storage for the
// grey input).
TEST(SiftProgramRegistry, ProgramsHaveTheirInterfaces) {
    constexpr std::uint32_t kShader = 1;
    constexpr std::uint32_t kStorageBuffer8BitAccess = 4448;
    for (const ProgramInterface& expected : programInterfaces()) {
        SCOPED_TRACE(expected.name);
        const avk2::ProgramBinaries* program = avk2::findProgram(expected.name);
        ASSERT_NE(program, nullptr);
        const avk2::ProgramBinary& binary = program->getBinary();
        std::uint32_t version = 0;
        std::memcpy(&version, static_cast<const unsigned char*>(binary.data()) + 4, 4);
        EXPECT_EQ(version, 0x00010500U) << "SPIR-V 1.5";
        const avk2::ShaderModuleInfo info(
            std::span<const unsigned char>(static_cast<const unsigned char*>(binary.data()), binary.size()),
            expected.name);
        EXPECT_EQ(info.getGroupSize("main"), (std::vector<std::uint64_t>{expected.group_size, 1, 1}));
        EXPECT_EQ(info.getPushConstantSize(), expected.push_constant_bytes);
        EXPECT_EQ(info.getDescriptorsSets(), std::set<std::uint32_t>{0});
        EXPECT_EQ(info.getDescriptorsTypes(0).size(), expected.bindings);
        const std::set<std::uint32_t> want = std::string(expected.name) == "010_prepare_gray_f32_comp"
                                                 ? std::set<std::uint32_t>{kShader, kStorageBuffer8BitAccess}
                                                 : std::set<std::uint32_t>{kShader};
        EXPECT_EQ(capabilities(binary), want);
        // 16 KiB is the least shared memory a Vulkan device offers.
        EXPECT_EQ(sharedBytes(binary), expected.shared_bytes);
    }
}

using SiftProgramValidationTest = vulkan_test::KernelContextTest;

// The 8-bit input and the 16 KiB shared histogram run with the validation
// layer silent (the fixture checks it at tear-down).
TEST_P(SiftProgramValidationTest, ProgramsRunUnderTheValidationLayer) {
    struct GrayParams {
        std::int32_t width, height, stride, count;
    };
    const std::vector<std::uint8_t> bytes(64, 200);
    auto gray = filled<float>(64, 0.0F);
    avk2::KernelSource(avk2::programs::program_010_prepare_gray_f32_comp)
        .exec(avk2::PushConstant(GrayParams{8, 8, 8, 64}), invocations(256, 64), upload(bytes), gray);
    EXPECT_EQ(download(gray), std::vector<float>(64, 200.0F));

    struct DescriptorParams {
        std::int32_t count, width, height, rootsift, schedule;
    };
    std::vector<float> mag(16 * 16, 1.0F);
    std::vector<float> ang(16 * 16, 0.5F);
    const cpu::Job job{8.0F, 8.0F, 1.0F, 0.0F, 0.1F, 0.0F, 1.0F};
    std::vector<float> raw(7);
    std::memcpy(raw.data(), &job, sizeof(job));
    auto descriptors = filled<float>(128, 0.0F);
    avk2::KernelSource(avk2::programs::program_180_build_descriptors_fixed_comp)
        .exec(avk2::PushConstant(DescriptorParams{1, 16, 16, 1, 2}), groupsPerItem(128, 1), upload(mag), upload(ang),
              upload(raw), descriptors);
    const std::vector<float> got = download(descriptors);
    const std::array<float, 128> want = cpu::descriptor(mag, ang, 16, 16, job, true);
    for (int b = 0; b < 128; ++b) {
        EXPECT_NEAR(got[b], want[b], 2e-4F) << "bin " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(Lavapipe, SiftProgramValidationTest, ::testing::Values(true), vulkan_test::validationName);

}  // namespace
}  // namespace sift_vk_test
