// Stage 095: every kept slot to its tile's offset plus its rank inside the
// tile, so kept items keep their input order (flag levels in raster order,
// refined records in candidate order).

#include "algorithms/keypoints_detector/cu/sift_stable_compact.cuh"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {
namespace {

template <bool Refined>
__global__ void stable_compact_scatter(const std::uint8_t* flags,
                                       const kernel_contract::RefinedKeypointRecord* records,
                                       const std::int32_t* tile_offsets,
                                       kernel_contract::PackedCandidate* candidates_out,
                                       kernel_contract::RefinedKeypointRecord* records_out,
                                       kernel_contract::StableCompactParameters parameters) {
    __shared__ int scan[sift_launch::kStableTileSize];
    const long long slot = static_cast<long long>(blockIdx.x) * sift_launch::kStableTileSize + threadIdx.x;
    const int keep = stableKeep<Refined>(flags, records, slot, parameters);
    const int rank = stableTileInclusiveScan(scan, keep);
    if (keep == 0) {
        return;
    }
    const long long destination = static_cast<long long>(tile_offsets[blockIdx.x]) + rank - 1;
    if constexpr (Refined) {
        records_out[destination] = records[slot];
    } else {
        candidates_out[destination] = sift_math::stableFlagCandidate(slot, parameters.width, flags[slot]);
    }
}

}  // namespace

void stableCompactScatter(const std::uint8_t* flags, const kernel_contract::RefinedKeypointRecord* records,
                          const std::int32_t* tile_offsets, kernel_contract::PackedCandidate* candidates_out,
                          kernel_contract::RefinedKeypointRecord* records_out,
                          kernel_contract::StableCompactParameters parameters) {
    const sift_launch::LaunchShape shape = sift_launch::stableCompactLaunch(parameters.count);
    if (shape.blocks == 0) {
        return;
    }
    if (parameters.input == kernel_contract::Input::Refined) {
        stable_compact_scatter<true><<<shape.blocks, shape.threads>>>(flags, records, tile_offsets, candidates_out,
                                                                      records_out, parameters);
    } else {
        stable_compact_scatter<false><<<shape.blocks, shape.threads>>>(flags, records, tile_offsets,
                                                                       candidates_out, records_out, parameters);
    }
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
