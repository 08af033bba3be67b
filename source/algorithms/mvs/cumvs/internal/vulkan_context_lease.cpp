#include "algorithms/mvs/cumvs/internal/vulkan_context_lease.h"

#include <map>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::cumvs::internal {
namespace {

thread_local std::map<const avk2::VulkanContextMutex*, std::size_t> t_holds;

}  // namespace

ThreadMutexHold::ThreadMutexHold(avk2::VulkanContextMutex& mutex) : mutex_(&mutex) {
    std::size_t& holds = t_holds[mutex_];
    if (holds == 0) {
        mutex_->lock();
    }
    ++holds;
}

ThreadMutexHold::~ThreadMutexHold() {
    const auto it = t_holds.find(mutex_);
    if (it == t_holds.end()) {
        return;
    }
    if (--it->second == 0) {
        t_holds.erase(it);
        mutex_->unlock();
    }
}

std::size_t ThreadMutexHold::holdsOnThisThread(const avk2::VulkanContextMutex& mutex) {
    const auto it = t_holds.find(&mutex);
    return it == t_holds.end() ? 0 : it->second;
}

VulkanContextLease::VulkanContextLease(std::optional<std::uint64_t> device_id) {
    if (device_id) {
        worker_.emplace(*device_id);
    }
    hold_.emplace(avk2::vulkanContextMutex());
    context_ = avk2::acquireSharedVulkanContext(device_id.value_or(0), device_id.has_value()).context;
    RASSERT(context_ != nullptr && context_->type() == gpu::Context::TypeVulkan, "no Vulkan context");
    activate();
}

VulkanContextLease::~VulkanContextLease() {
    // Members go in reverse: the context handle, then the mutex hold, then
    // the worker reference.
    context_.reset();
}

void VulkanContextLease::activate() {
    const gpu::Context active;
    if (!active.isActive() || active.data() != context_->data()) {
        context_->switchTo();
    }
}

void requireStorageBufferRange(gpu::Context& context, const char* buffer, std::uint64_t payload_bytes) {
    const std::uint64_t range = context.vk()->device().max_storage_buffer_range;
    std::uint64_t bound = payload_bytes;
    if (context.isMemoryGuardsEnabled()) {
        bound += payload_bytes <= 256 ? 64 : gpu::GPU_BUFFER_BIG_MAGIC_GUARD_NBYTES;
    }
    RASSERT(bound <= range, "buffer exceeds the device's maxStorageBufferRange", buffer, bound, range);
}

}  // namespace kestrivan::algorithms::mvs::cumvs::internal
