#pragma once

// Thinning of the basic matching stage for frames extracted from videos. A
// frame overlaps strongly with its temporal neighbours and hardly at all
// with frames far away in time, so comparing every image with every other
// wastes most of the work. The basic stage runs in two rounds instead:
//
//  1. every pair of a reduced set: all still images plus every stride-th
//     frame of each stream (the representatives);
//  2. for the frames left out, the pairs between temporal neighbours inside
//     each stream (local pairs), and chosen first-round pairs (seeds)
//     expanded from their representatives to the frames each stands for.
//
// Only pair lists and counts are planned here; the drivers run the matching
// and choose the seeds from the first-round results.

#include <cstdint>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"

namespace kestrivan::algorithms {

struct VideoAwareBasicInitialPlan {
    std::uint64_t image_count = 0;
    std::uint64_t video_frame_count = 0;   // images with a stream id
    std::uint64_t video_stream_count = 0;  // distinct stream ids
    std::uint64_t stride = 1;              // representative spacing, at least 1
    bool thinning_applied = false;         // the two-round plan is in force
    std::vector<std::uint64_t> first_round_images;  // ascending
    // Every normalised pair of first_round_images, ascending.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> first_round_pairs;
    // Normalised temporal-neighbour pairs inside each stream, ascending, unique.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> local_pairs;
    // One list per image: for a representative the frames of its stream it
    // stands for (itself included) in capture order, else empty.
    std::vector<std::vector<std::uint64_t>> neighborhood_by_representative;
};

struct VideoAwareBasicSupplementalPlan {
    // Normalised, ascending, unique, none of them a first-round pair.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
    std::uint64_t seed_pairs = 0;
    std::uint64_t local_unique_pairs = 0;     // local pairs that entered pairs
    std::uint64_t expanded_unique_pairs = 0;  // expanded pairs that entered pairs
    // Candidates dropped: a first-round pair, already planned, or a frame
    // joined with itself.
    std::uint64_t duplicate_or_first_round_pairs = 0;
    // Sum over the expanded seeds of the sizes of their two expansion sets multiplied.
    std::uint64_t cartesian_candidates = 0;
};

// The first round and the material of the second, for one image per
// metadata entry (not empty). The stride is coverage / 4, at least 1;
// without video frames or with stride 1 the first round is every pair.
// Frames of one stream must have distinct capture ordinals.
VideoAwareBasicInitialPlan planVideoAwareBasicInitialPairs(const std::vector<ImageVideoMetadata>& metadata,
                                                           std::uint64_t coverage);

// The second round: the local pairs and the seeds expanded over the
// representatives' neighbourhoods, without first-round pairs. Empty when the
// initial plan applies no thinning. Seeds name two different images below
// the image count.
VideoAwareBasicSupplementalPlan planVideoAwareBasicSupplementalPairs(
    const VideoAwareBasicInitialPlan& initial, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& seeds);

// Restricts the plan in place to pairs inside one partition (one identifier
// per image): drops first-round and local pairs across partitions and the
// neighbourhood members of another partition than their representative.
// Images, counters, stride and the thinning flag stay as they are.
void applyExactPairPartitions(VideoAwareBasicInitialPlan* plan, const std::vector<std::uint32_t>& partitionIds);

// The number of image pairs inside one partition: the sum over identifiers of
// n (n - 1) / 2 for the n images that carry it; 0 for an empty list.
std::uint64_t completePairCountWithinPartitions(const std::vector<std::uint32_t>& partitionIds);

// (smaller, larger); equal images are refused.
std::pair<std::uint64_t, std::uint64_t> normalizedPair(std::uint64_t a, std::uint64_t b);

// count (count - 1) / 2, refused when the product passes 64 bits.
std::uint64_t allPairCount(std::uint64_t count);

// (v[i], v[j]) for every i < j, i ascending, then j ascending.
std::vector<std::pair<std::uint64_t, std::uint64_t>> allPairs(const std::vector<std::uint64_t>& images);

}  // namespace kestrivan::algorithms
