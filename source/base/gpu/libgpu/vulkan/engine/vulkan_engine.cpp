#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

#include "base/gpu/libgpu/cleanup_error_capture.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/guarded_command_pool.h"
#include "base/gpu/libgpu/vulkan/engine/instance_context.h"
#include "base/gpu/libgpu/vulkan/engine/vk_context.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/rassert/rassert.h"

namespace avk2 {

bool isEnvEnabled(const char* name, bool default_value) {
    const char* const raw = std::getenv(name);
    if (raw == nullptr) {
        return default_value;
    }
    std::string value(raw);
    const std::size_t first = value.find_first_not_of(' ');
    if (first == std::string::npos) {
        value.clear();
    } else {
        value = value.substr(first, value.find_last_not_of(' ') - first + 1);
    }
    for (char& c : value) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (value == "0" || value == "false" || value == "off" || value == "no") {
        return false;
    }
    if (value == "1" || value == "true" || value == "on" || value == "yes") {
        return true;
    }
    const std::string name_text(name);
    const std::string raw_text(raw);
    RASSERT_SITE(2026031516312500001ULL, false, name_text, raw_text);
    return default_value;
}

void recordGlobalMemoryBarrier(const vk::raii::CommandBuffer& command_buffer) {
    const vk::MemoryBarrier barrier(vk::AccessFlagBits::eMemoryWrite,
                                    vk::AccessFlagBits::eMemoryRead | vk::AccessFlagBits::eMemoryWrite);
    command_buffer.pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eAllCommands,
                                   vk::DependencyFlags(), barrier, nullptr, nullptr);
}

VulkanEngine::VulkanEngine() = default;

VulkanEngine::~VulkanEngine() {
    vulkan_retirement();
    // Whatever a timed-out submission may still use is released only after
    // the device has been idle; when that wait failed it is left alone.
    releaseQuarantined();
}

vk::raii::Context& VulkanEngine::getContext() const {
    RASSERT_SITE(352524414255702ULL, avk2_context_ && avk2_context_->instance_context_);
    return *avk2_context_->instance_context_->context();
}

vk::raii::Instance& VulkanEngine::getInstance() const {
    RASSERT_SITE(352524414257502ULL, avk2_context_ && avk2_context_->instance_context_);
    return avk2_context_->instance_context_->instance();
}

vk::raii::PhysicalDevice& VulkanEngine::getPhysicalDevice() const {
    RASSERT_SITE(3464324414255702ULL, avk2_context_ && avk2_context_->physical_device_);
    return *avk2_context_->physical_device_;
}

vk::raii::Device& VulkanEngine::getDevice() const {
    RASSERT_SITE(823104721289038ULL, avk2_context_ && avk2_context_->device_);
    return *avk2_context_->device_;
}

VmaAllocator& VulkanEngine::getVma() const {
    RASSERT_SITE(823104721289036ULL, avk2_context_ && avk2_context_->vma_);
    return *avk2_context_->vma_;
}

vk::raii::Queue& VulkanEngine::getQueue() const {
    RASSERT_SITE(769450975410122ULL, avk2_context_ && avk2_context_->queue_);
    return *avk2_context_->queue_;
}

vk::raii::CommandPool& VulkanEngine::getCommandPool() const {
    RASSERT_SITE(935441028376960ULL, avk2_context_ && avk2_context_->command_pool_);
    return *avk2_context_->command_pool_;
}

vk::raii::DescriptorPool& VulkanEngine::getDescriptorPool() const {
    RASSERT_SITE(26077712935129ULL, avk2_context_ && avk2_context_->descriptor_pool_);
    return *avk2_context_->descriptor_pool_;
}

std::uint32_t& VulkanEngine::queueFamilyIndex() const {
    return avk2_context_->queue_family_index_;
}

vk::raii::CommandBuffer VulkanEngine::allocateCommandBuffer() const {
    vk::raii::CommandPool& pool = getCommandPool();
    vk::raii::CommandBuffers buffers(getDevice(),
                                     vk::CommandBufferAllocateInfo(*pool, vk::CommandBufferLevel::ePrimary, 1));
    vk::raii::CommandBuffer buffer = std::move(buffers.front());
    // Only one was asked for; anything more goes back to the pool with `buffers`.
    return buffer;
}

