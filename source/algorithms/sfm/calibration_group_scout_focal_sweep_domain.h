#pragma once

// The small, strongly connected image sets ("domains") of one calibration
// group on which a focal sweep reconstructs: one domain, or up to three
// different ones. All pure; each domain carries its order-sensitive hash.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algorithms/sfm/calibration_group_scout_shadow_domain.h"
#include "algorithms/sfm/covisibility_report.h"

namespace kestrivan::algorithms::sfm {

// True when: maximum_cameras >= 3; sorted_image_ids is 0 .. n - 1 ascending
// without repeats (n <= 2^31 - 1, n = covisibility.image_count); the matrix
// holds n * n cells; owner_image_ids is non-empty, ascending without repeats
// and every owner is one of the sorted ids. Never throws.
bool validOwnerDomainInput(const std::vector<std::int32_t>& sorted_image_ids,
                           const CovisibilityReport& covisibility,
                           const std::vector<std::int32_t>& owner_image_ids,
                           std::size_t maximum_cameras);

// The domain core without input checks (callers check first): the dense
// connected shadow images of the owners, or, for at most 16 owners and a cap
// below their count, the k-subset of owners with the largest covisibility
// total, then the largest weakest row sum, then the lexicographically larger
// id list; a subset with a member that shares nothing with the rest never
// counts.
ShadowImageDomain ownerFocalSweepDomainCore(const std::vector<std::int32_t>& sorted_image_ids,
                                            const CovisibilityReport& covisibility,
                                            const std::vector<std::int32_t>& owner_image_ids,
                                            std::size_t maximum_cameras);

ShadowImageDomain selectCalibrationOwnerFocalSweepDomain(const std::vector<std::int32_t>& sorted_image_ids,
                                                         const CovisibilityReport& covisibility,
                                                         const std::vector<std::int32_t>& owner_image_ids,
                                                         std::size_t maximum_cameras);

// 0 .. requested_domains (1 .. 3) domains: the primary one first (none when
// it has fewer than three images), then disjoint domains when the owners
// suffice for them, else at most two overlapping ones that each leave out a
// window of the primary's first or last ids.
std::vector<ShadowImageDomain> selectDiversifiedCalibrationOwnerFocalSweepDomains(
    const std::vector<std::int32_t>& sorted_image_ids,
    const CovisibilityReport& covisibility,
    const std::vector<std::int32_t>& owner_image_ids,
    std::size_t requested_domains,
    std::size_t maximum_cameras);

}  // namespace kestrivan::algorithms::sfm
