#pragma once

// The matching vocabulary shared by every matching driver and the pair-graph
// helpers: the configuration of a matching run and of one matching stage,
// the input of one image to one stage, the matches of one image pair, the
// external (fiducial) support of a pair and the progress event of a run.
// Plain records, copied or moved by value; lists are owned vectors.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/sift_keypoint.h"
#include "algorithms/weighted_evidence.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {

// Stage-indexed tables (bit counts, row counts, stage images) always have
// exactly three entries in this order.
enum class MatchingDataStage : std::int32_t {
    Basic = 0,
    Coarse = 1,
    Fine = 2,
};
inline constexpr std::size_t kMatchingDataStageCount = 3;

// How the basic stage searches one pair: the forward direction twice
// (without and with the mutual check), both directions in one call, or all
// pairs of the stage in one batch.
enum class BasicMatchingSearchPolicy : std::int32_t {
    LegacyDuplicateForward = 0,
    FusedForwardReverse = 1,
    BatchedForwardReverse = 2,
};

// Which descriptor pairs the basic stage compares: all of them, or those
// whose colour bucket memberships intersect.
enum class BasicMatchingCandidatePolicy : std::int32_t {
    Dense = 0,
    BucketMembershipIntersection = 1,
};

// The parameters of one matching stage. The basic stage works on a copy
// with its own ratio and minimum.
struct MatchingConfig {
    double ratio_test = 0.75;           // finite, in (0, 1]
    std::int32_t min_verified_inliers = 24;  // minimum effective support of an accepted pair
    bool same_class = false;            // match person and background keypoints separately
    std::int32_t min_pair_support = 10;      // threshold of spanning-forest pair selection
    // Guided (fine) matching: anchors that vote per prediction, widening of
    // the predicted scale range, orientation tolerance, and a further
    // tolerance that no matcher reads yet.
    std::int32_t guided_neighbor_count = 5;
    double guided_scale_tolerance = 2.0;
    double max_angle_degrees = 30.0;
    double guided_distance_tolerance = 5.0;
    std::int32_t parallel_pairs = 4;    // host threads of the fine stage, at least 1
    // The approximate grid cluster filter; a cell size or support of 0 or
    // less is derived per image.
    std::int32_t big_cluster_k = 11;
    double big_cluster_threshold = 0.5;
    std::int32_t cluster_cell_size = 0;
    std::int32_t approx_big_cluster_cell_radius = 1;
    std::int32_t gpu_min_support = -1;
};

// Video stream and capture order of one image; an empty stream id marks an
// image that is not a video frame. Ordinals of one stream are distinct.
struct ImageVideoMetadata {
    std::string stream_id;
    std::uint64_t capture_ordinal = 0;
};

// The configuration of a whole matching run: three stages (basic, coarse,
// fine) with their keypoint limits and code widths, pair selection between
// them, diagnostics, and the video and temporal structure of the images.
struct MatchingPipelineConfig {
    std::int32_t basic_limit = 3000;
    std::int32_t coarse_limit = 10000;
    std::int32_t fine_limit = 100000;
    // Semantic flags a keypoint must all carry to be preferred by the stage
    // selection; 0 = no preference. Only bits 0 and 1 are defined.
    std::uint32_t priority_required_flags = 0;
    std::int32_t basic_bit_count = 128;
    std::int32_t coarse_bit_count = 256;
    std::int32_t fine_bit_count = 256;  // also the width the quantiser is trained for
    std::int32_t coarse_forests = 20;   // forests from the basic graph for coarse matching
    std::int32_t fine_forests = 18;     // forests from the coarse graph for fine matching
    MatchingConfig matcher;             // coarse and fine stages
    std::int32_t basic_min_matches = 8;
    double basic_ratio_test = 0.75;     // finite, in (0, 1]
    BasicMatchingSearchPolicy basic_search_policy = BasicMatchingSearchPolicy::BatchedForwardReverse;
    BasicMatchingCandidatePolicy basic_candidate_policy = BasicMatchingCandidatePolicy::Dense;
    bool coarse_bucket_candidate_admission = false;
    bool fine_bucket_match_filter = false;
    // Diagnostic comparison of the basic policy with a reference policy.
    bool compare_basic_search_policies = false;
    BasicMatchingSearchPolicy basic_comparison_reference_policy = BasicMatchingSearchPolicy::LegacyDuplicateForward;
    BasicMatchingCandidatePolicy basic_comparison_reference_candidate_policy = BasicMatchingCandidatePolicy::Dense;
    bool run_full_basic_policy_comparison = false;
    std::vector<double> basic_ratio_test_sweep;
    bool stop_after_basic_pair_selection = false;
    std::vector<ImageVideoMetadata> image_video_metadata;  // empty or one per image
    std::uint64_t video_frame_neighbor_coverage = 0;
    // Pairs are formed only inside one partition; in temporal runs the time
    // moment of each image.
    std::vector<std::uint32_t> image_pair_partition_ids;
    // Physical camera per image; not empty = the run is temporal.
    std::vector<std::uint32_t> temporal_physical_camera_ids;
    // 0, or 2 to 10 in temporal runs: key moments whose coarse pairs are
    // matched first, the others being deferred.
    std::uint64_t temporal_key_moment_cap = 0;
};

