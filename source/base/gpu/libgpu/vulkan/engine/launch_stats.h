#pragma once

// Device busy time of asynchronous launches, measured with a pair of device
// timestamps per launch, and a host-side table of per-kernel launch times.
// The engine keeps the counters and the raw intervals; the computations here
// turn them into the figures algorithms and reports read.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"

namespace avk2 {

class KernelSource;

// One launch's device execution as (start, end) timestamp ticks.
using TimestampInterval = std::pair<std::uint64_t, std::uint64_t>;

// Fills the computed fields from `counters` (whose counters are kept) and the
// intervals of the retired launches; `timestamp_period` is nanoseconds per
// tick. The intervals are not changed.
AsyncLaunchStats computeAsyncLaunchStats(const AsyncLaunchStats& counters,
                                         const std::vector<TimestampInterval>& intervals,
                                         float timestamp_period);

// The one-line report; `kind` is "compute" or "render". Ends with a newline.
std::string formatAsyncLaunchStats(const std::string& kind, const std::string& label,
                                   const AsyncLaunchStats& stats);

// Host times of kernel launches, summed per program name while
// accumulate_per_kernel_times_ is on, and in total always.
class KernelTimeProfile {
public:
    // Adds the last launch of `source`.
    void addKernelTimes(const KernelSource& source);

    // The five programs with the largest summed time, on standard output.
    void printSlowestKernels() const;

    std::unordered_map<std::string, double> per_kernel_seconds_;
    bool accumulate_per_kernel_times_ = false;
    double total_exec_seconds_ = 0.0;
    double total_record_seconds_ = 0.0;
    double total_submit_seconds_ = 0.0;
};

}  // namespace avk2
