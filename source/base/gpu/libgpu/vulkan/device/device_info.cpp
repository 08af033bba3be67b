#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/vulkan/device/device_info.h"

#include <algorithm>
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

// The KHR cooperative-matrix extension may be newer than the Vulkan headers
// of the build; its two structures are spelled out here.
constexpr VkStructureType kCooperativeMatrixFeaturesKhrType = static_cast<VkStructureType>(1000506000);
constexpr VkStructureType kCooperativeMatrixPropertiesKhrType = static_cast<VkStructureType>(1000506001);

struct CooperativeMatrixFeaturesKHR {
    VkStructureType sType = kCooperativeMatrixFeaturesKhrType;
    void* pNext = nullptr;
    VkBool32 cooperativeMatrix = VK_FALSE;
    VkBool32 cooperativeMatrixRobustBufferAccess = VK_FALSE;
};

struct CooperativeMatrixPropertiesKHR {
    VkStructureType sType = kCooperativeMatrixPropertiesKhrType;
    void* pNext = nullptr;
    std::uint32_t MSize = 0;
    std::uint32_t NSize = 0;
    std::uint32_t KSize = 0;
    std::uint32_t AType = 0;
    std::uint32_t BType = 0;
    std::uint32_t CType = 0;
    std::uint32_t ResultType = 0;
    VkBool32 saturatingAccumulation = VK_FALSE;
    std::uint32_t scope = 0;
};

using GetCooperativeMatrixPropertiesKHR = VkResult(VKAPI_PTR*)(VkPhysicalDevice, std::uint32_t*,
                                                                CooperativeMatrixPropertiesKHR*);

std::optional<kestrivan::base::DataType> componentDataType(std::uint32_t component_type) {
    using kestrivan::base::DataType;
    switch (component_type) {
        case VK_COMPONENT_TYPE_FLOAT16_NV: return DataType::Float16;
        case VK_COMPONENT_TYPE_FLOAT32_NV: return DataType::Float32;
        case VK_COMPONENT_TYPE_SINT32_NV: return DataType::Int32;
        case VK_COMPONENT_TYPE_UINT8_NV: return DataType::UInt8;
        case VK_COMPONENT_TYPE_UINT16_NV: return DataType::UInt16;
        case VK_COMPONENT_TYPE_UINT32_NV: return DataType::UInt32;
        default: return std::nullopt;
    }
}

std::vector<CooperativeMatrixPropertiesKHR> cooperativeMatrixPropertiesKHR(const vk::raii::Instance& instance,
                                                                           const vk::raii::PhysicalDevice& device) {
    const auto get_properties = reinterpret_cast<GetCooperativeMatrixPropertiesKHR>(
        VKF.vkGetInstanceProcAddr(*instance, "vkGetPhysicalDeviceCooperativeMatrixPropertiesKHR"));
    RASSERT(get_properties != nullptr);
    std::vector<CooperativeMatrixPropertiesKHR> properties;
    VkResult result = VK_INCOMPLETE;
    while (result == VK_INCOMPLETE) {
        std::uint32_t count = 0;
        result = get_properties(*device, &count, nullptr);
        if (result == VK_SUCCESS && count != 0) {
            properties.assign(count, CooperativeMatrixPropertiesKHR());
            result = get_properties(*device, &count, properties.data());
            properties.resize(count);
        }
    }
    vk::resultCheck(static_cast<vk::Result>(result), "vk::PhysicalDevice::getCooperativeMatrixPropertiesKHR");
    return properties;
}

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
    max_push_constants_size = limits.maxPushConstantsSize;
    max_compute_shared_memory_size = limits.maxComputeSharedMemorySize;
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
    const auto& buffer_std_layout_features = features.get<vk::PhysicalDeviceUniformBufferStandardLayoutFeatures>();
    RASSERT(buffer_std_layout_features.sType == buffer_std_layout_features.structureType);
    if (!buffer_std_layout_features.uniformBufferStandardLayout) {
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

    const auto missing = detail::firstMissingFormatFeature(*this, [&device](VkFormat format) {
        return static_cast<VkFormatFeatureFlags>(
            device.getFormatProperties(static_cast<vk::Format>(format)).optimalTilingFeatures);
    });
    if (missing) {
        return refuse(" skipped: optimalTilingFeatures support doesn't include " +
                      vk::to_string(static_cast<vk::FormatFeatureFlagBits>(missing->first)) + " for " +
                      vk::to_string(static_cast<vk::Format>(missing->second)));
    }
    return true;
}

