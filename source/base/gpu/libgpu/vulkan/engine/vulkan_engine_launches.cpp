#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <type_traits>
#include <utility>

#include "base/gpu/libgpu/cleanup_error_capture.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/guarded_command_pool.h"
#include "base/gpu/libgpu/vulkan/engine/vk_context.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_kernel.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/rassert/rassert.h"

// Raster pipelines live in a unit of their own; without it no render launch
// can hold a pipeline, so there is no render assertion slot to read.
#if __has_include("base/gpu/libgpu/vulkan/engine/vulkan_raster_pipeline.h")
#include "base/gpu/libgpu/vulkan/engine/vulkan_raster_pipeline.h"
#define KESTRIVAN_VK_RASTER_PIPELINES 1
#else
#define KESTRIVAN_VK_RASTER_PIPELINES 0
#endif

namespace avk2 {

template <typename Program>
struct VulkanEngine::LaunchQueue {
    std::mutex& mutex;
    std::deque<InflightLaunch<Program>>& queue;
    std::size_t& max_inflight;
    std::uint64_t& next_id;
    AsyncLaunchStats& stats;
};

template <>
VulkanEngine::LaunchQueue<VulkanKernel> VulkanEngine::launchQueue<VulkanKernel>() {
    return {compute_launches_mutex_, inflight_compute_launches_, max_inflight_compute_launches_,
            next_compute_launch_id_, compute_stats_};
}

template <>
VulkanEngine::LaunchQueue<VulkanRasterPipeline> VulkanEngine::launchQueue<VulkanRasterPipeline>() {
    return {render_launches_mutex_, inflight_render_launches_, max_inflight_render_launches_, next_render_launch_id_,
            render_stats_};
}

namespace {

void waitAndProcess(VulkanEngine& engine, const ComputeLaunchRecord& launch) {
    engine.waitLaunch(launch);
}

void waitAndProcess(VulkanEngine& engine, const RenderLaunchRecord& launch) {
    engine.waitRenderLaunch(launch);
}

void processFinished(VulkanEngine& engine, const ComputeLaunchRecord& launch) {
    engine.recordComputeLaunchStats(launch);
    if (launch.kernel && launch.rassert_slot >= 0) {
        launch.kernel->checkRassertCode(static_cast<std::uint64_t>(launch.rassert_slot));
    }
}

void processFinished(VulkanEngine& engine, const RenderLaunchRecord& launch) {
    engine.recordRenderLaunchStats(launch);
#if KESTRIVAN_VK_RASTER_PIPELINES
    if (launch.kernel && launch.rassert_slot >= 0) {
        launch.kernel->checkRassertCode(static_cast<std::uint64_t>(launch.rassert_slot));
    }
#endif
}

bool conflicts(const std::vector<ResourceAccess>& launch_accesses, const std::vector<ResourceAccess>& wanted) {
    for (const ResourceAccess& entry : launch_accesses) {
        for (const ResourceAccess& other : wanted) {
            if (entry.resource == other.resource &&
                (entry.kind == ResourceAccessWrite || entry.kind == ResourceAccessReadWrite ||
                 other.kind == ResourceAccessWrite || other.kind == ResourceAccessReadWrite)) {
                return true;
            }
        }
    }
    return false;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    return static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) / 1e9;
}

}  // namespace

void VulkanEngine::waitLaunch(const ComputeLaunchRecord& launch) {
    RASSERT(launch.fence);
    const vk::Result result = getDevice().waitForFences(vk::Fence(**launch.fence), true, VULKAN_TIMEOUT_NANOSECS);
    checkVkResult(static_cast<std::int64_t>(result), 2026031610000000001ULL, __LINE__,
                  "getDevice().waitForFences(vk::Fence(*launch.fence), true, VULKAN_TIMEOUT_NANOSECS): ");
    processFinished(*this, launch);
}

void VulkanEngine::waitRenderLaunch(const RenderLaunchRecord& launch) {
    RASSERT(launch.fence);
    const vk::Result result = getDevice().waitForFences(vk::Fence(**launch.fence), true, VULKAN_TIMEOUT_NANOSECS);
    checkVkResult(static_cast<std::int64_t>(result), 2026031610000000002ULL, __LINE__,
                  "getDevice().waitForFences(vk::Fence(*launch.fence), true, VULKAN_TIMEOUT_NANOSECS): ");
    processFinished(*this, launch);
}

