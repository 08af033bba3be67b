#pragma once

// The Vulkan engine of one device: the device context, the fence pool and the
// named fences, the in-flight queues of asynchronous compute and render
// launches, the timestamp query pools and the mapped staging buffers through
// which host transfers move. Every Vulkan gpu::Context owns exactly one,
// through a shared pointer, and initialises it once with `init`.
//
// Locks: `compute_launches_mutex_` guards the compute queue and
// `render_launches_mutex_` the render queue; both, taken in that order, guard
// the fence pool. `upload_mutex_` and `readback_mutex_` serialise host
// transfers of one direction. `submit_mutex_` is held around every queue
// submission (a VkQueue needs external synchronisation), and
// `named_fences_mutex_` around the named-fence table, so that an upload and a
// read-back may run on two threads at once. Command pools need external
// synchronisation too, and their command buffers are freed on whichever
// thread drops them: kernel launches, layout transitions and one-time
// transfers each record in a pool of their own that carries its own lock
// (GuardedCommandPool), and each transfer direction has a pool used only
// under its mutex; `descriptor_pool_mutex_` does the same for the descriptor
// pool. `launch_stats_mutex_` guards the launch statistics, which whichever
// thread retires a launch updates.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/device/device_info.h"
#include "base/gpu/libgpu/vulkan/vma/vma_allocator.h"
#include "base/gpu/libgpu/vulkan/engine/pipeline_lru_cache.h"

namespace vk::raii {
class Context;
class Instance;
class PhysicalDevice;
class Device;
class Queue;
class CommandPool;
class DescriptorPool;
class CommandBuffer;
class Fence;
class QueryPool;
class DescriptorSet;
class Framebuffer;
class ShaderModule;
}  // namespace vk::raii

namespace kestrivan::base::image {
class GenericImage;
}  // namespace kestrivan::base::image

namespace avk2 {

class VkContext;
class BufferData;
class GuardedCommandPool;
class ImageData;
class ProgramBinaries;
class ShaderModuleInfo;
class VulkanKernel;
class VulkanRasterPipeline;

// Time-out of every fence wait of the engine: 30 s.
inline constexpr std::uint64_t VULKAN_TIMEOUT_NANOSECS = 30000000000ULL;
// Queries per timestamp query pool; two per launch.
inline constexpr std::uint32_t kAsyncTimestampQueryPoolCapacity = 262144;
// Size of each staging buffer and the largest chunk of one host transfer.
inline constexpr std::uint64_t STAGING_BUFFER_SIZE = 8388608;

// Boolean environment switch: unset gives `default_value`; otherwise the value
// with blanks (0x20 only) trimmed at both ends and lower-cased must be one of
// "1", "true", "on", "yes" or "0", "false", "off", "no". Anything else, the
// empty value included, fails a runtime check naming the variable and its raw
// value. The environment is read at every call.
bool isEnvEnabled(const char* name, bool default_value);

// How a launch uses one of its resources.
enum ResourceAccessKind : std::uint32_t {
    ResourceAccessRead = 0,
    ResourceAccessWrite = 1,
    ResourceAccessReadWrite = 2,
};

// One resource of a launch: the address of its avk2::BufferData or
// avk2::ImageData (identity only; every sub-view of a buffer shares one
// BufferData) and how the launch uses it.
struct ResourceAccess {
    const void* resource = nullptr;
    std::uint32_t kind = ResourceAccessReadWrite;
};

// Statistics of the asynchronous launches of one kind. The engine keeps
// launches, max_inflight, waits_due_to_limit and wait_due_to_limit_total up
// to date; the other fields are computed by the statistics report.
struct AsyncLaunchStats {
    double total = 0.0;
    double busy = 0.0;
    double idle = 0.0;
    double busy_percent = 0.0;
    double idle_percent = 0.0;
    double median_gap = 0.0;
    double max_gap = 0.0;
    std::uint64_t launches = 0;
    std::uint64_t gaps = 0;
    std::uint64_t max_inflight = 0;
    std::uint64_t waits_due_to_limit = 0;
    double wait_due_to_limit_total = 0.0;
};

// The record of one submitted launch. It holds a reference to everything the
// device work uses, so that nothing of it is freed before the record is
// released. A plain value: copies share every handle.
template <typename Program>
struct InflightLaunch {
    // The compute kernel or raster pipeline; its assertion slot is read back
    // when the launch is processed.
    std::shared_ptr<Program> kernel;
    std::shared_ptr<vk::raii::CommandBuffer> command_buffer;
    // From acquireFence; back to the pool with releaseFence.
    std::shared_ptr<vk::raii::Fence> fence;
    std::shared_ptr<vk::raii::DescriptorSet> descriptor_set;
    std::shared_ptr<vk::raii::DescriptorSet> rassert_descriptor_set;
    // Render launches only.
    std::shared_ptr<vk::raii::Framebuffer> framebuffer;
    std::vector<gpu::shared_device_buffer> buffers;
    std::vector<gpu::shared_device_image> images;
    std::vector<ResourceAccess> accesses;
    // 0 and 0 when timestamps are off.
    std::uint32_t begin_query = 0;
    std::uint32_t end_query = 0;
    // -1 when the program uses no in-shader assertions.
    std::int32_t rassert_slot = -1;
    // Per kind, from 1, increasing in submission order.
    std::uint64_t id = 0;
};

using ComputeLaunchRecord = InflightLaunch<VulkanKernel>;
using RenderLaunchRecord = InflightLaunch<VulkanRasterPipeline>;

// Records one global memory barrier (all commands to all commands, memory
// writes to memory reads and writes). Every launch and transfer command
// buffer starts with it, so that separate submissions see each other's writes.
void recordGlobalMemoryBarrier(const vk::raii::CommandBuffer& command_buffer);

// Records the move of one layer of the image from one layout to another,
// ordered after and before all other work; nothing when the two are equal.
// Copies move a layer of a general-layout image into the matching transfer
// layout and back around the copy: copies in the general layout are valid but
// flagged as slow by the validation layer.
void recordLayerLayoutChange(const vk::raii::CommandBuffer& command_buffer, const ImageData& image,
                             std::uint32_t layer, VkImageLayout from, VkImageLayout to);

class VulkanEngine {
public:
    VulkanEngine();
    // Runs the final retirement first.
    ~VulkanEngine();

