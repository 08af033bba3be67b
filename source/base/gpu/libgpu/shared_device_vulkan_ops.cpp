#include "base/gpu/libgpu/shared_device_vulkan_ops.h"

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include <memory>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "base/gpu/libgpu/vulkan/data/data_image.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/utils.h"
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
    vk::raii::CommandBuffer command_buffer = engine.allocateCommandBuffer();
    command_buffer.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
    avk2::recordGlobalMemoryBarrier(command_buffer);
    record(command_buffer);
    command_buffer.end();
    vk::raii::Device& device = engine.getDevice();
    vk::raii::Fence fence(device, vk::FenceCreateInfo());
    engine.submit(command_buffer, fence);
    const vk::Result result = device.waitForFences(*fence, VK_TRUE, avk2::VULKAN_TIMEOUT_NANOSECS);
    if (result != vk::Result::eSuccess) {
        // The device may still run the transfer: its command buffer and fence
        // may go only once the device has been idle, else they are left alone.
        try {
            device.waitIdle();
        } catch (...) {
            new vk::raii::CommandBuffer(std::move(command_buffer));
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

// The engine does not create images yet: Vulkan device images are refused
// before anything is allocated.
avk2::ImageData* createImage2DArray(const Context&, std::size_t, std::size_t, std::size_t, kestrivan::base::DataType) {
    throw avk2::vk_exception("Vulkan device images are not available: the engine creates no images");
}

avk2::ImageData* createDepthImage(const Context&, std::size_t, std::size_t) {
    throw avk2::vk_exception("Vulkan depth images are not available: the engine creates no images");
}

void transitionToGeneralLayout(avk2::ImageData* image) {
    RASSERT(image != nullptr);
    image->transitionLayout(VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_GENERAL);
}

void copyBufferToImage(const Context&, avk2::BufferData*, std::uint64_t, avk2::ImageData*, std::uint64_t,
                       std::uint64_t, std::uint64_t, std::uint64_t) {
    // Unreachable while no Vulkan image can be made (see createImage2DArray).
    throw avk2::vk_exception("Vulkan device images are not available: the engine creates no images");
}

void destroyBuffer(avk2::BufferData* buffer) {
    delete buffer;
}

void destroyImage(avk2::ImageData* image) {
    delete image;
}

}  // namespace gpu::vulkan_ops
