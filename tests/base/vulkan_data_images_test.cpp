#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/vulkan/data/data_image.h"
#include "base/gpu/libgpu/vulkan/device/device_info.h"
#include "base/gpu/libgpu/vulkan/engine/instance_context.h"
#include "base/gpu/libgpu/vulkan/engine/vk_context.h"
#include "base/gpu/libgpu/vulkan/enum.h"
#include "base/gpu/libgpu/vulkan/global_instance_context.h"
#include "base/rassert/rassert.h"
#include "vulkan_context_fixture.h"

namespace {

using kestrivan::base::rassert::RuntimeAssertError;

constexpr std::uint32_t kWidth = 40;
constexpr std::uint32_t kHeight = 24;

class VulkanDataImageTest : public vulkan_test::LavapipeContextTest {
protected:
    // A 2D-array image of `cn` layers made the way the engine makes them.
    std::unique_ptr<avk2::ImageData> makeImage(std::uint32_t cn, VkFormat format = VK_FORMAT_R32_SFLOAT,
                                               VmaAllocation* allocation_out = nullptr) {
        const bool depth = format == VK_FORMAT_D32_SFLOAT;
        VkImageCreateInfo image_info{};
        image_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
        image_info.imageType = VK_IMAGE_TYPE_2D;
        image_info.format = format;
        image_info.extent = {kWidth, kHeight, 1};
        image_info.mipLevels = 1;
        image_info.arrayLayers = cn;
        image_info.samples = VK_SAMPLE_COUNT_1_BIT;
        image_info.tiling = VK_IMAGE_TILING_OPTIMAL;
        image_info.usage = depth ? VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT | VK_IMAGE_USAGE_SAMPLED_BIT
                                 : VK_IMAGE_USAGE_STORAGE_BIT | VK_IMAGE_USAGE_SAMPLED_BIT |
                                       VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
        image_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
        image_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
        VmaAllocationCreateInfo allocation_info;
        allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
        VkImage image = VK_NULL_HANDLE;
        VmaAllocation allocation = nullptr;
        VmaAllocationInfo info;
        EXPECT_EQ(vmaCreateImage(*context_->vma_, &image_info, &allocation_info, &image, &allocation, &info),
                  VK_SUCCESS);
        if (allocation_out != nullptr) {
            *allocation_out = allocation;
        }
        vk::raii::Sampler sampler(*context_->device_, vk::SamplerCreateInfo());
        return std::make_unique<avk2::ImageData>(
            image, allocation, std::move(sampler), VK_IMAGE_LAYOUT_UNDEFINED,
            depth ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT, format, kWidth, kHeight, cn);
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

TEST_P(VulkanDataImageTest, ImagesOwnOneViewOfAllLayersAndTwoPerLayer) {
    struct Case {
        std::uint32_t cn;
        VkFormat format;
        VkImageAspectFlags aspect;
    };
    for (const Case& c : {Case{1, VK_FORMAT_R32_SFLOAT, VK_IMAGE_ASPECT_COLOR_BIT},
                          Case{4, VK_FORMAT_R8_UNORM, VK_IMAGE_ASPECT_COLOR_BIT},
                          Case{1, VK_FORMAT_D32_SFLOAT, VK_IMAGE_ASPECT_DEPTH_BIT}}) {
        SCOPED_TRACE(c.cn);
        std::unique_ptr<avk2::ImageData> image = makeImage(c.cn, c.format);
        EXPECT_EQ(image->channels(), c.cn);
        EXPECT_EQ(image->nlayers(), c.cn);
        EXPECT_EQ(image->width(), kWidth);
        EXPECT_EQ(image->height(), kHeight);
        EXPECT_EQ(image->format(), c.format);
        EXPECT_EQ(image->getAspect(), c.aspect);
        EXPECT_EQ(image->getCurrentLayout(), VK_IMAGE_LAYOUT_UNDEFINED);
        EXPECT_TRUE(static_cast<bool>(image->getImageHandle()));
        EXPECT_EQ(&image->getImageHandle(), &image->getImageHandle());
        EXPECT_NE(image->getSampler(), VK_NULL_HANDLE);

        std::set<VkImageView> views{image->getImageView()};
        for (std::uint32_t layer = 0; layer < c.cn; ++layer) {
            views.insert(image->getLayerImageView(layer, true));
            views.insert(image->getLayerImageView(layer, false));
        }
        views.erase(VK_NULL_HANDLE);
        EXPECT_EQ(views.size(), 1U + 2U * c.cn);
    }
}

TEST_P(VulkanDataImageTest, CreateImageViewCoversAllLayersAtTheChannelCountAndRefusesBeyond) {
    std::unique_ptr<avk2::ImageData> image = makeImage(3);
    EXPECT_TRUE(image->createImageView(3, true) != nullptr);
    EXPECT_TRUE(image->createImageView(2, false) != nullptr);
    try {
        image->createImageView(4, true);
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "c < cn_ || c == cn_");
        EXPECT_EQ(error.code(), 227386314U);
    }
}

TEST_P(VulkanDataImageTest, LayoutChangesCheckTheRecordedLayout) {
    std::unique_ptr<avk2::ImageData> image = makeImage(2);
    // To the same layout: nothing happens.
    image->transitionLayout(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_UNDEFINED);
    EXPECT_EQ(image->getCurrentLayout(), VK_IMAGE_LAYOUT_UNDEFINED);
    try {
        image->transitionLayout(VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL);
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "old_layout == getCurrentLayout()");
        EXPECT_EQ(error.code(), 395634510U);
    }
    EXPECT_EQ(image->getCurrentLayout(), VK_IMAGE_LAYOUT_UNDEFINED);