    VulkanEngine(const VulkanEngine&) = delete;
    VulkanEngine& operator=(const VulkanEngine&) = delete;

    // Binds the engine to a device: device context, description and
    // admission, timestamp pools, switches, staging buffers. Once per engine.
    void init(std::int64_t device_id, bool validation);

    // Accessors of the device context; each fails a runtime check when the
    // engine has no context or the context lacks the object.
    vk::raii::Context& getContext() const;
    vk::raii::Instance& getInstance() const;
    vk::raii::PhysicalDevice& getPhysicalDevice() const;
    vk::raii::Device& getDevice() const;
    VmaAllocator& getVma() const;
    vk::raii::Queue& getQueue() const;
    vk::raii::CommandPool& getCommandPool() const;
    vk::raii::DescriptorPool& getDescriptorPool() const;
    // The context must exist.
    std::uint32_t& queueFamilyIndex() const;

    const DeviceInfo& device() const { return device_info_; }
    std::int64_t deviceId() const { return device_id_; }

    // One primary command buffer of the context's pool, not begun; freed
    // back to the pool when the object goes. Nothing guards that pool: the
    // engine's own work records in the guarded pools of `commandPool`.
    vk::raii::CommandBuffer allocateCommandBuffer() const;

    // What a guarded command pool of the engine records.
    enum class CommandPoolPurpose : std::size_t {
        KernelLaunch = 0,
        LayoutTransition = 1,
        OneTimeTransfer = 2,
    };
    // The command pool of that purpose, made on first use; released by the
    // final retirement.
    std::shared_ptr<GuardedCommandPool> commandPool(CommandPoolPurpose purpose);
    // One submission of that command buffer alone, signalling the fence.
    void submit(const vk::raii::CommandBuffer& command_buffer, const vk::raii::Fence& fence);
    // submit, then wait for the fence up to VULKAN_TIMEOUT_NANOSECS.
    void submitAndWait(const vk::raii::CommandBuffer& command_buffer, const std::shared_ptr<vk::raii::Fence>& fence);

