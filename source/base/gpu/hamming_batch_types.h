#pragma once

// Pair jobs and results of the batch Hamming matchers, which match many
// image pairs over one set of descriptor views at once. Kept within C++17:
// CUDA sources include it.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/gpu/hamming_match_types.h"

namespace kestrivan::base::gpu {

// One pair: indices into the batch's descriptor views.
struct HammingBatchJob {
    std::size_t query_set_index = 0;
    std::size_t train_set_index = 0;
};

struct HammingBatchJobResult {
    // Descriptor comparisons the job made; how they are counted depends on
    // the back end and is documented there.
    std::uint64_t candidate_count = 0;
    // Accepted matches (ratio test and, when bidirectional, mutual), ascending
    // query row.
    std::vector<HammingMatch> matches;
    // Forward matches that passed the ratio test, before the mutual check.
    std::vector<HammingMatch> ratio_matches;
    // Every query row's best train row before any test, when asked for.
    std::vector<HammingMatch> forward_best;
};

// GPU failures are reported here, never thrown.
struct HammingBatchResult {
    bool executed = false;
    std::string backend;
    std::string error;
    // One per job, in job order, when executed.
    std::vector<HammingBatchJobResult> jobs;
};

}  // namespace kestrivan::base::gpu
