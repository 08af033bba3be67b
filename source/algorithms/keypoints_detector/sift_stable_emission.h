#pragma once

// Stable emission: compaction in tiles of 256 input slots whose output
// offsets the host computes from per-tile counts, so compacted records keep
// the raster order of their source and runs are repeatable.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "algorithms/keypoints_detector/sift_execution_policy.h"

namespace kestrivan::algorithms {

inline constexpr std::size_t kSiftStableTileSlots = 256U;

// Sizes of the tile tables, fixed per preallocation; all zero under the
// legacy emission order.
struct SiftStableEmissionPlan {
    std::uint64_t maximumInputSlots = 0;       // 4 x max_width x max_height
    std::uint64_t maximumTiles = 0;            // siftCompactTiles(maximumInputSlots)
    std::uint64_t hostTilePayloadBytes = 0;    // one 32-bit count and one offset per tile
    std::uint64_t deviceTilePayloadBytes = 0;  // the same on the device
};

// ceil(input_count / 256): tile t covers input slots [256 t, 256 t + 256).
[[nodiscard]] constexpr std::size_t siftCompactTiles(std::size_t input_count) noexcept {
    return (input_count >> 8U) + ((input_count & 0xFFU) != 0U ? 1U : 0U);
}

// The plan of the policy's order for images up to max_width x max_height.
// Four input slots per pixel, and six 32-bit fields per refined record must
// stay addressable with int indices: max_width <= 89,478,485 / max_height.
SiftStableEmissionPlan planSiftStableEmission(const SiftExecutionPolicy& policy, std::size_t max_width,
                                              std::size_t max_height);

// Exclusive prefix sum of the per-tile counts into `offsets`. Every count
// must fit its tile's slots and all of them must add up to exactly
// `expectedTotal`, the total that the row counters found: a mismatch means
// the device counted differently than it will scatter.
void buildSiftStableTileOffsets(std::span<const std::int32_t> counts, std::span<std::int32_t> offsets,
                                std::size_t inputCount, std::int32_t expectedTotal);

// The back end's plan line ("stage=sift_emission_plan backend=... \n").
std::string siftEmissionPlanLine(std::string_view backend, const SiftStableEmissionPlan& plan,
                                 std::int32_t histogram);

}  // namespace kestrivan::algorithms