    // Launch fences: reused oldest first, reset when taken again.
    std::shared_ptr<vk::raii::Fence> acquireFence();
    void releaseFence(std::shared_ptr<vk::raii::Fence> fence);

    // The fence of that name, unsignalled and ready for one submission; the
    // previous user of the name must have waited for its submission.
    vk::raii::Fence& getFence(const std::string& name);

    // One-time wait for device idle before cleanup; never throws.
    void cleanupWaitIdle() noexcept;

    void setMaxInflightComputeLaunches(std::size_t max_inflight);
    void setMaxInflightRenderLaunches(std::size_t max_inflight);

    // Reads the timestamps of a finished launch (when timestamps are on) and
    // counts it.
    void recordComputeLaunchStats(const ComputeLaunchRecord& launch);
    void recordRenderLaunchStats(const RenderLaunchRecord& launch);

    // Memory.
    // A device buffer of `size` bytes (at least 1); the caller owns the record.
    BufferData* createBuffer(std::uint64_t size);
    void createUploadStagingBuffers();
    void createReadbackStagingBuffers();

    // Host transfers through the staging buffers, chunk by chunk; synchronous.
    void writeBuffer(const BufferData& buffer, std::uint64_t offset, std::uint64_t size, const void* src);
    void readBuffer(const BufferData& buffer, std::uint64_t offset, std::uint64_t size, void* dst);

    // Device images: 2D arrays of `cn` single-channel layers, in the undefined
    // layout, owned by the caller. Empty `usage` is accepted only for the
    // formats of the image data types and the depth format.
    ImageData* createImage2DArray(std::uint32_t width, std::uint32_t height, std::uint64_t cn, VkFormat format,
                                  VkImageUsageFlags usage);
    // The single-channel format of the data type, with transfer, sampled,
    // storage and colour-attachment use.
    ImageData* createImage2DArray(std::uint32_t width, std::uint32_t height, std::uint64_t cn,
                                  kestrivan::base::DataType data_type);
    // One Float32 depth layer with transfer and depth-attachment use.
    ImageData* createDepthImage(std::uint32_t width, std::uint32_t height);

    // Host image transfers through the staging buffers: the host image covers
    // the top-left width x height pixels of the device image, with as many
    // channels as it has layers; each chunk holds whole rows of one channel.
    // The image must be in the general layout or the matching transfer one.
    // A host data type without a transfer (Undefined, Float16) throws
    // std::runtime_error "Unsupported data type: " and its short name.
    void writeImage(ImageData& image_dst, const kestrivan::base::image::GenericImage& src);
    void readImage(const ImageData& image_src, kestrivan::base::image::GenericImage& dst);

    // Launch admission: retires what is finished, waits for the oldest launch
    // while the queue is at its limit, submits and queues the record.
    void admitComputeLaunch(ComputeLaunchRecord launch);
    void admitRenderLaunch(RenderLaunchRecord launch);

    // Processes and removes every launch whose fence has signalled; never waits.
    void retireCompletedComputeLaunches();
    void retireCompletedRenderLaunches();
    // Takes the record with that id out of its queue, returns its fence to
    // the pool and releases it; nothing when no record has the id.
    void removeComputeLaunch(std::uint64_t id);
    void removeRenderLaunch(std::uint64_t id);
    // Waits for, processes and removes every launch, oldest first.
    void flushPendingLaunches();
    void flushPendingRenderLaunches();
    // Waits for every launch that uses a listed resource in a conflicting way.
    void waitComputeLaunchesUsing(const std::vector<ResourceAccess>& accesses);
    void waitRenderLaunchesUsing(const std::vector<ResourceAccess>& accesses);
    // Waits until no launch uses the resource any more; called before a
    // device buffer or image is freed.
    void waitForResourceRelease(const BufferData* buffer);
    void waitForResourceRelease(const ImageData* image);
    // Waits for a copy of a record, then processes it (timestamps, launch
    // count, assertion slot). Changes no queue.
    void waitLaunch(const ComputeLaunchRecord& launch);
    void waitRenderLaunch(const RenderLaunchRecord& launch);

    // Final retirement; once per engine, never throws.
    void vulkan_retirement() noexcept;
    void releaseCachedPipelines();
    void releaseStagingBuffers();
    void releaseFences();

