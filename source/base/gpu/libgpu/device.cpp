#include "base/gpu/libgpu/device.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/gpu/libgpu/vulkan/device/device_info.h"
#include "base/gpu/libgpu/vulkan/enum.h"

namespace gpu {

namespace {

bool isVendor(const Device& device, std::uint32_t vendor_id, const char* text) {
    if (device.vendor_id == vendor_id) {
        return true;
    }
    std::string lowered = device.vendor_name;
    std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lowered.find(text) != std::string::npos;
}

}  // namespace

bool Device::isIntel() const {
    return isVendor(*this, 0x8086, "intel");
}

bool Device::isAMD() const {
    return isVendor(*this, 0x1002, "advanced micro devices");
}

bool Device::isNvidia() const {
    return isVendor(*this, 0x10DE, "nvidia");
}

bool Device::isApple() const {
    return isVendor(*this, 0x106B, "apple");
}

bool Device::isMesa() const {
    return isVendor(*this, 0x10005, "mesa");
}

bool Device::isSoftwareVulkanDevice() const {
    return isMesa();
}

std::vector<Device> enumVulkanDevices(std::int32_t device_mask, bool silent) {
    std::vector<Device> selected;
    if (device_mask == 0) {
        return selected;
    }
    const std::vector<avk2::DeviceInfo> vulkan_devices = avk2::enumDevices(silent);
    for (std::size_t i = 0; i < vulkan_devices.size(); ++i) {
        if ((static_cast<std::uint32_t>(device_mask) & (1U << (i % 32))) == 0) {
            continue;
        }
        const avk2::DeviceInfo& info = vulkan_devices[i];
        Device device;
        device.name = info.name;
        device.plain_name = info.name;
        device.device_type = static_cast<std::uint64_t>(info.device_type);
        device.vendor_id = info.vendor_id;
        device.vendor_name = info.vendor_name;
        device.vulkan_api_version = info.vulkan_api_version;
        device.vulkan_driver_version = info.driver_version;
        device.global_memory_bytes = info.global_memory_size;
        device.pci_bus_id = info.pci_bus;
        device.pci_device_id = info.pci_device;
        device.supports_vulkan = true;
        device.vulkan_device_index = info.device_id_vulkan;
        selected.push_back(std::move(device));
    }
    return selected;
}

}  // namespace gpu
