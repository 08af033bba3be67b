#pragma once

// The matching vocabulary shared by the matching drivers and the pair-graph
// helpers: the matches of one image pair, the external (fiducial) support of
// a pair and the progress event of a matching run. Plain records, copied or
// moved by value.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrivan::algorithms {

// One verified match between keypoint rows of the two images of a pair.
struct KeypointMatch {
    std::uint64_t keypoint_index_a = 0;
    std::uint64_t keypoint_index_b = 0;
    float distance = 0.0F;  // finite
};

// The matches of one image pair as a matching stage produced them.
struct PairwiseMatches {
    std::size_t image_index_a = 0;
    std::size_t image_index_b = 0;
    std::vector<KeypointMatch> matches;
    // Forest weight of the pair; negative = unset, the match count stands in.
    std::int32_t selection_score = -1;
    // Fiducial evidence merged in by weighted pair support.
    std::size_t fiducial_correspondence_count = 0;
    std::size_t distinct_fiducial_tag_count = 0;
    // Natural matches plus fiducial weight; 0 = unset, the match count counts.
    std::size_t effective_support = 0;
    // The pair reached the stage's minimum effective support.
    bool accepted = false;
};

// Fiducial support of one unordered image pair, already weighted by its
// producer into whole match units. Valid: two different images below the
// image count, 0 < distinct_fiducial_tag_count <= fiducial_correspondence_count
// and effective_support > 0.
struct ExternalPairSupport {
    std::size_t image_index_a = 0;
    std::size_t image_index_b = 0;
    std::size_t fiducial_correspondence_count = 0;
    std::size_t distinct_fiducial_tag_count = 0;
    std::size_t effective_support = 0;
};

struct MatchingPipelineProgressEvent {
    std::int32_t stage = 0;     // 0 quantisation, 1 basic, 2 coarse, 3 fine
    std::int32_t finished = 0;  // a bool: 0 when the stage starts, 1 when it ends
    std::uint64_t elapsed_ms = 0;  // the stage's duration once finished, else 0
    std::uint64_t count = 0;       // images for quantisation, pairs for matching stages
    std::int32_t median_pairs_per_image = -1;  // -1 when not computed
};

}  // namespace kestrivan::algorithms