    image->transitionLayout(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(image->getCurrentLayout(), VK_IMAGE_LAYOUT_GENERAL);
    image->updateLayout(VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(image->getCurrentLayout(), VK_IMAGE_LAYOUT_GENERAL);
    try {
        image->updateLayout(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "current_layout_ == old_layout");
        EXPECT_EQ(error.code(), 454856275U);
    }
    EXPECT_EQ(image->getCurrentLayout(), VK_IMAGE_LAYOUT_GENERAL);
}

// After the transition every layer is in the general layout: a clear of all
// four layers in that layout is valid use (the validation layer tracks the
// layout of each layer) and reaches every layer.
TEST_P(VulkanDataImageTest, TransitionMovesEveryLayer) {
    // The engine's one transition fence serves one transition after another.
    std::unique_ptr<avk2::ImageData> first = makeImage(1);
    first->transitionLayout(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
    std::unique_ptr<avk2::ImageData> image = makeImage(4);
    image->transitionLayout(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);

    const vk::raii::Device& device = *context_->device_;
    vk::raii::CommandBuffers buffers(
        device, vk::CommandBufferAllocateInfo(**context_->command_pool_, vk::CommandBufferLevel::ePrimary, 1));
    vk::raii::CommandBuffer& command_buffer = buffers.front();
    command_buffer.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
    command_buffer.clearColorImage(image->getImageHandle(), vk::ImageLayout::eGeneral,
                                   vk::ClearColorValue(std::array<float, 4>{0.5F, 0.0F, 0.0F, 0.0F}),
                                   vk::ImageSubresourceRange(vk::ImageAspectFlagBits::eColor, 0, 1, 0, 4));
    command_buffer.end();
    const vk::raii::Fence fence(device, vk::FenceCreateInfo());
    const vk::CommandBuffer submitted = *command_buffer;
    context_->queue_->submit(vk::SubmitInfo({}, {}, submitted), *fence);
    ASSERT_EQ(device.waitForFences(*fence, VK_TRUE, 30'000'000'000ULL), vk::Result::eSuccess);
    EXPECT_EQ(image->getCurrentLayout(), VK_IMAGE_LAYOUT_GENERAL);
}

TEST_P(VulkanDataImageTest, DestructionReleasesTheMemoryThroughTheActiveContext) {
    const VkDeviceSize before = heldBytes();
    std::unique_ptr<avk2::ImageData> image = makeImage(3);
    EXPECT_GE(heldBytes(), before + std::uint64_t{kWidth} * kHeight * 3 * 4);
    image.reset();
    EXPECT_EQ(heldBytes(), before);
}

TEST_P(VulkanDataImageTest, ViewsAndDestructionNeedAnActiveVulkanContext) {
    const VkDeviceSize before = heldBytes();
    VmaAllocation allocation = nullptr;
    std::unique_ptr<avk2::ImageData> image = makeImage(2, VK_FORMAT_R32_SFLOAT, &allocation);
    const VkImage handle = static_cast<VkImage>(image->getImageHandle());
    gpu::Context::clearActive();
    try {
        image->createImageView(0, true);
        ADD_FAILURE() << "no exception";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "context.type() == gpu::Context::TypeVulkan");
        EXPECT_EQ(error.code(), 213233292U);
    }
    std::string reported;
    {
        vulkan_test::OutputCapture err(2);
        image.reset();
        reported = err.text();
    }
    EXPECT_NE(reported.find("GPU cleanup error stage=image_destructor"), std::string::npos) << reported;
    EXPECT_NE(reported.find("code=32151241223"), std::string::npos) << reported;
    // The image and its memory are left, not freed through another device.
    EXPECT_GT(heldBytes(), before);
    gpu_context_.activate();
    vmaDestroyImage(*context_->vma_, handle, allocation);
    EXPECT_EQ(heldBytes(), before);
}

INSTANTIATE_TEST_SUITE_P(Validation, VulkanDataImageTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("WithValidationLayer") : std::string("Plain");
                         });

}  // namespace