std::shared_ptr<GuardedCommandPool> VulkanEngine::commandPool(CommandPoolPurpose purpose) {
    const std::lock_guard<std::mutex> lock(command_pools_mutex_);
    std::shared_ptr<GuardedCommandPool>& pool = command_pools_.at(static_cast<std::size_t>(purpose));
    if (!pool) {
        const vk::raii::Device& device = getDevice();
        pool = GuardedCommandPool::create(device, queueFamilyIndex());
    }
    return pool;
}

void VulkanEngine::submit(const vk::raii::CommandBuffer& command_buffer, const vk::raii::Fence& fence) {
    vk::raii::Queue& queue = getQueue();
    const vk::CommandBuffer handle = *command_buffer;
    const vk::SubmitInfo submit_info(nullptr, nullptr, handle, nullptr);
    const std::lock_guard<std::mutex> lock(submit_mutex_);
    queue.submit(submit_info, *fence);
}

void VulkanEngine::submitAndWait(const vk::raii::CommandBuffer& command_buffer,
                                 const std::shared_ptr<vk::raii::Fence>& fence) {
    submit(command_buffer, *fence);
    const vk::Result result = getDevice().waitForFences(vk::Fence(**fence), true, VULKAN_TIMEOUT_NANOSECS);
    checkVkResult(static_cast<std::int64_t>(result), 345123451241ULL, __LINE__,
                  "getDevice().waitForFences(vk::Fence(*fence), true, VULKAN_TIMEOUT_NANOSECS): ");
}

std::shared_ptr<vk::raii::Fence> VulkanEngine::acquireFence() {
    vk::raii::Device& device = getDevice();
    const std::lock_guard<std::mutex> compute_lock(compute_launches_mutex_);
    const std::lock_guard<std::mutex> render_lock(render_launches_mutex_);
    if (fence_pool_.empty()) {
        return std::make_shared<vk::raii::Fence>(device, vk::FenceCreateInfo());
    }
    std::shared_ptr<vk::raii::Fence> fence = std::move(fence_pool_.front());
    fence_pool_.pop_front();
    device.resetFences(vk::Fence(**fence));
    return fence;
}

void VulkanEngine::releaseFence(std::shared_ptr<vk::raii::Fence> fence) {
    if (!fence) {
        return;
    }
    const std::lock_guard<std::mutex> compute_lock(compute_launches_mutex_);
    const std::lock_guard<std::mutex> render_lock(render_launches_mutex_);
    fence_pool_.push_back(std::move(fence));
}

std::shared_ptr<vk::raii::Fence> VulkanEngine::namedFence(const std::string& name) {
    vk::raii::Device& device = getDevice();
    const std::lock_guard<std::mutex> lock(named_fences_mutex_);
    const auto found = named_fences_.find(name);
    if (found != named_fences_.end()) {
        device.resetFences(vk::Fence(**found->second));
        return found->second;
    }
    auto fence = std::make_shared<vk::raii::Fence>(device, vk::FenceCreateInfo());
    named_fences_.emplace(name, fence);
    return fence;
}

vk::raii::Fence& VulkanEngine::getFence(const std::string& name) {
    return *namedFence(name);
}

std::shared_ptr<vk::raii::Fence> VulkanEngine::takeNamedFence(const std::string& name) {
    const std::lock_guard<std::mutex> lock(named_fences_mutex_);
    const auto found = named_fences_.find(name);
    if (found == named_fences_.end()) {
        return nullptr;
    }
    std::shared_ptr<vk::raii::Fence> fence = std::move(found->second);
    named_fences_.erase(found);
    return fence;
}

void VulkanEngine::cleanupWaitIdle() noexcept {
    if (cleanup_waited_idle_.exchange(true)) {
        return;
    }
    try {
        if (!avk2_context_) {
            return;
        }
        getDevice().waitIdle();
    } catch (...) {
        gpu::reportCleanupError("vulkan_cleanup_wait_idle");
    }
}

