#include "algorithms/gaussian_splatting/renderer/gaussian_splat_intersection_capacity.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {

GaussianSplatIntersectionCapacityPlan makeGaussianSplatIntersectionCapacityPlan(
    std::uint32_t maximum_splats, std::uint32_t image_width, std::uint32_t image_height,
    const GaussianSplatSparseVisibility& visibility, GaussianSplatVramMode vram_mode,
    double visibility_safety_multiplier) {
    RASSERT(maximum_splats > 0U && image_width > 0U && image_height > 0U && isValidGaussianSplatVramMode(vram_mode),
            maximum_splats, image_width, image_height, vram_mode);
    RASSERT(std::isfinite(visibility_safety_multiplier) && visibility_safety_multiplier >= 1.0,
            visibility_safety_multiplier);
    RASSERT(!visibility.available ||
                (visibility.total_visible_3d_points > 0U &&
                 visibility.maximum_camera_visible_3d_points <= visibility.total_visible_3d_points &&
                 std::isfinite(visibility.maximum_camera_visible_fraction) &&
                 visibility.maximum_camera_visible_fraction >= 0.0 &&
                 visibility.maximum_camera_visible_fraction <= 1.0 &&
                 std::abs(visibility.maximum_camera_visible_fraction -
                          static_cast<double>(
                              visibility.maximum_camera_visible_3d_points) /
                              static_cast<double>(
                                  visibility.total_visible_3d_points)) <=
                     8.0 * std::numeric_limits<double>::epsilon() &&
                 !visibility.maximum_camera_image_id.empty()),
            visibility.available, visibility.total_visible_3d_points, visibility.maximum_camera_visible_3d_points,
            visibility.maximum_camera_visible_fraction, visibility.maximum_camera_image_id);

    GaussianSplatIntersectionCapacityPlan result;
    result.available = visibility.available;
    result.total_visible_3d_points = visibility.total_visible_3d_points;
    result.maximum_camera_visible_3d_points = visibility.maximum_camera_visible_3d_points;
    result.maximum_camera_visible_fraction = visibility.maximum_camera_visible_fraction;
    result.maximum_camera_image_id = visibility.maximum_camera_image_id;
    result.visibility_safety_multiplier = visibility_safety_multiplier;
    result.maximum_splats = maximum_splats;
    result.image_width = image_width;
    result.image_height = image_height;
    result.maximum_tiles = ((static_cast<std::uint64_t>(image_width) + 15U) / 16U) *
                           ((static_cast<std::uint64_t>(image_height) + 15U) / 16U);
    // The compressed production modes train with bounded splat footprints.
    result.estimated_tiles_per_visible_splat =
        vram_mode == GaussianSplatVramMode::Compressed || vram_mode == GaussianSplatVramMode::StrongCompressed ? 16U
                                                                                                             : 96U;
    result.estimated_maximum_visible_splats = 0;
    result.estimated_intersections = 0;
    result.renderer_u32_supported = true;
    if (!visibility.available) {
        return result;
    }

    // Extended precision keeps F x points exact for every u32 budget and
    // 64-bit point count of practical size.
    long double estimated_visible = static_cast<long double>(maximum_splats) *
                                    static_cast<long double>(visibility.maximum_camera_visible_3d_points) *
                                    static_cast<long double>(visibility_safety_multiplier) /
                                    static_cast<long double>(visibility.total_visible_3d_points);
    estimated_visible = std::min(estimated_visible, static_cast<long double>(maximum_splats));
    estimated_visible = std::ceil(estimated_visible);
    RASSERT(std::isfinite(estimated_visible) && estimated_visible >= 0.0L && estimated_visible <= maximum_splats,
            maximum_splats, visibility.maximum_camera_visible_fraction, visibility_safety_multiplier,
            estimated_visible);
    result.estimated_maximum_visible_splats = static_cast<std::uint64_t>(estimated_visible);
    RASSERT(result.estimated_maximum_visible_splats == 0U ||
                result.estimated_tiles_per_visible_splat <=
                    std::numeric_limits<std::uint64_t>::max() / result.estimated_maximum_visible_splats,
            result.estimated_maximum_visible_splats, result.estimated_tiles_per_visible_splat);
    result.estimated_intersections =
        result.estimated_maximum_visible_splats * result.estimated_tiles_per_visible_splat;
    result.renderer_u32_supported = result.estimated_intersections < (std::uint64_t{1} << 32);
    return result;
}

GaussianSplatInitialIntersectionCapacity gaussianSplatInitialIntersectionCapacity(
    const GaussianSplatIntersectionCapacityPlan& plan, double initial_intersection_reserve_scale) {
    RASSERT(std::isfinite(initial_intersection_reserve_scale) && initial_intersection_reserve_scale > 0.0,
            initial_intersection_reserve_scale);
    if (!plan.available) {
        return {0, "visibility_unavailable_exact_prefix"};
    }
    if (!plan.renderer_u32_supported) {
        return {0, "estimate_exceeds_u32_exact_prefix"};
    }
    const long double scaled = std::ceil(static_cast<long double>(initial_intersection_reserve_scale) *
                                         static_cast<long double>(plan.estimated_intersections));
    RASSERT(scaled >= 1.0L && scaled <= static_cast<long double>(
                                             std::numeric_limits<std::uint32_t>::max()),
            plan.estimated_intersections, initial_intersection_reserve_scale, scaled);
    return {static_cast<std::uint64_t>(scaled), "none"};
}

GaussianSplatTileBackwardArenaPlan makeGaussianSplatTileBackwardArenaPlan(std::uint32_t maximum_splats,
                                                                          std::size_t intersection_capacity,
                                                                          bool combined_backward_workspace) {
    constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();
    RASSERT(intersection_capacity <= kSizeMax / 2U, intersection_capacity);
    RASSERT(maximum_splats <= kSizeMax / kGaussianSplatBackwardCombinedLanes, maximum_splats);
    GaussianSplatTileBackwardArenaPlan result;
    result.intersection_capacity = intersection_capacity;
    result.combined_backward_elements =
        combined_backward_workspace ? kGaussianSplatBackwardCombinedLanes * maximum_splats : 0U;
    // The second key array starts on a 64-byte boundary of the arena.
    result.second_key_offset = (static_cast<std::uint64_t>(intersection_capacity) + 15U) / 16U * 16U;
    RASSERT(result.second_key_offset <= kSizeMax - intersection_capacity, result.second_key_offset,
            intersection_capacity);
    result.key_pair_arena_elements =
        std::max<std::uint64_t>(result.second_key_offset + intersection_capacity, result.combined_backward_elements);
    const std::size_t retained_value_elements = 2U * intersection_capacity;
    RASSERT(retained_value_elements <= std::numeric_limits<std::size_t>::max() - result.key_pair_arena_elements &&
                retained_value_elements + result.key_pair_arena_elements <=
                    std::numeric_limits<std::uint64_t>::max() / sizeof(std::uint32_t),
            retained_value_elements, result.key_pair_arena_elements);
    result.total_elements = result.key_pair_arena_elements + retained_value_elements;
    result.total_bytes = result.total_elements * sizeof(std::uint32_t);
    return result;
}

} // namespace kestrivan::algorithms::gaussian_splatting
