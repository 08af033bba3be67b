#pragma once

// The points of a temporal alignment grouped by the time moment that owns
// them, checked against the tracks and the media catalogue: every moment
// must exist, every tracked image must belong to a moment, and no track may
// reach a point of another moment.

#include "project/project_domain/alignment.h"
#include "project/project_domain/media_catalog.h"
#include "project/project_domain/track_observation.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrivan::gui {

struct TemporalMomentPointRange {
    std::string timeMomentId;
    std::uint64_t firstPoint = 0;
    std::uint64_t pointCount = 0;
};

// Throws std::invalid_argument with "TEMPORAL_POINT_RANGES_INVALID" (the
// ranges do not cover the points in order, without gaps, each non-empty and
// named), "TEMPORAL_POINT_RANGE_UNKNOWN_MOMENT", "TEMPORAL_ALIGNMENT_TRACK_
// IMAGE_HAS_NO_MOMENT", "TEMPORAL_ALIGNMENT_POINT_INDEX_OUT_OF_RANGE" or
// "TEMPORAL_TRACK_CROSSES_TIME_MOMENTS".
std::vector<TemporalMomentPointRange> buildTemporalPointRanges(const domain::Alignment& alignment,
                                                               std::uint64_t pointCount,
                                                               const domain::ImageTracks* tracks,
                                                               std::size_t trackCount,
                                                               const domain::MediaCatalog& media);

} // namespace kestrivan::gui
