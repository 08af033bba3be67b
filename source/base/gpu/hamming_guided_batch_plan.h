#pragma once

// Host packing of a batch of guided tile directions into the flat arrays of
// one CUDA pass: queries of all jobs numbered consecutively, descriptor rows
// and train keypoint sets uploaded once however many jobs share them, and
// the query tiles (16 queries of one job) the collect pass walks. Needs no
// device. Kept within C++17: CUDA sources include it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/gpu/hamming_guided_records.h"

namespace kestrivan::base::gpu {

// One direction of one guided job: query rows with a prediction each,
// train rows (at most 65535) with a keypoint each.
struct GuidedTileDirectionJob {
    const std::uint8_t* query_bytes = nullptr;
    std::uint64_t query_count = 0;
    const std::uint8_t* train_bytes = nullptr;
    std::uint64_t train_count = 0;
    const CudaGuidedHammingPrediction* predictions = nullptr;
    const CudaKeypoint* train_keypoints = nullptr;
};

namespace cuda_detail {

// One job as the batch kernels read it.
struct DeviceGuidedBatchJob {
    std::uint32_t query_begin;            // flat number of the job's first query
    std::uint32_t query_count;
    std::uint32_t train_count;            // at most 65535
    std::uint32_t query_word_offset;      // first word of the job's query rows
    std::uint32_t train_word_offset;      // first word of the job's train rows
    std::uint32_t train_keypoint_offset;  // first keypoint of the job's train set
    std::uint32_t train_tile_offset;      // first tile box of the job's train set
};
static_assert(sizeof(DeviceGuidedBatchJob) == 28, "DeviceGuidedBatchJob is a 28-byte device record");

// A listed (query tile, train tile) of the batch.
struct GuidedBatchActiveTile {
    std::uint32_t query_begin;  // flat number of the tile's first query
    std::uint32_t train_begin;  // job-local first train row, 16 x train tile
    std::uint32_t job_index;
};
static_assert(sizeof(GuidedBatchActiveTile) == 12, "GuidedBatchActiveTile is a 12-byte device record");

}  // namespace cuda_detail

// (pointer, length) of a byte range or (pointer, count) of a keypoint set
// already packed, and where it went.
struct GuidedWordRegistry {
    std::map<std::pair<const void*, std::uint64_t>, std::uint64_t> offsets;
};
struct GuidedKeypointRegistry {
    std::map<std::pair<const void*, std::uint64_t>, std::pair<std::uint64_t, std::uint64_t>> offsets;
};

// Appends `byte_length` bytes (a multiple of 4) to `words` unless the same
// range was appended before; returns the range's first word. 0 for an empty
// range, which appends nothing.
std::uint64_t appendDeduplicatedWords(std::vector<std::uint32_t>& words, GuidedWordRegistry& registry,
                                      const std::uint8_t* bytes, std::uint64_t byte_length);

// Appends a train keypoint set and its tile boxes unless the same set was
// appended before; returns (first keypoint, first tile box). (0, 0) for an
// empty set.
std::pair<std::uint64_t, std::uint64_t> appendDeduplicatedTrainKeypoints(std::vector<CudaKeypoint>& keypoints,
                                                                         std::vector<GuidedTrainTileAabb>& tile_bounds,
                                                                         GuidedKeypointRegistry& registry,
                                                                         const CudaKeypoint* set, std::uint64_t count);

struct GuidedTileBatchPlan {
    std::vector<std::uint32_t> query_words;
    std::vector<std::uint32_t> train_words;
    // One per flat query.
    std::vector<CudaGuidedHammingPrediction> predictions;
    std::vector<CudaKeypoint> train_keypoints;
    std::vector<GuidedTrainTileAabb> train_tile_bounds;
    std::vector<cuda_detail::DeviceGuidedBatchJob> jobs;
    // Per query tile: its job and its index within the job.
    std::vector<std::uint32_t> query_tile_jobs;
    std::vector<std::uint32_t> query_tile_locals;
    std::uint64_t query_count = 0;
    // Sum over jobs of query tiles x train tiles.
    std::uint64_t active_tile_capacity = 0;
};

// Packs the jobs in order. False with the reason when a job lacks inputs or
// a count or offset does not fit the device's 32-bit fields.
bool planGuidedTileBatch(const GuidedTileDirectionJob* jobs, std::size_t job_count, int bit_count,
                         GuidedTileBatchPlan* plan, std::string* error);

}  // namespace kestrivan::base::gpu
