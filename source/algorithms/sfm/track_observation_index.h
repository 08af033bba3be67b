#pragma once

// Which tracks observe each image: the index the engine and camera insertion
// use to visit the tracks of a few images without scanning every track.

#include <cstdint>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/track_builder.h"

namespace kestrivan::algorithms::sfm {

// One row per image id 0 .. image_count - 1 holding the indices (rows in
// `tracks`) of the tracks that observe it, ascending, each once. An
// observation of an image at or beyond image_count is a broken invariant.
TrackObservationIndex buildTrackObservationIndex(const std::vector<FeatureTrack>& tracks, std::int32_t image_count);

}  // namespace kestrivan::algorithms::sfm
