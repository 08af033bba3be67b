#include "base/gpu/libgpu/vulkan/global_instance_context.h"

#include <cstdint>
#include <utility>

#include "base/rassert/rassert.h"

namespace avk2 {

std::vector<std::shared_ptr<InstanceContext>> global_instance_contexts_(2);
std::mutex global_instance_contexts_mutex_;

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

void shutdownVulkan() {
    clearGlobalInstanceContext();
}

}  // namespace avk2
