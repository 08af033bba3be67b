#pragma once

// Vulkan device enumeration: the process's first contact with the Vulkan
// loader, which is opened at run time (the system does not link it).

#include <string>
#include <vector>

#include "base/gpu/libgpu/vulkan/device/device_info.h"

namespace avk2 {

// Opens the loader once per process ("libvulkan.so", else "libvulkan.so.1")
// and loads its global entry points into the process-wide dispatcher.
// Throws std::runtime_error "Failed to load vulkan library!" when neither opens.
void loadVulkanGlobalEntryPoints();

// The devices the engine can use, sorted by name (ties in enumeration order).
// `silent` suppresses the lines that explain refused devices.
std::vector<DeviceInfo> enumDevices(bool silent);

namespace detail {
// Test seam: the library names tried when the loader is not open yet; an
// empty list restores the standard names. Has no effect once it is open.
void setVulkanLibraryNamesForTesting(std::vector<std::string> names);
}  // namespace detail

}  // namespace avk2
