#pragma once

// Second phase of camera grouping: mini-groups are merged greedily, always
// the admissible pair that shares the most loaded cameras, until no two
// groups fit the caps together.

#include <cstdint>
#include <vector>

#include "algorithms/mvs/depth_maps/camera_grouping.h"

namespace kestrivan::algorithms::mvs::depth_maps {

// One evaluated pair of working groups.
struct MergeCandidate {
    // Cameras both groups load: loaded(first) + loaded(second) - loaded(merged).
    std::uint64_t shared_loaded = 0;
    // Neighbour pairs running between the two groups.
    std::uint64_t removed_outgoing_edges = 0;
    std::uint64_t merged_loaded = 0;
    std::uint64_t first = 0;   // lower position
    std::uint64_t second = 0;  // higher position
    // Versions of both positions when the pair was evaluated; a later merge
    // into either makes the candidate stale.
    std::uint64_t first_version = 0;
    std::uint64_t second_version = 0;
};

// Whether `a` is taken after `b`: more shared loaded cameras first, then more
// removed outgoing edges, then the smaller merged loaded set, then the lower
// first and second positions. Versions take no part.
bool mergeCandidateBefore(const MergeCandidate& a, const MergeCandidate& b);

// Mini-groups of the rows (camera_mini_groups.h), merged within the caps of
// the options, verified and reported under "group_end".
CameraGrouping buildCameraGroups(const std::vector<CameraNeighborRow>& rows, const CameraGroupingOptions& options,
                                 const CameraGroupingLog& log);

}  // namespace kestrivan::algorithms::mvs::depth_maps