void VulkanEngine::countLimitWait(AsyncLaunchStats& stats, double seconds) {
    const std::lock_guard<std::mutex> lock(launch_stats_mutex_);
    stats.wait_due_to_limit_total += seconds;
    ++stats.waits_due_to_limit;
}

template <typename Program>
void VulkanEngine::removeLaunch(std::uint64_t id) {
    LaunchQueue<Program> q = launchQueue<Program>();
    InflightLaunch<Program> record;
    {
        const std::lock_guard<std::mutex> lock(q.mutex);
        const auto found = std::find_if(q.queue.begin(), q.queue.end(),
                                        [id](const InflightLaunch<Program>& launch) { return launch.id == id; });
        if (found == q.queue.end()) {
            return;
        }
        record = std::move(*found);
        q.queue.erase(found);
    }
    releaseFence(std::move(record.fence));
    // `record` drops its references here, with no engine mutex held.
}

template <typename Program>
void VulkanEngine::removeAfterFailedWait(std::uint64_t id) noexcept {
    try {
        LaunchQueue<Program> q = launchQueue<Program>();
        auto record = std::make_shared<InflightLaunch<Program>>();
        {
            const std::lock_guard<std::mutex> lock(q.mutex);
            const auto found = std::find_if(q.queue.begin(), q.queue.end(),
                                            [id](const InflightLaunch<Program>& launch) { return launch.id == id; });
            if (found == q.queue.end()) {
                return;
            }
            *record = std::move(*found);
            q.queue.erase(found);
        }
        if (record->fence && !fenceSignalled(*record->fence)) {
            // The device may still run it: its fence must not be reset and
            // nothing it uses may be freed before the device has been idle.
            quarantine(std::move(record));
            return;
        }
        releaseFence(std::move(record->fence));
    } catch (...) {
        gpu::reportCleanupError("vulkan_retirement");
    }
}

template <typename Program>
void VulkanEngine::retireCompleted() {
    LaunchQueue<Program> q = launchQueue<Program>();
    while (true) {
        InflightLaunch<Program> finished;
        bool found = false;
        {
            const std::lock_guard<std::mutex> lock(q.mutex);
            if (q.queue.empty()) {
                return;
            }
            vk::raii::Device& device = getDevice();
            for (const InflightLaunch<Program>& launch : q.queue) {
                const VkResult status = device.getDispatcher()->vkGetFenceStatus(
                    static_cast<VkDevice>(*device), static_cast<VkFence>(**launch.fence));
                if (status == VK_NOT_READY) {
                    continue;
                }
                // Anything but success or not-ready is an error.
                vk::resultCheck(static_cast<vk::Result>(status), "vk::Device::getFenceStatus");
                finished = launch;
                found = true;
                break;
            }
        }
        if (!found) {
            return;
        }
        try {
            processFinished(*this, finished);
        } catch (...) {
            removeLaunch<Program>(finished.id);
            throw;
        }
        removeLaunch<Program>(finished.id);
    }
}

template <typename Program>
void VulkanEngine::flushPending() {
    LaunchQueue<Program> q = launchQueue<Program>();
    while (true) {
        retireCompleted<Program>();
        InflightLaunch<Program> oldest;
        {
            const std::lock_guard<std::mutex> lock(q.mutex);
            if (q.queue.empty()) {
                return;
            }
            oldest = q.queue.front();
        }
        try {
            waitAndProcess(*this, oldest);
        } catch (...) {
            removeAfterFailedWait<Program>(oldest.id);
            throw;
        }
        removeLaunch<Program>(oldest.id);
    }
}

template <typename Program>
void VulkanEngine::waitLaunchesUsing(const std::vector<ResourceAccess>& accesses) {
    LaunchQueue<Program> q = launchQueue<Program>();
    while (true) {
        retireCompleted<Program>();
        InflightLaunch<Program> user;
        {
            const std::lock_guard<std::mutex> lock(q.mutex);
            const auto found =
                std::find_if(q.queue.begin(), q.queue.end(), [&accesses](const InflightLaunch<Program>& launch) {
                    return conflicts(launch.accesses, accesses);
                });
            if (found == q.queue.end()) {
                return;
            }
            user = *found;
        }
        const auto start = std::chrono::steady_clock::now();
        try {
            waitAndProcess(*this, user);
        } catch (...) {
            removeAfterFailedWait<Program>(user.id);
            throw;
        }
        countLimitWait(q.stats, secondsSince(start));
        removeLaunch<Program>(user.id);
    }
}

