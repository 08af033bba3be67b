#include "base/gpu/libgpu/vulkan/data/data_buffer.h"

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include <utility>

#include "base/gpu/libgpu/vulkan/engine/vk_context.h"
#include "base/rassert/rassert.h"

namespace avk2 {

BufferData::BufferData(std::shared_ptr<const VkContext> context, VkBuffer buffer, VmaAllocation allocation)
    : buffer_(std::make_unique<vk::Buffer>(buffer)), allocation_(allocation), context_(std::move(context)) {
    RASSERT(context_ && context_->vma_);
}

BufferData::BufferData(std::shared_ptr<const VkContext> context, VkBuffer buffer, VmaAllocation allocation,
                       VmaAllocationInfo staging_alloc_info)
    : buffer_(std::make_unique<vk::Buffer>(buffer)),
      allocation_(allocation),
      staging_alloc_info_(std::make_unique<VmaAllocationInfo>(staging_alloc_info)),
      context_(std::move(context)) {
    RASSERT(context_ && context_->vma_);
}

BufferData::~BufferData() {
    // Buffer and memory go in one call; the allocator accepts null handles.
    vmaDestroyBuffer(*context_->vma_, static_cast<VkBuffer>(*buffer_), allocation_);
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
