#include "base/gpu/libgpu/vulkan/utils.h"

#include <cstdio>
#include <string>

#include "base/gpu/libgpu/vulkan/engine/to_string.h"
#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"
#include "base/rassert/rassert.h"

namespace avk2 {

namespace {

std::string hexText(std::uint32_t value) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    do {
        text.insert(text.begin(), digits[value & 0xFU]);
        value >>= 4;
    } while (value != 0);
    return text;
}

std::string threePartVersion(std::uint32_t version) {
    return gpu::toString(version >> 22) + "." + gpu::toString((version >> 12) & 0x3FFU) + "." +
           gpu::toString(version & 0xFFFU);
}

}  // namespace

void checkVkResult(std::int64_t result, std::uint64_t code, int line, const std::string& prefix) {
    if (result == 0) {
        return;
    }
    const auto vk_result = static_cast<std::int32_t>(result);
    std::string message = prefix;
    message += vk::to_string(static_cast<vk::Result>(vk_result));
    message += " (";
    message += gpu::toString(vk_result);
    message += ") with code ";
    message += gpu::toString(code);
    message += " at line ";
    message += gpu::toString(static_cast<std::int32_t>(line));
    if (vk_result == VK_ERROR_OUT_OF_DEVICE_MEMORY) {
        throw vk_bad_alloc(message);
    }
    throw vk_exception(message);
}

std::string vendorIdToString(std::uint32_t vendor_id) {
    switch (vendor_id) {
        case 0x1002: return "Advanced Micro Devices Inc.";
        case 0x10DE: return "Nvidia Corporation";
        case 0x8086: return "Intel Corporation";
        case 0x106B: return "Apple Inc.";
        case 0x10001: return "VIV";
        case 0x10002: return "VSI";
        case 0x10003: return "Kazan";
        case 0x10004: return "Codeplay";
        case 0x10005: return "Mesa";
        case 0x10006: return "Pocl";
        case 0x10007: return "Mobileye";
        default: break;
    }
    if (vendor_id > 0xFFFFU) {
        return "invalid ( " + hexText(vendor_id) + " )";
    }
    return "VendorID#" + gpu::toString(vendor_id);
}

std::string apiVersionToString(std::uint32_t version) {
    return threePartVersion(version);
}

std::string vulkanVersionToString(std::uint32_t version) {
    return threePartVersion(version);
}

std::string driverVersionToString(std::uint32_t version, std::uint32_t vendor_id) {
    if (vendor_id == 0x10DEU) {
        return gpu::toString(version >> 22) + "." + gpu::toString((version >> 14) & 0xFFU) + "." +
               gpu::toString((version >> 6) & 0xFFU) + "." + gpu::toString(version & 0x3FU);
    }
    if (vendor_id == 0x8086U) {
        return gpu::toString(version >> 14) + "." + gpu::toString(version & 0x3FFFU);
    }
    return threePartVersion(version);
}

std::optional<std::uint32_t> getIndexOfDeviceLocalHeap(const VkPhysicalDeviceMemoryProperties& device_memory_properties) {
    for (std::uint32_t type_index = 0; type_index < device_memory_properties.memoryTypeCount; ++type_index) {
        const VkMemoryType& memory_type = device_memory_properties.memoryTypes[type_index];
        const std::uint32_t heap_index = memory_type.heapIndex;
        RASSERT_SITE(3247182937219312ULL, heap_index < device_memory_properties.memoryHeapCount);
        if ((memory_type.propertyFlags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0 &&
            (device_memory_properties.memoryHeaps[heap_index].flags & VK_MEMORY_HEAP_DEVICE_LOCAL_BIT) != 0) {
            return heap_index;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> getIndexOfGraphicsOrComputeQueueFamily(
    const std::vector<VkQueueFamilyProperties>& queue_families) {
    const VkQueueFlags wanted = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    for (std::uint32_t index = 0; index < queue_families.size(); ++index) {
        if ((queue_families[index].queueFlags & wanted) != 0) {
            return index;
        }
    }
    return std::nullopt;
}

std::optional<std::uint32_t> getIndexOfComputeGraphicsQueueFamily(
    const std::vector<VkQueueFamilyProperties>& queue_families) {
    const VkQueueFlags wanted = VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT;
    for (std::uint32_t index = 0; index < queue_families.size(); ++index) {
        if ((queue_families[index].queueFlags & wanted) == wanted) {
            return index;
        }
    }
    return std::nullopt;
}

void vmaAssertHandler(bool condition, int line) noexcept {
    if (condition) {
        return;
    }
    std::fprintf(stderr, "assertion in VMA failed at line %d\n", line);
    std::fflush(stderr);
}

}  // namespace avk2
