#pragma once

// Services of held-out validation that other steps use on their own:
// re-triangulating a chosen set of tracks with the cameras and calibrations
// held fixed.

#include <unordered_map>
#include <vector>

#include "algorithms/sfm/incremental_triangulation_growth.h"

namespace kestrivan::algorithms::sfm {

// Triangulates every given track again (none counts as already
// triangulated). `calibrations` hold the principal point from the image's
// top-left corner, as calibration groups do; the triangulation works with
// it relative to the image centre.
TriangulationGrowthResult retriangulateTracksFrame(
    const std::vector<RegisteredCamera>& cameras,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const std::unordered_map<int, MetashapeFrameCalibration>& calibrations,
    const TriangulationGrowthConfig& config);

}  // namespace kestrivan::algorithms::sfm
