#pragma once

// CUDA front end of exact Hamming matching. Bad inputs are runtime checks and
// throw RuntimeAssertError; CUDA failures never throw: the result comes back
// with executed false, the backend label and the failure text.

#include <cstddef>
#include <string>

#include "base/gpu/hamming_match_types.h"

namespace kestrivan::base::gpu {

// bit_count / 8 for a supported bit count; a runtime check otherwise.
std::size_t rowBytes(int bit_count);

// Runtime checks: a supported bit count, and bytes present when rows are.
void validateDescriptorView(const BinaryDescriptorView& descriptors);

// Runtime checks of a candidate view over expected_query_count query rows
// whose entries index expected_train_count train rows. The query count is
// compared before any pointer is looked at.
void validateCandidateView(const HammingCandidateView& candidates, std::size_t expected_query_count,
                           std::size_t expected_train_count);

// Every query row against every train row. Label "cuda_hamming_batch_<bits>".
// An empty side returns executed without touching a device. A query without
// a second entry (one train row) is never accepted.
HammingMatchResult matchBinaryDescriptorsCuda(const BinaryDescriptorView& query, const BinaryDescriptorView& train,
                                              const HammingMatchConfig& config);

// Every query row against its own candidate range; with `bidirectional` the
// reverse view is required and the reverse top-2 must pass the ratio test
// too. Label "cuda_hamming_guided_match_<bits>".
HammingMatchResult matchBinaryDescriptorCandidatesCuda(const BinaryDescriptorView& query,
                                                       const BinaryDescriptorView& train,
                                                       const HammingCandidateView& forward_candidates,
                                                       const HammingCandidateView* reverse_candidates,
                                                       const HammingMatchConfig& config);

// True when a CUDA device can be used; otherwise false with the reason.
bool isCudaHammingMatcherAvailable(std::string* error);

}  // namespace kestrivan::base::gpu
