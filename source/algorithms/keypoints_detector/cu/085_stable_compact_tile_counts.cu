// Stage 085: the number of kept slots of every 256-slot tile, for the stable
// (order-preserving) compaction of a flag level or of refined records.

#include "algorithms/keypoints_detector/cu/sift_stable_compact.cuh"

namespace kestrivan::algorithms::keypoints_detector::cuda_sift {
namespace {

template <bool Refined>
__global__ void stable_tile_counts(const std::uint8_t* flags, const kernel_contract::RefinedKeypointRecord* records,
                                   std::int32_t* tile_counts, kernel_contract::StableCompactParameters parameters) {
    __shared__ int scan[sift_launch::kStableTileSize];
    const long long slot = static_cast<long long>(blockIdx.x) * sift_launch::kStableTileSize + threadIdx.x;
    const int keep = stableKeep<Refined>(flags, records, slot, parameters);
    stableTileInclusiveScan(scan, keep);
    if (threadIdx.x == 0) {
        tile_counts[blockIdx.x] = scan[sift_launch::kStableTileSize - 1];
    }
}

}  // namespace

void stableTileCounts(const std::uint8_t* flags, const kernel_contract::RefinedKeypointRecord* records,
                      std::int32_t* tile_counts, kernel_contract::StableCompactParameters parameters) {
    const sift_launch::LaunchShape shape = sift_launch::stableCompactLaunch(parameters.count);
    if (shape.blocks == 0) {
        return;
    }
    if (parameters.input == kernel_contract::Input::Refined) {
        stable_tile_counts<true><<<shape.blocks, shape.threads>>>(flags, records, tile_counts, parameters);
    } else {
        stable_tile_counts<false><<<shape.blocks, shape.threads>>>(flags, records, tile_counts, parameters);
    }
}

}  // namespace kestrivan::algorithms::keypoints_detector::cuda_sift
