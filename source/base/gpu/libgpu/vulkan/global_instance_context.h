#pragma once

// The process keeps at most two Vulkan instance contexts in global slots:
// slot 0 for the instance created without validation, slot 1 for the one
// created with validation. Device contexts share them; the process entry
// releases the global references when it is left, before static destruction.

#include <memory>
#include <mutex>
#include <vector>

namespace avk2 {

// One Vulkan instance with its loader state (engine/instance_context.h).
class InstanceContext;

// Exactly two slots for the whole process, both empty at start.
extern std::vector<std::shared_ptr<InstanceContext>> global_instance_contexts_;
// Guards both slots; getting and clearing hold it for their whole run.
extern std::mutex global_instance_contexts_mutex_;

// The context of slot 1 (validation) or slot 0, created on first use. The
// loader's global entry points must already be in the dispatcher (the device
// enumeration loads them). A failed creation leaves the slot empty.
std::shared_ptr<InstanceContext> getGlobalInstanceContext(bool validation);

// Empties slot 0 and then slot 1. A context still held by a device context
// lives on until its last holder lets it go; a later request creates a new one.
void clearGlobalInstanceContext();

// Process-exit hook of the entry function.
void shutdownVulkan();

}  // namespace avk2
