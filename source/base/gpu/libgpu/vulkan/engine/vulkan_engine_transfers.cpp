#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>

#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/vk_context.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_kernel.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/rassert/rassert.h"

namespace avk2 {

namespace {

constexpr unsigned kStagingShift = 23;
static_assert((std::uint64_t{1} << kStagingShift) == STAGING_BUFFER_SIZE);

std::once_flag explicit_readback_wait_once;
bool explicit_readback_wait = false;

// Read once per process by the first read-back; a failed read leaves the
// flag unset so that the next read-back tries again.
bool explicitReadbackWait() {
    std::call_once(explicit_readback_wait_once, [] {
        explicit_readback_wait = isEnvEnabled("GPGPU_VULKAN_EXPLICIT_READBACK_WAIT", false);
        if (explicit_readback_wait) {
            std::fprintf(stderr,
                         "stage=vulkan_readback policy=producer_fence_and_transfer_barrier diagnostic=1 "
                         "retirement=deferred global_idle=0\n");
        }
    });
    return explicit_readback_wait;
}

// Bytes [begin, end) of a transfer that chunk `index` covers.
std::pair<std::uint64_t, std::uint64_t> chunkRange(std::uint64_t index, std::uint64_t size) {
    const std::uint64_t begin = index * STAGING_BUFFER_SIZE;
    return {begin, std::min(size, begin + STAGING_BUFFER_SIZE)};
}

vk::raii::CommandBuffer beginTransfer(const VulkanEngine& engine) {
    vk::raii::CommandBuffer command_buffer = engine.allocateCommandBuffer();
    command_buffer.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit, nullptr));
    recordGlobalMemoryBarrier(command_buffer);
    return command_buffer;
}

}  // namespace

void VulkanEngine::waitTransferFence(const std::shared_ptr<vk::raii::Fence>& fence, const char* function) {
    if (fence == nullptr) {
        kestrivan::base::rassert::detail::raiseWithValues("fence != nullptr", 2026031611000000001ULL,
                                                          kestrivan::base::rassert::detail::sourceRelativeFile(__FILE__),
                                                          __LINE__, function);
    }
    const vk::Result result = getDevice().waitForFences(vk::Fence(**fence), true, VULKAN_TIMEOUT_NANOSECS);
    checkVkResult(static_cast<std::int64_t>(result), 2026031611000000002ULL, __LINE__,
                  "getDevice().waitForFences(vk::Fence(*fence), true, VULKAN_TIMEOUT_NANOSECS): ");
}

void VulkanEngine::abandonTransferChunk(vk::raii::CommandBuffer command_buffer, const std::shared_ptr<vk::raii::Fence>& fence,
                                        const std::string& fence_name, bool upload, std::size_t slot) noexcept {
    try {
        if (fence && fenceSignalled(*fence)) {
            return;
        }
        // The copy may still be running: keep its command buffer, fence and
        // staging buffer away from reuse until the device has been idle.
        quarantine(std::make_shared<vk::raii::CommandBuffer>(std::move(command_buffer)));
        quarantine(takeNamedFence(fence_name));
        std::unique_ptr<BufferData>& staging = upload ? upload_staging_buffers_[slot] : readback_staging_buffers_[slot];
        quarantine(std::shared_ptr<BufferData>(std::move(staging)));
    } catch (...) {
        // Only growing the quarantine list can fail; the transfer's own
        // error is what the caller gets.
    }
}

void VulkanEngine::writeBuffer(const BufferData& buffer, std::uint64_t offset, std::uint64_t size, const void* src) {
    const std::lock_guard<std::mutex> lock(upload_mutex_);
    if (size == 0) {
        return;
    }
    ensureStagingBuffers(true);
    const auto* const source = static_cast<const unsigned char*>(src);
    const std::uint64_t nchunks = (size + STAGING_BUFFER_SIZE - 1) >> kStagingShift;
    for (std::uint64_t k = 0; k <= nchunks; ++k) {
        std::optional<vk::raii::CommandBuffer> command_buffer;
        std::shared_ptr<vk::raii::Fence> fence;
        const std::size_t previous_slot = static_cast<std::size_t>((k + 1) % 2);
        if (k >= 1) {
            const auto [begin, end] = chunkRange(k - 1, size);
            command_buffer.emplace(beginTransfer(*this));
            command_buffer->copyBuffer(upload_staging_buffers_[previous_slot]->getBuffer(), buffer.getBuffer(),
                                       vk::BufferCopy(0, offset + begin, end - begin));
            command_buffer->end();
            fence = namedFence("writeBuffer");
            submit(*command_buffer, *fence);
        }
        if (k < nchunks) {
            const auto [begin, end] = chunkRange(k, size);
            std::memcpy(upload_staging_buffers_[k % 2]->getMappedDataPointer(), source + begin, end - begin);
        }
        if (k >= 1) {
            try {
                waitTransferFence(fence, "writeBuffer");
            } catch (...) {
                abandonTransferChunk(std::move(*command_buffer), fence, "writeBuffer", true, previous_slot);
                throw;
            }
        }
    }
}

void VulkanEngine::readBuffer(const BufferData& buffer, std::uint64_t offset, std::uint64_t size, void* dst) {
    const bool explicit_wait = explicitReadbackWait();
    if (explicit_wait) {
        waitBufferProducers(buffer);
    }
    const std::lock_guard<std::mutex> lock(readback_mutex_);
    if (size == 0) {
        return;
    }
    ensureStagingBuffers(false);
    auto* const target = static_cast<unsigned char*>(dst);
    const std::uint64_t nchunks = (size + STAGING_BUFFER_SIZE - 1) >> kStagingShift;
    for (std::uint64_t k = 0; k <= nchunks; ++k) {
        std::optional<vk::raii::CommandBuffer> command_buffer;
        std::shared_ptr<vk::raii::Fence> fence;
        const std::size_t slot = static_cast<std::size_t>(k % 2);
        if (k < nchunks) {
            const auto [begin, end] = chunkRange(k, size);
            command_buffer.emplace(beginTransfer(*this));
            if (explicit_wait) {
                const vk::MemoryBarrier barrier(vk::AccessFlagBits::eMemoryWrite, vk::AccessFlagBits::eTransferRead);
                command_buffer->pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands,
                                                vk::PipelineStageFlagBits::eTransfer, vk::DependencyFlags(), barrier,
                                                nullptr, nullptr);
            }
            command_buffer->copyBuffer(buffer.getBuffer(), readback_staging_buffers_[slot]->getBuffer(),
                                       vk::BufferCopy(offset + begin, 0, end - begin));
            command_buffer->end();
            fence = namedFence("readBuffer");
            submit(*command_buffer, *fence);
        }
        if (k >= 1) {
            const auto [begin, end] = chunkRange(k - 1, size);
            std::memcpy(target + begin, readback_staging_buffers_[(k + 1) % 2]->getMappedDataPointer(), end - begin);
        }
        if (k < nchunks) {
            try {
                waitTransferFence(fence, "readBuffer");
            } catch (...) {
                abandonTransferChunk(std::move(*command_buffer), fence, "readBuffer", false, slot);
                throw;
            }
        }
    }
}

}  // namespace avk2
