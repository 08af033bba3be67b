#pragma once

// Result checks, readable device texts and small property lookups of the
// Vulkan layer. Light on purpose: only the C header of Vulkan is pulled in.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/gpu/libgpu/exceptions.h"

namespace avk2 {

// Throws when `result` is not VK_SUCCESS: vk_bad_alloc for
// VK_ERROR_OUT_OF_DEVICE_MEMORY, vk_exception for everything else. The text is
// `prefix` + result name + " (" + result + ") with code " + code + " at line " + line.
void checkVkResult(std::int64_t result, std::uint64_t code, int line, const std::string& prefix);

std::string vendorIdToString(std::uint32_t vendor_id);

// "major.minor.patch" of a packed Vulkan version; the variant bits stay in major.
std::string apiVersionToString(std::uint32_t version);
// Same text as apiVersionToString; the name the device description uses.
std::string vulkanVersionToString(std::uint32_t version);
// Driver versions are packed per vendor (NVIDIA and Intel have their own layouts).
std::string driverVersionToString(std::uint32_t version, std::uint32_t vendor_id);

// Heap of the first memory type that is device-local on a device-local heap.
std::optional<std::uint32_t> getIndexOfDeviceLocalHeap(const VkPhysicalDeviceMemoryProperties& device_memory_properties);

// First family that offers graphics or compute.
std::optional<std::uint32_t> getIndexOfGraphicsOrComputeQueueFamily(
    const std::vector<VkQueueFamilyProperties>& queue_families);
// First family that offers both graphics and compute: the engine's one queue.
std::optional<std::uint32_t> getIndexOfComputeGraphicsQueueFamily(
    const std::vector<VkQueueFamilyProperties>& queue_families);

// Called by the memory allocator's internal assertions; reports and goes on.
void vmaAssertHandler(bool condition, int line) noexcept;

}  // namespace avk2
