#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/vulkan/enum.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/gpu/libgpu/vulkan/engine/instance_context.h"
#include "base/gpu/libgpu/vulkan/global_instance_context.h"
#include "base/rassert/rassert.h"

namespace avk2 {

namespace {

std::vector<std::string> defaultLibraryNames() {
    return {"libvulkan.so", "libvulkan.so.1"};
}

struct LoaderLibrary {
    std::mutex mutex;
    // Closed by static destruction at process exit.
    std::unique_ptr<vk::DynamicLoader> library;
    std::vector<std::string> names = defaultLibraryNames();
};

LoaderLibrary& loaderLibrary() {
    static LoaderLibrary loader;
    return loader;
}

}  // namespace

namespace detail {

void setVulkanLibraryNamesForTesting(std::vector<std::string> names) {
    LoaderLibrary& loader = loaderLibrary();
    std::lock_guard<std::mutex> lock(loader.mutex);
    loader.names = names.empty() ? defaultLibraryNames() : std::move(names);
}

}  // namespace detail

void loadVulkanGlobalEntryPoints() {
    LoaderLibrary& loader = loaderLibrary();
    PFN_vkGetInstanceProcAddr get_instance_proc_addr = nullptr;
    {
        std::lock_guard<std::mutex> lock(loader.mutex);
        if (!loader.library) {
            for (const std::string& name : loader.names) {
                try {
                    loader.library = std::make_unique<vk::DynamicLoader>(name);
                    break;
                } catch (const std::runtime_error&) {
                    // Try the next name.
                }
            }
            if (!loader.library) {
                throw std::runtime_error("Failed to load vulkan library!");
            }
        }
        get_instance_proc_addr = loader.library->getProcAddress<PFN_vkGetInstanceProcAddr>("vkGetInstanceProcAddr");
    }
    VKF.init(get_instance_proc_addr);
}

std::vector<DeviceInfo> enumDevices(bool silent) {
    loadVulkanGlobalEntryPoints();
    const std::shared_ptr<InstanceContext> instance_context = getGlobalInstanceContext(false);
    const std::vector<vk::raii::PhysicalDevice> devices = instance_context->instance().enumeratePhysicalDevices();

    std::vector<DeviceInfo> result;
    for (std::size_t device_index = 0; device_index < devices.size(); ++device_index) {
        DeviceInfo device(device_index);
        if (!device.init(silent)) {
            continue;
        }
        RASSERT(device.name == devices[device_index].getProperties().deviceName);
        result.push_back(std::move(device));
    }
    std::stable_sort(result.begin(), result.end(),
                     [](const DeviceInfo& a, const DeviceInfo& b) { return a.name < b.name; });
    return result;
}

}  // namespace avk2
