#include "base/gpu/libgpu/device.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <tuple>
#include <unordered_map>
#include <utility>

#include "base/gpu/libgpu/vulkan/device/device_info.h"
#include "base/gpu/libgpu/vulkan/enum.h"
#include "base/rassert/rassert.h"

#if KESTRIVAN_HAVE_CUDA
#include "base/gpu/libgpu/cuda/cuda_checks.h"
#endif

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

using Clock = std::chrono::steady_clock;

std::string secondsText(Clock::time_point since) {
    const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - since).count();
    std::ostringstream text;
    text << static_cast<double>(nanoseconds) / 1e9;
    return text.str();
}

// The process-wide CUDA switch: on whenever the CUDA back end is built,
// never switched off.
#if KESTRIVAN_HAVE_CUDA
constexpr bool kCudaEnabled = true;
#else
constexpr bool kCudaEnabled = false;
#endif

void appendCudaDevices(std::vector<Device>& devices, bool silent) {
#if KESTRIVAN_HAVE_CUDA
    std::vector<cuda::CudaDeviceEntry> entries;
    cuda::listCudaDevices(entries, silent);  // a failed listing just gives fewer devices
    for (const cuda::CudaDeviceEntry& entry : entries) {
        Device device;
        device.name = entry.name;
        device.plain_name = entry.name;
        device.device_type = 4;
        device.vendor_id = 0x10DE;
        device.vendor_name = "Nvidia Corporation";
        device.compute_units = entry.multiprocessors;
        device.clock_mhz = entry.clock_mhz;
        device.global_memory_bytes = entry.total_memory;
        device.pci_bus_id = static_cast<std::uint32_t>(entry.pci_bus_id);
        device.pci_device_id = static_cast<std::uint32_t>(entry.pci_device_id);
        device.compute_capability_major = entry.major;
        device.compute_capability_minor = entry.minor;
        device.supports_cuda = true;
        device.cuda_device_index = static_cast<std::uint32_t>(entry.index);
        devices.push_back(std::move(device));
    }
#else
    (void)devices;
    (void)silent;
#endif
}

Device vulkanRecord(const avk2::DeviceInfo& info) {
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
    return device;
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

bool Device::printInfo() const {
    if (supports_cuda) {
#if KESTRIVAN_HAVE_CUDA
        return cuda::printCudaDeviceInfo(static_cast<int>(cuda_device_index), driver_version);
#else
        return false;
#endif
    }
    if (supports_vulkan) {
        avk2::DeviceInfo vk_device(vulkan_device_index);
        RASSERT_SITE(606279660904311ULL, vk_device.init(true));
        vk_device.printInfo();
        return true;
    }
    return false;
}

bool Device::operator<(const Device& other) const {
    return std::tie(name, pci_bus_id, pci_device_id, supports_vulkan, supports_opencl, supports_cuda,
                    vulkan_device_index, opencl_device) <
           std::tie(other.name, other.pci_bus_id, other.pci_device_id, other.supports_vulkan, other.supports_opencl,
                    other.supports_cuda, other.vulkan_device_index, other.opencl_device);
}

void mergeApisOnDevices(std::vector<Device>& devices) {
    if (devices.empty()) {
        return;
    }
    // Equal records are identical in every compared field: no need for a
    // stable sort.
    std::sort(devices.begin(), devices.end());
    std::size_t k = 0;
    while (k + 1 < devices.size()) {
        Device& keeper = devices[k];
        const Device& candidate = devices[k + 1];
        if (keeper.name != candidate.name || keeper.pci_bus_id != candidate.pci_bus_id ||
            keeper.pci_device_id != candidate.pci_device_id) {
            ++k;
            continue;
        }
        // The ordering puts a physical device's CUDA record first, then
        // OpenCL, then Vulkan: the keeper collects the others' identities.
        if (!keeper.supports_opencl && candidate.supports_opencl) {
            RASSERT_SITE(351324124312412ULL, !devices[k + 1].supports_cuda || !devices[k + 1].supports_vulkan);
            keeper.supports_opencl = true;
            keeper.opencl_device = candidate.opencl_device;
            keeper.driver_version = candidate.driver_version;
            keeper.host_unified_memory = candidate.host_unified_memory;
            devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(k + 1));
            continue;
        }
        if (!keeper.supports_vulkan && candidate.supports_vulkan &&
            (keeper.supports_opencl || !candidate.supports_opencl)) {
            RASSERT_SITE(567276361128347ULL, devices[k].supports_cuda || devices[k].supports_opencl);
            RASSERT_SITE(351324124312412ULL, !devices[k + 1].supports_cuda || !devices[k + 1].supports_opencl);
            keeper.supports_vulkan = true;
            keeper.vulkan_device_index = candidate.vulkan_device_index;
            keeper.vulkan_api_version = candidate.vulkan_api_version;
            keeper.vulkan_driver_version = candidate.vulkan_driver_version;
            devices.erase(devices.begin() + static_cast<std::ptrdiff_t>(k + 1));
            continue;
        }
        RASSERT_SITE(7844723252466102ULL,
                     (devices[k].supports_opencl && devices[k + 1].supports_opencl) ||
                         (devices[k].supports_cuda && devices[k + 1].supports_cuda) ||
                         (devices[k].supports_vulkan && devices[k + 1].supports_vulkan));
        ++k;
    }
}

