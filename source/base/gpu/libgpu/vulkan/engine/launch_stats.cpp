#include "base/gpu/libgpu/vulkan/engine/launch_stats.h"

#include <algorithm>
#include <iostream>
#include <mutex>
#include <sstream>

#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/rassert/rassert.h"

namespace avk2 {

AsyncLaunchStats computeAsyncLaunchStats(const AsyncLaunchStats& counters,
                                         const std::vector<TimestampInterval>& intervals,
                                         float timestamp_period) {
    AsyncLaunchStats stats;
    stats.launches = counters.launches;
    stats.max_inflight = counters.max_inflight;
    stats.waits_due_to_limit = counters.waits_due_to_limit;
    stats.wait_due_to_limit_total = counters.wait_due_to_limit_total;
    if (intervals.empty()) {
        return stats;
    }

    std::vector<TimestampInterval> sorted = intervals;
    std::sort(sorted.begin(), sorted.end(),
              [](const TimestampInterval& a, const TimestampInterval& b) { return a.first < b.first; });

    // Sweep the intervals in start order; a period that starts at or before
    // the current end extends it, anything later leaves a gap.
    std::uint64_t cur_start = sorted.front().first;
    std::uint64_t cur_end = sorted.front().second;
    std::uint64_t busy_ticks = 0;
    std::vector<std::uint64_t> gap_ticks;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        const auto [s, e] = sorted[i];
        if (s <= cur_end) {
            cur_end = std::max(cur_end, e);
        } else {
            gap_ticks.push_back(s - cur_end);
            busy_ticks += cur_end - cur_start;
            cur_start = s;
            cur_end = e;
        }
    }
    busy_ticks += cur_end - cur_start;
    const std::uint64_t total_ticks = cur_end - sorted.front().first;
    const std::uint64_t idle_ticks = total_ticks - busy_ticks;

    const double seconds_per_tick = static_cast<double>(timestamp_period) * 1e-9;
    stats.total = static_cast<double>(total_ticks) * seconds_per_tick;
    stats.busy = static_cast<double>(busy_ticks) * seconds_per_tick;
    stats.idle = static_cast<double>(idle_ticks) * seconds_per_tick;
    if (stats.total > 0.0) {
        stats.busy_percent = stats.busy * 100.0 / stats.total;
        stats.idle_percent = stats.idle * 100.0 / stats.total;
    }
    stats.gaps = gap_ticks.size();
    if (!gap_ticks.empty()) {
        std::sort(gap_ticks.begin(), gap_ticks.end());
        stats.median_gap = static_cast<double>(gap_ticks[gap_ticks.size() / 2]) * seconds_per_tick;
        stats.max_gap = static_cast<double>(gap_ticks.back()) * seconds_per_tick;
    }
    return stats;
}

std::string formatAsyncLaunchStats(const std::string& kind, const std::string& label,
                                   const AsyncLaunchStats& stats) {
    std::ostringstream line;
    line << "Vulkan async " << kind << " stats";
    if (!label.empty()) {
        line << " [" << label << "]";
    }
    line << ": total=" << stats.total << " s"
         << ", busy=" << stats.busy << " s (" << stats.busy_percent << "%)"
         << ", idle=" << stats.idle << " s (" << stats.idle_percent << "%)"
         << ", launches=" << stats.launches << ", gaps=" << stats.gaps << ", max_inflight=" << stats.max_inflight
         << ", median_gap=" << stats.median_gap << " s"
         << ", max_gap=" << stats.max_gap << " s"
         << ", waits_due_to_limit=" << stats.waits_due_to_limit
         << ", wait_due_to_limit_total=" << stats.wait_due_to_limit_total << " s\n";
    return line.str();
}

void KernelTimeProfile::addKernelTimes(const KernelSource& source) {
    if (accumulate_per_kernel_times_) {
        per_kernel_seconds_[source.getProgramName()] += source.last_exec_seconds_;
    }
    total_exec_seconds_ += source.last_exec_seconds_;
    total_record_seconds_ += source.last_record_seconds_;
    total_submit_seconds_ += source.last_submit_seconds_;
}

