#include "algorithms/sfm/track_observation_index.h"

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

TrackObservationIndex buildTrackObservationIndex(const std::vector<FeatureTrack>& tracks,
                                                 const std::int32_t image_count) {
    RASSERT(image_count >= 0, image_count);
    TrackObservationIndex index;
    index.track_indices_by_image.resize(static_cast<std::size_t>(image_count));
    for (std::size_t row = 0; row < tracks.size(); ++row) {
        for (const FeatureTrackObservation& observation : tracks[row].observations) {
            RASSERT(observation.image_index < static_cast<std::uint64_t>(image_count), row,
                    observation.image_index, image_count);
            std::vector<std::uint64_t>& rows = index.track_indices_by_image[observation.image_index];
            // A track seen twice in one image is listed once.
            if (rows.empty() || rows.back() != row) {
                rows.push_back(row);
            }
        }
    }
    return index;
}

}  // namespace kestrivan::algorithms::sfm