    // Compiled pipeline caches, per program family with a small LRU capacity.
    // A new capacity (> 0) empties both caches; an equal one changes nothing.
    void setPipelineCacheCapacityPerFamily(std::size_t capacity);
    // The cached kernel for the two keys, compiled by `factory` on a miss.
    template <typename Factory>
    std::shared_ptr<VulkanKernel> lookupComputeKernel(const std::string& family_key, const std::string& variant_key,
                                                      Factory&& factory) {
        return lookupPipelineCache(compute_kernel_cache_, pipeline_cache_capacity_per_family_, family_key,
                                   variant_key, compute_cache_hits_, compute_cache_misses_,
                                   std::forward<Factory>(factory));
    }
    void resetComputeCacheCounters();
    void resetRasterCacheCounters();
    std::uint64_t computeKernelCount() const;
    std::uint64_t rasterPipelineCount() const;
    std::uint64_t cachedPipelineCount() const;
    void clearComputeKernelCache();
    void clearRasterPipelineCache();
    void clearPipelineCaches();
    void printComputePipelineCache() const;
    void printRasterPipelineCache() const;

    // Timestamp queries and the statistics of asynchronous launches.
    // `count` consecutive queries of the kind's pool; index of the first.
    std::uint32_t allocateTimestampQueries(std::uint32_t count);
    std::uint32_t allocateRenderTimestampQueries(std::uint32_t count);
    // Flushes the kind's launches, then starts a new measurement.
    void resetAsyncComputeStats();
    void resetAsyncRenderStats();
    // With `flush` the kind's launches are flushed first, else only the
    // finished ones are retired.
    AsyncLaunchStats asyncComputeStats(bool flush);
    AsyncLaunchStats asyncRenderStats(bool flush);
    void printAsyncComputeStats(const std::string& label, bool flush);
    void printAsyncRenderStats(const std::string& label, bool flush);

    // In-shader assertion slots: a slot (0 or 1) of `kernel` that no in-flight
    // launch holds, waiting for the oldest launch of the kernel when both are
    // busy; the slot is reset to empty.
    std::int32_t acquireRassertSlot(const std::shared_ptr<VulkanKernel>& kernel);

    std::unordered_map<std::string, std::shared_ptr<vk::raii::Fence>> named_fences_;
    std::atomic<bool> retired_{false};
    std::atomic<bool> cleanup_waited_idle_{false};
    std::shared_ptr<VkContext> avk2_context_;
    std::array<std::unique_ptr<BufferData>, 2> readback_staging_buffers_;
    std::array<std::unique_ptr<BufferData>, 2> upload_staging_buffers_;
    std::mutex readback_mutex_;
    std::mutex upload_mutex_;
    std::mutex compute_launches_mutex_;
    std::mutex render_launches_mutex_;
    std::size_t pipeline_cache_capacity_per_family_ = 4;
    std::uint64_t compute_cache_hits_ = 0;
    std::uint64_t compute_cache_misses_ = 0;
    std::uint64_t raster_cache_hits_ = 0;
    std::uint64_t raster_cache_misses_ = 0;
    PipelineCacheFamilies<VulkanKernel> compute_kernel_cache_;
    PipelineCacheFamilies<VulkanRasterPipeline> raster_pipeline_cache_;
    std::int64_t device_id_ = -1;
    std::size_t max_inflight_compute_launches_ = 32;
    std::size_t max_inflight_render_launches_ = 32;
    std::deque<ComputeLaunchRecord> inflight_compute_launches_;
    std::deque<RenderLaunchRecord> inflight_render_launches_;
    std::deque<std::shared_ptr<vk::raii::Fence>> fence_pool_;
    std::shared_ptr<vk::raii::QueryPool> async_compute_query_pool_;
    std::shared_ptr<vk::raii::QueryPool> async_render_query_pool_;
    bool async_compute_timestamps_enabled_ = true;
    bool async_render_timestamps_enabled_ = true;
    bool async_render_enabled_ = true;
    std::uint32_t next_async_compute_query_ = 0;
    std::uint32_t next_async_render_query_ = 0;
    std::uint64_t next_compute_launch_id_ = 1;
    std::uint64_t next_render_launch_id_ = 1;
    float timestamp_period_ = 1.0F;
    AsyncLaunchStats compute_stats_;
    AsyncLaunchStats render_stats_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> compute_timestamp_intervals_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> render_timestamp_intervals_;
    DeviceInfo device_info_{static_cast<std::uint64_t>(-1)};

