#pragma once

// Depth solve inputs as the driver sees them (levels of DepthViews, problems,
// maps), rendered from the synthetic scene with known depth, and the CPU
// reference of a complete solve of one prepared input through the same pass
// schedules the back ends walk.

#include <cstdint>
#include <vector>

#include "algorithms/mvs/cumvs/depth_map.h"
#include "algorithms/mvs/cumvs/depth_memory_plan.h"
#include "algorithms/mvs/cumvs/internal/solve_input.h"

namespace cumvs_test {

namespace cumvs = kestrivan::algorithms::mvs::cumvs;

// Owns the pixels the views borrow. View 0 is the reference, the others its
// neighbours on the orbit; every level renders the same cameras at its size
// (levels coarse to fine).
struct SolveScene {
    std::vector<std::vector<std::vector<std::uint8_t>>> gray;   // [level][view]
    std::vector<std::vector<std::vector<std::uint8_t>>> masks;  // [level][view], empty: none
    std::vector<std::vector<std::vector<float>>> truth;         // [level][view] z-depth, 0: no surface
    std::vector<cumvs::DepthLevel> levels;
    std::vector<cumvs::DepthProblem> problems;
};

struct SolveSceneOptions {
    std::vector<std::pair<int, int>> sizes = {{32, 24}};  // per level, coarse to fine
    int views = 3;
    // Every view a reference with the others as sources (else only view 0).
    bool all_references = false;
    // A block of the reference excluded by its mask.
    bool reference_mask = false;
};

// Not movable: the levels borrow the owned pixels.
void renderSolveScene(const SolveSceneOptions& options, SolveScene& scene);

// The true depth maps of a level (unit normals facing the camera are not
// known per pixel; they are left (0, 0, -1)), for geometric passes.
std::vector<cumvs::DepthMap> truthMaps(const SolveScene& scene, std::size_t level);

// A complete solve of the input on the CPU: initialise unless the input
// continues from an existing map (which must then be whole), initial cost,
// pm_iterations black/red propagations, in the schedule of the plan; the map
// is read back like the back ends do (flags from the mask or the rays).
cumvs::DepthMap cpuSolve(const cumvs::internal::SolveInput& input, const cumvs::DepthMemoryPlan& plan,
                         std::uint32_t pm_iterations);

// Fraction of admitted pixels with a true surface whose solved depth lies
// within `relative` of the truth.
double fractionNearTruth(const cumvs::DepthMap& map, const std::vector<float>& truth, double relative);

}  // namespace cumvs_test
