#pragma once

// Plans of the renderers' intersection arrays: how many splat-tile
// intersections to preallocate from the sparse-point visibility of the
// alignment, and how the two tile-sort key arrays share one arena with the
// combined backward workspace of training.

#include <cstddef>
#include <cstdint>
#include <string>

#include "algorithms/gaussian_splatting/gaussian_splat_vram_mode.h"

namespace kestrivan::algorithms::gaussian_splatting {

// How the alignment's final sparse points are seen by its cameras. When
// `available` is false the other fields are not read.
struct GaussianSplatSparseVisibility {
    bool available = false;
    std::uint64_t total_visible_3d_points = 0;
    std::uint64_t maximum_camera_visible_3d_points = 0;
    // maximum_camera_visible_3d_points / total_visible_3d_points
    double maximum_camera_visible_fraction = 0.0;
    std::string maximum_camera_image_id;
};

struct GaussianSplatIntersectionCapacityPlan {
    bool available = false;
    std::uint64_t total_visible_3d_points = 0;
    std::uint64_t maximum_camera_visible_3d_points = 0;
    double maximum_camera_visible_fraction = 0.0;
    std::string maximum_camera_image_id;
    double visibility_safety_multiplier = 1.0;
    std::uint32_t maximum_splats = 0;
    std::uint32_t image_width = 0;
    std::uint32_t image_height = 0;
    // ceil(width / 16) x ceil(height / 16)
    std::uint64_t maximum_tiles = 0;
    // 16 in VRAM modes 1 and 2, 96 in modes 0, 3 and 4.
    std::uint64_t estimated_tiles_per_visible_splat = 0;
    std::uint64_t estimated_maximum_visible_splats = 0;
    std::uint64_t estimated_intersections = 0;
    // estimated_intersections < 2^32 (true without visibility).
    bool renderer_u32_supported = true;
};

// The splats one view may see: the budget times the largest share of points
// one camera sees, widened by the multiplier, capped at the budget and
// rounded up; times the assumed tiles per visible splat.
GaussianSplatIntersectionCapacityPlan makeGaussianSplatIntersectionCapacityPlan(
    std::uint32_t maximum_splats, std::uint32_t image_width, std::uint32_t image_height,
    const GaussianSplatSparseVisibility& visibility, GaussianSplatVramMode vram_mode,
    double visibility_safety_multiplier);

// The multiplier both renderers pass when they prepare their capacity.
inline constexpr double kGaussianSplatVisibilitySafetyMultiplier = 1.5;

struct GaussianSplatInitialIntersectionCapacity {
    // 0: no estimate; the arrays are sized exactly from each render's
    // prefix sum of tile counts, growing only.
    std::uint64_t capacity = 0;
    // "none", "visibility_unavailable_exact_prefix" or
    // "estimate_exceeds_u32_exact_prefix", as the capacity log names it.
    const char* fallback = "none";
};

// ceil(reserve_scale x estimated intersections), in [1, 2^32 - 1], when the
// plan has a visibility estimate that fits the renderers' 32-bit counts.
GaussianSplatInitialIntersectionCapacity gaussianSplatInitialIntersectionCapacity(
    const GaussianSplatIntersectionCapacityPlan& plan, double initial_intersection_reserve_scale);

// Backward lanes per splat of training's combined workspace.
inline constexpr std::uint64_t kGaussianSplatBackwardCombinedLanes = 10;

// Counts in 32-bit elements unless named bytes. The arena holds the first
// keys at 0 and the second keys at second_key_offset; the combined backward
// workspace reuses it from 0, since only one role is live at a time. The two
// value arrays follow the arena.
struct GaussianSplatTileBackwardArenaPlan {
    std::uint64_t intersection_capacity = 0;
    std::uint64_t combined_backward_elements = 0;
    // intersection_capacity rounded up to a multiple of 16.
    std::uint64_t second_key_offset = 0;
    std::uint64_t key_pair_arena_elements = 0;
    std::uint64_t total_elements = 0;
    std::uint64_t total_bytes = 0;
};

GaussianSplatTileBackwardArenaPlan makeGaussianSplatTileBackwardArenaPlan(std::uint32_t maximum_splats,
                                                                          std::size_t intersection_capacity,
                                                                          bool combined_backward_workspace);

} // namespace kestrivan::algorithms::gaussian_splatting
