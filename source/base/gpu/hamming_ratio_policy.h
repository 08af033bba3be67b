#pragma once

// The ratio test of Hamming matching, in its floating form and as an exact
// integer table for kernels that compare integers only.

#include <cstdint>

#include "base/gpu/hamming_match_types.h"

namespace kestrivan::base::gpu {

// A query passes when it has a second entry and
// second_distance * ratio_test > best_distance in double precision. Equal
// best and second distances never pass.
inline bool passesHammingRatioTest(std::int32_t best_distance, std::int64_t second_distance, double ratio_test) {
    return static_cast<double>(second_distance) * ratio_test > static_cast<double>(best_distance);
}

// T[n] is the largest i in 0..bit_count with i < n * ratio_test (evaluated
// exactly like the floating form), or -1 when none exists; entries above
// bit_count are -1. A query passes the integer test when
// 0 <= second <= bit_count, T[second] != -1 and best <= T[second], which for
// every best distance in 0..bit_count accepts exactly what the floating form
// accepts.
HammingRatioThresholds buildExactHammingRatioThresholds(int descriptor_bit_count, double ratio_test);

}  // namespace kestrivan::base::gpu