template <typename Program>
void VulkanEngine::admitLaunch(InflightLaunch<Program> launch) {
    RASSERT(launch.command_buffer && launch.fence);
    LaunchQueue<Program> q = launchQueue<Program>();
    retireCompleted<Program>();
    while (true) {
        std::unique_lock<std::mutex> lock(q.mutex);
        if (q.queue.size() < q.max_inflight) {
            break;
        }
        lock.unlock();
        lock.lock();
        if (q.queue.empty()) {
            constexpr const char* condition = std::is_same_v<Program, VulkanKernel>
                                                  ? "!context.vk()->inflight_compute_launches_.empty()"
                                                  : "!context.vk()->inflight_render_launches_.empty()";
            kestrivan::base::rassert::detail::raiseWithValues(
                condition, 2026031610000000003ULL, kestrivan::base::rassert::detail::sourceRelativeFile(__FILE__),
                __LINE__, std::is_same_v<Program, VulkanKernel> ? "admitComputeLaunch" : "admitRenderLaunch");
        }
        InflightLaunch<Program> oldest = q.queue.front();
        lock.unlock();
        const auto start = std::chrono::steady_clock::now();
        try {
            waitAndProcess(*this, oldest);
        } catch (...) {
            removeAfterFailedWait<Program>(oldest.id);
            throw;
        }
        countLimitWait(q.stats, secondsSince(start));
        removeLaunch<Program>(oldest.id);
    }
    try {
        submit(*launch.command_buffer, *launch.fence);
    } catch (...) {
        // Never submitted, so the fence is not pending and may be reused.
        releaseFence(std::move(launch.fence));
        throw;
    }
    const std::lock_guard<std::mutex> lock(q.mutex);
    // Numbered under the lock, so ids grow along the queue even when two
    // threads admit at once.
    launch.id = q.next_id++;
    q.queue.push_back(std::move(launch));
    const std::lock_guard<std::mutex> stats_lock(launch_stats_mutex_);
    q.stats.max_inflight = std::max<std::uint64_t>(q.stats.max_inflight, q.queue.size());
}

template <typename Program>
void VulkanEngine::waitProducers(const BufferData& buffer) {
    LaunchQueue<Program> q = launchQueue<Program>();
    const std::lock_guard<std::mutex> lock(q.mutex);
    for (const InflightLaunch<Program>& launch : q.queue) {
        const bool producer = std::any_of(launch.accesses.begin(), launch.accesses.end(), [&buffer](const ResourceAccess& access) {
            return access.resource == &buffer &&
                   (access.kind == ResourceAccessWrite || access.kind == ResourceAccessReadWrite);
        });
        if (!producer) {
            continue;
        }
        const vk::Result result = getDevice().waitForFences(vk::Fence(**launch.fence), true, VULKAN_TIMEOUT_NANOSECS);
        checkVkResult(static_cast<std::int64_t>(result), 2026031611000000003ULL, __LINE__,
                      "getDevice().waitForFences(vk::Fence(*launch.fence), true, VULKAN_TIMEOUT_NANOSECS): ");
    }
}

void VulkanEngine::waitBufferProducers(const BufferData& buffer) {
    waitProducers<VulkanKernel>(buffer);
    waitProducers<VulkanRasterPipeline>(buffer);
}

void VulkanEngine::admitComputeLaunch(ComputeLaunchRecord launch) {
    admitLaunch<VulkanKernel>(std::move(launch));
}

void VulkanEngine::admitRenderLaunch(RenderLaunchRecord launch) {
    admitLaunch<VulkanRasterPipeline>(std::move(launch));
}

void VulkanEngine::retireCompletedComputeLaunches() {
    retireCompleted<VulkanKernel>();
}

void VulkanEngine::retireCompletedRenderLaunches() {
    retireCompleted<VulkanRasterPipeline>();
}

void VulkanEngine::removeComputeLaunch(std::uint64_t id) {
    removeLaunch<VulkanKernel>(id);
}

void VulkanEngine::removeRenderLaunch(std::uint64_t id) {
    removeLaunch<VulkanRasterPipeline>(id);
}

void VulkanEngine::flushPendingLaunches() {
    flushPending<VulkanKernel>();
}

void VulkanEngine::flushPendingRenderLaunches() {
    flushPending<VulkanRasterPipeline>();
}

