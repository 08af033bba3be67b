#pragma once

// The engine's device-memory allocator. It keeps the call shape of the usual
// Vulkan memory allocators (create/destroy allocator, create/destroy buffer
// and image together with their memory, per-heap budgets) but is deliberately
// simple: every buffer or image gets one device allocation of its own.
//
// Memory type choice: automatic usages prefer device-local memory unless the
// host is to reach the memory. Memory the host maps or accesses is always
// HOST_VISIBLE and HOST_COHERENT, so plain memcpy through the mapping is
// enough on every device; random host access prefers HOST_CACHED.
//
// Budget: with VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT the driver's heap
// budget and usage are used; otherwise a heap's budget is 80% of its size and
// its usage what this allocator has handed out. An allocation asking to stay
// within budget that would exceed it fails with VK_ERROR_OUT_OF_DEVICE_MEMORY
// before any memory is allocated.
//
// All functions may be called from several threads at once.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <vector>

struct VmaAllocator_T;
struct VmaAllocation_T;
struct VmaPool_T;
typedef VmaAllocator_T* VmaAllocator;
typedef VmaAllocation_T* VmaAllocation;
// Custom pools are not offered; the field exists so create infos keep their
// usual shape, and it must be null.
typedef VmaPool_T* VmaPool;

enum VmaAllocatorCreateFlagBits : std::uint32_t {
    VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT = 0x00000008,
};
typedef VkFlags VmaAllocatorCreateFlags;

enum VmaMemoryUsage : std::uint32_t {
    // Only the create info's required and preferred flags count.
    VMA_MEMORY_USAGE_UNKNOWN = 0,
    VMA_MEMORY_USAGE_AUTO = 7,
    VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE = 8,
    VMA_MEMORY_USAGE_AUTO_PREFER_HOST = 9,
};

enum VmaAllocationCreateFlagBits : std::uint32_t {
    VMA_ALLOCATION_CREATE_MAPPED_BIT = 0x00000004,
    VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT = 0x00000100,
    VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT = 0x00000400,
    VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT = 0x00000800,
};
typedef VkFlags VmaAllocationCreateFlags;

// The two loader entry points; every other function is fetched through them.
struct VmaVulkanFunctions {
    PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
    PFN_vkGetDeviceProcAddr vkGetDeviceProcAddr = nullptr;
};

struct VmaAllocatorCreateInfo {
    VmaAllocatorCreateFlags flags = 0;
    VkPhysicalDevice physicalDevice = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    // Accepted for the usual shape; allocations are never pooled in blocks.
    VkDeviceSize preferredLargeHeapBlockSize = 0;
    const VkAllocationCallbacks* pAllocationCallbacks = nullptr;
    // Per-heap limits are not offered; must be null.
    const VkDeviceSize* pHeapSizeLimit = nullptr;
    const VmaVulkanFunctions* pVulkanFunctions = nullptr;
    VkInstance instance = VK_NULL_HANDLE;
    // At least Vulkan 1.1 (the budget query is core there); 0 means 1.0 and is refused.
    std::uint32_t vulkanApiVersion = 0;
};

struct VmaAllocationCreateInfo {
    VmaAllocationCreateFlags flags = 0;
    VmaMemoryUsage usage = VMA_MEMORY_USAGE_UNKNOWN;
    VkMemoryPropertyFlags requiredFlags = 0;
    VkMemoryPropertyFlags preferredFlags = 0;
    // Allowed memory types; 0 allows all.
    std::uint32_t memoryTypeBits = 0;
    VmaPool pool = nullptr;
    void* pUserData = nullptr;
    float priority = 0.0F;
};

struct VmaAllocationInfo {
    std::uint32_t memoryType = 0;
    VkDeviceMemory deviceMemory = VK_NULL_HANDLE;
    VkDeviceSize offset = 0;
    VkDeviceSize size = 0;
    // Host address of the persistently mapped memory, null when not mapped.
    void* pMappedData = nullptr;
    void* pUserData = nullptr;
    const char* pName = nullptr;
};

// One heap's figures, in bytes.
struct VmaBudget {
    // Bytes of memory this allocator holds on the heap.
    VkDeviceSize allocationBytes = 0;
    // Current usage of the heap as the budget test counts it.
    VkDeviceSize usage = 0;
    // What the heap may hold in total.
    VkDeviceSize budget = 0;
};

// VK_SUCCESS, VK_ERROR_INITIALIZATION_FAILED when an entry point cannot be
// fetched or the API version is below 1.1, VK_ERROR_FEATURE_NOT_PRESENT for
// heap limits.
VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* pCreateInfo, VmaAllocator* pAllocator);
// Null is allowed. Every buffer and image must have been destroyed before.
void vmaDestroyAllocator(VmaAllocator allocator);

// Creates the buffer, allocates and binds its memory (mapped when asked).
// On failure nothing is left behind and the out-parameters are null.
VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* pBufferCreateInfo,
                         const VmaAllocationCreateInfo* pAllocationCreateInfo, VkBuffer* pBuffer,
                         VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo);
// Null handles are allowed.
void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation);

VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* pImageCreateInfo,
                        const VmaAllocationCreateInfo* pAllocationCreateInfo, VkImage* pImage,
                        VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo);
void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation);

void vmaGetAllocationInfo(VmaAllocator allocator, VmaAllocation allocation, VmaAllocationInfo* pAllocationInfo);
// Property flags of the memory type behind an allocation.
void vmaGetAllocationMemoryProperties(VmaAllocator allocator, VmaAllocation allocation,
                                      VkMemoryPropertyFlags* pFlags);
// Fills one entry per memory heap of the device.
void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* pBudgets);

namespace vma_detail {
// The memory types an allocation may use, best first; apart so that the
// choice can be checked against any device's memory types.
std::vector<std::uint32_t> candidateMemoryTypes(const VkPhysicalDeviceMemoryProperties& memory_properties,
                                                std::uint32_t allowed_types,
                                                const VmaAllocationCreateInfo& create_info);
}  // namespace vma_detail
