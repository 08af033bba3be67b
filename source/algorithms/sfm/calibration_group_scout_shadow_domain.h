#pragma once

// The bounded image set of a calibration trial ("shadow"): the largest
// connected component of the allowed images under shared tracks and, when it
// is too large, a dense core grown greedily around the required images or
// the most covisible pair. Also the third images that close the strongest
// covisibility triangles with a seed pair. All pure.

#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "algorithms/sfm/covisibility_report.h"

namespace kestrivan::algorithms::sfm {

struct ShadowImageDomain {
    std::vector<std::int32_t> image_ids;  // ascending
    std::uint64_t ordered_hash = 0;
};

// FNV-style hash of an id list in list order, each id mixed as an unsigned
// 32-bit value; the empty list hashes to the start value.
std::uint64_t shadowImageOrderedHash(const std::vector<std::int32_t>& image_ids);

// Ascending ids of the best connected component of the allowed images that
// holds every required image (empty when none does), cut down to a dense
// core of at most maximum_cameras (>= 3) ids.
std::vector<std::int32_t> denseConnectedShadowImagesImpl(const std::vector<std::int32_t>& sorted_image_ids,
                                                         const std::set<std::int32_t>& candidate_ids,
                                                         const CovisibilityReport& covisibility,
                                                         std::size_t maximum_cameras,
                                                         const std::vector<std::int32_t>& required_image_ids);

ShadowImageDomain denseConnectedShadowImages(const std::vector<std::int32_t>& sorted_image_ids,
                                             const CovisibilityReport& covisibility,
                                             const std::vector<std::int32_t>& candidate_image_ids,
                                             std::size_t maximum_cameras);

// At most three ids of `image_ids` (never a or b) whose triangle with (a, b)
// has the heaviest weakest edge, heaviest first, ties by smaller id; a
// triangle with a zero edge never counts.
std::vector<std::int32_t> strongestCycleThirdImages(std::int32_t image_a,
                                                    std::int32_t image_b,
                                                    const std::vector<std::int32_t>& image_ids,
                                                    const CovisibilityReport& covisibility);

}  // namespace kestrivan::algorithms::sfm
