#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/device.h"

namespace avk2 {

namespace {

std::mutex registry_mutex;
VulkanContextMutex shared_context_mutex;
std::unique_ptr<SelectedVulkanContext> shared_record;

// What a thread keeps of its worker context.
struct WorkerState {
    WorkerState() {
        // Touches the thread's active-context slot first, so that it is
        // destroyed after this state at thread exit: the worker context's
        // teardown still uses it.
        (void)gpu::Context().isActive();
    }
    std::unique_ptr<SelectedVulkanContext> record;
    std::uint64_t references = 0;
    VulkanContextMutex mutex;
};

WorkerState& workerState() {
    thread_local WorkerState state;
    return state;
}

std::string unsignedText(std::uint64_t value) {
    return std::to_string(value);
}

// KESTRIVAN_VK_DEVICE as a request; unset or empty means none.
bool requestFromEnvironment(std::uint64_t& requested_device_id) {
    const char* const value = std::getenv("KESTRIVAN_VK_DEVICE");
    if (value == nullptr || value[0] == '\0') {
        return false;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long parsed = std::strtoull(value, &end, 10);
    if (end == value || *end != '\0') {
        throw std::runtime_error("KESTRIVAN_VK_DEVICE must be an unsigned Vulkan device id");
    }
    requested_device_id = static_cast<std::uint64_t>(parsed);
    return true;
}

}  // namespace

bool isEnvironmentFlagSet(const char* name) {
    const char* const value = std::getenv(name);
    return value != nullptr && std::string(value) == "1";
}

SelectedVulkanContext selectSharedVulkanContext(std::uint64_t requested_device_id, bool has_request) {
    // A software renderer is far too slow for real work; tests and CI
    // machines without a GPU opt in to it explicitly.
    const bool allow_software = isEnvironmentFlagSet("KESTRIVAN_VK_ALLOW_SOFTWARE");
    const std::vector<gpu::Device> devices = gpu::enumVulkanDevices(-1, true);
    const gpu::Device* chosen = nullptr;
    for (const gpu::Device& device : devices) {
        if (!device.supports_vulkan || (device.isSoftwareVulkanDevice() && !allow_software)) {
            continue;
        }
        if (has_request && device.vulkan_device_index != requested_device_id) {
            continue;
        }
        chosen = &device;
        break;
    }
    if (chosen == nullptr) {
        throw std::runtime_error("No hardware Vulkan device matched request " +
                                 (has_request ? unsignedText(requested_device_id)
                                              : std::string("first hardware Vulkan device")));
    }

    std::ostringstream line;
    line << "[vulkan-context] selected_device_id=" << chosen->vulkan_device_index << " name=\"" << chosen->name
         << "\" pci_bus=" << chosen->pci_bus_id << " pci_device=" << chosen->pci_device_id
         << " requested_device_id=" << (has_request ? unsignedText(requested_device_id) : "auto_first_hardware")
         << "\n";
    std::cout << line.str() << std::flush;

    auto context = std::make_shared<gpu::Context>();
    context->initVulkan(chosen->vulkan_device_index);
    // Read before activation: the engine decides at creation whether its
    // device sits on the instance with validation layers.
    context->setVKValidationLayers(isEnvironmentFlagSet("KESTRIVAN_VK_VALIDATION"));
    context->setMemoryGuards(isEnvironmentFlagSet("KESTRIVAN_VK_GUARDS"));
    context->activate();

    SelectedVulkanContext selected;
    selected.context = std::move(context);
    selected.device_id = chosen->vulkan_device_index;
    selected.device_name = chosen->name;
    return selected;
}

const SelectedVulkanContext& acquireSharedVulkanContext(std::uint64_t requested_device_id, bool has_request) {
    WorkerState& worker = workerState();
    if (worker.record) {
        if (has_request && requested_device_id != worker.record->device_id) {
            throw std::runtime_error("Vulkan worker device cannot change: active=" +
                                     unsignedText(worker.record->device_id) +
                                     " requested=" + unsignedText(requested_device_id));
        }
        worker.record->context->activate();
        return *worker.record;
    }
    if (!has_request) {
        has_request = requestFromEnvironment(requested_device_id);
    }
    std::lock_guard<std::mutex> lock(registry_mutex);
    if (!shared_record) {
        shared_record =
            std::make_unique<SelectedVulkanContext>(selectSharedVulkanContext(requested_device_id, has_request));
    } else if (has_request && requested_device_id != shared_record->device_id) {
        throw std::runtime_error("Vulkan device cannot change after shared context creation: active=" +
                                 unsignedText(shared_record->device_id) +
                                 " requested=" + unsignedText(requested_device_id));
    }
    shared_record->context->activate();
    return *shared_record;
}

VulkanWorkerContextGuard::VulkanWorkerContextGuard(std::uint64_t device_id) {
    acquireVulkanWorkerContext(*this, device_id);
}

VulkanWorkerContextGuard::~VulkanWorkerContextGuard() {
    releaseVulkanWorkerContext(*this);
}

void acquireVulkanWorkerContext(VulkanWorkerContextGuard& guard, std::uint64_t device_id) {
    guard.device_id = device_id;
    WorkerState& worker = workerState();
    if (!worker.record) {
        // A shared context active on this thread would block the new one.
        gpu::Context::clearActive();
        worker.record = std::make_unique<SelectedVulkanContext>(selectSharedVulkanContext(device_id, true));
    } else if (device_id != worker.record->device_id) {
        throw std::runtime_error("Vulkan worker thread cannot switch devices: active=" +
                                 unsignedText(worker.record->device_id) + " requested=" + unsignedText(device_id));
    }
    ++worker.references;
    try {
        worker.record->context->activate();
    } catch (...) {
        // The caller's guard never came to be, so nothing would release
        // this reference.
        if (--worker.references == 0) {
            worker.record.reset();
        }
        throw;
    }
}

void releaseVulkanWorkerContext(VulkanWorkerContextGuard& guard) noexcept {
    WorkerState& worker = workerState();
    if (!worker.record || worker.references == 0 || guard.device_id != worker.record->device_id) {
        std::cerr << "invalid Vulkan worker-context release for device " << guard.device_id << std::endl;
        return;
    }
    --worker.references;
    if (worker.references == 0) {
        try {
            gpu::Context::clearActive();
        } catch (...) {
            // Only a CUDA context can fail to clear; the worker's is Vulkan.
        }
        std::unique_ptr<SelectedVulkanContext> released = std::move(worker.record);
        released.reset();
    }
}

VulkanContextMutex& sharedVulkanContextMutex() {
    return shared_context_mutex;
}

VulkanContextMutex& vulkanContextMutex() {
    WorkerState& worker = workerState();
    return worker.record ? worker.mutex : shared_context_mutex;
}

}  // namespace avk2
