#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/vulkan/engine/vk_context.h"

#include <array>
#include <string>
#include <vector>

#include "base/gpu/libgpu/vulkan/engine/instance_context.h"
#include "base/gpu/libgpu/vulkan/global_instance_context.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/rassert/rassert.h"

namespace avk2 {

namespace {

// The feature block of VK_KHR_cooperative_matrix; the Vulkan headers of the
// build may predate the extension, so its layout is spelled out here.
struct CooperativeMatrixFeaturesKHR {
    VkStructureType sType = static_cast<VkStructureType>(1000506000);
    void* pNext = nullptr;
    VkBool32 cooperativeMatrix = VK_FALSE;
    VkBool32 cooperativeMatrixRobustBufferAccess = VK_FALSE;
};

}  // namespace

VkContext::VkContext(std::uint64_t vk_device_id, bool validation) : device_info_(vk_device_id) {
    try {
        instance_context_ = getGlobalInstanceContext(validation);
        const vk::raii::Instance& instance = instance_context_->instance();

        // The id is checked before the description reads the device, so a
        // wrong id is reported as this context's own failure. Plain
        // Vulkan-Hpp calls are used where their errors name the operation
        // ("vk::Instance::enumeratePhysicalDevices"); the RAII ones do not.
        const std::vector<vk::PhysicalDevice> all_vk_devices =
            vk::Instance(*instance).enumeratePhysicalDevices(*instance.getDispatcher());
        RASSERT(vk_device_id < all_vk_devices.size());

        // A device the description would refuse is still opened with what
        // the description gathered; admission is the engine's decision.
        device_info_.init(instance, true);
        instance_context_->setDeviceName(device_info_.name);

        physical_device_ = std::make_shared<vk::raii::PhysicalDevice>(
            instance, static_cast<VkPhysicalDevice>(all_vk_devices[vk_device_id]));

        std::vector<VkQueueFamilyProperties> queue_families;
        for (const vk::QueueFamilyProperties& family : physical_device_->getQueueFamilyProperties()) {
            queue_families.push_back(static_cast<VkQueueFamilyProperties>(family));
        }
        const std::optional<std::uint32_t> queue_family_index = getIndexOfComputeGraphicsQueueFamily(queue_families);
        RASSERT(queue_family_index.has_value());
        queue_family_index_ = *queue_family_index;

        // The engine's launches carry no priorities of their own.
        const float queue_priority = 0.0F;
        const vk::DeviceQueueCreateInfo queue_create_info({}, queue_family_index_, 1, &queue_priority);

        std::vector<const char*> extensions;
        if (device_info_.hasExtension("VK_KHR_swapchain")) {
            extensions.push_back("VK_KHR_swapchain");
        }

        const auto supported =
            physical_device_->getFeatures2<vk::PhysicalDeviceFeatures2, vk::PhysicalDeviceVulkan11Features,
                                           vk::PhysicalDeviceVulkan12Features>();
        const vk::PhysicalDeviceVulkan11Features& vulkan11_supported_features =
            supported.get<vk::PhysicalDeviceVulkan11Features>();
        const vk::PhysicalDeviceVulkan12Features& vulkan12_supported_features =
            supported.get<vk::PhysicalDeviceVulkan12Features>();
        RASSERT(vulkan12_supported_features.uniformBufferStandardLayout, device_info_.name);

        vk::PhysicalDeviceVulkan11Features vulkan11_features;
        vulkan11_features.storageBuffer16BitAccess = vulkan11_supported_features.storageBuffer16BitAccess;

        vk::PhysicalDeviceVulkan12Features vulkan12_features;
        vulkan12_features.uniformBufferStandardLayout = VK_TRUE;
        vulkan12_features.storageBuffer8BitAccess = vulkan12_supported_features.storageBuffer8BitAccess;
        vulkan12_features.uniformAndStorageBuffer8BitAccess =
            vulkan12_supported_features.uniformAndStorageBuffer8BitAccess;
        vulkan12_features.shaderFloat16 = vulkan12_supported_features.shaderFloat16;
        vulkan12_features.shaderInt8 = vulkan12_supported_features.shaderInt8;
        vulkan12_features.vulkanMemoryModel = vulkan12_supported_features.vulkanMemoryModel;
        vulkan12_features.vulkanMemoryModelDeviceScope = vulkan12_supported_features.vulkanMemoryModelDeviceScope;
        vulkan12_features.shaderBufferInt64Atomics = vulkan12_supported_features.shaderBufferInt64Atomics;

        vk::PhysicalDeviceFeatures2 core_features;
        core_features.features.geometryShader = VK_TRUE;
        core_features.features.fillModeNonSolid = VK_TRUE;
        core_features.features.shaderInt64 = physical_device_->getFeatures().shaderInt64;

        // Chain, front to back: optional extension blocks, core, 1.2, 1.1.
        core_features.pNext = &vulkan12_features;
        vulkan12_features.pNext = &vulkan11_features;
        vulkan11_features.pNext = nullptr;
        void* chain_front = &core_features;

        CooperativeMatrixFeaturesKHR cooperative_matrix_khr_features;
        if (device_info_.hasExtension("VK_KHR_cooperative_matrix")) {
            extensions.push_back("VK_KHR_cooperative_matrix");
            cooperative_matrix_khr_features.cooperativeMatrix = VK_TRUE;
            cooperative_matrix_khr_features.cooperativeMatrixRobustBufferAccess = VK_FALSE;
            cooperative_matrix_khr_features.pNext = chain_front;
            chain_front = &cooperative_matrix_khr_features;
        }
        vk::PhysicalDeviceCooperativeMatrixFeaturesNV cooperative_matrix_nv_features;
        if (device_info_.hasExtension("VK_NV_cooperative_matrix")) {
            extensions.push_back("VK_NV_cooperative_matrix");
            cooperative_matrix_nv_features.cooperativeMatrix = VK_TRUE;
            cooperative_matrix_nv_features.cooperativeMatrixRobustBufferAccess = VK_FALSE;
            cooperative_matrix_nv_features.pNext = chain_front;
            chain_front = &cooperative_matrix_nv_features;
        }
        vk::PhysicalDeviceSubgroupSizeControlFeaturesEXT subgroup_size_control_features;
        if (device_info_.hasExtension("VK_EXT_subgroup_size_control")) {
            extensions.push_back("VK_EXT_subgroup_size_control");
            subgroup_size_control_features.subgroupSizeControl = VK_TRUE;
            subgroup_size_control_features.computeFullSubgroups = VK_TRUE;
            subgroup_size_control_features.pNext = chain_front;
            chain_front = &subgroup_size_control_features;
        }

        // The core features travel in the chain, not in pEnabledFeatures.
        vk::DeviceCreateInfo device_create_info({}, queue_create_info, {}, extensions, nullptr);
        device_create_info.pNext = chain_front;
        const vk::Device device = vk::PhysicalDevice(**physical_device_)
                                      .createDevice(device_create_info, nullptr, *physical_device_->getDispatcher());
        device_ = std::make_shared<vk::raii::Device>(*physical_device_, static_cast<VkDevice>(device));

        RASSERT(VKF.vkGetInstanceProcAddr && physical_device_->getDispatcher()->vkGetDeviceProcAddr);
        VmaVulkanFunctions vulkan_functions;
        vulkan_functions.vkGetInstanceProcAddr = VKF.vkGetInstanceProcAddr;
        vulkan_functions.vkGetDeviceProcAddr = physical_device_->getDispatcher()->vkGetDeviceProcAddr;

        VmaAllocatorCreateInfo allocatorCreateInfo;
        allocatorCreateInfo.flags =
            device_info_.supportsFreeMemoryRequest()
                ? static_cast<VmaAllocatorCreateFlags>(VMA_ALLOCATOR_CREATE_EXT_MEMORY_BUDGET_BIT)
                : VmaAllocatorCreateFlags{0};
        allocatorCreateInfo.physicalDevice = static_cast<VkPhysicalDevice>(**physical_device_);
        allocatorCreateInfo.device = static_cast<VkDevice>(**device_);
        allocatorCreateInfo.instance = static_cast<VkInstance>(*instance);
        allocatorCreateInfo.vulkanApiVersion = VK_API_VERSION_1_2;
        allocatorCreateInfo.pVulkanFunctions = &vulkan_functions;
        vma_ = std::make_shared<VmaAllocator>(nullptr);
        checkVkResult(vmaCreateAllocator(&allocatorCreateInfo, vma_.get()), 5262140946170633318ULL, __LINE__,
                      "vmaCreateAllocator(&allocatorCreateInfo, vma_.get()): ");

        queue_ = std::make_shared<vk::raii::Queue>(*device_, queue_family_index_, 0);
        const vk::Device plain_device(**device_);
        const vk::CommandPool command_pool = plain_device.createCommandPool(
            vk::CommandPoolCreateInfo(vk::CommandPoolCreateFlags(), queue_family_index_), nullptr,
            *device_->getDispatcher());
        command_pool_ = std::make_shared<vk::raii::CommandPool>(*device_, static_cast<VkCommandPool>(command_pool));

        const std::array<vk::DescriptorPoolSize, 4> pool_sizes = {
            vk::DescriptorPoolSize(vk::DescriptorType::eStorageBuffer, kDescriptorPoolSize),
            vk::DescriptorPoolSize(vk::DescriptorType::eStorageImage, kDescriptorPoolSize),
            vk::DescriptorPoolSize(vk::DescriptorType::eSampledImage, kDescriptorPoolSize),
            vk::DescriptorPoolSize(vk::DescriptorType::eCombinedImageSampler, kDescriptorPoolSize),
        };
        const vk::DescriptorPool descriptor_pool = plain_device.createDescriptorPool(
            vk::DescriptorPoolCreateInfo(vk::DescriptorPoolCreateFlagBits::eFreeDescriptorSet, kDescriptorPoolSize,
                                         pool_sizes),
            nullptr, *device_->getDispatcher());
        descriptor_pool_ =
            std::make_shared<vk::raii::DescriptorPool>(*device_, static_cast<VkDescriptorPool>(descriptor_pool));
    } catch (...) {
        release();
        throw;
    }
}

VkContext::~VkContext() {
    release();
}

void VkContext::release() noexcept {
    descriptor_pool_.reset();
    command_pool_.reset();
    queue_.reset();
    if (vma_ && *vma_ != nullptr) {
        vmaDestroyAllocator(*vma_);
        *vma_ = nullptr;
    }
    vma_.reset();
    device_.reset();
    physical_device_.reset();
    queue_family_index_ = kNoQueueFamily;
    instance_context_.reset();
    device_info_ = DeviceInfo(device_info_.device_id_vulkan);
}

}  // namespace avk2
