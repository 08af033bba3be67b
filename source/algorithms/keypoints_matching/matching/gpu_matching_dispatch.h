#pragma once

// Back-end-neutral GPU matching of images: the matching stages hand over
// `ImageMatchingData` and get keypoint matches back, whichever back end the
// calling thread's GPU execution API selects. The dispatch never falls back
// to the other back end or to the processor: a back end that did not run is
// a failed runtime check carrying its error text.

#include <cstdint>
#include <vector>

#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"
#include "algorithms/keypoints_matching/matching_types.h"
#include "base/gpu/hamming_match_types.h"

namespace kestrivan::algorithms {

// The two match sets of one basic pair.
struct BasicMatchSets {
    // Forward matches that passed the ratio test, before the mutual check.
    std::vector<KeypointMatch> ratio_matches;
    // Those that also passed the mutual check.
    std::vector<KeypointMatch> reciprocal_matches;
    // 2 x query rows x train rows: the comparisons of both dense directions.
    std::uint64_t directional_candidate_count = 0;
};

// Per-thread counters of where basic matching spends its time, kept only
// while KESTRIVAN_BASIC_MATCHING_PROFILE is "1".
struct BasicMatchingProfileCounters {
    std::uint64_t flatten_calls = 0;
    std::uint64_t flatten_bytes = 0;
    std::uint64_t flatten_ns = 0;
    std::uint64_t backend_calls = 0;
    std::uint64_t backend_ns = 0;
};

// Dense matching of every query descriptor against every train descriptor:
// the ratio test and, when bidirectional, the mutual check. Matches in
// ascending query keypoint order; query rows are keypoint_index_a.
std::vector<KeypointMatch> matchUnguidedHamming(const ImageMatchingData& query, const ImageMatchingData& train,
                                                bool bidirectional, double ratio_test);

// Both directions in one call, returning the ratio and the mutual sets.
BasicMatchSets matchUnguidedHammingBasicSets(const ImageMatchingData& query, const ImageMatchingData& train,
                                             double ratio_test);

// The image's descriptor rows, contiguous.
std::vector<std::uint8_t> flattenDescriptors(const ImageMatchingData& image);

// Natural, unit-weight matches in the same order.
std::vector<KeypointMatch> toKeypointMatches(const std::vector<base::gpu::HammingMatch>& matches);

// Read once per process.
bool basicMatchingProfileEnabled();
void resetBasicMatchingProfileCounters();
BasicMatchingProfileCounters basicMatchingProfileCounters();

}  // namespace kestrivan::algorithms
