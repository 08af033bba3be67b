#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "base/gpu/libgpu/vulkan/data/data_image.h"
#include "base/image/generic_image.h"
#include "base/math/numeric.h"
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

vk::raii::CommandBuffer beginTransfer(const VulkanEngine& engine, const vk::raii::CommandPool& pool) {
    vk::raii::CommandBuffers buffers(engine.getDevice(),
                                     vk::CommandBufferAllocateInfo(*pool, vk::CommandBufferLevel::ePrimary, 1));
    vk::raii::CommandBuffer command_buffer = std::move(buffers.front());
    command_buffer.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit, nullptr));
    recordGlobalMemoryBarrier(command_buffer);
    return command_buffer;
}

// Element size of a host image's data type that images are transferred in;
// the other types have no transfer.
std::uint64_t hostImageElementSize(kestrivan::base::DataType data_type) {
    using kestrivan::base::DataType;
    switch (data_type) {
        case DataType::Int8:
        case DataType::UInt8:
        case DataType::Int16:
        case DataType::UInt16:
        case DataType::Int32:
        case DataType::UInt32:
        case DataType::Float32:
        case DataType::Int64:
        case DataType::UInt64:
        case DataType::Float64:
            return kestrivan::base::dataTypeSizeBytes(data_type);
        default:
            throw std::runtime_error("Unsupported data type: " + dataTypeName(data_type));
    }
}

// Rows of one channel of a host image, one after another: the layout of a
// region of one layer of the device image in a staging buffer. Elements are
// moved as bytes of their size, whatever their type.
struct ChannelRows {
    std::uint64_t channel = 0;
    std::uint64_t first_row = 0;
    std::uint64_t rows = 0;
};

template <std::size_t Size>
void packRows(const kestrivan::base::image::GenericImage& image, const ChannelRows& part, unsigned char* staging) {
    const std::size_t width = image.width();
    const std::size_t pixel_bytes = image.channels() * Size;
    for (std::uint64_t r = 0; r < part.rows; ++r) {
        const unsigned char* in = image.data() + (part.first_row + r) * image.rowBytes() + part.channel * Size;
        for (std::size_t x = 0; x < width; ++x) {
            std::memcpy(staging, in + x * pixel_bytes, Size);
            staging += Size;
        }
    }
}

template <std::size_t Size>
void unpackRows(const unsigned char* staging, const ChannelRows& part, kestrivan::base::image::GenericImage& image) {
    const std::size_t width = image.width();
    const std::size_t pixel_bytes = image.channels() * Size;
    for (std::uint64_t r = 0; r < part.rows; ++r) {
        unsigned char* out = image.data() + (part.first_row + r) * image.rowBytes() + part.channel * Size;
        for (std::size_t x = 0; x < width; ++x) {
            std::memcpy(out + x * pixel_bytes, staging, Size);
            staging += Size;
        }
    }
}

void packRows(std::uint64_t element_size, const kestrivan::base::image::GenericImage& image, const ChannelRows& part,
              void* staging) {
    auto* const out = static_cast<unsigned char*>(staging);
    switch (element_size) {
        case 1: return packRows<1>(image, part, out);
        case 2: return packRows<2>(image, part, out);
        case 4: return packRows<4>(image, part, out);
        default: return packRows<8>(image, part, out);
    }
}

void unpackRows(std::uint64_t element_size, const void* staging, const ChannelRows& part,
                kestrivan::base::image::GenericImage& image) {
    const auto* const in = static_cast<const unsigned char*>(staging);
    switch (element_size) {
        case 1: return unpackRows<1>(in, part, image);
        case 2: return unpackRows<2>(in, part, image);
        case 4: return unpackRows<4>(in, part, image);
        default: return unpackRows<8>(in, part, image);
    }
}

// The chunks of an image transfer: for each channel in turn, runs of whole
// rows that fit one staging buffer.
class ImageChunks {
public:
    ImageChunks(std::uint64_t channels, std::uint64_t height, std::uint64_t rows_per_chunk)
        : height_(height), rows_per_chunk_(rows_per_chunk), per_channel_(divideRoundUp(height, rows_per_chunk)),
          count_(channels * per_channel_) {}

    std::uint64_t count() const { return count_; }
    ChannelRows operator[](std::uint64_t index) const {
        ChannelRows part;
        part.channel = index / per_channel_;
        part.first_row = (index % per_channel_) * rows_per_chunk_;
        part.rows = std::min(rows_per_chunk_, height_ - part.first_row);
        return part;
    }

private:
    std::uint64_t height_;
    std::uint64_t rows_per_chunk_;
    std::uint64_t per_channel_;
    std::uint64_t count_;
};

vk::BufferImageCopy chunkRegion(const ImageData& image, const ChannelRows& part, std::uint64_t width) {
    return vk::BufferImageCopy(
        0, 0, 0,
        vk::ImageSubresourceLayers(static_cast<vk::ImageAspectFlags>(image.getAspect()), 0,
                                   narrowCast<std::uint32_t>(part.channel), 1),
        vk::Offset3D(0, narrowCast<std::int32_t>(part.first_row), 0),
        vk::Extent3D(narrowCast<std::uint32_t>(width), narrowCast<std::uint32_t>(part.rows), 1));
}

}  // namespace