void VulkanEngine::waitComputeLaunchesUsing(const std::vector<ResourceAccess>& accesses) {
    waitLaunchesUsing<VulkanKernel>(accesses);
}

void VulkanEngine::waitRenderLaunchesUsing(const std::vector<ResourceAccess>& accesses) {
    waitLaunchesUsing<VulkanRasterPipeline>(accesses);
}

void VulkanEngine::waitForResourceRelease(const BufferData* buffer) {
    waitComputeLaunchesUsing({ResourceAccess{buffer, ResourceAccessReadWrite}});
    waitRenderLaunchesUsing({ResourceAccess{buffer, ResourceAccessReadWrite}});
}

void VulkanEngine::waitForResourceRelease(const ImageData* image) {
    waitComputeLaunchesUsing({ResourceAccess{image, ResourceAccessReadWrite}});
    waitRenderLaunchesUsing({ResourceAccess{image, ResourceAccessReadWrite}});
}

void VulkanEngine::releaseCachedPipelines() {
    flushPendingLaunches();
    flushPendingRenderLaunches();
    clearPipelineCaches();
}

void VulkanEngine::releaseStagingBuffers() {
    flushPendingLaunches();
    flushPendingRenderLaunches();
    upload_staging_buffers_[0].reset();
    readback_staging_buffers_[0].reset();
    upload_staging_buffers_[1].reset();
    readback_staging_buffers_[1].reset();
}

void VulkanEngine::releaseFences() {
    flushPendingLaunches();
    flushPendingRenderLaunches();
    std::unordered_map<std::string, std::shared_ptr<vk::raii::Fence>> named;
    {
        const std::lock_guard<std::mutex> lock(named_fences_mutex_);
        named.swap(named_fences_);
    }
    std::deque<std::shared_ptr<vk::raii::Fence>> pooled;
    {
        const std::lock_guard<std::mutex> compute_lock(compute_launches_mutex_);
        const std::lock_guard<std::mutex> render_lock(render_launches_mutex_);
        pooled.swap(fence_pool_);
    }
}

void VulkanEngine::vulkan_retirement() noexcept {
    if (retired_.exchange(true)) {
        return;
    }
    if (!cleanup_waited_idle_) {
        bool compute_drained = false;
        try {
            flushPendingLaunches();
            compute_drained = true;
        } catch (...) {
            gpu::reportCleanupError("vulkan_retirement");
            cleanupWaitIdle();
        }
        if (compute_drained) {
            try {
                flushPendingRenderLaunches();
            } catch (...) {
                gpu::reportCleanupError("vulkan_retirement");
                cleanupWaitIdle();
            }
        }
    }
    try {
        std::deque<ComputeLaunchRecord> compute_records;
        {
            const std::lock_guard<std::mutex> lock(compute_launches_mutex_);
            compute_records.swap(inflight_compute_launches_);
        }
        compute_records.clear();
        std::deque<RenderLaunchRecord> render_records;
        {
            const std::lock_guard<std::mutex> lock(render_launches_mutex_);
            render_records.swap(inflight_render_launches_);
        }
        render_records.clear();
        clearPipelineCaches();
        upload_staging_buffers_[0].reset();
        readback_staging_buffers_[0].reset();
        upload_staging_buffers_[1].reset();
        readback_staging_buffers_[1].reset();
        upload_command_pool_.reset();
        readback_command_pool_.reset();
        {
            // Command buffers still held elsewhere keep their pool alive.
            const std::lock_guard<std::mutex> lock(command_pools_mutex_);
            command_pools_ = {};
        }
        std::unordered_map<std::string, std::shared_ptr<vk::raii::Fence>> named;
        {
            const std::lock_guard<std::mutex> lock(named_fences_mutex_);
            named.swap(named_fences_);
        }
        named.clear();
        std::deque<std::shared_ptr<vk::raii::Fence>> pooled;
        {
            const std::lock_guard<std::mutex> compute_lock(compute_launches_mutex_);
            const std::lock_guard<std::mutex> render_lock(render_launches_mutex_);
            pooled.swap(fence_pool_);
        }
        pooled.clear();
    } catch (...) {
        gpu::reportCleanupError("vulkan_retirement");
    }
    // Still reachable through the active context here, which the buffer
    // records among them need to be freed.
    releaseQuarantined();
}

// The assertion-slot wait removes a launch whose wait failed the same way.
template void VulkanEngine::removeAfterFailedWait<VulkanKernel>(std::uint64_t id) noexcept;

}  // namespace avk2
