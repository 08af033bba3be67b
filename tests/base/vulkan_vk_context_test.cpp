#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/vulkan/device/device_info.h"
#include "base/gpu/libgpu/vulkan/engine/instance_context.h"
#include "base/gpu/libgpu/vulkan/engine/vk_context.h"
#include "base/gpu/libgpu/vulkan/enum.h"
#include "base/gpu/libgpu/vulkan/global_instance_context.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/gpu/libgpu/vulkan/vma/vma_allocator.h"
#include "base/rassert/rassert.h"
#include "vulkan_test_support.h"

namespace {

using kestrivan::base::rassert::RuntimeAssertError;
using vulkan_test::kValidationLayerFolder;
using vulkan_test::OutputCapture;
using vulkan_test::ScopedEnv;

constexpr VkMemoryPropertyFlags kHostMappable = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// One buffer with its memory, destroyed with the allocator it came from.
struct Buffer {
    Buffer() = default;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer() { vmaDestroyBuffer(allocator, buffer, allocation); }

    VmaAllocator allocator = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VmaAllocationInfo info;
};

VkResult createBuffer(VmaAllocator allocator, VkDeviceSize size, VkBufferUsageFlags usage, VmaMemoryUsage memory_usage,
                      VmaAllocationCreateFlags flags, Buffer& buffer) {
    VkBufferCreateInfo buffer_create_info{};
    buffer_create_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_create_info.size = size;
    buffer_create_info.usage = usage;
    buffer_create_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    VmaAllocationCreateInfo allocation_info;
    allocation_info.usage = memory_usage;
    allocation_info.flags = flags;
    buffer.allocator = allocator;
    return vmaCreateBuffer(allocator, &buffer_create_info, &allocation_info, &buffer.buffer, &buffer.allocation,
                           &buffer.info);
}

VkMemoryPropertyFlags memoryFlags(const Buffer& buffer) {
    VkMemoryPropertyFlags flags = 0;
    vmaGetAllocationMemoryProperties(buffer.allocator, buffer.allocation, &flags);
    return flags;
}

VmaBudget heapBudget(VmaAllocator allocator, std::uint32_t heap) {
    std::array<VmaBudget, VK_MAX_MEMORY_HEAPS> budgets{};
    vmaGetHeapBudgets(allocator, budgets.data());
    return budgets[heap];
}

class VulkanDeviceContextTest : public ::testing::Test {
protected:
    void SetUp() override {
        avk2::clearGlobalInstanceContext();
        for (const avk2::DeviceInfo& device : avk2::enumDevices(true)) {
            if (device.vendor_id == 0x10005) {
                lavapipe_id_ = device.device_id_vulkan;
            }
        }
        ASSERT_TRUE(lavapipe_id_.has_value()) << "lavapipe is not installed";
    }
    void TearDown() override { avk2::clearGlobalInstanceContext(); }

