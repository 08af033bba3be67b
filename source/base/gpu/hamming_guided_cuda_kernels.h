#pragma once

// Launchers of the guided tile kernels of one descriptor pair. Each launches
// on the default stream and returns at once; the caller checks the launch
// (cudaGetLastError) and synchronises. Pointers are device pointers.
// Kept within C++17: CUDA sources include it.

#include <cstdint>

#include "base/gpu/hamming_guided_batch_plan.h"
#include "base/gpu/hamming_guided_records.h"
#include "base/gpu/hamming_guided_tile_rules.h"

namespace kestrivan::base::gpu::cuda_detail {

// ceil(query_count / 16) blocks: block b lists every train tile that a
// search circle of queries 16b..16b+15 reaches, each once, in no set order.
void launchCollectGuidedActiveTiles(const CudaGuidedHammingPrediction* predictions, std::uint32_t query_count,
                                    const CudaKeypoint* train_keypoints, std::uint32_t train_count,
                                    const GuidedTrainTileAabb* train_tile_bounds, std::uint32_t* active_tile_count,
                                    GuidedActiveTile* active_tiles);

// ceil(active_tile_count / 8) blocks over the listed tiles, merging every
// query's candidates into its packed top-2 word and valid count. `words` is
// 4, 8 or 16; false (nothing launched) for any other.
bool launchMatchGuidedActiveTiles(int words, const std::uint32_t* query_words, std::uint32_t query_count,
                                  const std::uint32_t* train_words, std::uint32_t train_count,
                                  const CudaGuidedHammingPrediction* predictions, const CudaKeypoint* train_keypoints,
                                  float max_angle_degrees, std::uint32_t active_tile_count,
                                  const GuidedActiveTile* active_tiles, unsigned long long* packed_top2,
                                  std::uint32_t* valid_counts);

// The batch forms: one block per query tile of any job, then ceil(active /
// 8) blocks over the listed tiles of all jobs. Query indices are flat; train
// rows are job-local.
void launchCollectGuidedBatchActiveTiles(std::uint32_t query_tile_count, const DeviceGuidedBatchJob* jobs,
                                         const std::uint32_t* query_tile_jobs, const std::uint32_t* query_tile_locals,
                                         const CudaGuidedHammingPrediction* predictions,
                                         const CudaKeypoint* train_keypoints,
                                         const GuidedTrainTileAabb* train_tile_bounds,
                                         std::uint32_t* active_tile_count, GuidedBatchActiveTile* active_tiles);

bool launchMatchGuidedBatchActiveTiles(int words, const std::uint32_t* query_words, const std::uint32_t* train_words,
                                       const DeviceGuidedBatchJob* jobs,
                                       const CudaGuidedHammingPrediction* predictions,
                                       const CudaKeypoint* train_keypoints, float max_angle_degrees,
                                       std::uint32_t active_tile_count, const GuidedBatchActiveTile* active_tiles,
                                       unsigned long long* packed_top2, std::uint32_t* valid_counts);

}  // namespace kestrivan::base::gpu::cuda_detail
