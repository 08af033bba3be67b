#include "base/gpu/libgpu/vulkan/vma/vma_allocator.h"

#include <algorithm>
#include <array>
#include <bit>
#include <mutex>
#include <new>
#include <vector>

struct VmaAllocation_T {
    VkDeviceMemory memory = VK_NULL_HANDLE;
    std::uint32_t memory_type = 0;
    VkDeviceSize size = 0;
    void* mapped = nullptr;
    void* user_data = nullptr;
};

struct VmaAllocator_T {
    VkPhysicalDevice physical_device = VK_NULL_HANDLE;
    VkDevice device = VK_NULL_HANDLE;
    const VkAllocationCallbacks* allocation_callbacks = nullptr;
    bool use_memory_budget = false;
    VkPhysicalDeviceMemoryProperties memory_properties{};

    PFN_vkGetPhysicalDeviceMemoryProperties2 get_memory_properties2 = nullptr;
    PFN_vkAllocateMemory allocate_memory = nullptr;
    PFN_vkFreeMemory free_memory = nullptr;
    PFN_vkMapMemory map_memory = nullptr;
    PFN_vkUnmapMemory unmap_memory = nullptr;
    PFN_vkCreateBuffer create_buffer = nullptr;
    PFN_vkDestroyBuffer destroy_buffer = nullptr;
    PFN_vkGetBufferMemoryRequirements get_buffer_memory_requirements = nullptr;
    PFN_vkBindBufferMemory bind_buffer_memory = nullptr;
    PFN_vkCreateImage create_image = nullptr;
    PFN_vkDestroyImage destroy_image = nullptr;
    PFN_vkGetImageMemoryRequirements get_image_memory_requirements = nullptr;
    PFN_vkBindImageMemory bind_image_memory = nullptr;

    // Guards the byte counts; the budget test and the allocation it admits
    // happen under it, so concurrent requests cannot both pass one budget.
    std::mutex mutex;
    std::array<VkDeviceSize, VK_MAX_MEMORY_HEAPS> allocated_bytes{};
};

namespace {

constexpr VkMemoryPropertyFlags kHostMappable = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

// Share of a heap an allocator may fill when the driver reports no budget.
constexpr VkDeviceSize budgetOfHeap(VkDeviceSize heap_size) {
    return heap_size / 10 * 8 + heap_size % 10 * 8 / 10;
}

template <typename Function>
bool loadInstanceFunction(PFN_vkGetInstanceProcAddr get, VkInstance instance, const char* name, Function& function) {
    function = reinterpret_cast<Function>(get(instance, name));
    return function != nullptr;
}

template <typename Function>
bool loadDeviceFunction(PFN_vkGetDeviceProcAddr get, VkDevice device, const char* name, Function& function) {
    function = reinterpret_cast<Function>(get(device, name));
    return function != nullptr;
}

struct TypeChoice {
    VkMemoryPropertyFlags required = 0;
    VkMemoryPropertyFlags preferred = 0;
    VkMemoryPropertyFlags not_preferred = 0;
};

TypeChoice memoryTypeChoice(const VmaAllocationCreateInfo& create_info) {
    TypeChoice choice;
    choice.required = create_info.requiredFlags;
    choice.preferred = create_info.preferredFlags;
    const bool host_access = (create_info.flags & (VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT |
                                                   VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT)) != 0;
    const bool mapped = (create_info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) != 0;
    // Host transfers only memcpy through the mapping: without coherence the
    // device could miss writes or the host read stale lines.
    if (host_access || mapped) {
        choice.required |= kHostMappable;
    }
    const bool automatic = create_info.usage == VMA_MEMORY_USAGE_AUTO ||
                           create_info.usage == VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE ||
                           create_info.usage == VMA_MEMORY_USAGE_AUTO_PREFER_HOST;
    if (!automatic) {
        return choice;
    }
    if ((create_info.flags & VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT) != 0) {
        choice.preferred |= VK_MEMORY_PROPERTY_HOST_CACHED_BIT;
    }
    const bool prefer_device = create_info.usage == VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE ||
                               (create_info.usage == VMA_MEMORY_USAGE_AUTO && !host_access && !mapped);
    if (prefer_device) {
        choice.preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    } else {
        choice.not_preferred |= VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    }
    return choice;
}

}  // namespace

