#include "base/gpu/libgpu/vulkan/data/data_image.h"

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include <utility>

#include "base/gpu/libgpu/cleanup_error_capture.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/engine/guarded_command_pool.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/utils.h"

namespace avk2 {

namespace {

// The engine of the calling thread's active context, which must be Vulkan.
std::shared_ptr<VulkanEngine> activeEngine(const gpu::Context& context) {
    std::shared_ptr<VulkanEngine> engine = context.vk();
    RASSERT(engine, "the active Vulkan context has no engine");
    return engine;
}

// After a failed or timed-out wait the device may still use the command
// buffer: it goes back to its pool only once the device is idle, else it is
// leaked.
void keepUntilIdle(vk::raii::Device& device, vk::raii::CommandBuffer& command_buffer) noexcept {
    try {
        device.waitIdle();
        return;
    } catch (...) {
    }
    (void)command_buffer.release();
}

}  // namespace

ImageData::ImageData(VkImage image, VmaAllocation allocation, vk::raii::Sampler&& sampler, VkImageLayout layout,
                     VkImageAspectFlags aspect, VkFormat format, std::uint64_t width, std::uint64_t height,
                     std::uint64_t cn)
    : image_(std::make_unique<vk::Image>(image)),
      allocation_(allocation),
      sampler_(std::make_unique<vk::raii::Sampler>(std::move(sampler))),
      width_(width),
      height_(height),
      cn_(cn),
      current_layout_(layout),
      aspect_(aspect),
      format_(format) {
    try {
        view_ = createImageView(cn_, true);
        layer_array_views_.reserve(cn_);
        layer_views_.reserve(cn_);
        for (std::uint64_t i = 0; i < cn_; ++i) {
            layer_array_views_.push_back(createImageView(i, true));
            layer_views_.push_back(createImageView(i, false));
        }
    } catch (...) {
        // Ownership was taken: without this the image and its memory would
        // be lost when a view cannot be made.
        try {
            releaseImage();
        } catch (...) {
            gpu::reportCleanupError("image_destructor");
        }
        throw;
    }
}

ImageData::~ImageData() {
    try {
        releaseImage();
    } catch (...) {
        // The image's allocator is not reachable from this thread: the image
        // and its memory are leaked rather than freed through another device.
        gpu::reportCleanupError("image_destructor");
    }
}

void ImageData::releaseImage() {
    // Views go before the image they look into; they and the sampler carry
    // their own device.
    layer_views_.clear();
    layer_array_views_.clear();
    view_.reset();
    sampler_.reset();
    if (allocation_ == nullptr && !*image_) {
        return;
    }
    const gpu::Context context;
    RASSERT_SITE(32151241223ULL, context.type() == gpu::Context::TypeVulkan);
    const std::shared_ptr<VulkanEngine> engine = activeEngine(context);
    vmaDestroyImage(engine->getVma(), static_cast<VkImage>(*image_), allocation_);
    allocation_ = nullptr;
    *image_ = vk::Image();
}

std::unique_ptr<vk::raii::ImageView> ImageData::createImageView(std::uint64_t c, bool arrayed) const {
    RASSERT_SITE(227386314, c < cn_ || c == cn_);
    const gpu::Context context;
    RASSERT_SITE(213233292, context.type() == gpu::Context::TypeVulkan);
    const std::shared_ptr<VulkanEngine> engine = activeEngine(context);
    const bool all_layers = c == cn_;
    const vk::ImageViewCreateInfo create_info(
        {}, *image_, arrayed ? vk::ImageViewType::e2DArray : vk::ImageViewType::e2D, static_cast<vk::Format>(format_),
        vk::ComponentMapping(),
        vk::ImageSubresourceRange(static_cast<vk::ImageAspectFlags>(aspect_), 0, 1,
                                  all_layers ? 0U : static_cast<std::uint32_t>(c),
                                  all_layers ? static_cast<std::uint32_t>(cn_) : 1U));
    return std::make_unique<vk::raii::ImageView>(engine->getDevice(), create_info);
}

void ImageData::transitionLayout(VkImageLayout old_layout, VkImageLayout new_layout) {
    RASSERT_SITE(395634510, old_layout == getCurrentLayout());
    if (old_layout == new_layout) {
        return;
    }
    const gpu::Context context;
    RASSERT(context.type() == gpu::Context::TypeVulkan);
    const std::shared_ptr<VulkanEngine> engine = activeEngine(context);
    vk::raii::Device& device = engine->getDevice();
    const vk::ImageMemoryBarrier barrier(
        {}, {}, static_cast<vk::ImageLayout>(old_layout), static_cast<vk::ImageLayout>(new_layout),
        VK_QUEUE_FAMILY_IGNORED, VK_QUEUE_FAMILY_IGNORED, *image_,
        vk::ImageSubresourceRange(static_cast<vk::ImageAspectFlags>(aspect_), 0, 1, 0,
                                  static_cast<std::uint32_t>(nlayers())));
    const std::shared_ptr<vk::raii::CommandBuffer> command_buffer =
        engine->commandPool(VulkanEngine::CommandPoolPurpose::LayoutTransition)
            ->record([&barrier](vk::raii::CommandBuffer& commands) {
                commands.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                                         vk::PipelineStageFlagBits::eAllCommands, {}, {}, {}, barrier);
            });

    const vk::raii::Fence& fence = engine->getFence("transitionLayout");
    engine->submit(*command_buffer, fence);
    vk::Result waited = vk::Result::eTimeout;
    try {
        waited = device.waitForFences(*fence, VK_TRUE, VULKAN_TIMEOUT_NANOSECS);
    } catch (...) {
        keepUntilIdle(device, *command_buffer);
        throw;
    }
    if (waited != vk::Result::eSuccess) {
        keepUntilIdle(device, *command_buffer);
        checkVkResult(static_cast<std::int64_t>(waited), 395634511, __LINE__,
                      "getDevice().waitForFences(vk::Fence(*fence), true, VULKAN_TIMEOUT_NANOSECS): ");
    }
    current_layout_ = new_layout;
}

void ImageData::updateLayout(VkImageLayout old_layout, VkImageLayout new_layout) {
    RASSERT_SITE(454856275, current_layout_ == old_layout);
    current_layout_ = new_layout;
}

vk::Image& ImageData::getImageHandle() const {
    return *image_;
}

VkSampler ImageData::getSampler() const {
    return static_cast<VkSampler>(**sampler_);
}

VkImageView ImageData::getImageView() const {
    return static_cast<VkImageView>(**view_);
}

VkImageView ImageData::getLayerImageView(std::uint64_t layer, bool arrayed) const {
    RASSERT(layer < cn_);
    return static_cast<VkImageView>(arrayed ? **layer_array_views_[layer] : **layer_views_[layer]);
}

}  // namespace avk2
