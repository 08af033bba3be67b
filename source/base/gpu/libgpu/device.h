#pragma once

// The machine's GPUs as one list. This build fills it from the Vulkan view
// only: each record is one Vulkan device that passed the engine's device
// checks, in the order the Vulkan enumeration lists them.

#include <cstdint>
#include <string>
#include <vector>

namespace gpu {

class Device {
public:
    std::string name;
    std::string plain_name;
    std::uint64_t device_type = 0;
    std::uint32_t vendor_id = 0;
    std::string vendor_name;
    std::string opencl_version;
    std::string driver_version;
    bool host_unified_memory = false;
    std::int32_t compute_capability_major = 0;
    std::int32_t compute_capability_minor = 0;
    std::string vulkan_api_version;
    std::string vulkan_driver_version;
    std::int32_t compute_units = 0;
    std::int32_t clock_mhz = 0;
    std::uint64_t global_memory_bytes = 0;
    std::uint32_t pci_bus_id = 0;
    std::uint32_t pci_device_id = 0;
    bool supports_opencl = false;
    bool supports_cuda = false;
    bool supports_vulkan = false;
    std::uint64_t opencl_device = 0;
    std::uint32_t cuda_device_index = 0;
    std::uint64_t vulkan_device_index = 0;

    // Vendor tests: the vendor id, or else the lower-cased vendor text.
    bool isIntel() const;
    bool isAMD() const;
    bool isNvidia() const;
    bool isApple() const;
    bool isMesa() const;
    // Mesa's devices (lavapipe and the like) are software renderers.
    bool isSoftwareVulkanDevice() const;
};

// The Vulkan devices whose position bit (position mod 32) is set in
// `device_mask`; -1 selects all. `silent` suppresses the lines that explain
// refused devices.
std::vector<Device> enumVulkanDevices(std::int32_t device_mask, bool silent);

}  // namespace gpu
