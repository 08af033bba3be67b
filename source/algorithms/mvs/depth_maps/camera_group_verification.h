#pragma once

// The common end of both grouping phases: proof that a group set covers the
// references exactly once with the neighbour bookkeeping their rows imply,
// and the statistics log lines of the set.

#include <cstdint>
#include <ostream>
#include <string_view>
#include <vector>

#include "algorithms/mvs/depth_maps/camera_grouping.h"

namespace kestrivan::algorithms::mvs::depth_maps {

// Fails (runtime check) at the first group that is empty or unsorted, that
// repeats a reference or names one without a row, or whose external
// neighbours or outgoing edges differ from makeCameraGroup's; and when the
// groups miss a reference. `mini_group_indices` and `frozen` are not examined.
void verify(const std::vector<CameraGroup>& groups, const CanonicalRows& rows);

// One line per frozen group, then the summary line of the set, under
// "stage=<stage>". Nothing when `log` is empty.
void logCameraGroupStatistics(const CameraGroupSet& set, std::string_view stage, const CameraGroupingLog& log);

// Appends " <name>[min,p10,median,p90,max]=" and the five figures (nearest
// rank percentiles, conventional median) or "empty".
void appendDistribution(std::ostream& out, std::string_view name, std::vector<std::uint64_t> values);

}  // namespace kestrivan::algorithms::mvs::depth_maps