namespace vma_detail {

// Ranked by cost: preferred flags missing plus unwanted flags present; ties
// keep the driver's order.
std::vector<std::uint32_t> candidateMemoryTypes(const VkPhysicalDeviceMemoryProperties& memory_properties,
                                                std::uint32_t allowed_types,
                                                const VmaAllocationCreateInfo& create_info) {
    const TypeChoice choice = memoryTypeChoice(create_info);
    std::vector<std::pair<int, std::uint32_t>> ranked;
    for (std::uint32_t type_index = 0; type_index < memory_properties.memoryTypeCount; ++type_index) {
        if ((allowed_types & (1U << type_index)) == 0) {
            continue;
        }
        const VkMemoryPropertyFlags flags = memory_properties.memoryTypes[type_index].propertyFlags;
        if ((flags & choice.required) != choice.required) {
            continue;
        }
        const int cost = std::popcount(static_cast<std::uint32_t>(choice.preferred & ~flags)) +
                         std::popcount(static_cast<std::uint32_t>(choice.not_preferred & flags));
        ranked.emplace_back(cost, type_index);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uint32_t> types;
    for (const auto& entry : ranked) {
        types.push_back(entry.second);
    }
    return types;
}

}  // namespace vma_detail

namespace {

// Usage and budget of every heap; the caller holds the allocator's mutex.
void heapBudgetsLocked(const VmaAllocator_T& allocator, VmaBudget* budgets) {
    const std::uint32_t heap_count = allocator.memory_properties.memoryHeapCount;
    VkPhysicalDeviceMemoryBudgetPropertiesEXT budget_properties{};
    budget_properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_BUDGET_PROPERTIES_EXT;
    if (allocator.use_memory_budget) {
        VkPhysicalDeviceMemoryProperties2 properties{};
        properties.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_MEMORY_PROPERTIES_2;
        properties.pNext = &budget_properties;
        allocator.get_memory_properties2(allocator.physical_device, &properties);
    }
    for (std::uint32_t heap = 0; heap < heap_count; ++heap) {
        VmaBudget& budget = budgets[heap];
        budget.allocationBytes = allocator.allocated_bytes[heap];
        if (allocator.use_memory_budget) {
            // The driver's usage covers every process; ours may not have
            // reached it yet.
            budget.usage = std::max(budget_properties.heapUsage[heap], allocator.allocated_bytes[heap]);
            budget.budget = budget_properties.heapBudget[heap];
        } else {
            budget.usage = allocator.allocated_bytes[heap];
            budget.budget = budgetOfHeap(allocator.memory_properties.memoryHeaps[heap].size);
        }
    }
}

void fillAllocationInfo(const VmaAllocation_T& allocation, VmaAllocationInfo* info) {
    info->memoryType = allocation.memory_type;
    info->deviceMemory = allocation.memory;
    info->offset = 0;
    info->size = allocation.size;
    info->pMappedData = allocation.mapped;
    info->pUserData = allocation.user_data;
    info->pName = nullptr;
}

void freeAllocation(VmaAllocator allocator, VmaAllocation allocation) {
    if (allocation == nullptr) {
        return;
    }
    if (allocation->mapped != nullptr) {
        allocator->unmap_memory(allocator->device, allocation->memory);
    }
    allocator->free_memory(allocator->device, allocation->memory, allocator->allocation_callbacks);
    {
        std::lock_guard<std::mutex> lock(allocator->mutex);
        const std::uint32_t heap = allocator->memory_properties.memoryTypes[allocation->memory_type].heapIndex;
        allocator->allocated_bytes[heap] -= allocation->size;
    }
    delete allocation;
}

// Allocates memory for the requirements, trying the candidate types in turn.
VkResult allocateMemory(VmaAllocator allocator, const VkMemoryRequirements& requirements,
                        const VmaAllocationCreateInfo& create_info, VmaAllocation* result) {
    *result = nullptr;
    if (create_info.pool != nullptr) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    std::uint32_t allowed_types = requirements.memoryTypeBits;
    if (create_info.memoryTypeBits != 0) {
        allowed_types &= create_info.memoryTypeBits;
    }
    const std::vector<std::uint32_t> types =
        vma_detail::candidateMemoryTypes(allocator->memory_properties, allowed_types, create_info);
    if (types.empty()) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }
    const bool within_budget = (create_info.flags & VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT) != 0;

