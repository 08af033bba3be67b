#pragma once

// Per-match test of the approximate grid cluster filter, shared by the CUDA
// kernel and the host (tests and the CPU reference run these very
// functions). For a match, the five matches whose points lie nearest to its
// point are searched in a square window of grid cells around it, once in
// each image; its support is the number of matches found in both lists.
//
// Compiles as C++17 for nvcc and as C++20 for the host.

#include <cmath>
#include <cstdint>

#include "base/gpu/hamming_cluster_filter_types.h"

#if defined(__CUDACC__)
#define KESTRIVAN_CLUSTER_HD __host__ __device__
#else
#define KESTRIVAN_CLUSTER_HD
#endif

namespace kestrivan::base::gpu::cuda_detail {

constexpr std::uint32_t kNoClusterNeighbour = 0xFFFFFFFFU;
// The CUDA kernel starts its slots at the largest finite float; the Vulkan
// programs (and their CPU reference) at 1e30, so farther points never enter.
constexpr float kCudaClusterSlotStart = 3.4028235e38F;
constexpr float kVulkanClusterSlotStart = 1.0e30F;

struct NearestFive {
    float distance[kClusterNeighborCount];
    std::uint32_t index[kClusterNeighborCount];
};

KESTRIVAN_CLUSTER_HD inline void resetNearestFive(NearestFive& slots, float start_distance) {
    for (int k = 0; k < kClusterNeighborCount; ++k) {
        slots.distance[k] = start_distance;
        slots.index[k] = kNoClusterNeighbour;
    }
}

// A candidate enters only when strictly nearer than the fifth slot, before
// the first slot that is strictly farther: of equal distances the one found
// first keeps the earlier slot.
KESTRIVAN_CLUSTER_HD inline void offerNearestFive(NearestFive& slots, float distance, std::uint32_t index) {
    if (!(distance < slots.distance[kClusterNeighborCount - 1])) {
        return;
    }
    int position = kClusterNeighborCount - 1;
    while (position > 0 && slots.distance[position - 1] > distance) {
        slots.distance[position] = slots.distance[position - 1];
        slots.index[position] = slots.index[position - 1];
        --position;
    }
    slots.distance[position] = distance;
    slots.index[position] = index;
}

// Cell of a query coordinate: truncation toward zero of coordinate / cell
// size (32-bit float division), clamped into 0..extent-1. Clamped before the
// conversion, so coordinates far outside the image stay defined.
KESTRIVAN_CLUSTER_HD inline std::int32_t clusterQueryCell(float coordinate, float cell_size, std::int32_t extent) {
    const float scaled = coordinate / cell_size;
    if (!(scaled > 0.0F)) {
        return 0;  // negative, zero or NaN
    }
    if (scaled >= static_cast<float>(extent)) {
        return extent - 1;
    }
    const std::int32_t cell = static_cast<std::int32_t>(scaled);
    return cell < extent ? cell : extent - 1;
}

// The squared distance as the CUDA kernel forms it: the y square first, the
// x square added by one fused multiply-add.
KESTRIVAN_CLUSTER_HD inline float clusterDistanceFused(float dx, float dy) { return fmaf(dx, dx, dy * dy); }

// The squared distance as the Vulkan programs form it: two products, one sum.
KESTRIVAN_CLUSTER_HD inline float clusterDistanceSeparate(float dx, float dy) {
    const float x2 = dx * dx;
    const float y2 = dy * dy;
    return x2 + y2;
}

// One image's view of a job: its points (job-relative index 0 is the job's
// first point), grid and cell size.
struct ClusterImageView {
    const ClusterMatchPoint* points;
    const std::uint32_t* cell_offsets;
    const std::uint32_t* cell_counts;
    const std::uint32_t* indices;
    std::int32_t grid_width;
    std::int32_t grid_height;
    float cell_size;
};

// The five nearest matches to `query` in the window of (2r + 1)^2 cells
// around its cell, rows outer and columns inner, entries of a cell in
// index order. The query's own match is a candidate like any other.
KESTRIVAN_CLUSTER_HD inline void searchNearestFive(const ClusterImageView& image, ClusterMatchPoint query,
                                                   std::int32_t cell_radius, float start_distance, bool fused,
                                                   NearestFive& slots) {
    resetNearestFive(slots, start_distance);
    const std::int32_t column = clusterQueryCell(query.x, image.cell_size, image.grid_width);
    const std::int32_t row = clusterQueryCell(query.y, image.cell_size, image.grid_height);
    for (std::int32_t dy = -cell_radius; dy <= cell_radius; ++dy) {
        const std::int64_t y = static_cast<std::int64_t>(row) + dy;
        if (y < 0 || y >= image.grid_height) {
            continue;
        }
        for (std::int32_t dx = -cell_radius; dx <= cell_radius; ++dx) {
            const std::int64_t x = static_cast<std::int64_t>(column) + dx;
            if (x < 0 || x >= image.grid_width) {
                continue;
            }
            const std::uint64_t cell = static_cast<std::uint64_t>(y) * static_cast<std::uint64_t>(image.grid_width) +
                                       static_cast<std::uint64_t>(x);
            const std::uint32_t first = image.cell_offsets[cell];
            const std::uint32_t count = image.cell_counts[cell];
            for (std::uint32_t k = 0; k < count; ++k) {
                const std::uint32_t j = image.indices[first + k];
                const ClusterMatchPoint p = image.points[j];
                const float ddx = p.x - query.x;
                const float ddy = p.y - query.y;
                const float d = fused ? clusterDistanceFused(ddx, ddy) : clusterDistanceSeparate(ddx, ddy);
                offerNearestFive(slots, d, j);
            }
        }
    }
}

// Filled slots of `a` whose match is also among the slots of `b`: 0..5.
KESTRIVAN_CLUSTER_HD inline std::uint32_t sharedNeighbourCount(const NearestFive& a, const NearestFive& b) {
    std::uint32_t support = 0;
    for (int i = 0; i < kClusterNeighborCount; ++i) {
        if (a.index[i] == kNoClusterNeighbour) {
            continue;
        }
        for (int k = 0; k < kClusterNeighborCount; ++k) {
            if (a.index[i] == b.index[k]) {
                ++support;
                break;
            }
        }
    }
    return support;
}

// The whole test of match i in one direction: image A is searched around
// the match's A point, image B around its B point.
KESTRIVAN_CLUSTER_HD inline bool clusterMatchPasses(const ClusterImageView& a, const ClusterImageView& b,
                                                    std::uint32_t i, std::int32_t cell_radius,
                                                    std::uint32_t min_support, float start_distance, bool fused) {
    NearestFive near_a;
    NearestFive near_b;
    searchNearestFive(a, a.points[i], cell_radius, start_distance, fused, near_a);
    searchNearestFive(b, b.points[i], cell_radius, start_distance, fused, near_b);
    return sharedNeighbourCount(near_a, near_b) >= min_support;
}

}  // namespace kestrivan::base::gpu::cuda_detail