    std::optional<std::uint64_t> lavapipe_id_;
};

TEST_F(VulkanDeviceContextTest, OpensTheDeviceWithOneGraphicsComputeQueue) {
    const avk2::VkContext context(*lavapipe_id_, false);
    EXPECT_NE(context.device_info_.name.find("llvmpipe"), std::string::npos);
    ASSERT_NE(context.instance_context_, nullptr);
    EXPECT_EQ(context.instance_context_, avk2::getGlobalInstanceContext(false));
    EXPECT_EQ(context.instance_context_->deviceName(), context.device_info_.name);
    ASSERT_NE(context.physical_device_, nullptr);
    ASSERT_NE(context.device_, nullptr);
    ASSERT_NE(context.vma_, nullptr);
    EXPECT_NE(*context.vma_, nullptr);
    ASSERT_NE(context.queue_, nullptr);
    ASSERT_NE(context.command_pool_, nullptr);
    ASSERT_NE(context.descriptor_pool_, nullptr);

    const std::vector<vk::QueueFamilyProperties> families = context.physical_device_->getQueueFamilyProperties();
    ASSERT_LT(context.queue_family_index_, families.size());
    const vk::QueueFlags flags = families[context.queue_family_index_].queueFlags;
    EXPECT_TRUE(flags & vk::QueueFlagBits::eGraphics);
    EXPECT_TRUE(flags & vk::QueueFlagBits::eCompute);
    EXPECT_EQ(static_cast<VkPhysicalDevice>(**context.physical_device_),
              static_cast<VkPhysicalDevice>(*context.instance_context_->instance().enumeratePhysicalDevices().at(
                  *lavapipe_id_)));
}

TEST_F(VulkanDeviceContextTest, ContextsOfOneDeviceAreIndependentAndReleaseTheInstance) {
    const std::shared_ptr<avk2::InstanceContext> instance = avk2::getGlobalInstanceContext(false);
    const long references_before = instance.use_count();
    {
        const avk2::VkContext first(*lavapipe_id_, false);
        const avk2::VkContext second(*lavapipe_id_, false);
        EXPECT_NE(static_cast<VkDevice>(**first.device_), static_cast<VkDevice>(**second.device_));
        EXPECT_NE(static_cast<VkQueue>(**first.queue_), static_cast<VkQueue>(**second.queue_));
        EXPECT_NE(*first.vma_, *second.vma_);
        EXPECT_EQ(first.instance_context_, second.instance_context_);
        EXPECT_EQ(instance.use_count(), references_before + 2);
    }
    EXPECT_EQ(instance.use_count(), references_before);
}

TEST_F(VulkanDeviceContextTest, DeviceIdBeyondTheCountFailsAndLeavesNothing) {
    const std::shared_ptr<avk2::InstanceContext> instance = avk2::getGlobalInstanceContext(false);
    const long references_before = instance.use_count();
    const std::uint64_t count = instance->instance().enumeratePhysicalDevices().size();
    try {
        avk2::VkContext context(count, false);
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "vk_device_id < all_vk_devices.size()");
        EXPECT_EQ(error.function(), "VkContext");
        EXPECT_EQ(error.file(), "source/base/gpu/libgpu/vulkan/engine/vk_context.cpp");
        EXPECT_EQ(error.message(), "");
    }
    EXPECT_EQ(instance.use_count(), references_before);
}

// The main paths of a device context, once plain and once under the
// validation layer, which must not report anything.
class VulkanDeviceContextUseTest : public VulkanDeviceContextTest, public ::testing::WithParamInterface<bool> {};

