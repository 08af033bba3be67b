// CUDA kernels of guided tile Hamming matching.
//
// Both kernels run blocks of 128 threads seen as 8 groups of 16 lanes; lane l
// of a group stands for query l of a block of 16 queries. Groups cooperate
// only through shared memory and block barriers, never through warp
// intrinsics, so nothing depends on how lanes map to warps.

#include "base/gpu/hamming_guided_cuda_kernels.h"

#include <cuda_runtime.h>

namespace kestrivan::base::gpu::cuda_detail {
namespace {

constexpr std::uint32_t kGroups = static_cast<std::uint32_t>(kGuidedGroupsPerBlock);

// Merges a lane's local pair into the query's packed word. The merge is
// order independent (hamming_top2.h), so the final word does not depend on
// which lane wins a race.
__device__ void mergeIntoPackedWord(unsigned long long* word, const GuidedLocalPair& local) {
    unsigned long long seen = *reinterpret_cast<volatile unsigned long long*>(word);
    while (true) {
        const unsigned long long next = mergePackedTop2(seen, local.best_row, local.best_distance, local.second_row,
                                                        local.second_distance);
        if (next == seen) {
            return;
        }
        const unsigned long long previous = atomicCAS(word, seen, next);
        if (previous == seen) {
            return;
        }
        seen = previous;
    }
}

// The collect pass of one block of 16 queries over `tile_count` train tiles.
// Round r hands tile 8r + g to group g; every thread walks every round so the
// block barriers are reached by all. A group lists a tile when one of its
// lanes' circles holds a tile keypoint; listed tiles gather in the group's
// slice and go out 16 at a time with one atomic reservation.
// `emit(slot, tile)` writes one record of the group's query block.
template <typename Emit>
__device__ void collectBlockTiles(float query_x, float query_y, float query_r2, std::uint32_t tile_count,
                                  const GuidedTrainTileAabb* tile_bounds, const CudaKeypoint* keypoints,
                                  std::uint32_t keypoint_count, std::uint32_t* active_tile_count, Emit emit) {
    __shared__ std::uint32_t shared_hit[kGroups];
    __shared__ std::uint32_t shared_warp_buffer[kGroups][kGuidedTileRows];
    __shared__ std::uint32_t shared_length[kGroups];
    __shared__ std::uint32_t shared_flush[kGroups];
    __shared__ std::uint32_t shared_base[kGroups];
    const std::uint32_t group = threadIdx.x / kGuidedTileRows;
    const std::uint32_t lane = threadIdx.x % kGuidedTileRows;
    if (lane == 0) {
        shared_length[group] = 0;
        shared_flush[group] = 0;
    }
    const std::uint32_t rounds = (tile_count + kGroups - 1) / kGroups;
    for (std::uint32_t round = 0; round < rounds; ++round) {
        const std::uint32_t tile = round * kGroups + group;
        if (lane == 0) {
            shared_hit[group] = 0;
        }
        __syncthreads();
        if (tile < tile_count) {
            const std::uint32_t first = tile * kGuidedTileRows;
            const std::uint32_t rows =
                keypoint_count - first < kGuidedTileRows ? keypoint_count - first : kGuidedTileRows;
            if (guidedLaneReachesTile(tile_bounds[tile], keypoints + first, rows, query_x, query_y, query_r2)) {
                atomicOr(&shared_hit[group], 1U);
            }
        }
        __syncthreads();
        if (lane == 0 && tile < tile_count && shared_hit[group] != 0) {
            const std::uint32_t length = shared_length[group];
            shared_warp_buffer[group][length] = tile;
            shared_length[group] = length + 1;
            if (length + 1 == kGuidedTileRows) {
                shared_base[group] = atomicAdd(active_tile_count, kGuidedTileRows);
                shared_flush[group] = kGuidedTileRows;
            }
        }
        __syncthreads();
        if (lane < shared_flush[group]) {
            emit(shared_base[group] + lane, shared_warp_buffer[group][lane]);
        }
        __syncthreads();
        if (lane == 0 && shared_flush[group] != 0) {
            shared_flush[group] = 0;
            shared_length[group] = 0;
        }
    }
    __syncthreads();
    if (lane == 0 && shared_length[group] != 0) {
        shared_base[group] = atomicAdd(active_tile_count, shared_length[group]);
    }
    __syncthreads();
    if (lane < shared_length[group]) {
        emit(shared_base[group] + lane, shared_warp_buffer[group][lane]);
    }
}

__global__ void collectGuidedActiveTilesKernel(const CudaGuidedHammingPrediction* predictions,
                                               std::uint32_t query_count, const CudaKeypoint* train_keypoints,
                                               std::uint32_t train_count, const GuidedTrainTileAabb* train_tile_bounds,
                                               std::uint32_t* active_tile_count, GuidedActiveTile* active_tiles) {
    __shared__ float shared_query_x[kGuidedTileRows];
    __shared__ float shared_query_y[kGuidedTileRows];
    __shared__ float shared_query_r2[kGuidedTileRows];
    const std::uint32_t block = blockIdx.x;
    if (threadIdx.x < kGuidedTileRows) {
        const std::uint64_t query = static_cast<std::uint64_t>(block) * kGuidedTileRows + threadIdx.x;
        if (query < query_count) {
            const CudaGuidedHammingPrediction prediction = predictions[query];
            shared_query_x[threadIdx.x] = prediction.x;
            shared_query_y[threadIdx.x] = prediction.y;
            shared_query_r2[threadIdx.x] = guidedCollectRadiusSquared(prediction);
        } else {
            shared_query_x[threadIdx.x] = 0.0F;
            shared_query_y[threadIdx.x] = 0.0F;
            shared_query_r2[threadIdx.x] = -1.0F;
        }
    }
    __syncthreads();
    const std::uint32_t lane = threadIdx.x % kGuidedTileRows;
    const std::uint32_t tile_count = (train_count + kGuidedTileRows - 1) / kGuidedTileRows;
    collectBlockTiles(shared_query_x[lane], shared_query_y[lane], shared_query_r2[lane], tile_count,
                      train_tile_bounds, train_keypoints, train_count, active_tile_count,
                      [&](std::uint32_t slot, std::uint32_t tile) { active_tiles[slot] = GuidedActiveTile{block, tile}; });
}

// One lane's scan of the (up to) 16 train rows of a tile. Returns the
// candidate count; `local` holds the lane's pair over them.
template <int Words>
__device__ std::uint32_t scanGuidedTile(const std::uint32_t (&query)[Words], const CudaGuidedHammingPrediction& prediction,
                                        const std::uint32_t* train_words, const CudaKeypoint* train_keypoints,
                                        std::uint32_t train_begin, std::uint32_t train_count, float max_angle_degrees,
                                        GuidedLocalPair& local) {
    std::uint32_t count = 0;
    for (std::uint32_t j = 0; j < kGuidedTileRows; ++j) {
        const std::uint32_t row = train_begin + j;
        if (row >= train_count) {
            break;
        }
        if (!isGuidedCandidate(prediction, train_keypoints[row], max_angle_degrees)) {
            continue;
        }
        const std::int32_t distance =
            guidedHammingDistance(query, train_words + static_cast<std::uint64_t>(row) * Words, Words);
        ++count;
        offerGuidedLocal(local, static_cast<std::int32_t>(row), distance);
    }
    return count;
}

template <int Words>
__global__ void matchGuidedActiveTilesKernel(const std::uint32_t* query_words, std::uint32_t query_count,
                                             const std::uint32_t* train_words, std::uint32_t train_count,
                                             const CudaGuidedHammingPrediction* predictions,
                                             const CudaKeypoint* train_keypoints, float max_angle_degrees,
                                             std::uint32_t active_tile_count, const GuidedActiveTile* active_tiles,
                                             unsigned long long* packed_top2, std::uint32_t* valid_counts) {
    const std::uint64_t entry = static_cast<std::uint64_t>(blockIdx.x) * kGroups + threadIdx.x / kGuidedTileRows;
    if (entry >= active_tile_count) {
        return;
    }
    const GuidedActiveTile tile = active_tiles[entry];
    const std::uint64_t query =
        static_cast<std::uint64_t>(tile.query_tile) * kGuidedTileRows + threadIdx.x % kGuidedTileRows;
    if (query >= query_count) {
        return;
    }
    const CudaGuidedHammingPrediction prediction = predictions[query];
    std::uint32_t words[Words];
    for (int w = 0; w < Words; ++w) {
        words[w] = query_words[query * Words + static_cast<std::uint64_t>(w)];
    }
    GuidedLocalPair local = emptyGuidedLocalPair();
    const std::uint32_t count = scanGuidedTile<Words>(words, prediction, train_words, train_keypoints,
                                                      tile.train_tile * kGuidedTileRows, train_count,
                                                      max_angle_degrees, local);
    if (count != 0) {
        atomicAdd(valid_counts + query, count);
    }
    if (local.best_row != -1) {
        mergeIntoPackedWord(packed_top2 + query, local);
    }
}

__global__ void collectGuidedBatchActiveTilesKernel(const DeviceGuidedBatchJob* jobs,
                                                    const std::uint32_t* query_tile_jobs,
                                                    const std::uint32_t* query_tile_locals,
                                                    const CudaGuidedHammingPrediction* predictions,
                                                    const CudaKeypoint* train_keypoints,
                                                    const GuidedTrainTileAabb* train_tile_bounds,
                                                    std::uint32_t* active_tile_count,
                                                    GuidedBatchActiveTile* active_tiles) {
    __shared__ float shared_query_x[kGuidedTileRows];
    __shared__ float shared_query_y[kGuidedTileRows];
    __shared__ float shared_query_r2[kGuidedTileRows];
    const std::uint32_t job_index = query_tile_jobs[blockIdx.x];
    const DeviceGuidedBatchJob job = jobs[job_index];
    const std::uint32_t first_query = job.query_begin + query_tile_locals[blockIdx.x] * kGuidedTileRows;
    const std::uint32_t query_end = job.query_begin + job.query_count;
    // Uniform over the block, so no barrier is skipped by part of it.
    if (first_query >= query_end) {
        return;
    }
    if (threadIdx.x < kGuidedTileRows) {
        const std::uint32_t query = first_query + threadIdx.x;
        if (query < query_end) {
            const CudaGuidedHammingPrediction prediction = predictions[query];
            shared_query_x[threadIdx.x] = prediction.x;
            shared_query_y[threadIdx.x] = prediction.y;
            shared_query_r2[threadIdx.x] = guidedCollectRadiusSquared(prediction);
        } else {
            shared_query_x[threadIdx.x] = 0.0F;
            shared_query_y[threadIdx.x] = 0.0F;
            shared_query_r2[threadIdx.x] = -1.0F;
        }
    }
    __syncthreads();
    const std::uint32_t lane = threadIdx.x % kGuidedTileRows;
    const std::uint32_t tile_count = (job.train_count + kGuidedTileRows - 1) / kGuidedTileRows;
    collectBlockTiles(shared_query_x[lane], shared_query_y[lane], shared_query_r2[lane], tile_count,
                      train_tile_bounds + job.train_tile_offset, train_keypoints + job.train_keypoint_offset,
                      job.train_count, active_tile_count, [&](std::uint32_t slot, std::uint32_t tile) {
                          active_tiles[slot] = GuidedBatchActiveTile{first_query, tile * kGuidedTileRows, job_index};
                      });
}

template <int Words>
__global__ void matchGuidedBatchActiveTilesKernel(const std::uint32_t* query_words, const std::uint32_t* train_words,
                                                  const DeviceGuidedBatchJob* jobs,
                                                  const CudaGuidedHammingPrediction* predictions,
                                                  const CudaKeypoint* train_keypoints, float max_angle_degrees,
                                                  std::uint32_t active_tile_count,
                                                  const GuidedBatchActiveTile* active_tiles,
                                                  unsigned long long* packed_top2, std::uint32_t* valid_counts) {
    const std::uint64_t entry = static_cast<std::uint64_t>(blockIdx.x) * kGroups + threadIdx.x / kGuidedTileRows;
    if (entry >= active_tile_count) {
        return;
    }
    const GuidedBatchActiveTile tile = active_tiles[entry];
    const DeviceGuidedBatchJob job = jobs[tile.job_index];
    const std::uint64_t query = static_cast<std::uint64_t>(tile.query_begin) + threadIdx.x % kGuidedTileRows;
    if (query >= static_cast<std::uint64_t>(job.query_begin) + job.query_count) {
        return;
    }
    const CudaGuidedHammingPrediction prediction = predictions[query];
    const std::uint64_t query_word = job.query_word_offset + (query - job.query_begin) * Words;
    std::uint32_t words[Words];
    for (int w = 0; w < Words; ++w) {
        words[w] = query_words[query_word + static_cast<std::uint64_t>(w)];
    }
    GuidedLocalPair local = emptyGuidedLocalPair();
    const std::uint32_t count =
        scanGuidedTile<Words>(words, prediction, train_words + job.train_word_offset,
                              train_keypoints + job.train_keypoint_offset, tile.train_begin, job.train_count,
                              max_angle_degrees, local);
    if (count != 0) {
        atomicAdd(valid_counts + query, count);
    }
    if (local.best_row != -1) {
        mergeIntoPackedWord(packed_top2 + query, local);
    }
}

std::uint32_t blocksFor(std::uint64_t items, std::uint64_t per_block) {
    return static_cast<std::uint32_t>((items + per_block - 1) / per_block);
}

}  // namespace

void launchCollectGuidedActiveTiles(const CudaGuidedHammingPrediction* predictions, std::uint32_t query_count,
                                    const CudaKeypoint* train_keypoints, std::uint32_t train_count,
                                    const GuidedTrainTileAabb* train_tile_bounds, std::uint32_t* active_tile_count,
                                    GuidedActiveTile* active_tiles) {
    collectGuidedActiveTilesKernel<<<blocksFor(query_count, kGuidedTileRows), kGuidedBlockThreads>>>(
        predictions, query_count, train_keypoints, train_count, train_tile_bounds, active_tile_count, active_tiles);
}

bool launchMatchGuidedActiveTiles(int words, const std::uint32_t* query_words, std::uint32_t query_count,
                                  const std::uint32_t* train_words, std::uint32_t train_count,
                                  const CudaGuidedHammingPrediction* predictions, const CudaKeypoint* train_keypoints,
                                  float max_angle_degrees, std::uint32_t active_tile_count,
                                  const GuidedActiveTile* active_tiles, unsigned long long* packed_top2,
                                  std::uint32_t* valid_counts) {
    const std::uint32_t blocks = blocksFor(active_tile_count, kGroups);
    switch (words) {
        case 4:
            matchGuidedActiveTilesKernel<4><<<blocks, kGuidedBlockThreads>>>(
                query_words, query_count, train_words, train_count, predictions, train_keypoints, max_angle_degrees,
                active_tile_count, active_tiles, packed_top2, valid_counts);
            return true;
        case 8:
            matchGuidedActiveTilesKernel<8><<<blocks, kGuidedBlockThreads>>>(
                query_words, query_count, train_words, train_count, predictions, train_keypoints, max_angle_degrees,
                active_tile_count, active_tiles, packed_top2, valid_counts);
            return true;
        case 16:
            matchGuidedActiveTilesKernel<16><<<blocks, kGuidedBlockThreads>>>(
                query_words, query_count, train_words, train_count, predictions, train_keypoints, max_angle_degrees,
                active_tile_count, active_tiles, packed_top2, valid_counts);
            return true;
        default:
            return false;
    }
}

void launchCollectGuidedBatchActiveTiles(std::uint32_t query_tile_count, const DeviceGuidedBatchJob* jobs,
                                         const std::uint32_t* query_tile_jobs, const std::uint32_t* query_tile_locals,
                                         const CudaGuidedHammingPrediction* predictions,
                                         const CudaKeypoint* train_keypoints,
                                         const GuidedTrainTileAabb* train_tile_bounds,
                                         std::uint32_t* active_tile_count, GuidedBatchActiveTile* active_tiles) {
    collectGuidedBatchActiveTilesKernel<<<query_tile_count, kGuidedBlockThreads>>>(
        jobs, query_tile_jobs, query_tile_locals, predictions, train_keypoints, train_tile_bounds, active_tile_count,
        active_tiles);
}

bool launchMatchGuidedBatchActiveTiles(int words, const std::uint32_t* query_words, const std::uint32_t* train_words,
                                       const DeviceGuidedBatchJob* jobs,
                                       const CudaGuidedHammingPrediction* predictions,
                                       const CudaKeypoint* train_keypoints, float max_angle_degrees,
                                       std::uint32_t active_tile_count, const GuidedBatchActiveTile* active_tiles,
                                       unsigned long long* packed_top2, std::uint32_t* valid_counts) {
    const std::uint32_t blocks = blocksFor(active_tile_count, kGroups);
    switch (words) {
        case 4:
            matchGuidedBatchActiveTilesKernel<4><<<blocks, kGuidedBlockThreads>>>(
                query_words, train_words, jobs, predictions, train_keypoints, max_angle_degrees, active_tile_count,
                active_tiles, packed_top2, valid_counts);
            return true;
        case 8:
            matchGuidedBatchActiveTilesKernel<8><<<blocks, kGuidedBlockThreads>>>(
                query_words, train_words, jobs, predictions, train_keypoints, max_angle_degrees, active_tile_count,
                active_tiles, packed_top2, valid_counts);
            return true;
        case 16:
            matchGuidedBatchActiveTilesKernel<16><<<blocks, kGuidedBlockThreads>>>(
                query_words, train_words, jobs, predictions, train_keypoints, max_angle_degrees, active_tile_count,
                active_tiles, packed_top2, valid_counts);
            return true;
        default:
            return false;
    }
}

}  // namespace kestrivan::base::gpu::cuda_detail