void VulkanEngine::setMaxInflightComputeLaunches(std::size_t max_inflight) {
    RASSERT_SITE(2026031517255500001ULL, max_inflight > 0);
    max_inflight_compute_launches_ = max_inflight;
}

void VulkanEngine::setMaxInflightRenderLaunches(std::size_t max_inflight) {
    RASSERT_SITE(2026031517415800001ULL, max_inflight > 0);
    max_inflight_render_launches_ = max_inflight;
}

namespace {

// Reads the two timestamps of a launch whose fence has signalled; raw ticks.
std::pair<std::uint64_t, std::uint64_t> readTimestamps(const vk::raii::Device& device,
                                                       const vk::raii::QueryPool& pool, std::uint32_t first_query,
                                                       std::uint64_t code) {
    std::uint64_t ticks[2] = {0, 0};
    const VkResult result = device.getDispatcher()->vkGetQueryPoolResults(
        static_cast<VkDevice>(*device), static_cast<VkQueryPool>(*pool), first_query, 2, sizeof(ticks), ticks,
        sizeof(std::uint64_t), VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT);
    checkVkResult(static_cast<std::int64_t>(result), code, __LINE__, "result: ");
    return {ticks[0], ticks[1]};
}

}  // namespace

void VulkanEngine::recordComputeLaunchStats(const ComputeLaunchRecord& launch) {
    if (async_compute_timestamps_enabled_) {
        RASSERT(async_compute_query_pool_);
        const auto [start, end] =
            readTimestamps(getDevice(), *async_compute_query_pool_, launch.begin_query, 2026031517255500004ULL);
        const std::lock_guard<std::mutex> lock(launch_stats_mutex_);
        if (end >= start) {
            compute_timestamp_intervals_.emplace_back(start, end);
        }
    }
    const std::lock_guard<std::mutex> lock(launch_stats_mutex_);
    ++compute_stats_.launches;
}

void VulkanEngine::recordRenderLaunchStats(const RenderLaunchRecord& launch) {
    if (async_render_timestamps_enabled_) {
        RASSERT(async_render_query_pool_);
        const auto [start, end] =
            readTimestamps(getDevice(), *async_render_query_pool_, launch.begin_query, 2026031517415800005ULL);
        const std::lock_guard<std::mutex> lock(launch_stats_mutex_);
        if (end >= start) {
            render_timestamp_intervals_.emplace_back(start, end);
        }
    }
    const std::lock_guard<std::mutex> lock(launch_stats_mutex_);
    ++render_stats_.launches;
}

bool VulkanEngine::fenceSignalled(const vk::raii::Fence& fence) const noexcept {
    if (!avk2_context_ || !avk2_context_->device_) {
        return false;
    }
    const vk::raii::Device& device = *avk2_context_->device_;
    return device.getDispatcher()->vkGetFenceStatus(static_cast<VkDevice>(*device), static_cast<VkFence>(*fence)) ==
           VK_SUCCESS;
}

void VulkanEngine::quarantine(std::shared_ptr<void> object) {
    if (!object) {
        return;
    }
    const std::lock_guard<std::mutex> lock(quarantine_mutex_);
    quarantined_.push_back(std::move(object));
}

void VulkanEngine::releaseQuarantined() noexcept {
    std::vector<std::shared_ptr<void>> objects;
    {
        const std::lock_guard<std::mutex> lock(quarantine_mutex_);
        objects.swap(quarantined_);
    }
    if (objects.empty()) {
        return;
    }
    bool idle = false;
    try {
        if (avk2_context_ && avk2_context_->device_) {
            getDevice().waitIdle();
            idle = true;
        }
    } catch (...) {
        gpu::reportCleanupError("vulkan_cleanup_wait_idle");
    }
    if (!idle) {
        // The device may still use them: leaking is the only safe choice.
        static_cast<void>(new std::vector<std::shared_ptr<void>>(std::move(objects)));
    }
}

}  // namespace avk2