    std::mutex submit_mutex_;
    std::mutex named_fences_mutex_;
    // Held around every allocation from and free into the context's
    // descriptor pool; shared with the sets of launch records, which may be
    // freed on any thread.
    std::shared_ptr<std::mutex> descriptor_pool_mutex_ = std::make_shared<std::mutex>();

private:
    template <typename Program>
    struct LaunchQueue;
    template <typename Program>
    LaunchQueue<Program> launchQueue();

    template <typename Program>
    void admitLaunch(InflightLaunch<Program> launch);
    template <typename Program>
    void retireCompleted();
    template <typename Program>
    void removeLaunch(std::uint64_t id);
    template <typename Program>
    void flushPending();
    template <typename Program>
    void waitLaunchesUsing(const std::vector<ResourceAccess>& accesses);
    template <typename Program>
    void removeAfterFailedWait(std::uint64_t id) noexcept;
    template <typename Program>
    void waitProducers(const BufferData& buffer);
    // One wait of a launch queue for its oldest launch (limit or assertion
    // slot) or for the users of a resource, under launch_stats_mutex_.
    void countLimitWait(AsyncLaunchStats& stats, double seconds);
    // The explicit read-back wait: waits for every in-flight launch that
    // writes the buffer, leaving the launches queued.
    void waitBufferProducers(const BufferData& buffer);

    // Keeps objects that the device may still use after a fence time-out;
    // they are released only once the device has been idle.
    void quarantine(std::shared_ptr<void> object);
    // Whether the fence has signalled; false on any error.
    bool fenceSignalled(const vk::raii::Fence& fence) const noexcept;
    void waitTransferFence(const std::shared_ptr<vk::raii::Fence>& fence, const char* function);
    // Takes a named fence out of the table (its submission may still be
    // pending), so that the next request makes a new one.
    std::shared_ptr<vk::raii::Fence> takeNamedFence(const std::string& name);
    std::shared_ptr<vk::raii::Fence> namedFence(const std::string& name);
    // After a timed-out chunk: quarantines its command buffer, fence and
    // staging buffer unless the fence has signalled after all.
    void abandonTransferChunk(vk::raii::CommandBuffer command_buffer, const std::shared_ptr<vk::raii::Fence>& fence,
                              const std::string& fence_name, bool upload, std::size_t slot) noexcept;
    // Recreates staging slots emptied by a quarantine.
    void ensureStagingBuffers(bool upload);
    // The command pool of uploads or of read-backs, made on first use; the
    // caller holds that direction's mutex, which is what guards the pool.
    const std::shared_ptr<vk::raii::CommandPool>& transferCommandPool(bool upload);
    struct AbandonedCommandBuffer;
    void releaseQuarantined() noexcept;

    // A command pool must not be used by two threads at once (allocation,
    // recording, freeing), so each transfer direction has its own, used only
    // under upload_mutex_ or readback_mutex_.
    std::shared_ptr<vk::raii::CommandPool> upload_command_pool_;
    std::shared_ptr<vk::raii::CommandPool> readback_command_pool_;

    // Guards only the creation and release of the guarded pools; each pool
    // carries the lock of its own use.
    std::mutex command_pools_mutex_;
    std::array<std::shared_ptr<GuardedCommandPool>, 3> command_pools_;

    std::mutex quarantine_mutex_;
    std::vector<std::shared_ptr<void>> quarantined_;

    // Guards the launch statistics and timestamp intervals of both kinds:
    // launches are processed on whichever thread retires them, a buffer
    // release among them. Taken last, never held while another engine mutex
    // is taken.
    std::mutex launch_stats_mutex_;
};

// A shader module of the program's first SPIR-V blob; with `info`, also its
// reflection under the program's name.
vk::raii::ShaderModule createShaderModule(const std::shared_ptr<VulkanEngine>& engine, const ProgramBinaries& program,
                                          ShaderModuleInfo* info);

}  // namespace avk2
