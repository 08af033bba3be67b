#pragma once

// Which Vulkan device the process computes on, and the gpu::Context through
// which a thread reaches it:
//  - the shared context: one per process, made by the first request, bound to
//    one device until exit, used by every thread without a worker context;
//  - worker contexts: one per thread of a multi-device pool, each with an
//    engine (and so a logical device) of its own.
// Around every use of its context a thread holds the mutex that
// vulkanContextMutex() names for it; the registry never locks it itself.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace gpu {
class Context;
}

namespace avk2 {

struct SelectedVulkanContext {
    std::shared_ptr<gpu::Context> context;
    // The device's Vulkan id as gpu::enumVulkanDevices reports it.
    std::uint64_t device_id = 0;
    std::string device_name;
};

// One worker-context reference of the calling thread: constructing it
// acquires, destroying it releases. Hold it in a std::optional and release it
// on the thread that acquired it.
class VulkanWorkerContextGuard {
public:
    explicit VulkanWorkerContextGuard(std::uint64_t device_id);
    ~VulkanWorkerContextGuard();

    VulkanWorkerContextGuard(const VulkanWorkerContextGuard&) = delete;
    VulkanWorkerContextGuard& operator=(const VulkanWorkerContextGuard&) = delete;

    std::uint64_t device_id = 0;
};

// The record of the context the calling thread must use, active on it on
// return: its worker record if it holds one, else the shared record (made now
// if needed). Without a request KESTRIVAN_VK_DEVICE may name the device.
// The shared record is never replaced and stays valid until exit.
const SelectedVulkanContext& acquireSharedVulkanContext(std::uint64_t requested_device_id = 0,
                                                        bool has_request = false);

// Gives the calling thread a worker context for the device (made by the first
// acquisition, counted by the rest) and makes it the thread's active context.
void acquireVulkanWorkerContext(VulkanWorkerContextGuard& guard, std::uint64_t device_id);
// Drops one reference; the last one clears the thread's active context and
// destroys the worker context. An invalid release is only reported.
void releaseVulkanWorkerContext(VulkanWorkerContextGuard& guard) noexcept;

// Recursive, so that an operation holding the context for a whole sequence of
// launches (a training step) may call others that lock it again themselves
// (the renderer's render) on the same thread; other threads still wait.
using VulkanContextMutex = std::recursive_mutex;

VulkanContextMutex& sharedVulkanContextMutex();
// The thread's worker mutex while it holds a worker context, else the shared one.
VulkanContextMutex& vulkanContextMutex();

// Chooses the device (the first hardware Vulkan device, or the requested
// one), writes the selection line, and creates, configures and activates a
// new Vulkan context for it. Software devices are refused unless
// KESTRIVAN_VK_ALLOW_SOFTWARE is "1".
SelectedVulkanContext selectSharedVulkanContext(std::uint64_t requested_device_id, bool has_request);

// True only when the variable is set to exactly "1".
bool isEnvironmentFlagSet(const char* name);

}  // namespace avk2
