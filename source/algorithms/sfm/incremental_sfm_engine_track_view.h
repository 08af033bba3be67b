#pragma once

// Two small helpers of the incremental engine whose results other steps rely
// on being exact and independent of container order: the track list that
// the final tie-point filter sees, and the fixed-rank 95th percentile of the
// complete bundle adjustment's movement figures.

#include <vector>

#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// One track per point, in the order of `tracks` (not of the points), each a
// copy of the whole track with its observations cut to registered images; a
// copy is kept even when fewer than two observations remain. Runtime checks:
// no repeated image id or point track id, ids and observation images within
// the signed 32-bit range, and every point finds its track.
std::vector<FeatureTrack> finalFilterTrackView(const std::vector<RegisteredCamera>& registered_cams,
                                               const std::vector<TriangulatedPoint>& points,
                                               const std::vector<FeatureTrack>& tracks);

// The value at rank floor(0.95 (n - 1)) of the ascending values; 0.0 for an
// empty list. Values that are not finite are left out before sorting: a
// solve that produced a NaN movement must not make the sort read outside the
// list, and the finite-state gate that follows reports such a solve anyway.
double deterministicPercentile(std::vector<double> values);

}  // namespace kestrivan::algorithms::sfm
