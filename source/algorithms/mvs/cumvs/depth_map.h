#pragma once

// The solved state of one view (depth, normal, matching cost and admission
// flag per pixel), the check every map read back or handed in must pass, the
// nearest-neighbour resampling between levels, and the diagnostics text with
// its ordered state hash, which lets two runs be compared bit for bit.

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/mvs/cumvs/depth_memory_plan.h"

namespace kestrivan::algorithms::mvs::cumvs {

// A default map (0 x 0, all empty) stands for a view without a map yet.
struct DepthMap {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<float> depth;      // width x height, row-major; 0 = no depth
    std::vector<float> normals;    // 3 per pixel; unit where the depth is positive
    std::vector<float> costs;      // empty or one per pixel
    std::vector<std::uint8_t> valid;  // empty or one per pixel; 0 = excluded by the view's mask
};

// The map matches the view's camera and holds canonical values: excluded
// pixels exactly zero, admitted pixels a finite positive depth, a unit
// normal and (when expected) a finite non-negative cost. Fails a runtime
// check otherwise.
void validateMap(const DepthMap& map, const DepthView& view, bool costs);

// Nearest-neighbour resampling to width x height: new pixel (x, y) takes old
// pixel (x w / W, y h / H). Costs are dropped; flags kept when present.
DepthMap resizeMap(const DepthMap& old, std::uint32_t width, std::uint32_t height);

// " pixels=... depth_min=... depth_max=... ordered_state_hash=... nonfinite=0
// excluded_pixels=... cost_scope=..." and, with costs, their mean, range and
// the count above the patch maximum. The hash is FNV-1a over whole 32-bit
// words (depths, then normals, then costs), not bytes.
std::string depthMapDiagnostics(const DepthMap& map);

}  // namespace kestrivan::algorithms::mvs::cumvs