// Members in this order: the buffer is freed before its pool goes.
struct VulkanEngine::AbandonedCommandBuffer {
    AbandonedCommandBuffer(std::shared_ptr<vk::raii::CommandPool> pool_in, vk::raii::CommandBuffer buffer_in)
        : pool(std::move(pool_in)), buffer(std::move(buffer_in)) {}
    std::shared_ptr<vk::raii::CommandPool> pool;
    vk::raii::CommandBuffer buffer;
};

const std::shared_ptr<vk::raii::CommandPool>& VulkanEngine::transferCommandPool(bool upload) {
    std::shared_ptr<vk::raii::CommandPool>& pool = upload ? upload_command_pool_ : readback_command_pool_;
    if (!pool) {
        pool = std::make_shared<vk::raii::CommandPool>(
            getDevice(), vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlagBits::eTransient, queueFamilyIndex()));
    }
    return pool;
}

void recordLayerLayoutChange(const vk::raii::CommandBuffer& command_buffer, const ImageData& image,
                             std::uint32_t layer, VkImageLayout from, VkImageLayout to) {
    if (from == to) {
        return;
    }
    const vk::AccessFlags all = vk::AccessFlagBits::eMemoryRead | vk::AccessFlagBits::eMemoryWrite;
    const vk::ImageMemoryBarrier barrier(
        all, all, static_cast<vk::ImageLayout>(from), static_cast<vk::ImageLayout>(to), VK_QUEUE_FAMILY_IGNORED,
        VK_QUEUE_FAMILY_IGNORED, image.getImageHandle(),
        vk::ImageSubresourceRange(static_cast<vk::ImageAspectFlags>(image.getAspect()), 0, 1, layer, 1));
    command_buffer.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eAllCommands,
                                   vk::DependencyFlags(), nullptr, nullptr, barrier);
}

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
        // staging buffer away from reuse until the device has been idle. The
        // command buffer keeps its pool, which is given up too: the buffer is
        // freed later without the direction's mutex, so no other transfer may
        // use that pool any more.
        std::shared_ptr<vk::raii::CommandPool>& pool = upload ? upload_command_pool_ : readback_command_pool_;
        quarantine(std::make_shared<AbandonedCommandBuffer>(std::move(pool), std::move(command_buffer)));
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
    const std::shared_ptr<vk::raii::CommandPool> pool = transferCommandPool(true);
    const auto* const source = static_cast<const unsigned char*>(src);
    const std::uint64_t nchunks = (size + STAGING_BUFFER_SIZE - 1) >> kStagingShift;
    for (std::uint64_t k = 0; k <= nchunks; ++k) {
        std::optional<vk::raii::CommandBuffer> command_buffer;
        std::shared_ptr<vk::raii::Fence> fence;
        const std::size_t previous_slot = static_cast<std::size_t>((k + 1) % 2);
        if (k >= 1) {
            const auto [begin, end] = chunkRange(k - 1, size);
            command_buffer.emplace(beginTransfer(*this, *pool));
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
    const std::shared_ptr<vk::raii::CommandPool> pool = transferCommandPool(false);
    auto* const target = static_cast<unsigned char*>(dst);
    const std::uint64_t nchunks = (size + STAGING_BUFFER_SIZE - 1) >> kStagingShift;
    for (std::uint64_t k = 0; k <= nchunks; ++k) {
        std::optional<vk::raii::CommandBuffer> command_buffer;
        std::shared_ptr<vk::raii::Fence> fence;
        const std::size_t slot = static_cast<std::size_t>(k % 2);
        if (k < nchunks) {
            const auto [begin, end] = chunkRange(k, size);
            command_buffer.emplace(beginTransfer(*this, *pool));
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

void VulkanEngine::writeImage(ImageData& image_dst, const kestrivan::base::image::GenericImage& src) {
    const std::uint64_t element_size = hostImageElementSize(src.dataType());
    const std::lock_guard<std::mutex> lock(upload_mutex_);
    RASSERT(image_dst.width() >= src.width(), image_dst.width(), src.width());
    RASSERT(image_dst.height() >= src.height(), image_dst.height(), src.height());
    RASSERT(image_dst.channels() == src.channels(), image_dst.channels(), src.channels());
    // Copies into an image need one of these two layouts.
    const VkImageLayout layout = image_dst.getCurrentLayout();
    RASSERT(layout == VK_IMAGE_LAYOUT_GENERAL || layout == VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, layout);
    const VkImageLayout copy_layout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
    if (src.width() == 0 || src.height() == 0) {
        return;
    }
    const std::uint64_t row_size = src.width() * element_size;
    const std::uint64_t nrows_per_chunk = STAGING_BUFFER_SIZE / row_size;
    RASSERT(row_size <= STAGING_BUFFER_SIZE && nrows_per_chunk >= 1, row_size, nrows_per_chunk);
    ensureStagingBuffers(true);
    const std::shared_ptr<vk::raii::CommandPool> pool = transferCommandPool(true);

    // As writeBuffer: the copy of chunk k - 1 runs while chunk k is packed
    // into the other staging buffer.
    const ImageChunks chunks(src.channels(), src.height(), nrows_per_chunk);
    const std::uint64_t nchunks = chunks.count();
    for (std::uint64_t k = 0; k <= nchunks; ++k) {
        std::optional<vk::raii::CommandBuffer> command_buffer;
        std::shared_ptr<vk::raii::Fence> fence;
        const std::size_t previous_slot = static_cast<std::size_t>((k + 1) % 2);
        if (k >= 1) {
            const ChannelRows part = chunks[k - 1];
            const auto layer = static_cast<std::uint32_t>(part.channel);
            command_buffer.emplace(beginTransfer(*this, *pool));
            recordLayerLayoutChange(*command_buffer, image_dst, layer, layout, copy_layout);
            command_buffer->copyBufferToImage(upload_staging_buffers_[previous_slot]->getBuffer(),
                                              image_dst.getImageHandle(), static_cast<vk::ImageLayout>(copy_layout),
                                              chunkRegion(image_dst, part, src.width()));
            recordLayerLayoutChange(*command_buffer, image_dst, layer, copy_layout, layout);
            command_buffer->end();
            fence = namedFence("writeImage");
            submit(*command_buffer, *fence);
        }
        if (k < nchunks) {
            packRows(element_size, src, chunks[k], upload_staging_buffers_[k % 2]->getMappedDataPointer());
        }
        if (k >= 1) {
            try {
                waitTransferFence(fence, "writeImage");
            } catch (...) {
                abandonTransferChunk(std::move(*command_buffer), fence, "writeImage", true, previous_slot);
                throw;
            }
        }
    }
}

void VulkanEngine::readImage(const ImageData& image_src, kestrivan::base::image::GenericImage& dst) {
    const std::uint64_t element_size = hostImageElementSize(dst.dataType());
    const std::lock_guard<std::mutex> lock(readback_mutex_);
    RASSERT(image_src.width() >= dst.width(), image_src.width(), dst.width());
    RASSERT(image_src.height() >= dst.height(), image_src.height(), dst.height());
    RASSERT(image_src.channels() == dst.channels(), image_src.channels(), dst.channels());
    // Copies out of an image need one of these two layouts.
    const VkImageLayout layout = image_src.getCurrentLayout();
    RASSERT(layout == VK_IMAGE_LAYOUT_GENERAL || layout == VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, layout);
    const VkImageLayout copy_layout = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
    if (dst.width() == 0 || dst.height() == 0) {
        return;
    }
    const std::uint64_t row_size = dst.width() * element_size;
    const std::uint64_t nrows_per_chunk = STAGING_BUFFER_SIZE / row_size;
    RASSERT(row_size <= STAGING_BUFFER_SIZE && nrows_per_chunk >= 1, row_size, nrows_per_chunk);
    ensureStagingBuffers(false);
    const std::shared_ptr<vk::raii::CommandPool> pool = transferCommandPool(false);

    // As readBuffer: chunk k is copied on the device while chunk k - 1 is
    // unpacked from the other staging buffer.
    const ImageChunks chunks(dst.channels(), dst.height(), nrows_per_chunk);
    const std::uint64_t nchunks = chunks.count();
    for (std::uint64_t k = 0; k <= nchunks; ++k) {
        std::optional<vk::raii::CommandBuffer> command_buffer;
        std::shared_ptr<vk::raii::Fence> fence;
        const std::size_t slot = static_cast<std::size_t>(k % 2);
        if (k < nchunks) {
            const ChannelRows part = chunks[k];
            const auto layer = static_cast<std::uint32_t>(part.channel);
            command_buffer.emplace(beginTransfer(*this, *pool));
            recordLayerLayoutChange(*command_buffer, image_src, layer, layout, copy_layout);
            command_buffer->copyImageToBuffer(image_src.getImageHandle(), static_cast<vk::ImageLayout>(copy_layout),
                                              readback_staging_buffers_[slot]->getBuffer(),
                                              chunkRegion(image_src, part, dst.width()));
            recordLayerLayoutChange(*command_buffer, image_src, layer, copy_layout, layout);
            command_buffer->end();
            fence = namedFence("readImage");
            submit(*command_buffer, *fence);
        }
        if (k >= 1) {
            unpackRows(element_size, readback_staging_buffers_[(k + 1) % 2]->getMappedDataPointer(), chunks[k - 1],
                       dst);
        }
        if (k < nchunks) {
            try {
                waitTransferFence(fence, "readImage");
            } catch (...) {
                abandonTransferChunk(std::move(*command_buffer), fence, "readImage", false, slot);
                throw;
            }
        }
    }
}

}  // namespace avk2
