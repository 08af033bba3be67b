// The Vulkan apply on lavapipe against the CPU apply.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <optional>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"
#include "algorithms/keypoints_matching/quantization/vulkan_pca_itq_apply_workspace.h"
#include "algorithms/keypoints_matching/quantization_fixtures.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/device.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/vulkan_test_support.h"
#include "kestrivan_keypoints_matching_vk_programs.h"

namespace {

using kestrivan::algorithms::applyDescriptorQuantizationModel;
using kestrivan::algorithms::applyPcaItqVulkanOnce;
using kestrivan::algorithms::createVulkanApplyWorkspace;
using kestrivan::algorithms::DescriptorQuantizationApplyWorkspace;
using kestrivan::algorithms::DescriptorQuantizationModel;
using kestrivan::algorithms::fp16DescriptorsToFloat;
using kestrivan::algorithms::QuantizedDescriptorSet;
using kestrivan::algorithms::detail::PcaItqApplyWorkspace;
using kestrivan::base::gpu::GpuExecutionApi;
using quantization_test::DescriptorRow;
using quantization_test::integerDescriptors;
using quantization_test::integerModel;
using quantization_test::joined;
using quantization_test::referenceCodes;
using vulkan_test::OutputCapture;
using vulkan_test::ScopedEnv;

// Work on the process-wide shared context, which lavapipe may serve.
class VulkanPcaItqApply : public ::testing::Test {
protected:
    void SetUp() override {
        gpu::Context::clearActive();
        allow_software_.emplace("KESTRIVAN_VK_ALLOW_SOFTWARE", "1");
        device_.emplace("KESTRIVAN_VK_DEVICE", std::nullopt);
        for (const gpu::Device& device : gpu::enumVulkanDevices(-1, true)) {
            if (device.isSoftwareVulkanDevice() && !lavapipe_id_) {
                lavapipe_id_ = device.vulkan_device_index;
            }
        }
        ASSERT_TRUE(lavapipe_id_.has_value()) << "lavapipe is not installed";
    }

    void TearDown() override { gpu::Context::clearActive(); }

    std::uint64_t storageBufferRange() {
        const avk2::SelectedVulkanContext& shared = avk2::acquireSharedVulkanContext();
        return shared.context->vk()->device().max_storage_buffer_range;
    }

