#pragma once

// Solve input preparation: one depth problem at one level turned into the
// kernels' terms (the kernel scene and parameters, the views and the maps the
// back end uploads), and the bearing cache, the per-pixel rays at unit depth
// that replace the inverse intrinsics when a native fisheye camera takes
// part in the run. Computed on the host in double precision and handed over
// in single precision; every value must survive that conversion finite.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "algorithms/mvs/cumvs/depth_map.h"
#include "algorithms/mvs/cumvs/depth_memory_plan.h"
#include "algorithms/mvs/cumvs/internal/kernel_interface.h"

namespace kestrivan::algorithms::mvs::cumvs {

// [level][view]: 3 floats per pixel, the camera-frame point of the pixel's
// centre at depth 1 (Frame rays have z = 1, fisheye rays unit length), or
// (0, 0, 0) where the view's mask excludes the pixel.
using BearingCache = std::vector<std::vector<std::vector<float>>>;

// The bearing cache of every view of every level (the run needs it when some
// view of some level is not Frame, and then for all views). Nothing when a
// stop is requested; it is honoured before each row. Logs one
// "stage=native_bearing_cache" line per view.
std::optional<BearingCache> buildBearingCache(std::span<const DepthLevel> levels, std::stop_token stop,
                                              const std::function<void(std::string_view)>& log);

namespace internal {

struct SolveInput {
    KernelScene scene;
    KernelParams params;
    // The reference first, then the sources in problem order.
    std::vector<const DepthView*> views;
    // Parallel to views: the reference's current map (not read by the back
    // ends), then each source's current map.
    std::vector<const DepthMap*> source_maps;
    // The reference's map when the solve continues from it, else null.
    const DepthMap* existing = nullptr;
    // The reference's bearing cache entry, or empty.
    std::span<const float> reference_rays;
};

// Problem `problem` of a level during pass `pass` (0 photometric, later
// passes geometric), with the driver's current maps (one per view of the
// level) and the reference's bearing cache entry: empty for a classic scene
// (every view of the run Frame), else the native scene's reference rays.
// Classic scenes carry pixel-to-pixel homography parts between reference and
// source, native scenes the rigid motions between their camera frames.
SolveInput prepare(const DepthLevel& level, const DepthProblem& problem, const DepthEstimatorOptions& options,
                   std::uint32_t pass, const std::vector<DepthMap>& maps, std::span<const float> reference_rays,
                   const DepthMap* existing);

}  // namespace internal
}  // namespace kestrivan::algorithms::mvs::cumvs