std::vector<std::string> splitString(const std::string& text, const std::string& delimiter, bool keep_empty) {
    std::vector<std::string> pieces;
    std::size_t position = 0;
    while (text.size() - position >= delimiter.size()) {
        const std::size_t found = text.find(delimiter, position);
        if (found == std::string::npos) {
            break;
        }
        std::string piece = text.substr(position, found - position);
        if (keep_empty || !piece.empty()) {
            pieces.push_back(std::move(piece));
        }
        position = found + delimiter.size();
    }
    std::string rest = text.substr(position);
    if (keep_empty || !rest.empty()) {
        pieces.push_back(std::move(rest));
    }
    return pieces;
}

std::vector<std::uint64_t> parseVisibleDeviceIndices(const std::string& value) {
    std::vector<std::uint64_t> indices;
    if (value.empty()) {
        return indices;
    }
    // Keyed by index, so a huge index costs no memory.
    std::unordered_map<std::uint64_t, bool> seen_indices;
    for (const std::string& piece : splitString(value, ",", true)) {
        const std::size_t first = piece.find_first_not_of(' ');
        const std::string part =
            first == std::string::npos ? std::string() : piece.substr(first, piece.find_last_not_of(' ') - first + 1);
        RASSERT_SITE(2026031516032800001ULL, !part.empty(), value);
        for (const char ch : part) {
            RASSERT_SITE(2026031516032800002ULL, ch >= '0' && ch <= '9', value, part);
        }
        // Digits only: stoull's only possible failure is std::out_of_range.
        const std::uint64_t index = std::stoull(part);
        RASSERT_SITE(2026031516032800003ULL, !seen_indices[index], value, index);
        seen_indices[index] = true;
        indices.push_back(index);
    }
    return indices;
}

std::vector<Device> applyVisibleDeviceFilter(const std::vector<Device>& devices, const std::string& value) {
    std::vector<Device> visible;
    if (value.empty()) {
        return visible;
    }
    // Every parsing check runs before any index meets the list.
    const std::vector<std::uint64_t> indices = parseVisibleDeviceIndices(value);
    visible.reserve(indices.size());
    for (const std::uint64_t index : indices) {
        RASSERT_SITE(2026031516032800004ULL, index < devices.size(), value, index, devices.size());
        visible.push_back(devices[static_cast<std::size_t>(index)]);
    }
    return visible;
}

std::vector<Device> enumDevices(bool silent_cuda, bool silent_opencl, bool silent_vulkan) {
    (void)silent_opencl;  // no OpenCL engine in this build: nothing to report
    const Clock::time_point total_start = Clock::now();
    Clock::time_point cuda_start = total_start;
    std::vector<Device> devices;
    if (kCudaEnabled) {
        cuda_start = Clock::now();
        appendCudaDevices(devices, silent_cuda);
    }
    const Clock::time_point opencl_start = Clock::now();
    const Clock::time_point vulkan_start = Clock::now();
    for (const avk2::DeviceInfo& info : avk2::enumDevices(silent_vulkan)) {
        devices.push_back(vulkanRecord(info));
    }
    mergeApisOnDevices(devices);
    if (const char* visible = std::getenv("GPGPU_VISIBLE_DEVICES")) {
        devices = applyVisibleDeviceFilter(devices, visible);
    }
    // Each interface's figure runs to here, so it includes the later passes,
    // the merge and the filter.
    const std::string timings = "CUDA: " + secondsText(cuda_start) + " sec, OpenCL: " + secondsText(opencl_start) +
                                " sec, Vulkan: " + secondsText(vulkan_start) + " sec";
    std::cout << "Found " << devices.size() << " GPUs in " << secondsText(total_start) << " sec (" << timings << ")"
              << std::endl;
    return devices;
}

std::vector<Device> selectDevices(std::int32_t device_mask, bool silent_cuda, bool silent_opencl,
                                  bool silent_vulkan) {
    std::vector<Device> selected;
    if (device_mask == 0) {
        return selected;
    }
    const std::vector<Device> devices = enumDevices(silent_cuda, silent_opencl, silent_vulkan);
    for (std::size_t i = 0; i < devices.size(); ++i) {
        if ((static_cast<std::uint32_t>(device_mask) & (1U << (i % 32))) == 0) {
            continue;
        }
        const Device& device = devices[i];
        const bool loud = (device.supports_opencl && !silent_opencl) || (device.supports_cuda && !silent_cuda) ||
                          (device.supports_vulkan && !silent_vulkan);
        if (loud && !device.printInfo()) {
            continue;
        }
        selected.push_back(device);
    }
    return selected;
}

std::vector<Device> listDevices() {
    return selectDevices(-1, true, true, true);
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
        selected.push_back(vulkanRecord(vulkan_devices[i]));
    }
    return selected;
}

}  // namespace gpu