    std::optional<ScopedEnv> allow_software_;
    std::optional<ScopedEnv> device_;
    std::optional<std::uint64_t> lavapipe_id_;
};

DescriptorQuantizationModel onCpu(DescriptorQuantizationModel model) {
    model.cpu_apply = true;
    return model;
}

TEST_F(VulkanPcaItqApply, WorkspaceGivesTheCpuCodesBitForBit) {
    DescriptorQuantizationModel model = integerModel({256, 128}, 2, 31);
    model.config.gpu_api = GpuExecutionApi::Vulkan;
    const DescriptorQuantizationModel cpu = onCpu(model);
    OutputCapture out(1);
    DescriptorQuantizationApplyWorkspace workspace(model, 300);
    ASSERT_TRUE(workspace.hasGpuWorkspace());
    // A full batch, then a smaller one through the same buffers.
    for (const std::size_t rows : {std::size_t{300}, std::size_t{37}}) {
        const std::vector<DescriptorRow> descriptors = integerDescriptors(rows, static_cast<std::uint32_t>(rows));
        const QuantizedDescriptorSet gpu_result = workspace.apply(descriptors);
        const QuantizedDescriptorSet cpu_result = applyDescriptorQuantizationModel(descriptors, cpu);
        EXPECT_EQ(gpu_result.primary_bits, 256);
        EXPECT_EQ(gpu_result.additional_bits, 128);
        EXPECT_EQ(gpu_result.primary_codes, cpu_result.primary_codes) << rows;
        EXPECT_EQ(gpu_result.additional_codes, cpu_result.additional_codes) << rows;
    }
    EXPECT_NE(out.text().find("stage=quantization_workspace preallocated=1 maximum_rows=300 descriptor_dim=128 "
                              "block_bits=128 maximum_bits=256 gpu_api=1 training_gpu_api=1 device_buffers=7 "
                              "device_buffer_bytes=601988 reuse=all_images_and_bundles cpu_apply=0\n"),
              std::string::npos);
}

TEST_F(VulkanPcaItqApply, RealValuedModelDiffersOnlyNearZero) {
    // Float rows and a float model, as trained ones are: the back ends sum in
    // different orders, so a bit may differ only where the exact rotated
    // value is within rounding distance of zero.
    constexpr int kRows = 200;
    std::mt19937 random(99);
    std::uniform_real_distribution<float> value(0.0F, 0.3F);
    std::normal_distribution<float> normal(0.0F, 0.1F);
    std::vector<float> rows(kRows * 128);
    for (float& v : rows) {
        v = value(random);
    }
    DescriptorQuantizationModel model = integerModel({256}, 2, 1);
    for (float& v : model.mean) {
        v = 0.15F;
    }
    for (float& v : model.components) {
        v = normal(random);
    }
    for (std::vector<float>& rotation : model.rotations) {
        for (float& v : rotation) {
            v = normal(random);
        }
    }
    const std::vector<std::uint8_t> gpu = applyPcaItqVulkanOnce(
        rows.data(), kRows, 128, model.mean.data(), model.components.data(), model.rotations, 128, 256);
    const std::vector<std::uint8_t> cpu = kestrivan::algorithms::applyPcaItq(
        rows.data(), kRows, 128, model.mean, model.components, model.rotations, 128, 256);
    ASSERT_EQ(gpu.size(), cpu.size());
    std::size_t differing = 0;
    for (int r = 0; r < kRows; ++r) {
        std::vector<double> projected(128, 0.0);
        for (int c = 0; c < 128; ++c) {
            for (int t = 0; t < 128; ++t) {
                projected[c] += (static_cast<double>(rows[r * 128 + t]) - model.mean[t]) * model.components[c * 128 + t];
            }
        }
        for (int bit = 0; bit < 256; ++bit) {
            const std::size_t byte = static_cast<std::size_t>(r) * 32 + static_cast<std::size_t>(bit / 8);
            const std::uint8_t mask = static_cast<std::uint8_t>(1U << (bit % 8));
            if ((gpu[byte] & mask) == (cpu[byte] & mask)) {
                continue;
            }
            ++differing;
            double exact = 0.0;
            for (int t = 0; t < 128; ++t) {
                exact += projected[t] * model.rotations[bit / 128][t * 128 + bit % 128];
            }
            EXPECT_LT(std::fabs(exact), 1e-4) << "row " << r << " bit " << bit;
        }
    }
    EXPECT_LT(differing, 10U);
}

TEST_F(VulkanPcaItqApply, OneShotApplyOfEveryLength) {
    // 192 bits: 128 from block 0, the first 64 of block 1, six words per
    // row; 512 bits: four blocks; 64 bits: half a block, two words per row.
    const std::vector<DescriptorRow> descriptors = integerDescriptors(50, 77);
    const std::vector<float> rows = fp16DescriptorsToFloat(descriptors);
    for (const int bits : {64, 128, 192, 512}) {
        const DescriptorQuantizationModel model = integerModel({bits}, (bits + 127) / 128, 13);
        const std::vector<std::uint8_t> packed =
            applyPcaItqVulkanOnce(rows.data(), 50, 128, model.mean.data(), model.components.data(), model.rotations,
                                  128, bits);
        EXPECT_EQ(packed, referenceCodes(rows, 50, model, bits)) << bits;
    }
    // Through the model's API when no workspace was prepared.
    DescriptorQuantizationModel model = integerModel({256, 128}, 2, 5);
    model.config.gpu_api = GpuExecutionApi::Vulkan;
    const QuantizedDescriptorSet result = applyDescriptorQuantizationModel(descriptors, model);
    EXPECT_EQ(joined(result.primary_codes), referenceCodes(rows, 50, model, 256));
    EXPECT_EQ(applyPcaItqVulkanOnce(rows.data(), 0, 128, model.mean.data(), model.components.data(), model.rotations,
                                    128, 256),
              std::vector<std::uint8_t>());
}

TEST_F(VulkanPcaItqApply, ApplyRefusals) {
    const DescriptorQuantizationModel model = integerModel({256}, 2, 3);
    const std::vector<float> rows = fp16DescriptorsToFloat(integerDescriptors(11, 4));
    const std::unique_ptr<PcaItqApplyWorkspace> workspace = createVulkanApplyWorkspace(10, 128, 128, 256);
    ASSERT_NE(workspace, nullptr);
    const auto apply = [&](int n, int dim, const std::vector<std::vector<float>>& rotations, int block, int bits) {
        return workspace->apply(rows.data(), n, dim, model.mean.data(), model.components.data(), rotations, block,
                                bits);
    };
    std::vector<std::vector<float>> short_second = model.rotations;
    short_second[1].pop_back();
    const std::string mismatch = "ERROR [VK quantize]: preallocated workspace bounds/context mismatch\n";
    struct Case {
        const char* what;
        int rows;
        int dim;
        const std::vector<std::vector<float>>* rotations;
        int block;
        int bits;
        std::string message;
    };
    const Case cases[] = {
        {"no rows", 0, 128, &model.rotations, 128, 256, ""},
        {"more rows", 11, 128, &model.rotations, 128, 256, mismatch},
        {"other dimension", 10, 64, &model.rotations, 128, 256, mismatch},
        {"other block", 10, 128, &model.rotations, 64, 256, mismatch},
        {"longer codes", 10, 128, &model.rotations, 128, 512, mismatch},
        {"no dimension", 10, 0, &model.rotations, 128, 256, "ERROR [VK quantize]: invalid dims\n"},
        {"rotation size", 10, 128, &short_second, 128, 256,
         "ERROR [VK quantize]: rotation[1] size mismatch (16383)\n"},
        // Rows of 2 or 25 bytes do not start on 32-bit words.
        {"12 bits", 10, 128, &model.rotations, 128, 12,
         "ERROR [VK quantize]: 12-bit codes (2 bytes) are not whole 32-bit words per row\n"},
        {"200 bits", 10, 128, &model.rotations, 128, 200,
         "ERROR [VK quantize]: 200-bit codes (25 bytes) are not whole 32-bit words per row\n"},
    };
    for (const Case& c : cases) {
        OutputCapture err(2);
        EXPECT_TRUE(apply(c.rows, c.dim, *c.rotations, c.block, c.bits).empty()) << c.what;
        EXPECT_EQ(err.text(), c.message) << c.what;
    }
    // Codes of 256 bits with one block supplied: the second half stays 0,
    // and that is no error.
    OutputCapture err(2);
    const std::vector<std::vector<float>> one_block(model.rotations.begin(), model.rotations.begin() + 1);
    const std::vector<std::uint8_t> packed = apply(10, 128, one_block, 128, 256);
    EXPECT_EQ(err.text(), "");
    ASSERT_EQ(packed.size(), 320U);
    DescriptorQuantizationModel one_block_model = model;
    one_block_model.rotations = one_block;
    EXPECT_EQ(packed, referenceCodes(rows, 10, one_block_model, 256));
}

TEST_F(VulkanPcaItqApply, FactoryRefusals) {
    struct Case {
        const char* what;
        std::uint64_t rows;
        int dim;
        int block;
        int bits;
        std::string message;
    };
    const std::uint64_t range = storageBufferRange();
    // The descriptor rows (512 bytes each) are the first buffer past the range.
    const std::uint64_t too_many = range / 512 + 1;
    ASSERT_LE(too_many, 2147483647ULL) << "the device's storage-buffer range is too large to test here";
    const Case cases[] = {
        {"no rows", 0, 128, 128, 256, ""},
        {"wide rows", 10, 129, 128, 256, ""},
        {"wide blocks", 10, 128, 0, 256, ""},
        {"long codes", 10, 128, 128, 513, ""},
        {"indexing", 2147483647, 1, 3, 32,
         "ERROR [VK quantize]: 2147483647 rows of 1 dimensions, 3 block bits and 32 code bits exceed the "
         "programs' 32-bit indexing\n"},
        {"storage range", too_many, 128, 128, 256,
         "ERROR [VK quantize]: the descriptors buffer of " + std::to_string(too_many) +
             " rows needs a binding of " + std::to_string(too_many * 512) +
             " bytes, above the device's maxStorageBufferRange of " + std::to_string(range) + " bytes\n"},
    };
    for (const Case& c : cases) {
        OutputCapture err(2);
        EXPECT_EQ(createVulkanApplyWorkspace(c.rows, c.dim, c.block, c.bits), nullptr) << c.what;
        EXPECT_EQ(err.text(), c.message) << c.what;
    }
}

TEST_F(VulkanPcaItqApply, WorkspaceBelongsToItsContext) {
    const DescriptorQuantizationModel model = integerModel({128}, 1, 3);
    const std::vector<float> rows = fp16DescriptorsToFloat(integerDescriptors(4, 4));
    std::unique_ptr<PcaItqApplyWorkspace> workspace = createVulkanApplyWorkspace(4, 128, 128, 128);
    ASSERT_NE(workspace, nullptr);
    {
        // The thread moves to a worker context of its own: the workspace,
        // made on the shared context, is refused.
        avk2::VulkanWorkerContextGuard guard(*lavapipe_id_);
        {
            OutputCapture err(2);
            EXPECT_TRUE(workspace
                            ->apply(rows.data(), 4, 128, model.mean.data(), model.components.data(), model.rotations,
                                    128, 128)
                            .empty());
            EXPECT_EQ(err.text(), "ERROR [VK quantize]: preallocated workspace bounds/context mismatch\n");
        }
        // A workspace made now serves the worker context.
        const std::unique_ptr<PcaItqApplyWorkspace> worker = createVulkanApplyWorkspace(4, 128, 128, 128);
        ASSERT_NE(worker, nullptr);
        EXPECT_EQ(worker->apply(rows.data(), 4, 128, model.mean.data(), model.components.data(), model.rotations,
                                128, 128),
                  referenceCodes(rows, 4, model, 128));
        // Released while the worker context is active, which stays active.
        const gpu::Context::Data* const worker_context = gpu::Context().data();
        OutputCapture err(2);
        workspace.reset();
        EXPECT_EQ(err.text(), "");
        EXPECT_EQ(gpu::Context().data(), worker_context);
    }
}

TEST_F(VulkanPcaItqApply, RotateProgramFoldsItsIndexOverTwoDimensions) {
    // 900 rows of 4 values over 3 x 5 groups: the rows of groups in y carry
    // on where the previous row of groups ended.
    constexpr std::size_t kRows = 900;
    constexpr std::size_t kBlock = 4;
    std::vector<float> projected(kRows * kBlock);
    for (std::size_t i = 0; i < projected.size(); ++i) {
        projected[i] = static_cast<float>(static_cast<int>(i % 17) - 8);
    }
    const std::vector<float> rotation = {1, 0, 2, -1, 0, 1, 0, 3, -2, 1, 1, 0, 1, 1, 0, 1};
    const std::lock_guard<avk2::VulkanContextMutex> lock(avk2::vulkanContextMutex());
    avk2::acquireSharedVulkanContext();
    gpu::shared_device_buffer_typed<float> projected_buffer(projected.size());
    gpu::shared_device_buffer_typed<float> rotation_buffer(rotation.size());
    gpu::shared_device_buffer_typed<float> rotated_buffer(projected.size() + 256);
    projected_buffer.writeN(projected.data(), projected.size());
    rotation_buffer.writeN(rotation.data(), rotation.size());
    rotated_buffer.fill(1234.0F);
    const struct {
        std::uint32_t rows;
        std::uint32_t block;
    } params{kRows, kBlock};
    avk2::KernelSource rotate(avk2::programs::program_030_rotate_comp);
    rotate.exec(avk2::PushConstant(params), gpu::WorkSize(256, 1, 3 * 256, 5), projected_buffer, rotation_buffer,
                rotated_buffer);
    gpu::Context().vk()->flushPendingLaunches();
    std::vector<float> rotated(projected.size() + 256);
    rotated_buffer.readN(rotated.data(), rotated.size());
    for (std::size_t row = 0; row < kRows; ++row) {
        for (std::size_t j = 0; j < kBlock; ++j) {
            float expected = 0.0F;
            for (std::size_t t = 0; t < kBlock; ++t) {
                expected += projected[row * kBlock + t] * rotation[t * kBlock + j];
            }
            ASSERT_EQ(rotated[row * kBlock + j], expected) << row << " " << j;
        }
    }
    // Invocations past the element count write nothing.
    for (std::size_t i = projected.size(); i < rotated.size(); ++i) {
        ASSERT_EQ(rotated[i], 1234.0F) << i;
    }
}

}  // namespace
