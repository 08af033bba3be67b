#pragma once

// The device half of one reference solve, hidden behind one interface so the
// driver need not know whether CUDA or Vulkan runs the passes. A back end
// allocates every device buffer once, at the capacity plan it is built with;
// a solve only uploads into those buffers.
//
// Calling order of one solve: prepare; initialize (unless the solve continues
// from an existing map); initialCost; pm_iterations x (propagateBlack,
// propagateRed); read. read may be called at any point after prepare for a
// diagnostic read-back. One thread at a time.

#include <cstdint>
#include <memory>
#include <span>

#include "algorithms/mvs/cumvs/depth_map.h"
#include "algorithms/mvs/cumvs/depth_memory_plan.h"
#include "algorithms/mvs/cumvs/internal/solve_input.h"

namespace kestrivan::algorithms::mvs::cumvs::internal {

class SolveBackend {
public:
    virtual ~SolveBackend() = default;

    // Uploads one reference solve. The input's views, maps and rays are
    // borrowed until the next prepare (read still needs the reference's mask
    // and rays).
    virtual void prepare(const SolveInput& input) = 0;
    // Random initial depth and normal per pixel.
    virtual void initialize() = 0;
    // Matching cost of the current hypotheses.
    virtual void initialCost() = 0;
    // One propagation half-iteration over checkerboard colour 0 / 1.
    virtual void propagateBlack() = 0;
    virtual void propagateRed() = 0;
    // Waits until all queued device work of the back end has finished.
    virtual void synchronize() = 0;
    // The current state of the reference view; costs only when asked.
    virtual DepthMap read(bool with_costs) = 0;
};

// options.backend decides the kind; every device buffer is allocated now, at
// the plan's capacity.
std::unique_ptr<SolveBackend> makeSolveBackend(const DepthMemoryPlan& plan, const DepthEstimatorOptions& options);

// The read-back rule both back ends share: with the reference's own mask the
// flags are the mask; without one, a native solve marks the pixels whose ray
// is exactly (0, 0, 0) (the bearing cache's mark of an unusable pixel) as
// excluded; a classic solve without a mask has no flags. Every excluded
// pixel gets depth 0, normal (0, 0, 0) and, when read, cost 0. The sizes are
// checked by the caller.
void applyReadBackFlags(DepthMap& map, std::span<const std::uint8_t> host_valid, std::span<const float> host_rays);

}  // namespace kestrivan::algorithms::mvs::cumvs::internal
