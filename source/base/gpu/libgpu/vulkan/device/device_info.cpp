#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/vulkan/device/device_info.h"

#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "base/gpu/libgpu/vulkan/engine/instance_context.h"
#include "base/gpu/libgpu/vulkan/engine/to_string.h"
#include "base/gpu/libgpu/vulkan/global_instance_context.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/rassert/rassert.h"

namespace avk2 {

namespace {

constexpr std::uint32_t kRequiredWorkGroupSize = 256;
constexpr std::uint32_t kSubviewAlignment = 64;
constexpr std::uint32_t kRequiredFragmentOutputs = 5;
constexpr std::uint32_t kRequiredImageArrayLayers = 20;
constexpr std::uint32_t kRequiredWorkGroupCount = 65535;
constexpr std::uint64_t kMinimumMemorySize = 419430400ULL;

void refusalLine(std::FILE* stream, const std::string& name, const std::string& reason) {
    const std::string line = "Vulkan device " + name + reason + "\n";
    std::fwrite(line.data(), 1, line.size(), stream);
    std::fflush(stream);
}

}  // namespace

bool DeviceInfo::init(bool silent) {
    const std::shared_ptr<InstanceContext> instance_context = getGlobalInstanceContext(false);
    return init(instance_context->instance(), silent);
}

bool DeviceInfo::init(const vk::raii::Instance& instance, bool silent) {
    const std::vector<vk::raii::PhysicalDevice> all_vk_devices = instance.enumeratePhysicalDevices();
    RASSERT(device_id_vulkan < all_vk_devices.size(), device_id_vulkan, all_vk_devices.size());
    const vk::raii::PhysicalDevice& device = all_vk_devices[device_id_vulkan];

    const vk::PhysicalDeviceProperties properties = device.getProperties();
    switch (properties.deviceType) {
        case vk::PhysicalDeviceType::eIntegratedGpu:
        case vk::PhysicalDeviceType::eDiscreteGpu:
        case vk::PhysicalDeviceType::eVirtualGpu:
        case vk::PhysicalDeviceType::eCpu:
            break;
        default:
            return false;
    }

    name = std::string(properties.deviceName.data());
    device_type = static_cast<std::int32_t>(properties.deviceType);
    vendor_id = properties.vendorID;
    vendor_name = vendorIdToString(vendor_id);
    vulkan_api_version = vulkanVersionToString(properties.apiVersion);
    driver_version = driverVersionToString(properties.driverVersion, vendor_id);

    const vk::PhysicalDeviceLimits& limits = properties.limits;
    const auto refuse = [&](const std::string& reason) {
        if (!silent) {
            refusalLine(stdout, name, reason);
        }
        return false;
    };

    max_work_group_size = limits.maxComputeWorkGroupInvocations;
    if (max_work_group_size < kRequiredWorkGroupSize) {
        return refuse(" skipped: too small max workgroup size " + gpu::toString(max_work_group_size) +
                      " (at least 256 required)");
    }

    min_storage_buffer_offset_alignment = static_cast<std::uint32_t>(limits.minStorageBufferOffsetAlignment);
    max_storage_buffer_range = limits.maxStorageBufferRange;
    if (min_storage_buffer_offset_alignment == 0 || kSubviewAlignment % min_storage_buffer_offset_alignment != 0) {
        return refuse(" skipped: min storage buffer offset alignment " +
                      gpu::toString(min_storage_buffer_offset_alignment) +
                      " does not divide required fixed subview alignment " + gpu::toString(kSubviewAlignment));
    }

    max_fragment_output_attachments = limits.maxFragmentOutputAttachments;
    if (max_fragment_output_attachments < kRequiredFragmentOutputs) {
        return refuse(" skipped: too small max fragment output attachments " +
                      gpu::toString(max_fragment_output_attachments) + " (at least " +
                      gpu::toString(kRequiredFragmentOutputs) + " required)");
    }

    max_image_array_layers = limits.maxImageArrayLayers;
    if (max_image_array_layers < kRequiredImageArrayLayers) {
        return refuse(" skipped: too small max image array layers " + gpu::toString(max_image_array_layers) +
                      " (at least " + gpu::toString(kRequiredImageArrayLayers) + " required)");
    }
    max_image_dimension_2d = limits.maxImageDimension2D;

    const auto& counts = limits.maxComputeWorkGroupCount;
    if (counts[0] < kRequiredWorkGroupCount || counts[1] < kRequiredWorkGroupCount ||
        counts[2] < kRequiredWorkGroupCount) {
        const std::string required = gpu::toString(kRequiredWorkGroupCount);
        return refuse(" skipped: too small max compute workgroup count " + gpu::toString(counts[0]) + "x" +
                      gpu::toString(counts[1]) + "x" + gpu::toString(counts[2]) + " (at least " + required + "x" +
                      required + "x" + required + " required)");
    }

    const std::uint32_t major = properties.apiVersion >> 22;
    const std::uint32_t minor = (properties.apiVersion >> 12) & 0x3FFU;
    if (!(major > 1 || (major == 1 && minor >= 2))) {
        return refuse(" skipped: at least " + gpu::toString(1) + "." + gpu::toString(2) + "." + gpu::toString(0) +
                      " Vulkan API version required (found: " + vulkan_api_version + ")");
    }

    const VkPhysicalDeviceMemoryProperties memory_properties = device.getMemoryProperties();
    const std::optional<std::uint32_t> heap_index = getIndexOfDeviceLocalHeap(memory_properties);
    if (!heap_index) {
        return refuse(" skipped: no device-local memory heap found");
    }
    global_memory_size = memory_properties.memoryHeaps[*heap_index].size;

    std::vector<VkQueueFamilyProperties> queue_families;
    for (const vk::QueueFamilyProperties& family : device.getQueueFamilyProperties()) {
        queue_families.push_back(static_cast<VkQueueFamilyProperties>(family));
    }
    if (!getIndexOfComputeGraphicsQueueFamily(queue_families)) {
        return refuse(" skipped: no queue with compute+graphics support found");
    }

    const auto features =
        device.getFeatures2<vk::PhysicalDeviceFeatures2, vk::PhysicalDeviceUniformBufferStandardLayoutFeatures>();
    const vk::PhysicalDeviceFeatures& core_features = features.get<vk::PhysicalDeviceFeatures2>().features;
    if (!features.get<vk::PhysicalDeviceUniformBufferStandardLayoutFeatures>().uniformBufferStandardLayout) {
        return refuse(" skipped: uniform buffer standard layout support is not found");
    }
    if (!core_features.geometryShader) {
        return refuse(" skipped: geometry shader support is not found");
    }
    if (!core_features.fillModeNonSolid) {
        return refuse(" skipped: fillModeNonSolid support is not found");
    }

    for (const vk::ExtensionProperties& extension : device.enumerateDeviceExtensionProperties()) {
        extensions.insert(std::string(extension.extensionName.data()));
    }

    if (hasExtension("VK_EXT_pci_bus_info")) {
        const auto pci = device.getProperties2<vk::PhysicalDeviceProperties2, vk::PhysicalDevicePCIBusInfoPropertiesEXT>();
        const auto& bus_info = pci.get<vk::PhysicalDevicePCIBusInfoPropertiesEXT>();
        pci_domain = bus_info.pciDomain;
        pci_bus = bus_info.pciBus;
        pci_device = bus_info.pciDevice;
        pci_function = bus_info.pciFunction;
    } else if (!silent) {
        refusalLine(stdout, name, ": no pci bus info extension");
    }

    if (global_memory_size < kMinimumMemorySize) {
        if (!silent) {
            refusalLine(stderr, name, " skipped: too small memory size - " + gpu::toString(global_memory_size >> 20) +
                                          " MB");
        }
        return false;
    }
    return true;
}

}  // namespace avk2