std::uint64_t DeviceInfo::freeMemory() const {
    const std::shared_ptr<InstanceContext> instance_context = getGlobalInstanceContext(false);
    return freeMemory(instance_context->instance());
}

std::uint64_t DeviceInfo::freeMemory(const vk::raii::Instance& instance) const {
    RASSERT(supportsFreeMemoryRequest());
    const std::vector<vk::raii::PhysicalDevice> all_vk_devices = instance.enumeratePhysicalDevices();
    RASSERT(device_id_vulkan < all_vk_devices.size(), device_id_vulkan, all_vk_devices.size());
    const vk::raii::PhysicalDevice& device = all_vk_devices[device_id_vulkan];

    const VkPhysicalDeviceMemoryProperties memory_properties = device.getMemoryProperties();
    const std::optional<std::uint32_t> device_local_heap_index = getIndexOfDeviceLocalHeap(memory_properties);
    RASSERT(device_local_heap_index.has_value());

    const auto budget_properties =
        device.getMemoryProperties2<vk::PhysicalDeviceMemoryProperties2, vk::PhysicalDeviceMemoryBudgetPropertiesEXT>();
    return budget_properties.get<vk::PhysicalDeviceMemoryBudgetPropertiesEXT>().heapBudget[*device_local_heap_index];
}

void DeviceInfo::printInfo() const {
    std::string text = "Using device: " + name;
    if (supportsFreeMemoryRequest()) {
        text += ", free memory: " + gpu::toString(freeMemory() >> 20) + "/" + gpu::toString(global_memory_size >> 20) +
                " MB";
    } else {
        text += ", " + gpu::toString(global_memory_size >> 20) + " MB global memory";
    }
    text += ", Vulkan API " + vulkan_api_version + "\n";
    text += "  driver version: " + driver_version + "\n";
    text += "  max work group size " + gpu::toString(max_work_group_size) + "\n";
    text += "  max storage buffer range " + gpu::toString(max_storage_buffer_range) + "\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::vector<CooperativeMatrixSize> DeviceInfo::supportedCooperativeMatrixSizes() const {
    const std::shared_ptr<InstanceContext> instance_context = getGlobalInstanceContext(false);
    const vk::raii::Instance& instance = instance_context->instance();
    const std::vector<vk::raii::PhysicalDevice> all_vk_devices = instance.enumeratePhysicalDevices();
    RASSERT(device_id_vulkan < all_vk_devices.size(), device_id_vulkan, all_vk_devices.size());
    const vk::raii::PhysicalDevice& device = all_vk_devices[device_id_vulkan];

    std::set<CooperativeMatrixSize> sizes;
    if (hasExtension("VK_KHR_cooperative_matrix")) {
        CooperativeMatrixFeaturesKHR khr_features;
        VkPhysicalDeviceFeatures2 features{};
        features.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_FEATURES_2;
        features.pNext = &khr_features;
        device.getDispatcher()->vkGetPhysicalDeviceFeatures2(*device, &features);
        if (khr_features.cooperativeMatrix) {
            for (const CooperativeMatrixPropertiesKHR& entry : cooperativeMatrixPropertiesKHR(instance, device)) {
                if (auto size = detail::cooperativeMatrixSize(entry.AType, entry.BType, entry.CType, entry.ResultType,
                                                              entry.scope, entry.MSize, entry.NSize, entry.KSize)) {
                    sizes.insert(*size);
                }
            }
        }
    }
    if (hasExtension("VK_NV_cooperative_matrix")) {
        const auto features =
            device.getFeatures2<vk::PhysicalDeviceFeatures2, vk::PhysicalDeviceCooperativeMatrixFeaturesNV>();
        if (features.get<vk::PhysicalDeviceCooperativeMatrixFeaturesNV>().cooperativeMatrix) {
            for (const vk::CooperativeMatrixPropertiesNV& entry : device.getCooperativeMatrixPropertiesNV()) {
                if (auto size = detail::cooperativeMatrixSize(
                        static_cast<std::uint32_t>(entry.AType), static_cast<std::uint32_t>(entry.BType),
                        static_cast<std::uint32_t>(entry.CType), static_cast<std::uint32_t>(entry.DType),
                        static_cast<std::uint32_t>(entry.scope), entry.MSize, entry.NSize, entry.KSize)) {
                    sizes.insert(*size);
                }
            }
        }
    }
    return std::vector<CooperativeMatrixSize>(sizes.begin(), sizes.end());
}

