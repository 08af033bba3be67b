#include "algorithms/sfm/incremental_sfm_engine_track_view.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <unordered_set>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

std::vector<FeatureTrack> finalFilterTrackView(const std::vector<RegisteredCamera>& registered_cams,
                                               const std::vector<TriangulatedPoint>& points,
                                               const std::vector<FeatureTrack>& tracks) {
    std::unordered_set<std::size_t> registered_images(std::max<std::size_t>(registered_cams.size(), 1));
    for (const RegisteredCamera& camera : registered_cams) {
        const auto inserted = registered_images.insert(static_cast<std::size_t>(camera.image_id));
        RASSERT(inserted.second, camera.image_id);
    }
    std::unordered_set<std::size_t> point_track_ids(std::max<std::size_t>(points.size(), 1));
    for (const TriangulatedPoint& point : points) {
        const auto inserted = point_track_ids.insert(static_cast<std::size_t>(point.track_id));
        RASSERT(inserted.second, point.track_id);
    }

    std::vector<FeatureTrack> result;
    result.reserve(points.size());
    for (const FeatureTrack& track : tracks) {
        RASSERT(track.track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max()), track.track_id);
        if (!point_track_ids.contains(track.track_id)) {
            continue;
        }
        FeatureTrack view = track;
        view.observations.clear();
        for (const FeatureTrackObservation& observation : track.observations) {
            RASSERT(observation.image_index <= static_cast<std::size_t>( std::numeric_limits<int>::max()),
                    observation.image_index);
            if (registered_images.contains(observation.image_index)) {
                view.observations.push_back(observation);
            }
        }
        result.push_back(std::move(view));
    }
    RASSERT(result.size() == point_track_ids.size(), result.size(), point_track_ids.size());
    return result;
}

double deterministicPercentile(std::vector<double> values) {
    std::erase_if(values, [](double value) { return !std::isfinite(value); });
    if (values.empty()) {
        return 0.0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t index = static_cast<std::size_t>(0.95 * static_cast<double>(values.size() - 1));
    RASSERT(index < values.size(), index, values.size());
    return values[index];
}

}  // namespace kestrivan::algorithms::sfm
