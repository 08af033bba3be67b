#pragma once

// The depth estimation driver: depth, normal and matching cost of every
// admitted pixel of every reference view, PatchMatch style
// ("algorithm=mvs_acmh"), level by level (coarse to fine), photometric then
// geometric passes, each finer level continuing from the resized result of
// the coarser one. A solve back end (CUDA or Vulkan) runs the passes; this
// driver owns the order of work, the log lines, the stage gates, progress,
// cancellation and the hand-off of normals to the caller.
//
// A DepthEstimator is built once per GPU worker thread with the largest plan
// of its jobs: every device buffer is allocated then, and estimate refuses a
// job that would not fit. It is built, used and destroyed on one thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "algorithms/mvs/cumvs/depth_map.h"
#include "algorithms/mvs/cumvs/depth_memory_plan.h"

namespace gpu::profiling {
class DeviceBufferAllocationTrackingScope;
}

namespace kestrivan::algorithms::mvs::cumvs {

namespace internal {
class SolveBackend;
}

// Where a stage gate stands: stage 0 after initialisation, 1 after the
// initial cost, 2 after a black and 3 after a red propagation.
struct DepthStageCheckpoint {
    std::size_t level = 0;
    std::size_t reference = 0;
    std::uint32_t pass = 0;
    std::uint32_t iteration = 0;
    std::uint32_t stage = 0;
};

// Keeps the normals of finished maps away from the result (12 bytes a pixel):
// both set, or both empty.
struct DepthNormalBacking {
    std::function<void(std::size_t view, std::uint32_t width, std::uint32_t height, std::vector<float>&& normals)>
        store;
    std::function<std::vector<float>(std::size_t view, std::uint32_t width, std::uint32_t height)> load;
};

struct DepthEstimatorCallbacks {
    std::stop_token stop;
    std::function<void(std::string_view)> log;
    std::function<void(std::size_t completed, std::size_t total)> progress;
    // When set, the map is read back and checked at every stage gate.
    std::function<void(const DepthStageCheckpoint&, DepthMap&)> stage_readback;
    DepthNormalBacking normal_backing;
};

struct DepthEstimationResult {
    bool canceled = false;
    // One per view of a level; views that are no problem's reference keep an
    // empty map. Empty when canceled.
    std::vector<DepthMap> maps;
};

class DepthEstimator {
public:
    // Allocates the back end's device buffers at the capacity now.
    DepthEstimator(DepthMemoryPlan capacity, DepthEstimatorOptions options);
    ~DepthEstimator();
    DepthEstimator(const DepthEstimator&) = delete;
    DepthEstimator& operator=(const DepthEstimator&) = delete;

    // Fails a runtime check, before any work, when the job needs more than
    // the capacity. initial_maps: empty, or one per view of a level, the
    // references' maps at the first level to continue from.
    DepthEstimationResult estimate(std::span<const DepthLevel> levels, std::span<const DepthProblem> problems,
                                   const DepthEstimatorCallbacks& callbacks,
                                   std::span<const DepthMap> initial_maps = {});

    const DepthMemoryPlan& capacity() const { return capacity_; }

private:
    DepthEstimatorOptions options_;
    DepthMemoryPlan capacity_;
    std::unique_ptr<gpu::profiling::DeviceBufferAllocationTrackingScope> tracking_;
    std::unique_ptr<internal::SolveBackend> backend_;
    std::uint64_t preallocated_bytes_ = 0;
    std::uint64_t preallocated_allocations_ = 0;
};

// One estimate without a long-lived estimator: a back end sized to exactly
// this job, destroyed at the end.
DepthEstimationResult estimateDepthMaps(std::span<const DepthLevel> levels, std::span<const DepthProblem> problems,
                                        const DepthEstimatorOptions& options,
                                        const DepthEstimatorCallbacks& callbacks,
                                        std::span<const DepthMap> initial_maps = {});

namespace internal {

// The driver itself, on a back end built for the job; the preallocation
// figures are those of the tracking scope right after the back end was made.
DepthEstimationResult estimateDepthMapsImpl(std::span<const DepthLevel> levels,
                                            std::span<const DepthProblem> problems,
                                            const DepthEstimatorOptions& options,
                                            const DepthEstimatorCallbacks& callbacks,
                                            std::span<const DepthMap> initial_maps, SolveBackend& backend,
                                            std::uint64_t preallocated_bytes,
                                            std::uint64_t preallocated_allocations,
                                            const gpu::profiling::DeviceBufferAllocationTrackingScope& tracking);

}  // namespace internal
}  // namespace kestrivan::algorithms::mvs::cumvs
