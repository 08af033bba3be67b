#pragma once

// Class-separated matching: a stage runs once on the person keypoints of all
// images and once on their background keypoints, so that a person keypoint
// is never matched with a background one; the two passes are re-indexed to
// the input keypoint rows and joined per pair, and the pair-acceptance
// threshold is applied to the joined matches, never to a single pass.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"

namespace kestrivan::algorithms {

// Printed as matching_stage in the pass and union lines.
enum class ClassMatchingStage : std::int32_t {
    Basic = 0,
    Coarse = 1,
    Fine = 2,
};

// A guidance keypoint row that is not part of the pass.
inline constexpr std::size_t kMissingRow = std::numeric_limits<std::size_t>::max();

// The input of one class pass. Keypoint rows of every record refer to the
// pass's own rows.
struct ClassMatchingPass {
    // One per stage image, holding only the pass's class rows.
    std::vector<ImageMatchingData> features;
    // Fine stage only: the class rows of the guidance images, without descriptors.
    std::vector<ImageMatchingData> guidance_features;
    // Fine stage only: guidance matches of the input pairs inside the class.
    std::vector<PairwiseMatches> guidance_matches;
};

using ClassMatchingPairs = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
// The stage run on one pass: at most one record per input pair, same
// orientation; basic records carry a selection score of at least 0.
using ClassMatchingCallback = std::function<std::vector<PairwiseMatches>(const ClassMatchingPass&)>;

// Runs `match` for the person class, then the background class (a pass with
// no pair holding rows on both sides is skipped), and joins the results in
// input pair order: basic keeps every pair whose images both have keypoints,
// coarse every pair some pass returned, fine only the accepted ones.
std::vector<PairwiseMatches> matchSeparatedClasses(ClassMatchingStage stage,
                                                   const std::vector<ImageMatchingData>& features,
                                                   const ClassMatchingPairs& pairs,
                                                   std::int32_t minimum_pair_support,
                                                   const ClassMatchingCallback& match,
                                                   const std::vector<ImageMatchingData>& guidance_features = {},
                                                   const std::vector<PairwiseMatches>& guidance_matches = {});

// Copies the class rows of every active image of `source` into
// `destination` (scalar fields of every image; keypoints, and descriptors
// when asked) and returns, per image, the source rows kept, ascending.
// Every active image must be fully classified and carry no bucket masks.
std::vector<std::vector<std::size_t>> partition(const std::vector<ImageMatchingData>& source,
                                                const std::vector<bool>& active, bool person_class,
                                                std::vector<ImageMatchingData>& destination, bool copy_descriptors);

}  // namespace kestrivan::algorithms
