#pragma once

// Deterministic Poisson thinning: keeps a subset of a cloud in which no two
// kept points are closer than a minimum distance, searching that distance
// so that the subset is as large as possible without exceeding a cap.
// Candidates are visited in a pseudo-random order fixed by their stable ids
// and a seed (SplitMix64 keys), so the same input and options give the same
// subset on every run. Kept points keep their values and their input order.
//
// The search: passes at growing distances (expansion) until one keeps at
// most the cap, then bisection between the last too-fine and the first
// admissible distance. With an exact cap a pass may stop as soon as it has
// accepted the cap; that subset is taken as it is.

#include <cstdint>
#include <functional>
#include <vector>

#include "algorithms/mvs/point_cloud/depth_cloud_point.h"

namespace kestrivan::algorithms::mvs::point_cloud {

struct PoissonThinningOptions {
    std::uint64_t maximum_points = 1;  // 1 .. 2^64 - 2
    std::uint32_t seed = 0;
    std::uint32_t bisection_iterations = 10;  // 0 .. 32
    std::uint32_t maximum_expansions = 16;    // 1 .. 32
    bool exact_cap = true;
    std::function<bool()> cancel_requested;
    std::function<void(std::uint64_t done, std::uint64_t total)> order_progress;     // total 1000
    std::function<void(std::uint64_t done, std::uint64_t total)> finalize_progress;  // total 1000
    std::function<void(std::uint64_t pass, std::uint64_t passes, std::uint64_t visited, std::uint64_t candidates)>
        pass_progress;
    std::function<void(std::uint64_t attempts)> attempt_finished;
};

struct PoissonThinningAttempt {
    float distance = 0.0F;
    std::uint64_t retained = 0;
    std::uint64_t visited = 0;
    std::uint64_t distance_checks = 0;
    std::uint64_t occupied_cells = 0;
    bool exact_stop = false;
};

struct PoissonThinningResult {
    bool thinning_applied = false;
    bool canceled = false;
    float distance = 0.0F;
    double keep_ratio = 0.0;
    bool exact_cap_requested = false;
    bool exact_cap_fast_path_used = false;
    std::uint64_t index_slots = 0;
    std::uint64_t index_bytes = 0;
    std::uint64_t stable_id_hash = 0;
    std::vector<DepthCloudPoint> points;
    std::vector<PoissonThinningAttempt> attempts;
};

// Thins to at most options.maximum_points, starting the distance search
// from initial_spacing scaled by sqrt(n / maximum_points).
PoissonThinningResult thinPoisson(std::vector<DepthCloudPoint> points,
                                  const PoissonThinningOptions& options,
                                  float initial_spacing);

// One pass at a fixed distance without a cap.
PoissonThinningResult thinPoissonAtDistance(std::vector<DepthCloudPoint> points,
                                            const PoissonThinningOptions& options,
                                            float distance);

// FNV-style hash of the stable ids, byte by byte from the least significant,
// from the start value 0x14650FB0739D0383. progress(done, n) after every
// 16384th point and the last.
std::uint64_t hashStableIds(const std::vector<DepthCloudPoint>& points,
                            const std::function<void(std::uint64_t done, std::uint64_t total)>& progress);

// Marks an empty slot or link of the thinning index, so clouds must hold
// fewer points.
inline constexpr std::uint32_t kEmptyPointIndex = 0xFFFFFFFFU;

// Slots of the thinning index for n points: the smallest power of two that
// is at least 2 and at least n + n / 3 + 1 (load at most three quarters);
// fails when that does not fit the 32-bit links.
std::uint64_t flatSpatialSlotCapacity(std::uint64_t point_capacity);

}  // namespace kestrivan::algorithms::mvs::point_cloud
