#pragma once

// The process-wide root of Vulkan work: the loaded loader, one API 1.2
// instance and, with validation, the Khronos validation layer and a
// debug-utils messenger. Contexts live in the two global slots of
// global_instance_context.h; device contexts hold them by shared ownership.

#include <vulkan/vulkan_core.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace vk::raii {
class Context;
class Instance;
}  // namespace vk::raii

namespace avk2 {

class InstanceContext;

// Messenger callback: reports validation messages, quietly drops the one
// lavapipe-only storage-range message. Never aborts the reported call.
VKAPI_ATTR VkBool32 VKAPI_CALL debugCallback(VkDebugUtilsMessageSeverityFlagBitsEXT message_severity,
                                             VkDebugUtilsMessageTypeFlagsEXT message_types,
                                             const VkDebugUtilsMessengerCallbackDataEXT* callback_data,
                                             void* user_data);

// Appends `extension` to `enabled_extensions` when the loader reports it (exact,
// case-sensitive match); an absent optional extension is skipped silently.
// The list keeps the caller's pointer and the order of the calls.
void enableIfAvailable(const char* extension, const std::set<std::string>& context_supported_extensions,
                       std::vector<const char*>& enabled_extensions);

// Number of debug messages the callback has reported as errors in this
// process, over all instance contexts; suppressed messages are not counted.
// Lets a test run under validation fail on any message its test provoked.
std::uint64_t reportedDebugMessageCount();

// Chooses layers and extensions and creates the instance (constructor step).
vk::raii::Instance createInstance(const vk::raii::Context& context, bool validation);

// Registers the messenger when validation is on (constructor step).
void setupDebugCallback(InstanceContext* instance_context, bool validation);

// Destroys the messenger, if any (first step of the destructor).
void cleanupDebugCallback(InstanceContext* instance_context);

// Creation numbers of instance contexts, 0 for the first of the process.
extern std::atomic<std::uint64_t> next_instance_context_id_;

class InstanceContext {
public:
    explicit InstanceContext(bool validation);
    ~InstanceContext();

    InstanceContext(const InstanceContext&) = delete;
    InstanceContext& operator=(const InstanceContext&) = delete;

    std::uint64_t id() const noexcept { return id_; }
    const std::shared_ptr<vk::raii::Context>& context() const noexcept { return context_; }
    const std::shared_ptr<vk::raii::Instance>& instancePtr() const noexcept { return instance_; }
    vk::raii::Instance& instance() const noexcept { return *instance_; }
    bool hasDebugMessenger() const noexcept { return static_cast<bool>(debug_messenger_); }

    // True once the debug callback has reported a message as an error.
    bool debugCallbackTriggered() const noexcept { return debug_callback_triggered_.load(); }

    // The device context names its device here so the callback can recognise
    // software rasterisers; the callback may read it from any thread.
    void setDeviceName(const std::string& device_name);
    std::string deviceName() const;

private:
    friend VkBool32 VKAPI_CALL debugCallback(VkDebugUtilsMessageSeverityFlagBitsEXT,
                                             VkDebugUtilsMessageTypeFlagsEXT,
                                             const VkDebugUtilsMessengerCallbackDataEXT*, void*);
    friend void setupDebugCallback(InstanceContext*, bool);
    friend void cleanupDebugCallback(InstanceContext*);

    std::uint64_t id_;
    std::shared_ptr<vk::raii::Context> context_;
    std::shared_ptr<vk::raii::Instance> instance_;
    std::shared_ptr<VkDebugUtilsMessengerEXT> debug_messenger_;
    std::atomic<bool> debug_callback_triggered_{false};
    mutable std::mutex device_name_mutex_;
    std::string device_name_;
};

}  // namespace avk2