    VkResult last_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
    for (const std::uint32_t type_index : types) {
        const std::uint32_t heap = allocator->memory_properties.memoryTypes[type_index].heapIndex;
        VkDeviceMemory memory = VK_NULL_HANDLE;
        {
            std::lock_guard<std::mutex> lock(allocator->mutex);
            if (within_budget) {
                std::array<VmaBudget, VK_MAX_MEMORY_HEAPS> budgets{};
                heapBudgetsLocked(*allocator, budgets.data());
                if (budgets[heap].usage + requirements.size > budgets[heap].budget) {
                    last_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;
                    continue;
                }
            }
            VkMemoryAllocateInfo allocate_info{};
            allocate_info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
            allocate_info.allocationSize = requirements.size;
            allocate_info.memoryTypeIndex = type_index;
            last_result =
                allocator->allocate_memory(allocator->device, &allocate_info, allocator->allocation_callbacks, &memory);
            if (last_result != VK_SUCCESS) {
                // Another type, possibly on another heap, may still fit.
                if (last_result == VK_ERROR_OUT_OF_DEVICE_MEMORY || last_result == VK_ERROR_OUT_OF_HOST_MEMORY) {
                    continue;
                }
                return last_result;
            }
            allocator->allocated_bytes[heap] += requirements.size;
        }

        auto* allocation = new (std::nothrow) VmaAllocation_T;
        if (allocation == nullptr) {
            std::lock_guard<std::mutex> lock(allocator->mutex);
            allocator->free_memory(allocator->device, memory, allocator->allocation_callbacks);
            allocator->allocated_bytes[heap] -= requirements.size;
            return VK_ERROR_OUT_OF_HOST_MEMORY;
        }
        allocation->memory = memory;
        allocation->memory_type = type_index;
        allocation->size = requirements.size;
        allocation->user_data = create_info.pUserData;
        if ((create_info.flags & VMA_ALLOCATION_CREATE_MAPPED_BIT) != 0) {
            const VkResult map_result =
                allocator->map_memory(allocator->device, memory, 0, VK_WHOLE_SIZE, 0, &allocation->mapped);
            if (map_result != VK_SUCCESS) {
                allocation->mapped = nullptr;
                freeAllocation(allocator, allocation);
                return map_result;
            }
        }
        *result = allocation;
        return VK_SUCCESS;
    }
    return last_result;
}

}  // namespace

