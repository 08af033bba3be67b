#pragma once

// The cut of sparse alignment points to a budget of initial splats: no cut
// when they fit, otherwise deterministic Poisson-disk thinning from a
// spacing of the bounding box, or an index stride when the box has no
// usable size. Kept points are copied unchanged, in input order.

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_sparse_point.h"

namespace kestrivan::algorithms::gaussian_splatting {

struct SparseInitializationSimplificationResult {
    bool simplified = false;
    bool canceled = false;  // points then empty
    float initial_spacing = 0.0F;  // diagonal / cbrt(n); 0 without thinning
    float selected_minimum_distance = 0.0F;
    std::uint64_t retained_stable_id_ordered_hash = 0;  // 0 without a cut
    std::uint32_t attempts = 0;  // thinning passes
    std::vector<GaussianSplatSparsePoint> points;
};

// `cancel_requested` may be empty; true stops the work with no points.
SparseInitializationSimplificationResult simplifyGaussianSplatSparseInitialization(
    std::span<const GaussianSplatSparsePoint> points, std::uint32_t maximum_splats, std::uint32_t seed,
    const std::function<bool()>& cancel_requested);

// Order-sensitive hash of the source rows of the kept points: start
// 0x14650fb0739d0383, then hash = (hash ^ row) * 0x100000001b3 per row.
std::uint64_t orderedIdHash(std::span<const GaussianSplatSparsePoint> kept, const std::vector<std::uint64_t>& rows);

}  // namespace kestrivan::algorithms::gaussian_splatting
