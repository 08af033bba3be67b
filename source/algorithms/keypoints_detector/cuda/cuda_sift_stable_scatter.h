#pragma once

// Order-preserving compaction of one flag level or of one batch of refined
// records on the device: per-tile counts (stage 085), exclusive tile offsets
// built on the host, then the scatter (stage 095). Flag levels come out in
// raster order, refined records in candidate order, the same on every run.

#include <cstddef>
#include <cstdint>
#include <span>

#include "algorithms/keypoints_detector/cuda/cuda_sift_device.h"
#include "algorithms/keypoints_detector/sift_kernel_contract.h"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {

// Turns per-tile counts into exclusive offsets and checks that they add up
// to the expected total (the stable emission's buildSiftStableTileOffsets).
using StableTileOffsetsBuilder = void (*)(std::span<const std::int32_t> counts, std::span<std::int32_t> offsets,
                                          std::size_t input_count, std::int32_t expected_total);

// The buffers of the back end that the compaction works with.
struct CudaStableScatterWorkspace {
    std::span<std::int32_t> host_stable_counts;
    std::span<std::int32_t> host_stable_offsets;
    CudaDeviceBuffer* stable_tile_counts = nullptr;
    CudaDeviceBuffer* stable_tile_offsets = nullptr;
    CudaDeviceBuffer* candidates = nullptr;       // PackedCandidate output of a flag level
    CudaDeviceBuffer* refined_float = nullptr;    // RefinedKeypointRecord input
    CudaDeviceBuffer* refined_compact = nullptr;  // RefinedKeypointRecord output
    std::uint64_t maximum_input_slots = 0;        // of the stable emission plan
    StableTileOffsetsBuilder build_offsets = nullptr;
};

// Compacts `params.count` slots (flag bytes of `flags`, or the records of
// refined_float) into candidates or refined_compact; `expected` is the number
// of kept slots the row counters found. The sizes of every buffer are checked
// before any device work (runtime checks); device failures throw the errors
// of the device helpers.
void stableScatter(const CudaStableScatterWorkspace& workspace, const CudaDeviceBuffer* flags,
                   kernel_contract::StableCompactParameters params, std::int32_t expected);

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
