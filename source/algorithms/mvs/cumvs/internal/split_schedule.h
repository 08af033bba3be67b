#pragma once

// Walks a raster in chunks of rows for the split schedules (both back ends).
// The scratch is split_stride x 269 words whatever the height of the raster.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "algorithms/mvs/cumvs/depth_memory_plan.h"
#include "algorithms/mvs/cumvs/internal/kernel_interface.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::cumvs::internal {

template <typename Fn>
void forEachSplitChunk(const DepthMemoryPlan& plan, const KernelParams& p, std::uint32_t color, Fn&& fn) {
    RASSERT(color <= 1 && p.width > 0 && p.height > 0 && plan.split_chunk_rows > 0 && plan.split_chunk_rows <= plan.maximum_height && std::size_t(p.width) <= plan.maximum_width && std::size_t(p.height) <= plan.maximum_height, color, p.width, p.height, plan.split_chunk_rows);
    // Chunks never overlap and cover every row once; the last may be shorter.
    for (std::uint64_t first = 0; first < static_cast<std::uint64_t>(p.height); first += plan.split_chunk_rows) {
        const std::uint64_t rows =
            std::min<std::uint64_t>(plan.split_chunk_rows, static_cast<std::uint64_t>(p.height) - first);
        // Each pixel slot of one colour in the chunk needs its scratch entry.
        RASSERT(std::size_t((p.width + 1) / 2) * rows <= plan.split_stride, rows, plan.split_stride);
        fn(SplitDispatch{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(rows), color,
                         static_cast<std::uint32_t>(plan.split_offset), static_cast<std::uint32_t>(plan.split_stride)});
    }
}

// The split photo/geometry sequence of one chunk: all four passes, in order.
template <typename PhotoPropagation, typename GeometryPropagation, typename PhotoRefinement,
          typename GeometryRefinement>
void runSplitPhotoGeometry(const SplitDispatch& q, PhotoPropagation&& photo_propagation,
                           GeometryPropagation&& geometry_propagation, PhotoRefinement&& photo_refinement,
                           GeometryRefinement&& geometry_refinement) {
    photo_propagation(q);
    geometry_propagation(q);
    photo_refinement(q);
    geometry_refinement(q);
}

// The name the driver prints in its " kernel_schedule=" field.
inline const char* kernelScheduleName(DepthKernelSchedule schedule) {
    switch (schedule) {
        case DepthKernelSchedule::Monolithic: return "monolithic";
        case DepthKernelSchedule::SplitPhotoGeometry: return "split_photo_geometry";
        case DepthKernelSchedule::SplitSingleSource: return "split_single_source";
    }
    return "unknown";
}

// The memory plan sizes the scene block and the scratch with the kernels' own
// record sizes.
static_assert(kKernelSceneBytes == sizeof(KernelScene) && kSplitWordsPerPixel == CUMVS_SPLIT_WORDS);

}  // namespace kestrivan::algorithms::mvs::cumvs::internal
