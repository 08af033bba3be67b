#pragma once

// First phase of camera grouping: the reference cameras are cut into
// mini-groups of at most `mini_group_references` along their neighbour graph,
// by recursive k-way partitions with METIS (64-bit indices) that minimise the
// weight of the cut neighbour relations.

#include <string>
#include <vector>

#include "algorithms/mvs/depth_maps/camera_grouping.h"

namespace kestrivan::algorithms::mvs::depth_maps {

// Fails (runtime check) unless both reference caps are above 0 and the seed
// is a valid METIS index.
void validateOptions(const CameraGroupingOptions& o);

// Appends the mini-groups of `ids` (ascending references, each with a row in
// `rows`) to `groups`: the list itself when it fits the mini-group cap, else
// the mini-groups of every part METIS cuts it into; consecutive chunks in
// identifier order when the list has no inner edge or METIS leaves it whole.
void split(const std::vector<std::string>& ids, const CanonicalRows& rows, const CameraGroupingOptions& options,
           std::vector<CameraGroup>& groups, const CameraGroupingLog& log);

// The mini-group set of the rows: sorted, each with its own position as its
// mini-group index, frozen when it alone breaks the merged caps; verified
// and reported under "mini_end".
CameraGroupSet partitionCameraMiniGroups(const std::vector<CameraNeighborRow>& rows,
                                         const CameraGroupingOptions& options, const CameraGroupingLog& log);

}  // namespace kestrivan::algorithms::mvs::depth_maps