bool DeviceInfo::isCooperativeMatrixSizeSupported(kestrivan::base::DataType ab_type,
                                                  kestrivan::base::DataType result_type, std::uint64_t m,
                                                  std::uint64_t n, std::uint64_t k) const {
    const std::vector<CooperativeMatrixSize> sizes = supportedCooperativeMatrixSizes();
    return std::find(sizes.begin(), sizes.end(), CooperativeMatrixSize(ab_type, result_type, m, n, k)) != sizes.end();
}

namespace detail {

std::optional<CooperativeMatrixSize> cooperativeMatrixSize(std::uint32_t a_type, std::uint32_t b_type,
                                                           std::uint32_t c_type, std::uint32_t result_type,
                                                           std::uint32_t scope, std::uint32_t m, std::uint32_t n,
                                                           std::uint32_t k) {
    if (scope != VK_SCOPE_SUBGROUP_NV) {
        return std::nullopt;
    }
    const std::optional<kestrivan::base::DataType> a = componentDataType(a_type);
    const std::optional<kestrivan::base::DataType> b = componentDataType(b_type);
    const std::optional<kestrivan::base::DataType> c = componentDataType(c_type);
    const std::optional<kestrivan::base::DataType> result = componentDataType(result_type);
    if (!a || !b || !c || !result || *a != *b || *result != *c) {
        return std::nullopt;
    }
    return CooperativeMatrixSize(*a, *result, m, n, k);
}

std::optional<std::pair<VkFormatFeatureFlagBits, VkFormat>> firstMissingFormatFeature(
    const DeviceInfo& device, const std::function<VkFormatFeatureFlags(VkFormat)>& optimal_tiling_features) {
    const std::vector<VkFormatFeatureFlagBits> base_features = {VK_FORMAT_FEATURE_TRANSFER_SRC_BIT,
                                                                VK_FORMAT_FEATURE_TRANSFER_DST_BIT,
                                                                VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT};
    const auto first_missing = [&](VkFormat format, std::vector<VkFormatFeatureFlagBits> required)
        -> std::optional<std::pair<VkFormatFeatureFlagBits, VkFormat>> {
        const VkFormatFeatureFlags supported = optimal_tiling_features(format);
        for (const VkFormatFeatureFlagBits feature : required) {
            if ((supported & feature) == 0) {
                return std::make_pair(feature, format);
            }
        }
        return std::nullopt;
    };

    for (const kestrivan::base::DataType type : device.supportedImageTypes()) {
        std::vector<VkFormatFeatureFlagBits> required = base_features;
        required.push_back(VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT);
        required.push_back(VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT);
        if (auto missing = first_missing(device.typeToVkFormat(type), required)) {
            return missing;
        }
    }
    std::vector<VkFormatFeatureFlagBits> depth_required = base_features;
    depth_required.push_back(VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT);
    return first_missing(device.typeToVkDepthStencilFormat(kestrivan::base::DataType::Float32), depth_required);
}

}  // namespace detail

}  // namespace avk2
