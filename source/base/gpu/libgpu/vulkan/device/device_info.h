#pragma once

// Description and admission test of one Vulkan physical device. Plain data:
// no Vulkan handle is kept, every query re-enumerates the instance's devices
// and picks this one by its position.

#include <cstdint>
#include <set>
#include <string>

namespace vk::raii {
class Instance;
}  // namespace vk::raii

namespace avk2 {

class DeviceInfo {
public:
    DeviceInfo() = default;
    explicit DeviceInfo(std::uint64_t device_id) : device_id_vulkan(device_id) {}

    // Fills the description and tells whether the engine can use the device;
    // unless `silent`, a refused device gets one line saying why.
    bool init(const vk::raii::Instance& instance, bool silent);
    // The same on the instance of the global context without validation.
    bool init(bool silent);

    bool hasExtension(const std::string& extension) const { return extensions.count(extension) != 0; }

    std::uint64_t device_id_vulkan = 0;
    std::string name;
    std::int32_t device_type = 0;
    std::uint32_t vendor_id = 0;
    std::string vendor_name;
    std::string vulkan_api_version;
    std::string driver_version;
    std::uint64_t global_memory_size = 0;
    std::uint32_t max_work_group_size = 0;
    std::uint32_t min_storage_buffer_offset_alignment = 0;
    std::uint32_t max_storage_buffer_range = 0;
    std::uint32_t max_fragment_output_attachments = 0;
    std::uint32_t max_image_array_layers = 0;
    std::uint32_t max_image_dimension_2d = 0;
    std::uint32_t pci_domain = 0;
    std::uint32_t pci_bus = 0;
    std::uint32_t pci_device = 0;
    std::uint32_t pci_function = 0;
    std::set<std::string> extensions;
};

}  // namespace avk2
