#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "base/gpu/libgpu/vulkan/device/device_info.h"
#include "base/gpu/libgpu/vulkan/engine/instance_context.h"
#include "base/gpu/libgpu/vulkan/engine/vk_context.h"
#include "base/gpu/libgpu/vulkan/enum.h"
#include "base/gpu/libgpu/vulkan/global_instance_context.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/rassert/rassert.h"
#include "vulkan_context_fixture.h"

namespace {

using kestrivan::base::rassert::RuntimeAssertError;

constexpr VkDeviceSize kSize = 1024 * 1024 + 20;

class VulkanDataBufferTest : public vulkan_test::LavapipeContextTest {
protected:
    // A device buffer, or with `staging` a persistently mapped host buffer.
    std::unique_ptr<avk2::BufferData> makeBuffer(bool staging, VkBufferUsageFlags usage) {
        VkBufferCreateInfo buffer_info{};
        buffer_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
        buffer_info.size = kSize;
        buffer_info.usage = usage;
        buffer_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        VmaAllocationCreateInfo allocation_info;
        allocation_info.usage = staging ? VMA_MEMORY_USAGE_AUTO : VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        allocation_info.flags = staging ? VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                              VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT
                                        : 0;
        VkBuffer buffer = VK_NULL_HANDLE;
        VmaAllocation allocation = nullptr;
        VmaAllocationInfo info;
        EXPECT_EQ(vmaCreateBuffer(*context_->vma_, &buffer_info, &allocation_info, &buffer, &allocation, &info),
                  VK_SUCCESS);
        if (staging) {
            return std::make_unique<avk2::BufferData>(buffer, allocation, info);
        }
        return std::make_unique<avk2::BufferData>(buffer, allocation);
    }

    VkDeviceSize heldBytes() const {
        std::array<VmaBudget, VK_MAX_MEMORY_HEAPS> budgets{};
        vmaGetHeapBudgets(*context_->vma_, budgets.data());
        VkDeviceSize total = 0;
        for (const VmaBudget& budget : budgets) {
            total += budget.allocationBytes;
        }
        return total;
    }

};

TEST_P(VulkanDataBufferTest, StagingBufferKeepsItsMappingAndHandle) {
    std::unique_ptr<avk2::BufferData> staging = makeBuffer(true, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    vk::Buffer& handle = staging->getBuffer();
    EXPECT_TRUE(static_cast<bool>(handle));
    EXPECT_EQ(&staging->getBuffer(), &handle);

    void* mapped = staging->getMappedDataPointer();
    ASSERT_NE(mapped, nullptr);
    EXPECT_EQ(staging->getMappedDataPointer(), mapped);
    VmaAllocationInfo info;
    vmaGetAllocationInfo(*context_->vma_, staging->getAllocation(), &info);
    EXPECT_EQ(info.pMappedData, mapped);
    // The whole mapping is writable host memory.
    std::memset(mapped, 0x5A, kSize);
    EXPECT_EQ(static_cast<unsigned char*>(mapped)[kSize - 1], 0x5A);
}

TEST_P(VulkanDataBufferTest, DeviceBufferHasNoMappedPointer) {
    std::unique_ptr<avk2::BufferData> device = makeBuffer(false, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    try {
        device->getMappedDataPointer();
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "staging_alloc_info_");
        EXPECT_EQ(error.code(), 155254647U);
    }
}

TEST_P(VulkanDataBufferTest, DestructionReleasesTheMemoryThroughTheActiveContext) {
    const VkDeviceSize before = heldBytes();
    std::unique_ptr<avk2::BufferData> device = makeBuffer(false, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    std::unique_ptr<avk2::BufferData> staging = makeBuffer(true, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    EXPECT_GE(heldBytes(), before + 2 * kSize);
    device.reset();
    EXPECT_GE(heldBytes(), before + kSize);
    EXPECT_LT(heldBytes(), before + 2 * kSize);
    staging.reset();
    EXPECT_EQ(heldBytes(), before);
}

TEST_P(VulkanDataBufferTest, DestructionWithoutActiveVulkanContextIsReportedAndLeavesTheBuffer) {
    const VkDeviceSize before = heldBytes();
    std::unique_ptr<avk2::BufferData> buffer = makeBuffer(false, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT);
    const VkBuffer handle = static_cast<VkBuffer>(buffer->getBuffer());
    const VmaAllocation allocation = buffer->getAllocation();
    gpu::Context::clearActive();
    std::string reported;
    {
        vulkan_test::OutputCapture err(2);
        buffer.reset();
        reported = err.text();
    }
    EXPECT_NE(reported.find("GPU cleanup error stage=buffer_destructor"), std::string::npos) << reported;
    EXPECT_NE(reported.find("context.type() == gpu::Context::TypeVulkan"), std::string::npos) << reported;
    // Not freed through some other allocator: the memory is still held.
    EXPECT_GE(heldBytes(), before + kSize);
    vmaDestroyBuffer(*context_->vma_, handle, allocation);
    EXPECT_EQ(heldBytes(), before);
    gpu_context_.activate();
}

// The buffers serve real transfers: host data goes through a staging buffer
// to a device buffer and back into a second staging buffer.
TEST_P(VulkanDataBufferTest, BuffersCarryACopyThroughTheQueue) {
    std::unique_ptr<avk2::BufferData> upload = makeBuffer(true, VK_BUFFER_USAGE_TRANSFER_SRC_BIT);
    std::unique_ptr<avk2::BufferData> device =
        makeBuffer(false, VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    std::unique_ptr<avk2::BufferData> download = makeBuffer(true, VK_BUFFER_USAGE_TRANSFER_DST_BIT);
    auto* source = static_cast<unsigned char*>(upload->getMappedDataPointer());
    for (VkDeviceSize i = 0; i < kSize; ++i) {
        source[i] = static_cast<unsigned char>(i * 7 + 3);
    }
    std::memset(download->getMappedDataPointer(), 0, kSize);

    const vk::raii::Device& vk_device = *context_->device_;
    vk::raii::CommandBuffers buffers(
        vk_device, vk::CommandBufferAllocateInfo(**context_->command_pool_, vk::CommandBufferLevel::ePrimary, 1));
    vk::raii::CommandBuffer& command_buffer = buffers.front();
    command_buffer.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
    command_buffer.copyBuffer(upload->getBuffer(), device->getBuffer(), vk::BufferCopy(0, 0, kSize));
    const vk::MemoryBarrier barrier(vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eTransferRead);
    command_buffer.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eTransfer, {},
                                   barrier, {}, {});
    command_buffer.copyBuffer(device->getBuffer(), download->getBuffer(), vk::BufferCopy(0, 0, kSize));
    const vk::MemoryBarrier to_host(vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eHostRead);
    command_buffer.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eHost, {},
                                   to_host, {}, {});
    command_buffer.end();
    const vk::raii::Fence fence(vk_device, vk::FenceCreateInfo());
    const vk::CommandBuffer submitted = *command_buffer;
    context_->queue_->submit(vk::SubmitInfo({}, {}, submitted), *fence);
    ASSERT_EQ(vk_device.waitForFences(*fence, VK_TRUE, 30'000'000'000ULL), vk::Result::eSuccess);
    EXPECT_EQ(std::memcmp(download->getMappedDataPointer(), source, kSize), 0);
}

INSTANTIATE_TEST_SUITE_P(Validation, VulkanDataBufferTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WithValidationLayer") : std::string("Plain");
                         });

}  // namespace