VkResult vmaCreateAllocator(const VmaAllocatorCreateInfo* pCreateInfo, VmaAllocator* pAllocator) {
    if (pCreateInfo == nullptr || pAllocator == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *pAllocator = nullptr;
    const VmaVulkanFunctions* functions = pCreateInfo->pVulkanFunctions;
    if (functions == nullptr || functions->vkGetInstanceProcAddr == nullptr ||
        functions->vkGetDeviceProcAddr == nullptr || pCreateInfo->instance == VK_NULL_HANDLE ||
        pCreateInfo->physicalDevice == VK_NULL_HANDLE || pCreateInfo->device == VK_NULL_HANDLE ||
        pCreateInfo->vulkanApiVersion < VK_API_VERSION_1_1) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    if (pCreateInfo->pHeapSizeLimit != nullptr) {
        return VK_ERROR_FEATURE_NOT_PRESENT;
    }

    auto* allocator = new (std::nothrow) VmaAllocator_T;
    if (allocator == nullptr) {
        return VK_ERROR_OUT_OF_HOST_MEMORY;
    }
    allocator->physical_device = pCreateInfo->physicalDevice;
    allocator->device = pCreateInfo->device;
    allocator->allocation_callbacks = pCreateInfo->pAllocationCallbacks;
    allocator->use_memory_budget = (pCreateInfo->flags & VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT) != 0;

    const PFN_vkGetInstanceProcAddr get_instance = functions->vkGetInstanceProcAddr;
    const PFN_vkGetDeviceProcAddr get_device = functions->vkGetDeviceProcAddr;
    const VkInstance instance = pCreateInfo->instance;
    const VkDevice device = pCreateInfo->device;
    PFN_vkGetPhysicalDeviceMemoryProperties get_memory_properties = nullptr;
    const bool loaded =
        loadInstanceFunction(get_instance, instance, "vkGetPhysicalDeviceMemoryProperties", get_memory_properties) &&
        loadInstanceFunction(get_instance, instance, "vkGetPhysicalDeviceMemoryProperties2",
                             allocator->get_memory_properties2) &&
        loadDeviceFunction(get_device, device, "vkAllocateMemory", allocator->allocate_memory) &&
        loadDeviceFunction(get_device, device, "vkFreeMemory", allocator->free_memory) &&
        loadDeviceFunction(get_device, device, "vkMapMemory", allocator->map_memory) &&
        loadDeviceFunction(get_device, device, "vkUnmapMemory", allocator->unmap_memory) &&
        loadDeviceFunction(get_device, device, "vkCreateBuffer", allocator->create_buffer) &&
        loadDeviceFunction(get_device, device, "vkDestroyBuffer", allocator->destroy_buffer) &&
        loadDeviceFunction(get_device, device, "vkGetBufferMemoryRequirements",
                           allocator->get_buffer_memory_requirements) &&
        loadDeviceFunction(get_device, device, "vkBindBufferMemory", allocator->bind_buffer_memory) &&
        loadDeviceFunction(get_device, device, "vkCreateImage", allocator->create_image) &&
        loadDeviceFunction(get_device, device, "vkDestroyImage", allocator->destroy_image) &&
        loadDeviceFunction(get_device, device, "vkGetImageMemoryRequirements",
                           allocator->get_image_memory_requirements) &&
        loadDeviceFunction(get_device, device, "vkBindImageMemory", allocator->bind_image_memory);
    if (!loaded) {
        delete allocator;
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    get_memory_properties(allocator->physical_device, &allocator->memory_properties);
    *pAllocator = allocator;
    return VK_SUCCESS;
}

void vmaDestroyAllocator(VmaAllocator allocator) {
    delete allocator;
}

VkResult vmaCreateBuffer(VmaAllocator allocator, const VkBufferCreateInfo* pBufferCreateInfo,
                         const VmaAllocationCreateInfo* pAllocationCreateInfo, VkBuffer* pBuffer,
                         VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo) {
    if (allocator == nullptr || pBufferCreateInfo == nullptr || pAllocationCreateInfo == nullptr ||
        pBuffer == nullptr || pAllocation == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *pBuffer = VK_NULL_HANDLE;
    *pAllocation = nullptr;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkResult result =
        allocator->create_buffer(allocator->device, pBufferCreateInfo, allocator->allocation_callbacks, &buffer);
    if (result != VK_SUCCESS) {
        return result;
    }
    VkMemoryRequirements requirements{};
    allocator->get_buffer_memory_requirements(allocator->device, buffer, &requirements);
    VmaAllocation allocation = nullptr;
    result = allocateMemory(allocator, requirements, *pAllocationCreateInfo, &allocation);
    if (result == VK_SUCCESS) {
        result = allocator->bind_buffer_memory(allocator->device, buffer, allocation->memory, 0);
    }
    if (result != VK_SUCCESS) {
        freeAllocation(allocator, allocation);
        allocator->destroy_buffer(allocator->device, buffer, allocator->allocation_callbacks);
        return result;
    }
    *pBuffer = buffer;
    *pAllocation = allocation;
    if (pAllocationInfo != nullptr) {
        fillAllocationInfo(*allocation, pAllocationInfo);
    }
    return VK_SUCCESS;
}

void vmaDestroyBuffer(VmaAllocator allocator, VkBuffer buffer, VmaAllocation allocation) {
    if (allocator == nullptr) {
        return;
    }
    if (buffer != VK_NULL_HANDLE) {
        allocator->destroy_buffer(allocator->device, buffer, allocator->allocation_callbacks);
    }
    freeAllocation(allocator, allocation);
}

VkResult vmaCreateImage(VmaAllocator allocator, const VkImageCreateInfo* pImageCreateInfo,
                        const VmaAllocationCreateInfo* pAllocationCreateInfo, VkImage* pImage,
                        VmaAllocation* pAllocation, VmaAllocationInfo* pAllocationInfo) {
    if (allocator == nullptr || pImageCreateInfo == nullptr || pAllocationCreateInfo == nullptr ||
        pImage == nullptr || pAllocation == nullptr) {
        return VK_ERROR_INITIALIZATION_FAILED;
    }
    *pImage = VK_NULL_HANDLE;
    *pAllocation = nullptr;
    VkImage image = VK_NULL_HANDLE;
    VkResult result =
        allocator->create_image(allocator->device, pImageCreateInfo, allocator->allocation_callbacks, &image);
    if (result != VK_SUCCESS) {
        return result;
    }
    VkMemoryRequirements requirements{};
    allocator->get_image_memory_requirements(allocator->device, image, &requirements);
    VmaAllocation allocation = nullptr;
    result = allocateMemory(allocator, requirements, *pAllocationCreateInfo, &allocation);
    if (result == VK_SUCCESS) {
        result = allocator->bind_image_memory(allocator->device, image, allocation->memory, 0);
    }
    if (result != VK_SUCCESS) {
        freeAllocation(allocator, allocation);
        allocator->destroy_image(allocator->device, image, allocator->allocation_callbacks);
        return result;
    }
    *pImage = image;
    *pAllocation = allocation;
    if (pAllocationInfo != nullptr) {
        fillAllocationInfo(*allocation, pAllocationInfo);
    }
    return VK_SUCCESS;
}

void vmaDestroyImage(VmaAllocator allocator, VkImage image, VmaAllocation allocation) {
    if (allocator == nullptr) {
        return;
    }
    if (image != VK_NULL_HANDLE) {
        allocator->destroy_image(allocator->device, image, allocator->allocation_callbacks);
    }
    freeAllocation(allocator, allocation);
}

void vmaGetAllocationInfo(VmaAllocator /*allocator*/, VmaAllocation allocation, VmaAllocationInfo* pAllocationInfo) {
    if (allocation != nullptr && pAllocationInfo != nullptr) {
        fillAllocationInfo(*allocation, pAllocationInfo);
    }
}

void vmaGetAllocationMemoryProperties(VmaAllocator allocator, VmaAllocation allocation,
                                      VkMemoryPropertyFlags* pFlags) {
    if (allocator != nullptr && allocation != nullptr && pFlags != nullptr) {
        *pFlags = allocator->memory_properties.memoryTypes[allocation->memory_type].propertyFlags;
    }
}

void vmaGetHeapBudgets(VmaAllocator allocator, VmaBudget* pBudgets) {
    if (allocator == nullptr || pBudgets == nullptr) {
        return;
    }
    std::lock_guard<std::mutex> lock(allocator->mutex);
    heapBudgetsLocked(*allocator, pBudgets);
}
