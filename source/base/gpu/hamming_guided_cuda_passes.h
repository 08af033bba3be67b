#pragma once

// Host drivers of guided tile Hamming matching on CUDA: one direction of one
// descriptor pair, split into passes of at most 65535 train rows. Everything
// runs on the calling thread's current device and the default stream,
// synchronously. Failures come back as false plus the text in *error (when
// not null); bad input is not thrown here.

#include <cstdint>
#include <string>
#include <vector>

#include "base/gpu/hamming_guided_records.h"
#include "base/gpu/hamming_match_types.h"

namespace kestrivan::base::gpu {

// One Top2Match per query row over the train rows that pass the query's
// prediction; *candidate_count (when not null) gets the number of (query,
// train row) candidates. Train sets above 65535 rows run in chunks of 65535
// whose results are merged; the first chunked call of the process says so
// once on standard error.
bool runGuidedTileTop2Direction(const std::uint8_t* query_bytes, std::uint64_t query_count,
                                const std::uint8_t* train_bytes, std::uint64_t train_count, int bit_count,
                                const CudaGuidedHammingPrediction* predictions, float max_angle_degrees,
                                const CudaKeypoint* train_keypoints, std::vector<Top2Match>* output,
                                std::uint64_t* candidate_count, std::string* error);

// One pass over at most 65535 train rows, in the thread's guided workspace
// when one is open, else in temporary buffers. Setting
// KESTRIVAN_CUDA_GUIDED_TIMING (any value) writes one timing line per pass.
bool computeGuidedTileTop2(const std::uint8_t* query_bytes, std::uint64_t query_count, const std::uint8_t* train_bytes,
                           std::uint64_t train_count, int bit_count, const CudaGuidedHammingPrediction* predictions,
                           float max_angle_degrees, const CudaKeypoint* train_keypoints,
                           std::vector<Top2Match>* output, std::uint64_t* candidate_count, std::string* error);

}  // namespace kestrivan::base::gpu
