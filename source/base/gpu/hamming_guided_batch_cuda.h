#pragma once

// Batched guided tile Hamming matching on CUDA: many descriptor pairs, each
// with its predictions, matched in one collect and one match launch per
// direction, with descriptor and keypoint sets shared between jobs uploaded
// once. Candidate rule, top-2 order and acceptance are those of
// matchBinaryDescriptorsGuidedTilesCuda; a job's train set is limited to
// 65535 rows and never chunked. Bad requests are runtime checks; CUDA and
// packing failures come back as executed false, and one failing job fails
// the whole batch.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/gpu/hamming_batch_types.h"
#include "base/gpu/hamming_guided_batch_plan.h"
#include "base/gpu/hamming_guided_records.h"
#include "base/gpu/hamming_match_types.h"

namespace kestrivan::base::gpu {

struct CudaGuidedHammingBatchJob {
    BinaryDescriptorView query;
    BinaryDescriptorView train;
    // One per query row.
    CudaGuidedHammingPredictionView forward_predictions;
    // One per train row.
    CudaKeypointView train_keypoints;
    // Read only when the configuration is bidirectional: one prediction per
    // train row, one keypoint per query row.
    CudaGuidedHammingPredictionView reverse_predictions;
    CudaKeypointView query_keypoints_for_reverse;
};

// Label "cuda_hamming_guided_match_<bits>"; each job's matches ascend by
// query row, its candidate_count adds both directions.
HammingBatchResult matchBinaryDescriptorsGuidedTilesBatchCuda(const CudaGuidedHammingBatchJob* jobs,
                                                              std::size_t job_count, const HammingMatchConfig& config);

// One Top2Match list per job (one entry per query) and, when
// candidate_counts is not null, one candidate count per job.
bool runGuidedTileBatchTop2(const GuidedTileDirectionJob* jobs, std::size_t job_count, int bit_count,
                            std::vector<std::vector<Top2Match>>* output, std::vector<std::uint64_t>* candidate_counts,
                            std::string* error, float max_angle_degrees);

// The pass behind runGuidedTileBatchTop2, in the thread's batch buffers
// (kept and grown between calls, freed when the thread ends). Setting
// KESTRIVAN_CUDA_GUIDED_TIMING (any value) writes one timing line.
bool computeGuidedTileBatchTop2(const GuidedTileDirectionJob* jobs, std::size_t job_count, int bit_count,
                                std::vector<std::vector<Top2Match>>* output,
                                std::vector<std::uint64_t>* candidate_counts, std::string* error,
                                float max_angle_degrees);

}  // namespace kestrivan::base::gpu
