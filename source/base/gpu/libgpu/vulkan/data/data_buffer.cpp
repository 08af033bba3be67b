#include "base/gpu/libgpu/vulkan/data/data_buffer.h"

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/cleanup_error_capture.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/rassert/rassert.h"

namespace avk2 {

BufferData::BufferData(VkBuffer buffer, VmaAllocation allocation)
    : buffer_(std::make_unique<vk::Buffer>(buffer)), allocation_(allocation) {}

BufferData::BufferData(VkBuffer buffer, VmaAllocation allocation, VmaAllocationInfo staging_alloc_info)
    : buffer_(std::make_unique<vk::Buffer>(buffer)),
      allocation_(allocation),
      staging_alloc_info_(std::make_unique<VmaAllocationInfo>(staging_alloc_info)) {}

BufferData::~BufferData() {
    try {
        const gpu::Context context;
        RASSERT_SITE(439691531507893ULL, context.type() == gpu::Context::TypeVulkan);
        const std::shared_ptr<VulkanEngine> engine = context.vk();
        RASSERT(engine, "the active Vulkan context has no engine");
        // Buffer and memory go in one call; the allocator accepts null handles.
        vmaDestroyBuffer(engine->getVma(), static_cast<VkBuffer>(*buffer_), allocation_);
    } catch (...) {
        // Leaking the buffer is the only safe choice: its allocator is not
        // reachable from this thread.
        gpu::reportCleanupError("buffer_destructor");
    }
    staging_alloc_info_.reset();
    buffer_.reset();
}

vk::Buffer& BufferData::getBuffer() const {
    return *buffer_;
}

void* BufferData::getMappedDataPointer() const {
    RASSERT_SITE(155254647, staging_alloc_info_);
    return staging_alloc_info_->pMappedData;
}

}  // namespace avk2
