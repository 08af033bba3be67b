#include "algorithms/keypoints_detector/cuda/cuda_sift_stable_scatter.h"

#include "algorithms/keypoints_detector/cuda/cuda_sift_kernels.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {

namespace {

std::size_t compactTiles(std::size_t count) {
    return (count >> 8U) + ((count & 0xFFU) != 0U ? 1U : 0U);
}

struct StablePlanLimits {
    std::uint64_t maximumInputSlots;
};

std::size_t bufferBytes(const CudaDeviceBuffer* buffer) {
    return buffer != nullptr && buffer->ptr != nullptr ? buffer->bytes : 0U;
}

// Null for a missing buffer: an output nobody writes (expected 0) may be absent.
template <typename T>
T* pointerOf(const CudaDeviceBuffer* buffer) {
    return buffer != nullptr ? buffer->as<T>() : nullptr;
}

}  // namespace

void stableScatter(const CudaStableScatterWorkspace& workspace, const CudaDeviceBuffer* flags,
                   kernel_contract::StableCompactParameters params, std::int32_t expected) {
    using kernel_contract::Input;
    const StablePlanLimits stable_plan{workspace.maximum_input_slots};
    RASSERT((params.input==Input::Flags || params.input==Input::Refined) && params.count>0 && params.width>0 && params.height>0 && static_cast<std::size_t>(params.count)<=stable_plan.maximumInputSlots,
            static_cast<std::int32_t>(params.input), params.count, params.width, params.height,
            stable_plan.maximumInputSlots);

    const std::span<std::int32_t> host_stable_counts = workspace.host_stable_counts;
    const std::span<std::int32_t> host_stable_offsets = workspace.host_stable_offsets;
    const std::size_t tiles = compactTiles(static_cast<std::size_t>(params.count));
    const std::size_t count = static_cast<std::size_t>(params.count);
    const bool flags_input = params.input == Input::Flags;
    const std::size_t stable_tile_counts_bytes = bufferBytes(workspace.stable_tile_counts);
    const std::size_t stable_tile_offsets_bytes = bufferBytes(workspace.stable_tile_offsets);
    const std::size_t flags_bytes = bufferBytes(flags);
    const std::size_t candidates_bytes = bufferBytes(workspace.candidates);
    const std::size_t refined_float_bytes = bufferBytes(workspace.refined_float);
    const std::size_t refined_compact_bytes = bufferBytes(workspace.refined_compact);
    const std::size_t expected_slots = expected >= 0 ? static_cast<std::size_t>(expected) : 0U;
    const std::size_t level_pixels = static_cast<std::size_t>(params.width) * static_cast<std::size_t>(params.height);
    RASSERT(tiles<=host_stable_counts.size() && tiles<=host_stable_offsets.size() && tiles*4U<=stable_tile_counts_bytes && tiles*4U<=stable_tile_offsets_bytes && expected>=0 && expected<=params.count && (flags_input ? (count<=level_pixels && flags_bytes>=count && candidates_bytes>=expected_slots*sizeof(kernel_contract::PackedCandidate)) : (refined_float_bytes>=count*sizeof(kernel_contract::RefinedKeypointRecord) && refined_compact_bytes>=expected_slots*sizeof(kernel_contract::RefinedKeypointRecord))),
            tiles, expected);
    RASSERT(workspace.build_offsets != nullptr);

    const std::span<std::int32_t> counts = host_stable_counts.first(tiles);
    const std::span<std::int32_t> offsets = host_stable_offsets.first(tiles);
    const auto* flag_bytes = flags_input ? pointerOf<const std::uint8_t>(flags) : nullptr;
    const auto* records =
        flags_input ? nullptr : pointerOf<const kernel_contract::RefinedKeypointRecord>(workspace.refined_float);

    stableTileCounts(flag_bytes, records, workspace.stable_tile_counts->as<std::int32_t>(), params);
    sync_device();
    copy_to_host(counts.data(), workspace.stable_tile_counts->ptr, tiles * sizeof(std::int32_t));
    workspace.build_offsets(counts, offsets, count, expected);
    copy_to_device(workspace.stable_tile_offsets->ptr, offsets.data(), tiles * sizeof(std::int32_t));
    stableCompactScatter(flag_bytes, records, workspace.stable_tile_offsets->as<const std::int32_t>(),
                         flags_input ? pointerOf<kernel_contract::PackedCandidate>(workspace.candidates) : nullptr,
                         flags_input ? nullptr
                                     : pointerOf<kernel_contract::RefinedKeypointRecord>(workspace.refined_compact),
                         params);
    sync_device();
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
