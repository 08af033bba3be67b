#include "project/project_service/temporal_point_ranges.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

namespace kestrivan::gui {

std::vector<TemporalMomentPointRange> buildTemporalPointRanges(const domain::Alignment& alignment,
                                                               std::uint64_t pointCount,
                                                               const domain::ImageTracks* tracks,
                                                               std::size_t trackCount,
                                                               const domain::MediaCatalog& media)
{
    std::vector<TemporalMomentPointRange> ranges;
    std::uint64_t covered = 0;
    for (const auto& range : alignment.temporalPointRanges) {
        if (range.timeMomentId.empty() || range.firstPoint != covered || range.pointCount == 0 ||
            range.pointCount > pointCount - covered) {
            throw std::invalid_argument("TEMPORAL_POINT_RANGES_INVALID");
        }
        covered += range.pointCount;
        ranges.push_back({range.timeMomentId, range.firstPoint, range.pointCount});
    }
    if (ranges.empty() || covered != pointCount) {
        throw std::invalid_argument("TEMPORAL_POINT_RANGES_INVALID");
    }

    std::unordered_set<std::string> moments;
    for (const auto& grid : media.temporalCaptureGrids) {
        for (const auto& moment : grid.moments) {
            moments.insert(moment.id);
        }
    }
    for (const auto& range : ranges) {
        if (moments.count(range.timeMomentId) == 0) {
            throw std::invalid_argument("TEMPORAL_POINT_RANGE_UNKNOWN_MOMENT");
        }
    }

    std::unordered_map<std::uint32_t, const std::string*> momentByOrdinal;
    for (const auto& image : media.images) {
        if (!image.timeMomentId.empty()) {
            momentByOrdinal.emplace(image.ordinal, &image.timeMomentId);
        }
    }
    const auto momentOfPoint = [&](std::uint64_t point) -> const std::string& {
        const auto found = std::upper_bound(ranges.begin(), ranges.end(), point,
                                            [](std::uint64_t value, const TemporalMomentPointRange& range) {
                                                return value < range.firstPoint;
                                            });
        return std::prev(found)->timeMomentId;
    };
    for (std::size_t i = 0; i < trackCount; ++i) {
        const auto& image = tracks[i];
        const auto moment = momentByOrdinal.find(image.imageOrdinal);
        if (moment == momentByOrdinal.end()) {
            throw std::invalid_argument("TEMPORAL_ALIGNMENT_TRACK_IMAGE_HAS_NO_MOMENT");
        }
        for (const auto& observation : image.observations) {
            if (observation.point3dIndex >= pointCount) {
                throw std::invalid_argument("TEMPORAL_ALIGNMENT_POINT_INDEX_OUT_OF_RANGE");
            }
            if (momentOfPoint(observation.point3dIndex) != *moment->second) {
                throw std::invalid_argument("TEMPORAL_TRACK_CROSSES_TIME_MOMENTS");
            }
        }
    }
    return ranges;
}

} // namespace kestrivan::gui
