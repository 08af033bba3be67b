#pragma once

// Back-end-neutral GPU matching of images: the matching stages hand over
// `ImageMatchingData` and get keypoint matches back, whichever back end the
// calling thread's GPU execution API selects. The dispatch never falls back
// to the other back end or to the processor: a back end that did not run is
// a failed runtime check carrying its error text.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"
#include "algorithms/keypoints_matching/matching_types.h"
#include "base/gpu/hamming_cluster_filter_types.h"
#include "base/gpu/hamming_guided_records.h"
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

// Image pairs as (first, second) indices into the image list; the first is
// the query (source) image.
using ImageIndexPairs = std::vector<std::pair<std::size_t, std::size_t>>;

// Matches whole pair lists in chunks of kBasicBatchPairsPerChunk pairs on the
// thread's back end, one workspace sized for the largest chunk before the
// first. One entry per pair, in pair order. With masked_candidates a query
// row meets only train rows whose bucket mask shares a bit with its own. On
// Vulkan without masks each pair replays the dense matcher. A pair touching
// an image without descriptors gets empty sets and never reaches the GPU.
inline constexpr std::size_t kBasicBatchPairsPerChunk = 8192;
std::vector<BasicMatchSets> matchUnguidedHammingBasicBatch(const std::vector<ImageMatchingData>& features,
                                                           const ImageIndexPairs& pairs, bool masked_candidates,
                                                           double ratio_test);

// The masked form, as coarse matching uses it.
std::vector<BasicMatchSets> matchUnguidedHammingBasicBucketBatch(const std::vector<ImageMatchingData>& features,
                                                                 const ImageIndexPairs& pairs, double ratio_test);

// Measurements of one guided call.
struct GuidedHammingDiagnostics {
    // Forward plus, when bidirectional, reverse candidates.
    std::uint64_t directional_candidate_count = 0;
    // Steady-clock time of the back-end call.
    std::uint64_t backend_nanoseconds = 0;
    std::uint64_t backend_calls = 0;
};

// Guided matching of one pair on the thread's back end: each query row meets
// only the train keypoints its prediction admits (window, scale range,
// orientation within max_angle_degrees). Bidirectional without reverse
// predictions gives every train keypoint the whole query image and scale
// range, orientation still tested against 0 degrees. Matches in ascending
// query row. Diagnostics, when given, are written even when the back end
// failed, before that failure is thrown.
std::vector<KeypointMatch> matchGuidedHamming(
    const ImageMatchingData& query_fine, const ImageMatchingData& train_fine,
    const std::vector<base::gpu::CudaGuidedHammingPrediction>& forward_predictions,
    const std::vector<base::gpu::CudaGuidedHammingPrediction>* reverse_predictions, bool bidirectional,
    double ratio_test, double max_angle_degrees, GuidedHammingDiagnostics* diagnostics);

// The cluster filter's required support: gpu_min_support when above 0, else
// ceil(5 x big_cluster_threshold), at least 1. Not range-checked here: the
// entries check the result lies in 1..5. 0 for a threshold outside (0, 1],
// which the entries reject anyway.
std::int32_t resolveClusterMinSupport(const base::gpu::ApproximateClusterSettings& settings);

// Cell edge of one image for a pair of match_count (> 0) matches: the
// configured size when above 0, else the edge of the cell that evenly spread
// matches would fill with 20, at least 8 pixels.
std::int32_t clusterCellSizeFor(std::int32_t cluster_cell_size, std::int32_t width, std::int32_t height,
                                std::uint64_t match_count);

// The matches of one pair that the approximate grid cluster filter keeps
// (forward or reverse), in input order, on the thread's back end (Vulkan
// too, despite the name). No matches: empty at once, nothing checked.
std::vector<KeypointMatch> filterApproximateClustersCuda(const ImageMatchingData& source,
                                                         const ImageMatchingData& target,
                                                         const std::vector<KeypointMatch>& input_matches,
                                                         const base::gpu::ApproximateClusterSettings& settings);

// One list per pair: pairs with at least min_verified matches are filtered
// in one GPU request, the others keep their input list. Writes the
// "[coarse-cluster-filter-batch]" line when any pair reached the GPU; with
// KESTRIVAN_COARSE_CLUSTER_BATCH_VERIFY_SERIAL=1 re-runs those pairs through
// the single-pair filter and checks equality.
std::vector<std::vector<KeypointMatch>> filterApproximateClustersBatch(
    const std::vector<ImageMatchingData>& features, const ImageIndexPairs& pairs,
    const std::vector<std::vector<KeypointMatch>>& input_matches, std::int32_t min_verified,
    const base::gpu::ApproximateClusterSettings& settings);

// Per pair, how many reciprocal matches the filter keeps; pairs below
// min_verified score their reciprocal count. On a Vulkan thread this is
// filterApproximateClustersBatch counted (and writes its line); on CUDA one
// count batch, the "[basic-cluster-score-batch]" line and, with
// KESTRIVAN_BASIC_CLUSTER_BATCH_VERIFY_SERIAL=1, a serial re-check.
std::vector<std::int32_t> scoreApproximateClustersBatchCuda(const std::vector<ImageMatchingData>& features,
                                                            const ImageIndexPairs& pairs,
                                                            const std::vector<BasicMatchSets>& match_sets,
                                                            std::int32_t min_verified,
                                                            const base::gpu::ApproximateClusterSettings& settings);

// Read once per process.
bool basicMatchingProfileEnabled();
void resetBasicMatchingProfileCounters();
BasicMatchingProfileCounters basicMatchingProfileCounters();

}  // namespace kestrivan::algorithms
