#pragma once

// The residency plan of streaming fusion: for a known sequence of steps,
// each needing a set of cameras' depth maps, which cameras to load and to
// evict before each step so that at most `capacity` are resident, with the
// fewest loads. Belady's rule: when the cache would overflow, evict the
// resident camera (not needed now) whose next use lies farthest ahead, the
// lowest index among equals.

#include <cstdint>
#include <vector>

namespace kestrivan::algorithms::mvs::cumvs {

struct FusionCacheStep {
    std::vector<std::uint64_t> loads;      // ascending, as in the step's requirement
    std::vector<std::uint64_t> evictions;  // in the order chosen
};

// Apply a step by evicting its evictions, then loading its loads.
struct FusionCachePlan {
    std::vector<FusionCacheStep> steps;
    std::uint64_t peak_resident = 0;
    std::uint64_t total_loads = 0;
};

// requirements: per step the cameras it needs, non-empty, ascending, no
// repeats, at most `capacity`; every camera below cameraCount.
FusionCachePlan planBeladyFusionCache(const std::vector<std::vector<std::uint64_t>>& requirements,
                                      std::uint64_t cameraCount,
                                      std::uint64_t capacity);

}  // namespace kestrivan::algorithms::mvs::cumvs