void KernelTimeProfile::printSlowestKernels() const {
    RASSERT(accumulate_per_kernel_times_);
    std::vector<std::pair<double, std::string>> ranked;
    ranked.reserve(per_kernel_seconds_.size());
    for (const auto& [name, seconds] : per_kernel_seconds_) {
        ranked.emplace_back(seconds, name);
    }
    std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a > b; });
    std::cout << "slowest kernels:" << std::endl;
    const std::size_t shown = std::min<std::size_t>(5, ranked.size());
    for (std::size_t i = 0; i < shown; ++i) {
        std::cout << " - " << ranked[i].first << " sec - " << ranked[i].second << std::endl;
    }
}

std::uint32_t VulkanEngine::allocateTimestampQueries(std::uint32_t count) {
    RASSERT(async_compute_timestamps_enabled_);
    RASSERT(async_compute_query_pool_);
    RASSERT(count <= kAsyncTimestampQueryPoolCapacity, count, kAsyncTimestampQueryPoolCapacity);
    if (next_async_compute_query_ + count <= kAsyncTimestampQueryPoolCapacity) {
        const std::uint32_t first = next_async_compute_query_;
        next_async_compute_query_ += count;
        return first;
    }
    // The pool wraps: once every compute launch is retired, no query of the
    // pool is still to be read.
    flushPendingLaunches();
    next_async_compute_query_ = 0;
    RASSERT(next_async_compute_query_ + count <= kAsyncTimestampQueryPoolCapacity);
    next_async_compute_query_ = count;
    return 0;
}

std::uint32_t VulkanEngine::allocateRenderTimestampQueries(std::uint32_t count) {
    RASSERT(async_render_timestamps_enabled_);
    RASSERT(async_render_query_pool_);
    RASSERT(count <= kAsyncTimestampQueryPoolCapacity, count, kAsyncTimestampQueryPoolCapacity);
    if (next_async_render_query_ + count <= kAsyncTimestampQueryPoolCapacity) {
        const std::uint32_t first = next_async_render_query_;
        next_async_render_query_ += count;
        return first;
    }
    flushPendingRenderLaunches();
    next_async_render_query_ = 0;
    RASSERT(next_async_render_query_ + count <= kAsyncTimestampQueryPoolCapacity);
    next_async_render_query_ = count;
    return 0;
}

void VulkanEngine::resetAsyncComputeStats() {
    flushPendingLaunches();
    {
        const std::lock_guard<std::mutex> lock(launch_stats_mutex_);
        compute_stats_ = AsyncLaunchStats();
        compute_timestamp_intervals_.clear();
    }
    next_async_compute_query_ = 0;
}

void VulkanEngine::resetAsyncRenderStats() {
    flushPendingRenderLaunches();
    {
        const std::lock_guard<std::mutex> lock(launch_stats_mutex_);
        render_stats_ = AsyncLaunchStats();
        render_timestamp_intervals_.clear();
    }
    next_async_render_query_ = 0;
}

AsyncLaunchStats VulkanEngine::asyncComputeStats(bool flush) {
    if (flush) {
        flushPendingLaunches();
    } else {
        retireCompletedComputeLaunches();
    }
    AsyncLaunchStats counters;
    std::vector<TimestampInterval> intervals;
    {
        const std::lock_guard<std::mutex> lock(launch_stats_mutex_);
        counters = compute_stats_;
        intervals = compute_timestamp_intervals_;
    }
    return computeAsyncLaunchStats(counters, intervals, timestamp_period_);
}

AsyncLaunchStats VulkanEngine::asyncRenderStats(bool flush) {
    if (flush) {
        flushPendingRenderLaunches();
    } else {
        retireCompletedRenderLaunches();
    }
    AsyncLaunchStats counters;
    std::vector<TimestampInterval> intervals;
    {
        const std::lock_guard<std::mutex> lock(launch_stats_mutex_);
        counters = render_stats_;
        intervals = render_timestamp_intervals_;
    }
    return computeAsyncLaunchStats(counters, intervals, timestamp_period_);
}

void VulkanEngine::printAsyncComputeStats(const std::string& label, bool flush) {
    const AsyncLaunchStats stats = asyncComputeStats(flush);
    std::cout << formatAsyncLaunchStats("compute", label, stats) << std::flush;
}

void VulkanEngine::printAsyncRenderStats(const std::string& label, bool flush) {
    const AsyncLaunchStats stats = asyncRenderStats(flush);
    std::cout << formatAsyncLaunchStats("render", label, stats) << std::flush;
}

}  // namespace avk2
