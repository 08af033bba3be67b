#pragma once

// Coarse colour classes of keypoints (hue sectors, an achromatic class,
// optionally split by the sign of the DoG response) that let the matching
// stages compare only keypoints sharing a class.
//
// Bucket numbering, with H = hue_n_bins and S = dog_response_sign_bins:
// - H > 0: a block of H + 1 buckets, sectors 0 .. H-1 (sector k covers hues
//   k * 360 / H up to (k + 1) * 360 / H degrees) and the achromatic bucket H.
//   With S, negative responses use block 0 and positive ones block 1
//   (buckets H+1 .. 2H+1).
// - H = 0 with S: bucket 0 = negative response, bucket 1 = positive.
// At most 64 buckets exist (H <= 63, or H <= 31 with S), so a keypoint's
// membership fits one 64-bit mask, bit b standing for bucket b.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoint.h"

namespace kestrivan::algorithms {

// {0, false} is inactive: no classifier runs.
struct BasicColorBucketConfig {
    std::int32_t hue_n_bins = 0;          // hue sectors; 0 = no colour classes
    bool dog_response_sign_bins = false;  // split every class by the sign of the response
};

struct BasicColorBucketClassification {
    // One per keypoint row; rows that were not selected keep 0.
    std::vector<std::uint64_t> membership_masks;
    // Per bucket: selected rows whose mask has the bucket's bit.
    std::vector<std::uint64_t> bucket_populations;
    // Per selected row, in the order of the selection: buckets it belongs to.
    std::vector<std::uint64_t> participation_counts;
    std::uint64_t strong_chromatic_count = 0;
    std::uint64_t transitional_count = 0;
    std::uint64_t weak_achromatic_count = 0;
    std::uint64_t dog_only_count = 0;  // rows classified by response sign alone (H = 0)
};

// 0 for the inactive configuration; otherwise checks the configuration and
// returns (H + 1) * (S ? 2 : 1) for H > 0, and 2 for H = 0.
std::size_t basicColorBucketCount(const BasicColorBucketConfig& config);

// Classifies the selected rows (distinct, valid indices) from their stored
// robust colours (each channel in 0..1) and non-zero responses. Rows are
// neither reordered nor filtered: bad input is a runtime check failure.
BasicColorBucketClassification classifyBasicColorBucketsForSelectedRows(const std::vector<SiftKeypoint>& keypoints,
                                                                       const std::vector<std::size_t>& selected_indices,
                                                                       const BasicColorBucketConfig& config);

}  // namespace kestrivan::algorithms