// The input of one image to one matching stage.
struct ImageMatchingData {
    std::uint64_t image_index = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::vector<SiftKeypoint> keypoints;           // the stage's selected keypoints
    std::vector<std::uint32_t> semantic_flags;     // one per keypoint, or empty
    std::vector<std::uint64_t> basic_bucket_membership_masks;  // one per code, or empty
    std::int32_t descriptor_bit_count = 0;
    std::vector<std::vector<std::uint8_t>> descriptors_binary_packed;  // bit count / 8 bytes each
    std::int32_t additional_descriptor_bit_count = 0;  // 0 = no second code
    std::vector<std::vector<std::uint8_t>> additional_descriptors_binary_packed;

    // The number of packed codes, after checking that every code, mask and
    // second code agrees with the declared widths. The keypoint list is not
    // compared: the stage loaders compare it with this count.
    std::size_t descriptorCount() const {
        RASSERT(descriptor_bit_count > 0, descriptor_bit_count);
        RASSERT(descriptor_bit_count % 8 == 0, descriptor_bit_count);
        const std::size_t row_bytes = static_cast<std::size_t>(descriptor_bit_count) / 8U;
        for (std::size_t i = 0; i < descriptors_binary_packed.size(); ++i) {
            RASSERT(descriptors_binary_packed[i].size() == row_bytes, i, descriptors_binary_packed[i].size(),
                    row_bytes);
        }
        if (!basic_bucket_membership_masks.empty()) {
            RASSERT(basic_bucket_membership_masks.size() == descriptors_binary_packed.size(),
                    basic_bucket_membership_masks.size(), descriptors_binary_packed.size());
            for (std::size_t i = 0; i < basic_bucket_membership_masks.size(); ++i) {
                RASSERT(basic_bucket_membership_masks[i] != 0U, i);
            }
        }
        if (additional_descriptor_bit_count > 0) {
            RASSERT(additional_descriptor_bit_count % 8 == 0, additional_descriptor_bit_count);
            RASSERT(additional_descriptors_binary_packed.size() == descriptors_binary_packed.size(),
                    additional_descriptors_binary_packed.size(), descriptors_binary_packed.size());
            const std::size_t add_row_bytes = static_cast<std::size_t>(additional_descriptor_bit_count) / 8U;
            for (std::size_t i = 0; i < additional_descriptors_binary_packed.size(); ++i) {
                RASSERT(additional_descriptors_binary_packed[i].size() == add_row_bytes, i,
                        additional_descriptors_binary_packed[i].size(), add_row_bytes);
            }
        }
        return descriptors_binary_packed.size();
    }
};

// One verified match between keypoint rows of the two images of a pair: the
// stage's keypoint rows, which the streamed stages rewrite to rows of the
// stored keypoints before delivery. Matchers create natural evidence;
// fiducial evidence marks matches between observations of one marker point.
struct KeypointMatch {
    std::uint64_t keypoint_index_a = 0;
    std::uint64_t keypoint_index_b = 0;
    float distance = 0.0F;  // finite
    CorrespondenceEvidence evidence;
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
    bool accepted = true;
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