TEST_P(VulkanDeviceContextUseTest, MappedBuffersRoundTripThroughTheQueue) {
    const bool validation = GetParam();
    ScopedEnv layer_path("VK_LAYER_PATH", std::string(kValidationLayerFolder));
    std::optional<OutputCapture> out;
    if (validation) {
        out.emplace(1);
    }
    auto context = std::make_unique<avk2::VkContext>(*lavapipe_id_, validation);
    if (validation) {
        EXPECT_NE(out->text().find("Validation Layers enabled\n"), std::string::npos);
    }
    const std::shared_ptr<avk2::InstanceContext> instance = context->instance_context_;
    const VmaAllocator allocator = *context->vma_;
    constexpr VkDeviceSize kSize = 3 * 1024 * 1024 + 12;
    {
        Buffer upload;
        Buffer device;
        Buffer readback;
        ASSERT_EQ(createBuffer(allocator, kSize, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, VMA_MEMORY_USAGE_AUTO,
                               VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT |
                                   VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT,
                               upload),
                  VK_SUCCESS);
        ASSERT_EQ(createBuffer(allocator, kSize, 0xE3, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
                               VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT, device),
                  VK_SUCCESS);
        ASSERT_EQ(createBuffer(allocator, kSize, VK_BUFFER_USAGE_TRANSFER_DST_BIT, VMA_MEMORY_USAGE_AUTO,
                               VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT |
                                   VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT,
                               readback),
                  VK_SUCCESS);
        EXPECT_EQ(memoryFlags(upload) & kHostMappable, kHostMappable);
        EXPECT_EQ(memoryFlags(readback) & kHostMappable, kHostMappable);
        EXPECT_TRUE(memoryFlags(device) & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
        ASSERT_NE(upload.info.pMappedData, nullptr);
        ASSERT_NE(readback.info.pMappedData, nullptr);
        EXPECT_EQ(device.info.pMappedData, nullptr);
        EXPECT_GE(upload.info.size, kSize);

        std::vector<std::uint32_t> pattern(kSize / 4);
        for (std::size_t i = 0; i < pattern.size(); ++i) {
            pattern[i] = static_cast<std::uint32_t>(i * 2654435761U);
        }
        std::memcpy(upload.info.pMappedData, pattern.data(), pattern.size() * 4);
        std::memset(readback.info.pMappedData, 0, kSize);

        const vk::raii::Device& vk_device = *context->device_;
        vk::raii::CommandBuffers command_buffers(
            vk_device, vk::CommandBufferAllocateInfo(**context->command_pool_, vk::CommandBufferLevel::ePrimary, 1));
        vk::raii::CommandBuffer& commands = command_buffers[0];
        commands.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        commands.copyBuffer(upload.buffer, device.buffer, vk::BufferCopy(0, 0, pattern.size() * 4));
        const vk::MemoryBarrier barrier(vk::AccessFlagBits::eTransferWrite, vk::AccessFlagBits::eTransferRead);
        commands.pipelineBarrier(vk::PipelineStageFlagBits::eTransfer, vk::PipelineStageFlagBits::eTransfer, {},
                                 barrier, {}, {});
        commands.copyBuffer(device.buffer, readback.buffer, vk::BufferCopy(0, 0, pattern.size() * 4));
        commands.end();

        const vk::raii::Fence fence(vk_device, vk::FenceCreateInfo());
        context->queue_->submit(vk::SubmitInfo({}, {}, *commands), *fence);
        ASSERT_EQ(vk_device.waitForFences(*fence, VK_TRUE, 30'000'000'000ULL), vk::Result::eSuccess);
        EXPECT_EQ(std::memcmp(readback.info.pMappedData, pattern.data(), pattern.size() * 4), 0);
    }

    // The descriptor pool takes its full 8192 sets with one descriptor of each
    // of its four types, and single sets can be given back.
    {
        const vk::raii::Device& vk_device = *context->device_;
        const std::array<vk::DescriptorSetLayoutBinding, 4> bindings = {
            vk::DescriptorSetLayoutBinding(0, vk::DescriptorType::eStorageBuffer, 1, vk::ShaderStageFlagBits::eCompute),
            vk::DescriptorSetLayoutBinding(1, vk::DescriptorType::eStorageImage, 1, vk::ShaderStageFlagBits::eCompute),
            vk::DescriptorSetLayoutBinding(2, vk::DescriptorType::eSampledImage, 1, vk::ShaderStageFlagBits::eCompute),
            vk::DescriptorSetLayoutBinding(3, vk::DescriptorType::eCombinedImageSampler, 1,
                                           vk::ShaderStageFlagBits::eCompute),
        };
        const vk::raii::DescriptorSetLayout layout(vk_device, vk::DescriptorSetLayoutCreateInfo({}, bindings));
        const std::vector<vk::DescriptorSetLayout> layouts(avk2::VkContext::kDescriptorPoolSize, *layout);
        vk::raii::DescriptorSets sets(vk_device, vk::DescriptorSetAllocateInfo(**context->descriptor_pool_, layouts));
        EXPECT_EQ(sets.size(), avk2::VkContext::kDescriptorPoolSize);
        sets.pop_back();  // frees that one set
        vk::raii::DescriptorSets again(vk_device,
                                       vk::DescriptorSetAllocateInfo(**context->descriptor_pool_, *layout));
        EXPECT_EQ(again.size(), 1U);
    }

    context.reset();
    EXPECT_FALSE(instance->debugCallbackTriggered());
}

TEST_P(VulkanDeviceContextUseTest, AllocationsBeyondTheBudgetAreRefused) {
    const bool validation = GetParam();
    ScopedEnv layer_path("VK_LAYER_PATH", std::string(kValidationLayerFolder));
    std::optional<OutputCapture> out;
    if (validation) {
        out.emplace(1);
    }
    auto context = std::make_unique<avk2::VkContext>(*lavapipe_id_, validation);
    const std::shared_ptr<avk2::InstanceContext> instance = context->instance_context_;
    const VmaAllocator allocator = *context->vma_;

    // lavapipe reports no memory budget: the allocator allows 80% of the heap.
    ASSERT_FALSE(context->device_info_.supportsFreeMemoryRequest());
    const VkPhysicalDeviceMemoryProperties memory = context->physical_device_->getMemoryProperties();
    const std::optional<std::uint32_t> heap = avk2::getIndexOfDeviceLocalHeap(memory);
    ASSERT_TRUE(heap.has_value());
    const VmaBudget initial = heapBudget(allocator, *heap);
    EXPECT_EQ(initial.budget, memory.memoryHeaps[*heap].size / 10 * 8 + memory.memoryHeaps[*heap].size % 10 * 8 / 10);
    EXPECT_EQ(initial.usage, 0U);
    EXPECT_EQ(initial.allocationBytes, 0U);

    {
        Buffer held;
        ASSERT_EQ(createBuffer(allocator, 64ULL << 20, 0xE3, VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE,
                               VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT, held),
                  VK_SUCCESS);
        const VmaBudget holding = heapBudget(allocator, *heap);
        EXPECT_GE(holding.usage, 64ULL << 20);
        EXPECT_EQ(holding.usage, holding.allocationBytes);

        // Fits the budget alone but not next to what is already held.
        const struct {
            VkDeviceSize size;
            VmaAllocationCreateFlags flags;
        } refused[] = {
            {initial.budget - (32ULL << 20), VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT},
            {initial.budget + 1, VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT},
            {initial.budget - (32ULL << 20),
             VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT |
                 VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT},
        };
        for (const auto& request : refused) {
            Buffer buffer;
            const VkResult result = createBuffer(allocator, request.size, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT,
                                                 VMA_MEMORY_USAGE_AUTO, request.flags, buffer);
            EXPECT_EQ(result, VK_ERROR_OUT_OF_DEVICE_MEMORY) << request.size;
            EXPECT_EQ(buffer.buffer, VK_NULL_HANDLE);
            EXPECT_EQ(buffer.allocation, nullptr);
            EXPECT_THROW(avk2::checkVkResult(result, 1, __LINE__, "vmaCreateBuffer: "), avk2::vk_bad_alloc);
            EXPECT_EQ(heapBudget(allocator, *heap).usage, holding.usage);
        }
    }
    EXPECT_EQ(heapBudget(allocator, *heap).usage, 0U);

    context.reset();
    EXPECT_FALSE(instance->debugCallbackTriggered());
}

TEST_P(VulkanDeviceContextUseTest, ImagesGetMemoryOfTheirOwn) {
    const bool validation = GetParam();
    ScopedEnv layer_path("VK_LAYER_PATH", std::string(kValidationLayerFolder));
    std::optional<OutputCapture> out;
    if (validation) {
        out.emplace(1);
    }
    auto context = std::make_unique<avk2::VkContext>(*lavapipe_id_, validation);
    const std::shared_ptr<avk2::InstanceContext> instance = context->instance_context_;
    const VmaAllocator allocator = *context->vma_;
    const VkPhysicalDeviceMemoryProperties memory = context->physical_device_->getMemoryProperties();
    const std::uint32_t heap = avk2::getIndexOfDeviceLocalHeap(memory).value();

    // A three-channel float image: one layer per channel.
    VkImageCreateInfo image_create_info{};
    image_create_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_create_info.imageType = VK_IMAGE_TYPE_2D;
    image_create_info.format = context->device_info_.typeToVkFormat(kestrivan::base::DataType::Float32);
    image_create_info.extent = {64, 32, 1};
    image_create_info.mipLevels = 1;
    image_create_info.arrayLayers = 3;
    image_create_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_create_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_create_info.usage = VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                              VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
    image_create_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image_create_info.queueFamilyIndexCount = 1;
    image_create_info.pQueueFamilyIndices = &context->queue_family_index_;
    image_create_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    VmaAllocationCreateInfo allocation_create_info;
    allocation_create_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    allocation_create_info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;

    VkImage image = VK_NULL_HANDLE;
    VmaAllocation allocation = nullptr;
    VmaAllocationInfo info;
    ASSERT_EQ(vmaCreateImage(allocator, &image_create_info, &allocation_create_info, &image, &allocation, &info),
              VK_SUCCESS);
    EXPECT_NE(image, VK_NULL_HANDLE);
    EXPECT_GE(info.size, 64U * 32U * 3U * 4U);
    EXPECT_EQ(info.pMappedData, nullptr);
    EXPECT_EQ(heapBudget(allocator, heap).allocationBytes, info.size);
    vmaDestroyImage(allocator, image, allocation);
    EXPECT_EQ(heapBudget(allocator, heap).allocationBytes, 0U);

    context.reset();
    EXPECT_FALSE(instance->debugCallbackTriggered());
}

INSTANTIATE_TEST_SUITE_P(Validation, VulkanDeviceContextUseTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WithValidationLayer") : std::string("Plain");
                         });

}  // namespace
