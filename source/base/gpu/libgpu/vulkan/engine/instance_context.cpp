// The dispatcher's storage lives in this unit; every other unit sees it
// through vulkan_hpp.h.
#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

VULKAN_HPP_DEFAULT_DISPATCH_LOADER_DYNAMIC_STORAGE

#include "base/gpu/libgpu/vulkan/engine/instance_context.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/gpu/libgpu/cleanup_error_capture.h"
#include "base/gpu/libgpu/vulkan/global_instance_context.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/rassert/rassert.h"

namespace avk2 {

namespace {

constexpr const char* kValidationLayerName = "VK_LAYER_KHRONOS_validation";
constexpr const char* kDefaultLayerFolder = "/usr/local/share/vulkan/explicit_layer.d/";
constexpr const char* kLayerManifestFile = "VkLayer_khronos_validation.json";
constexpr const char* kOptionalInstanceExtensions[] = {
    "VK_KHR_surface",
    "VK_KHR_xlib_surface",
    "VK_KHR_xcb_surface",
    "VK_KHR_wayland_surface",
};
constexpr const char* kDebugUtilsExtension = "VK_EXT_debug_utils";

std::string lowerCased(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::atomic<std::uint64_t> reported_debug_messages{0};

}  // namespace

void enableIfAvailable(const char* extension, const std::set<std::string>& context_supported_extensions,
                       std::vector<const char*>& enabled_extensions) {
    if (context_supported_extensions.count(extension) != 0) {
        enabled_extensions.push_back(extension);
    }
}

std::uint64_t reportedDebugMessageCount() {
    return reported_debug_messages.load();
}

std::atomic<std::uint64_t> next_instance_context_id_{0};

std::vector<std::shared_ptr<InstanceContext>> global_instance_contexts_(2);
std::mutex global_instance_contexts_mutex_;

VKAPI_ATTR VkBool32 VKAPI_CALL debugCallback(VkDebugUtilsMessageSeverityFlagBitsEXT /*message_severity*/,
                                             VkDebugUtilsMessageTypeFlagsEXT /*message_types*/,
                                             const VkDebugUtilsMessengerCallbackDataEXT* callback_data,
                                             void* user_data) {
    try {
        auto* const instance_context = static_cast<InstanceContext*>(user_data);
        const char* const id_name = callback_data != nullptr ? callback_data->pMessageIdName : nullptr;
        const char* const message = callback_data != nullptr ? callback_data->pMessage : nullptr;
        const std::string message_id_name = id_name != nullptr ? id_name : "";
        const std::string message_text = message != nullptr ? message : "";

        const std::string device_name =
            instance_context != nullptr ? lowerCased(instance_context->deviceName()) : std::string();
        const bool software_rasteriser = device_name.find("llvmpipe") != std::string::npos ||
                                         device_name.find("lavapipe") != std::string::npos;
        // lavapipe's storage-buffer range is far below what whole-buffer
        // bindings of large buffers need, yet it copes with them.
        if (software_rasteriser && message_id_name == "VUID-VkWriteDescriptorSet-descriptorType-00333" &&
            message_text.find("maxStorageBufferRange") != std::string::npos) {
            const std::string line = "Vulkan debug callback triggered with suppressed message " + message_text + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fflush(stdout);
            return VK_FALSE;
        }
        const std::string line = "Vulkan debug callback triggered with " + message_text + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
        if (instance_context != nullptr) {
            instance_context->debug_callback_triggered_.store(true);
        }
        reported_debug_messages.fetch_add(1);
    } catch (...) {
        // Called from inside the driver stack: nothing may escape.
    }
    return VK_FALSE;
}

vk::raii::Instance createInstance(const vk::raii::Context& context, bool validation) {
    std::set<std::string> context_supported_extensions;
    for (const vk::ExtensionProperties& properties : context.enumerateInstanceExtensionProperties()) {
        context_supported_extensions.insert(std::string(properties.extensionName.data()));
    }

    std::vector<const char*> requested_extensions;
    for (const char* extension : kOptionalInstanceExtensions) {
        enableIfAvailable(extension, context_supported_extensions, requested_extensions);
    }

    std::vector<const char*> enabled_layers;
    if (validation) {
        const char* layer_path = std::getenv("VK_LAYER_PATH");
        if (layer_path == nullptr &&
            std::filesystem::exists(std::string(kDefaultLayerFolder) + kLayerManifestFile)) {
            ::setenv("VK_LAYER_PATH", kDefaultLayerFolder, 0);
            layer_path = kDefaultLayerFolder;
        }
        RASSERT(layer_path != nullptr && !std::string(layer_path).empty(),
                "Install Validation Layers and set VK_LAYER_PATH=" + std::string(kDefaultLayerFolder) +
                    " environment variable to specify dir with VkLayer_khronos_validation.json file inside");
        RASSERT(std::filesystem::exists(std::string(layer_path) + "/VkLayer_khronos_validation.json"),
                "environment variable VK_LAYER_PATH=" + std::string(layer_path) +
                    ", but no VkLayer_khronos_validation.json file was found in it");

        bool validation_layers_supported = false;
        for (const vk::LayerProperties& layer : context.enumerateInstanceLayerProperties()) {
            if (std::string(layer.layerName.data()) == kValidationLayerName) {
                validation_layers_supported = true;
            }
        }
        RASSERT(validation_layers_supported, "validation layers requested but not available");

        requested_extensions.push_back(kDebugUtilsExtension);
        enabled_layers.push_back(kValidationLayerName);
        std::fputs("Validation Layers enabled\n", stdout);
        std::fflush(stdout);
    }

    for (const char* requested : requested_extensions) {
        const std::string requested_extension = requested;
        RASSERT(context_supported_extensions.count(requested_extension),
                "instance extension " + requested_extension + " requested but is not available");
    }

    const vk::ApplicationInfo application_info(nullptr, 0, nullptr, 0, VK_MAKE_API_VERSION(0, 1, 2, 0));
    const vk::InstanceCreateInfo create_info({}, &application_info, enabled_layers, requested_extensions);
    return vk::raii::Instance(context, create_info);
}

void setupDebugCallback(InstanceContext* instance_context, bool validation) {
    if (!validation) {
        return;
    }
    RASSERT(VKF.vkCreateDebugUtilsMessengerEXT);

    VkDebugUtilsMessengerCreateInfoEXT vk_create_info{};
    vk_create_info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    vk_create_info.pNext = nullptr;
    vk_create_info.flags = 0;
    vk_create_info.messageSeverity =
        VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT | VK_DEBUG_UTILS_MESSAGE_SEVERITY_ERROR_BIT_EXT;
    vk_create_info.messageType = VK_DEBUG_UTILS_MESSAGE_TYPE_GENERAL_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_VALIDATION_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_PERFORMANCE_BIT_EXT |
                                 VK_DEBUG_UTILS_MESSAGE_TYPE_DEVICE_ADDRESS_BINDING_BIT_EXT;
    vk_create_info.pfnUserCallback = &debugCallback;
    vk_create_info.pUserData = instance_context;

    VkDebugUtilsMessengerEXT debug_messenger = VK_NULL_HANDLE;
    const std::string prefix =
        "VKF.vkCreateDebugUtilsMessengerEXT(*instance_context->instance(), &vk_create_info, nullptr, "
        "&debug_messenger): ";
    checkVkResult(VKF.vkCreateDebugUtilsMessengerEXT(*instance_context->instance(), &vk_create_info, nullptr,
                                                     &debug_messenger),
                  3902541745226157811ULL, __LINE__, prefix);
    instance_context->debug_messenger_ = std::make_shared<VkDebugUtilsMessengerEXT>(debug_messenger);
}

void cleanupDebugCallback(InstanceContext* instance_context) {
    if (!instance_context->debug_messenger_) {
        return;
    }
    // VKF holds the entries of the instance created last, which lacks the
    // debug-utils entries when it was created without validation; the entry
    // looked up through this context's own instance always fits it.
    const PFN_vkDestroyDebugUtilsMessengerEXT destroy_messenger =
        instance_context->instance().getDispatcher()->vkDestroyDebugUtilsMessengerEXT;
    RASSERT_SITE(378392459011672ULL, destroy_messenger, "vkDestroyDebugUtilsMessengerEXT is not loaded for this instance");
    destroy_messenger(*instance_context->instance(), *instance_context->debug_messenger_, nullptr);
    instance_context->debug_messenger_.reset();
}

InstanceContext::InstanceContext(bool validation) : id_(next_instance_context_id_.fetch_add(1)) {
    context_ = std::make_shared<vk::raii::Context>();
    instance_ = std::make_shared<vk::raii::Instance>(createInstance(*context_, validation));
    // Instance entries are looked up through the global vkGetInstanceProcAddr;
    // without it the lookup would call through a null pointer.
    RASSERT(VKF.vkGetInstanceProcAddr, "the Vulkan loader's global entry points are not loaded");
    VKF.init(vk::Instance(**instance_));
    debug_callback_triggered_.store(false);
    setupDebugCallback(this, validation);
}

InstanceContext::~InstanceContext() {
    try {
        cleanupDebugCallback(this);
    } catch (...) {
        gpu::reportCleanupError("vulkan_debug_messenger");
    }
    instance_.reset();
    context_.reset();
}

void InstanceContext::setDeviceName(const std::string& device_name) {
    std::lock_guard<std::mutex> lock(device_name_mutex_);
    device_name_ = device_name;
}

std::string InstanceContext::deviceName() const {
    std::lock_guard<std::mutex> lock(device_name_mutex_);
    return device_name_;
}

std::shared_ptr<InstanceContext> getGlobalInstanceContext(bool validation) {
    std::lock_guard<std::mutex> lock(global_instance_contexts_mutex_);
    RASSERT(global_instance_contexts_.size() == 2);
    std::shared_ptr<InstanceContext>& slot = global_instance_contexts_[validation ? 1 : 0];
    if (!slot) {
        slot = std::make_shared<InstanceContext>(validation);
    }
    return slot;
}

void clearGlobalInstanceContext() {
    std::lock_guard<std::mutex> lock(global_instance_contexts_mutex_);
    RASSERT_SITE(3718551757ULL, global_instance_contexts_.size() == 2);
    for (std::shared_ptr<InstanceContext>& slot : global_instance_contexts_) {
        // Moved out first so the slot is already empty while a context whose
        // last reference this was is being destroyed.
        std::shared_ptr<InstanceContext> released = std::move(slot);
        released.reset();
    }
}

}  // namespace avk2
