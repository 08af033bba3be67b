#include "algorithms/keypoints_detector/sift_stable_emission.h"

#include <algorithm>
#include <limits>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {

SiftStableEmissionPlan planSiftStableEmission(const SiftExecutionPolicy& policy, std::size_t max_width,
                                              std::size_t max_height) {
    SiftStableEmissionPlan plan;
    if (policy.emission != SiftEmissionOrder::StableSourceRaster) {
        return plan;
    }
    const std::size_t width = max_width;
    const std::size_t height = max_height;
    // The largest int over the six 32-bit fields of a refined record.
    const std::size_t limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()) / 6U;
    RASSERT(width > 0U && height > 0U && width <= limit / 4U / height, width, height, limit);
    plan.maximumInputSlots = 4U * width * height;
    plan.maximumTiles = siftCompactTiles(plan.maximumInputSlots);
    plan.hostTilePayloadBytes = 8U * plan.maximumTiles;
    plan.deviceTilePayloadBytes = 8U * plan.maximumTiles;
    return plan;
}

void buildSiftStableTileOffsets(std::span<const std::int32_t> counts, std::span<std::int32_t> offsets,
                                std::size_t inputCount, std::int32_t expectedTotal) {
    RASSERT(inputCount <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                counts.size() == siftCompactTiles(inputCount) && offsets.size() == counts.size() &&
                expectedTotal >= 0 && static_cast<std::size_t>(expectedTotal) <= inputCount,
            inputCount, counts.size(), offsets.size(), expectedTotal);
    std::int32_t sum = 0;
    for (std::size_t t = 0; t < counts.size(); ++t) {
        const std::size_t capacity = std::min(kSiftStableTileSlots, inputCount - kSiftStableTileSlots * t);
        const std::int32_t value = counts[t];
        RASSERT(value >= 0 && static_cast<std::size_t>(value) <= capacity && value <= expectedTotal - sum, t, value,
                capacity, sum, expectedTotal);
        offsets[t] = sum;
        sum += value;
    }
    RASSERT(sum == expectedTotal, sum, expectedTotal);
}

std::string siftEmissionPlanLine(std::string_view backend, const SiftStableEmissionPlan& plan,
                                 std::int32_t histogram) {
    std::string line = "stage=sift_emission_plan backend=";
    line += backend;
    line += " seed=2391 policy=stable_source_raster max_input_slots=";
    line += std::to_string(plan.maximumInputSlots);
    line += " max_tiles=";
    line += std::to_string(plan.maximumTiles);
    line += " host_tile_payload_bytes=";
    line += std::to_string(plan.hostTilePayloadBytes);
    line += " device_tile_payload_bytes=";
    line += std::to_string(plan.deviceTilePayloadBytes);
    line += " shared_bytes=1024 legacy_default=1 histogram=";
    line += std::to_string(histogram);
    line += '\n';
    return line;
}

}  // namespace kestrivan::algorithms
