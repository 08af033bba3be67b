#pragma once

// The machine's GPUs as one list, each physical GPU once however many
// interfaces see it: every interface's devices become records, the records
// are sorted and those of one physical device (same name and PCI numbers)
// folded into one. This build has CUDA (when built with it) and Vulkan
// passes; it has no OpenCL engine, so no record ever supports OpenCL.
//
// GPGPU_VISIBLE_DEVICES, when set, is a comma-separated list of positions in
// the merged list: the list becomes those devices in that order (empty value:
// no devices). Positions in the returned list are the device indices of
// masks.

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

    // The information block of the first interface the record supports
    // (CUDA, then Vulkan); false when none printed.
    bool printInfo() const;

    // By (name, pci_bus_id, pci_device_id, supports_vulkan, supports_opencl,
    // supports_cuda, vulkan_device_index, opencl_device): the records of one
    // physical device are adjacent, CUDA before OpenCL before Vulkan.
    bool operator<(const Device& other) const;
};

// All devices of all interfaces, merged, sorted and filtered by
// GPGPU_VISIBLE_DEVICES; prints one "Found N GPUs in ..." timing line. The
// silent flags mute each interface's enumeration messages.
std::vector<Device> enumDevices(bool silent_cuda, bool silent_opencl, bool silent_vulkan);

// Sorts and folds the records of one physical device into the first of them.
void mergeApisOnDevices(std::vector<Device>& devices);

// The enumerated devices whose bit (position mod 32) is set in `device_mask`
// (-1: all; 0: none, without enumerating). A taken device of an interface
// that is not silent has its information printed, and is dropped when that
// fails.
std::vector<Device> selectDevices(std::int32_t device_mask, bool silent_cuda, bool silent_opencl,
                                  bool silent_vulkan);

// Every GPU over all interfaces, enumerated silently.
std::vector<Device> listDevices();

// The pieces of `text` between occurrences of `delimiter` (not empty); empty
// pieces only with keep_empty.
std::vector<std::string> splitString(const std::string& text, const std::string& delimiter, bool keep_empty);

// The positions of a GPGPU_VISIBLE_DEVICES value, in the order written:
// decimal numbers separated by commas, blanks around each allowed, no repeats.
// A malformed value fails a runtime check; a number above 2^64 - 1 throws
// std::out_of_range.
std::vector<std::uint64_t> parseVisibleDeviceIndices(const std::string& value);

// The devices at the positions of `value`, in its order; a position past the
// list fails a runtime check.
std::vector<Device> applyVisibleDeviceFilter(const std::vector<Device>& devices, const std::string& value);

// The Vulkan devices, in Vulkan enumeration order and unfiltered, whose
// position bit (position mod 32) is set in `device_mask`; -1 selects all.
// `silent` suppresses the lines that explain refused devices.
std::vector<Device> enumVulkanDevices(std::int32_t device_mask, bool silent);

}  // namespace gpu
