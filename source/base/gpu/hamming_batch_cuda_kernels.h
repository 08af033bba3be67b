#pragma once

// Host drivers of the CUDA batch top-2 kernels (kernels file). Device memory
// is the thread's batch buffers, which the caller has sized; nothing here
// allocates. Failures come back as false plus the reason in *error.

#include <cstddef>
#include <string>
#include <vector>

#include "base/gpu/hamming_batch_types.h"
#include "base/gpu/hamming_match_types.h"

namespace kestrivan::base::gpu {

// One Top2Match list per job for the forward direction and, with
// `with_reverse`, per job for the reverse direction (train rows as queries).
bool computeBatchTop2Cuda(const BinaryDescriptorView* views, std::size_t set_count, const HammingBatchJob* jobs,
                          std::size_t job_count, int bit_count, bool with_reverse,
                          std::vector<std::vector<Top2Match>>* forward, std::vector<std::vector<Top2Match>>* reverse,
                          std::string* error);

// Ratio test and mutual check on the GPU; per job only the accepted forward
// matches, ascending query row, each with its mutual flag.
bool computeCompactedBasicMatchesCuda(const BinaryDescriptorView* views, std::size_t set_count,
                                      const HammingBatchJob* jobs, std::size_t job_count, int bit_count,
                                      std::vector<std::vector<CompactedBasicMatch>>* compacted, double ratio_test,
                                      std::string* error);

}  // namespace kestrivan::base::gpu
