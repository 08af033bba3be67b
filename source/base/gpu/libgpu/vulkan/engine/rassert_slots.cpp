// Assertion slots of in-flight compute launches. Which slots are busy is read
// from the in-flight queue each time, so a slot is free exactly when the
// record that holds it has left the queue.

#include <array>
#include <chrono>
#include <mutex>

#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_kernel.h"
#include "base/rassert/rassert.h"

namespace avk2 {

std::int32_t VulkanEngine::acquireRassertSlot(const std::shared_ptr<VulkanKernel>& kernel) {
    RASSERT(kernel && kernel->isRassertUsed());
    while (true) {
        retireCompletedComputeLaunches();

        std::array<bool, VK_RASSERT_SLOTS> busy{};
        {
            const std::lock_guard<std::mutex> lock(compute_launches_mutex_);
            for (const ComputeLaunchRecord& launch : inflight_compute_launches_) {
                if (launch.kernel == kernel && launch.rassert_slot >= 0) {
                    busy.at(static_cast<std::size_t>(launch.rassert_slot)) = true;
                }
            }
        }
        for (std::size_t slot = 0; slot < busy.size(); ++slot) {
            if (!busy[slot]) {
                kernel->resetRassertCode(slot);
                return static_cast<std::int32_t>(slot);
            }
        }

        // Both slots are taken: wait for the oldest launch of this kernel.
        ComputeLaunchRecord oldest;
        bool found = false;
        {
            const std::lock_guard<std::mutex> lock(compute_launches_mutex_);
            for (const ComputeLaunchRecord& launch : inflight_compute_launches_) {
                if (launch.kernel == kernel && launch.rassert_slot >= 0) {
                    oldest = launch;
                    found = true;
                    break;
                }
            }
        }
        RASSERT(found);

        const auto wait_start = std::chrono::steady_clock::now();
        try {
            waitLaunch(oldest);
        } catch (...) {
            // Its fence may still be pending: keep it out of the pool.
            removeAfterFailedWait<VulkanKernel>(oldest.id);
            throw;
        }
        const std::chrono::duration<double> waited = std::chrono::steady_clock::now() - wait_start;
        countLimitWait(compute_stats_, waited.count());
        removeComputeLaunch(oldest.id);
    }
}

}  // namespace avk2
