#pragma once

// One Vulkan buffer of the engine together with its allocator memory: a device
// buffer, or a staging buffer that the allocator mapped persistently when it
// made it. Staging buffers also keep the allocator's record of the allocation,
// whose mapped host pointer the transfer routines write and read.
//
// The object holds no reference to the engine that made it: its destructor
// hands the buffer back to the allocator of the calling thread's active
// Vulkan context, so the last owner must keep that context active.

#include <vulkan/vulkan_core.h>

#include <memory>

#include "base/gpu/libgpu/vulkan/vma/vma_allocator.h"

namespace vk {
class Buffer;
}

namespace avk2 {

class VkContext;

class BufferData {
public:
    // A device buffer: no allocation record is kept.
    BufferData(VkBuffer buffer, VmaAllocation allocation);
    // A staging buffer: the allocator's record is copied.
    BufferData(VkBuffer buffer, VmaAllocation allocation, VmaAllocationInfo staging_alloc_info);
    // Destroys the buffer together with its memory through the active
    // context's allocator; never throws. Without an active Vulkan context the
    // failure is reported and the buffer is left alone.
    ~BufferData();

    BufferData(const BufferData&) = delete;
    BufferData& operator=(const BufferData&) = delete;

    // The same reference for the object's whole life.
    vk::Buffer& getBuffer() const;
    VmaAllocation getAllocation() const { return allocation_; }
    // Host pointer of a staging buffer's persistent mapping; a device buffer
    // has none and fails a runtime check.
    void* getMappedDataPointer() const;

private:
    std::unique_ptr<vk::Buffer> buffer_;
    VmaAllocation allocation_ = nullptr;
    std::unique_ptr<VmaAllocationInfo> staging_alloc_info_;
};

}  // namespace avk2
