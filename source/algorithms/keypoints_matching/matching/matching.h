#pragma once

// The input of one matching stage (basic, coarse or fine): per image, a
// spatially balanced budget of its detected keypoints, people first when a
// priority rule is given, with their binary codes of the stage's width.

#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoint.h"
#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/keypoints_matching/quantization/descriptors_quantization.h"

namespace kestrivan::algorithms {

struct MatchingStageBuildOptions {
    // Take the quantiser's additional code instead of its primary one.
    bool use_additional_code = false;
    // Empty, or one list per image with one non-zero mask per detected keypoint.
    std::span<const std::vector<std::uint64_t>> bucket_masks;
    // Empty, or one list per image: one flag word per detected keypoint, or
    // empty for an image without flags.
    std::span<const std::vector<std::uint32_t>> semantic_flags;
    // The flags a keypoint must all carry to be chosen first; 0 = no priority.
    std::uint32_t priority_required_flags = 0;
};

// Row indices of the keypoints one stage keeps for one image, in the
// spatial selector's order. With priority_required_flags the flags must be
// valid, one per keypoint, and the keypoints carrying every required bit are
// chosen before the others; with 0 the flags are not read.
std::vector<std::uint64_t> selectMatchingStageKeypointIndices(const std::vector<SiftKeypoint>& keypoints,
                                                              std::int32_t image_width, std::int32_t image_height,
                                                              std::int32_t maximum_keypoints,
                                                              std::uint32_t priority_required_flags,
                                                              std::span<const std::uint32_t> semantic_flags);

// One ImageMatchingData per image, in image order: the selected keypoints,
// their flags and bucket masks when given, and their codes of
// expected_bit_count bits (primary or additional code).
std::vector<ImageMatchingData> buildMatchingStageFromQuantized(
    const std::vector<QuantizedDescriptorSet>& quantized_all,
    const std::vector<std::vector<SiftKeypoint>>& per_image_keypoints,
    const std::vector<std::pair<std::int32_t, std::int32_t>>& image_sizes, std::int32_t maximum_keypoints,
    std::int32_t expected_bit_count, MatchingStageBuildOptions options);

}  // namespace kestrivan::algorithms
