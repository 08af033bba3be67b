#include "base/gpu/libgpu/shared_device_vulkan_ops.h"

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include <memory>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "base/gpu/libgpu/vulkan/data/data_image.h"
#include "base/gpu/libgpu/vulkan/engine/guarded_command_pool.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/math/numeric.h"
#include "base/rassert/rassert.h"

namespace gpu::vulkan_ops {

namespace {

avk2::VulkanEngine& engineOf(const Context& context) {
    const std::shared_ptr<avk2::VulkanEngine> engine = context.vk();
    RASSERT(engine);
    // The context owns its engine for as long as it is active.
    return *engine;
}

// Records one transfer into a one-time command buffer, submits it and waits
// for it. The command buffer starts with the engine's global barrier, so the
// transfer sees the writes of earlier submissions and later ones see its own.
template <typename Record>
void runOneTimeTransfer(avk2::VulkanEngine& engine, const Record& record) {
    const std::shared_ptr<vk::raii::CommandBuffer> command_buffer =
        engine.commandPool(avk2::VulkanEngine::CommandPoolPurpose::OneTimeTransfer)
            ->record([&record](vk::raii::CommandBuffer& commands) {
                avk2::recordGlobalMemoryBarrier(commands);
                record(commands);
            });
    vk::raii::Device& device = engine.getDevice();
    vk::raii::Fence fence(device, vk::FenceCreateInfo());
    engine.submit(*command_buffer, fence);
    const vk::Result result = device.waitForFences(*fence, VK_TRUE, avk2::VULKAN_TIMEOUT_NANOSECS);
    if (result != vk::Result::eSuccess) {
        // The device may still run the transfer: its command buffer and fence
        // may go only once the device has been idle, else they are left alone.
        try {
            device.waitIdle();
        } catch (...) {
            new std::shared_ptr<vk::raii::CommandBuffer>(command_buffer);
            new vk::raii::Fence(std::move(fence));
        }
        avk2::checkVkResult(static_cast<std::int64_t>(result), 2026121713100000001ULL, __LINE__,
                            "getDevice().waitForFences(vk::Fence(fence), true, VULKAN_TIMEOUT_NANOSECS): ");
    }
}

}  // namespace

void checkGuardPrefixAlignment(const Context& context, std::size_t nbytes_guard_prefix_) {
    RASSERT(nbytes_guard_prefix_ % context.vk()->device().min_storage_buffer_offset_alignment == 0,
            nbytes_guard_prefix_, context.vk()->device().min_storage_buffer_offset_alignment);
}

avk2::BufferData* createBuffer(const Context& context, std::uint64_t size) {
    return engineOf(context).createBuffer(size);
}

void writeBuffer(const Context& context, avk2::BufferData* buffer, std::uint64_t offset, std::uint64_t size,
                 const void* data) {
    RASSERT(buffer != nullptr);
    engineOf(context).writeBuffer(*buffer, offset, size, data);
}

void readBuffer(const Context& context, avk2::BufferData* buffer, std::uint64_t offset, std::uint64_t size,
                void* data) {
    RASSERT(buffer != nullptr);
    engineOf(context).readBuffer(*buffer, offset, size, data);
}

void copyBuffer(const Context& context, avk2::BufferData* src, std::uint64_t src_offset, avk2::BufferData* dst,
                std::uint64_t dst_offset, std::uint64_t size) {
    RASSERT(src != nullptr && dst != nullptr);
    if (size == 0) {
        return;
    }
    runOneTimeTransfer(engineOf(context), [&](const vk::raii::CommandBuffer& command_buffer) {
        command_buffer.copyBuffer(src->getBuffer(), dst->getBuffer(), vk::BufferCopy(src_offset, dst_offset, size));
    });
}

void fillBuffer(const Context& context, avk2::BufferData* buffer, std::uint64_t offset, std::uint64_t size,
                std::uint32_t value) {
    RASSERT(buffer != nullptr);
    RASSERT(offset % sizeof(uint32_t) == 0, offset);
    RASSERT(size % sizeof(uint32_t) == 0, size);
    runOneTimeTransfer(engineOf(context), [&](const vk::raii::CommandBuffer& command_buffer) {
        command_buffer.fillBuffer(buffer->getBuffer(), offset, size, value);
    });
}

bool engineWaitedIdle(const Context& context) {
    const std::shared_ptr<avk2::VulkanEngine> engine = context.vk();
    return engine && engine->cleanup_waited_idle_;
}

bool releaseWaitNeeded(const Context& context) {
    const std::shared_ptr<avk2::VulkanEngine> engine = context.vk();
    return engine && !engine->retired_ && !engine->cleanup_waited_idle_;
}

void waitResourceRelease(const Context& context, const avk2::BufferData* buffer) {
    engineOf(context).waitForResourceRelease(buffer);
}

void waitResourceRelease(const Context& context, const avk2::ImageData* image) {
    engineOf(context).waitForResourceRelease(image);
}

void cleanupWaitIdle(const Context& context) noexcept {
    try {
        const std::shared_ptr<avk2::VulkanEngine> engine = context.vk();
        if (engine) {
            engine->cleanupWaitIdle();
        }
    } catch (...) {
        // context.vk() only fails without context data, which a Vulkan pair has.
    }
}

avk2::ImageData* createImage2DArray(const Context& context, std::size_t width, std::size_t height, std::size_t cn,
                                    kestrivan::base::DataType data_type) {
    return engineOf(context).createImage2DArray(narrowCast<std::uint32_t>(width), narrowCast<std::uint32_t>(height),
                                                cn, data_type);
}

avk2::ImageData* createDepthImage(const Context& context, std::size_t width, std::size_t height) {
    return engineOf(context).createDepthImage(narrowCast<std::uint32_t>(width), narrowCast<std::uint32_t>(height));
}

void transitionToGeneralLayout(avk2::ImageData* image) {
    RASSERT(image != nullptr);
    image->transitionLayout(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
}

void copyBufferToImage(const Context& context, avk2::BufferData* src, std::uint64_t src_offset,
                       avk2::ImageData* image_dst_pointer, std::uint64_t width, std::uint64_t height,
                       std::uint64_t dst_x_offset, std::uint64_t dst_y_offset) {
    RASSERT(src != nullptr && image_dst_pointer != nullptr);
    const avk2::ImageData& image_dst = *image_dst_pointer;
    RASSERT(width > 0 && height > 0, width, height);
    // A sum that wraps around would pass the bounds checks.
    RASSERT(dst_x_offset + width >= width && dst_y_offset + height >= height, dst_x_offset, dst_y_offset);
    RASSERT(dst_x_offset + width <= image_dst.width(), dst_x_offset, width, image_dst.width());
    RASSERT(dst_y_offset + height <= image_dst.height(), dst_y_offset, height, image_dst.height());
    RASSERT(image_dst.channels() == 1, image_dst.channels());
    const std::uint32_t rows = narrowCast<std::uint32_t>(height);
    const std::uint32_t columns = narrowCast<std::uint32_t>(width);
    const std::int32_t y = narrowCast<std::int32_t>(dst_y_offset);
    const std::int32_t x = narrowCast<std::int32_t>(dst_x_offset);
    const vk::BufferImageCopy region(
        src_offset, 0, 0,
        vk::ImageSubresourceLayers(static_cast<vk::ImageAspectFlags>(image_dst.getAspect()), 0, 0, 1),
        vk::Offset3D(x, y, 0), vk::Extent3D(columns, rows, 1));
    // Copies into an image need one of these two layouts.
    const VkImageLayout layout = image_dst.getCurrentLayout();
    RASSERT(layout == VK_IMAGE_LAYOUT_GENERAL || layout == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, layout);
    const VkImageLayout copy_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    runOneTimeTransfer(engineOf(context), [&](const vk::raii::CommandBuffer& command_buffer) {
        avk2::recordLayerLayoutChange(command_buffer, image_dst, 0, layout, copy_layout);
        command_buffer.copyBufferToImage(src->getBuffer(), image_dst.getImageHandle(),
                                         static_cast<vk::ImageLayout>(copy_layout), region);
        avk2::recordLayerLayoutChange(command_buffer, image_dst, 0, copy_layout, layout);
    });
}

void writeImage(const Context& context, avk2::ImageData* image, const kestrivan::base::image::GenericImage& src) {
    RASSERT(image != nullptr);
    engineOf(context).writeImage(*image, src);
}

void readImage(const Context& context, const avk2::ImageData* image, kestrivan::base::image::GenericImage& dst) {
    RASSERT(image != nullptr);
    engineOf(context).readImage(*image, dst);
}

void destroyBuffer(avk2::BufferData* buffer) {
    delete buffer;
}

void destroyImage(avk2::ImageData* image) {
    delete image;
}

}  // namespace gpu::vulkan_ops
