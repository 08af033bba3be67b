#pragma once

// CUDA front end of guided tile Hamming matching: every query row is matched
// only against the train rows that its prediction admits (a search circle,
// a scale range and an orientation tolerance). Bad inputs are runtime checks
// and throw RuntimeAssertError; CUDA failures never throw: the result comes
// back with executed false and the failure text.

#include <cstddef>

#include "base/gpu/hamming_guided_records.h"
#include "base/gpu/hamming_match_types.h"

namespace kestrivan::base::gpu {

// Runtime checks: exactly expected_count keypoints, and a pointer when there
// are any.
void validateKeypointView(const CudaKeypointView& keypoints, std::size_t expected_count);
// Runtime checks: exactly expected_query_count predictions, and a pointer.
void validatePredictionView(const CudaGuidedHammingPredictionView& predictions, std::size_t expected_query_count);

// One prediction per query row, one keypoint per train row; with
// config.bidirectional also one reverse prediction per train row and one
// keypoint per query row, and the reverse entry must pass the ratio test and
// point back. A query needs a second candidate to pass the ratio test, so a
// lone candidate is never matched. Reads ratio_test, bidirectional and
// max_angle_degrees of the config. Label "cuda_hamming_guided_match_<bits>";
// matches ascend by query row.
HammingMatchResult matchBinaryDescriptorsGuidedTilesCuda(const BinaryDescriptorView& query,
                                                         const BinaryDescriptorView& train,
                                                         const CudaGuidedHammingPredictionView& forward_predictions,
                                                         const CudaKeypointView& train_keypoints,
                                                         const CudaGuidedHammingPredictionView* reverse_predictions,
                                                         const CudaKeypointView* query_keypoints_for_reverse,
                                                         const HammingMatchConfig& config);

}  // namespace kestrivan::base::gpu
