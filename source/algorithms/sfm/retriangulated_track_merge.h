#pragma once

// Rebuilding the point list after a subset of tracks was triangulated again:
// the affected tracks take their new points (or lose their old one when the
// new triangulation failed), every other track keeps its old point, and the
// list comes out in the order of the track list, so the result does not
// depend on the order in which the subset was re-triangulated.

#include <cstddef>
#include <cstdint>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/incremental_triangulation_growth.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// One point per track at most, in the order of `all_tracks`; points are
// copied whole. Points of tracks missing from `all_tracks` are dropped.
// Runtime checks: distinct track ids among the existing points, among the
// re-triangulated points and in `all_tracks`; every re-triangulated point
// belongs to an affected track; track ids fit in int.
std::vector<TriangulatedPoint> mergeRetriangulatedTrackIdSubset(const std::vector<FeatureTrack>& all_tracks,
                                                                const std::vector<TriangulatedPoint>& existing_points,
                                                                const std::unordered_set<int>& affected_ids,
                                                                const std::vector<TriangulatedPoint>& retriangulated_points);

// The same with the affected tracks given as positions in `all_tracks`
// (runtime checks: inside the list, ids fit in int, no track named twice).
std::vector<TriangulatedPoint> mergeRetriangulatedTrackIndexSubset(
    const std::vector<FeatureTrack>& all_tracks,
    const std::vector<TriangulatedPoint>& existing_points,
    const std::vector<std::size_t>& track_indices,
    const std::vector<TriangulatedPoint>& retriangulated_points);

// What a passive merge did: the passive tracks that took a re-triangulated
// position and those that kept their previous one, both ascending.
struct PassiveRetriangulationMerge {
    std::uint64_t replaced_count = 0;
    std::uint64_t retained_count = 0;
    std::vector<int> replaced_track_ids;
    std::vector<int> retained_track_ids;
};

// Writes the re-triangulated positions of passive tracks into `points` in
// place (only the position; every other field of a point stays). A passive
// track that the triangulation rejected keeps its previous position rather
// than losing its point. Runtime checks: a track id at most once in
// `points`, every re-triangulated point passive and given once, every
// passive id with a point in `points`; a failing check may leave `points`
// partly updated.
PassiveRetriangulationMerge mergeRetriangulatedPassivePointsRetainingRejected(
    std::vector<TriangulatedPoint>& points,
    const std::unordered_set<int>& passive_track_ids,
    const TriangulationGrowthResult& retriangulation);

}  // namespace kestrivan::algorithms::sfm
