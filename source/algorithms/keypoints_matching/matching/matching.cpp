#include "algorithms/keypoints_matching/matching/matching.h"

#include "algorithms/keypoints_detector/spatial_keypoint_selection.h"
#include "base/image/keypoint_semantics.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {

std::vector<std::uint64_t> selectMatchingStageKeypointIndices(const std::vector<SiftKeypoint>& keypoints,
                                                              std::int32_t image_width, std::int32_t image_height,
                                                              std::int32_t maximum_keypoints,
                                                              std::uint32_t priority_required_flags,
                                                              std::span<const std::uint32_t> semantic_flags) {
    RASSERT(image_width > 0 && image_height > 0, image_width, image_height);
    std::vector<std::uint8_t> membership;
    if (priority_required_flags != 0U) {
        base::validateKeypointPriorityFlags(semantic_flags, keypoints.size(), priority_required_flags);
        membership.resize(keypoints.size());
        for (std::size_t row = 0; row < keypoints.size(); ++row) {
            membership[row] = (semantic_flags[row] & priority_required_flags) == priority_required_flags ? 1U : 0U;
        }
    }
    return selectSpatiallyBalancedKeypointIndices(keypoints, image_width, image_height, maximum_keypoints, membership);
}

std::vector<ImageMatchingData> buildMatchingStageFromQuantized(
    const std::vector<QuantizedDescriptorSet>& quantized_all,
    const std::vector<std::vector<SiftKeypoint>>& per_image_keypoints,
    const std::vector<std::pair<std::int32_t, std::int32_t>>& image_sizes, std::int32_t maximum_keypoints,
    std::int32_t expected_bit_count, MatchingStageBuildOptions options) {
    const std::size_t image_count = per_image_keypoints.size();
    RASSERT(quantized_all.size() == image_count, quantized_all.size(), image_count);
    RASSERT(image_sizes.size() == image_count, image_sizes.size(), image_count);
    RASSERT(expected_bit_count > 0, expected_bit_count);
    RASSERT(expected_bit_count % 8 == 0, expected_bit_count);
    RASSERT(options.bucket_masks.empty() || options.bucket_masks.size() == image_count, options.bucket_masks.size(),
            image_count);
    RASSERT(options.semantic_flags.empty() || options.semantic_flags.size() == image_count,
            options.semantic_flags.size(), image_count);
    RASSERT(options.priority_required_flags == 0U || options.semantic_flags.size() == image_count,
            options.priority_required_flags, options.semantic_flags.size(), image_count);

    std::vector<ImageMatchingData> stage;
    stage.reserve(image_count);
    for (std::size_t image = 0; image < image_count; ++image) {
        const std::vector<SiftKeypoint>& keypoints = per_image_keypoints[image];
        const std::span<const std::uint32_t> flags =
            options.semantic_flags.empty() ? std::span<const std::uint32_t>() : options.semantic_flags[image];
        const std::vector<std::uint64_t> selected =
            selectMatchingStageKeypointIndices(keypoints, image_sizes[image].first, image_sizes[image].second,
                                               maximum_keypoints, options.priority_required_flags, flags);

        ImageMatchingData data;
        data.image_index = image;
        data.width = image_sizes[image].first;
        data.height = image_sizes[image].second;
        data.keypoints.reserve(selected.size());
        for (const std::uint64_t row : selected) {
            data.keypoints.push_back(keypoints[row]);
        }
        if (!flags.empty()) {
            RASSERT(flags.size() == keypoints.size(), image, flags.size(), keypoints.size());
            data.semantic_flags.reserve(selected.size());
            for (const std::uint64_t row : selected) {
                data.semantic_flags.push_back(flags[row]);
            }
        }
        if (!options.bucket_masks.empty()) {
            const std::vector<std::uint64_t>& masks = options.bucket_masks[image];
            RASSERT(masks.size() == keypoints.size(), image, masks.size(), keypoints.size());
            data.basic_bucket_membership_masks.reserve(selected.size());
            for (const std::uint64_t row : selected) {
                // A keypoint in no colour bucket could never be a candidate.
                RASSERT(masks[row] != 0U, image, row, masks.size(), masks[row]);
                data.basic_bucket_membership_masks.push_back(masks[row]);
            }
        }
        const QuantizedDescriptorSet& quantized = quantized_all[image];
        const std::int32_t source_bits =
            options.use_additional_code ? quantized.additional_bits : quantized.primary_bits;
        const std::vector<std::vector<std::uint8_t>>& codes =
            options.use_additional_code ? quantized.additional_codes : quantized.primary_codes;
        RASSERT(source_bits == expected_bit_count, source_bits, expected_bit_count, image);
        RASSERT(codes.size() == keypoints.size(), image, codes.size(), keypoints.size());
        data.descriptor_bit_count = expected_bit_count;
        data.descriptors_binary_packed.reserve(selected.size());
        for (const std::uint64_t row : selected) {
            data.descriptors_binary_packed.push_back(codes[row]);
        }
        stage.push_back(std::move(data));
    }
    return stage;
}

}  // namespace kestrivan::algorithms
