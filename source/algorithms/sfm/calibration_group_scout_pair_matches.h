#pragma once

// Pairwise matches rebuilt from cleaned tracks, restricted to the images of
// one calibration owner, so that a seed or scout that reads matches can run
// on one owner's clean tracks alone.

#include <cstdint>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/sfm/track_builder.h"

namespace kestrivan::algorithms::sfm {

// Every pair of a track's observations in two owner images becomes one match
// of that image pair (image_index_a < image_index_b), matches in track order,
// pairs ascending by (a, b). Each pair is accepted, its selection score is
// its match count (clamped to int32) and its other support fields are zero;
// each match carries unit natural evidence. owner_image_ids: at least three,
// strictly increasing. A clean track never has two observations in one image.
std::vector<PairwiseMatches> buildCalibrationScoutPairMatchesFromCleanTracks(
    const std::vector<FeatureTrack>& tracks,
    const std::vector<std::int32_t>& owner_image_ids);

}  // namespace kestrivan::algorithms::sfm
