#include "algorithms/sfm/retriangulated_track_merge.h"

#include <algorithm>
#include <functional>
#include <limits>
#include <unordered_map>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

using PointsById = std::unordered_map<int, std::reference_wrapper<const TriangulatedPoint>>;

}  // namespace

std::vector<TriangulatedPoint> mergeRetriangulatedTrackIdSubset(const std::vector<FeatureTrack>& all_tracks,
                                                                const std::vector<TriangulatedPoint>& existing_points,
                                                                const std::unordered_set<int>& affected_ids,
                                                                const std::vector<TriangulatedPoint>& retriangulated_points) {
    PointsById existing_by_id;
    existing_by_id.reserve(existing_points.size());
    for (const TriangulatedPoint& point : existing_points) {
        const auto inserted = existing_by_id.emplace(point.track_id, std::cref(point));
        RASSERT(inserted.second, point.track_id);
    }
    PointsById retriangulated_by_id;
    retriangulated_by_id.reserve(retriangulated_points.size());
    for (const TriangulatedPoint& point : retriangulated_points) {
        RASSERT(affected_ids.count(point.track_id) == 1U, point.track_id);
        const auto inserted = retriangulated_by_id.emplace(point.track_id, std::cref(point));
        RASSERT(inserted.second, point.track_id);
    }

    std::vector<TriangulatedPoint> merged;
    merged.reserve(existing_points.size() + retriangulated_points.size());
    std::unordered_set<int> canonical_ids;
    canonical_ids.reserve(all_tracks.size());
    for (const FeatureTrack& track : all_tracks) {
        RASSERT(track.track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()), track.track_id);
        const int id = static_cast<int>(track.track_id);
        const auto canonical_inserted = canonical_ids.insert(id);
        RASSERT(canonical_inserted.second, id);
        // An affected track never falls back to its old point: a failed
        // re-triangulation means the old point no longer fits its cameras.
        const PointsById& source = affected_ids.count(id) == 1U ? retriangulated_by_id : existing_by_id;
        const auto found = source.find(id);
        if (found != source.end()) {
            merged.push_back(found->second.get());
        }
    }
    return merged;
}

std::vector<TriangulatedPoint> mergeRetriangulatedTrackIndexSubset(
    const std::vector<FeatureTrack>& all_tracks,
    const std::vector<TriangulatedPoint>& existing_points,
    const std::vector<std::size_t>& track_indices,
    const std::vector<TriangulatedPoint>& retriangulated_points) {
    std::unordered_set<int> affected_ids;
    affected_ids.reserve(track_indices.size());
    for (const std::size_t track_index : track_indices) {
        RASSERT(track_index < all_tracks.size(), track_index, all_tracks.size());
        const std::uint64_t track_id = all_tracks[track_index].track_id;
        RASSERT(track_id <= static_cast<std::size_t>(std::numeric_limits<int>::max()), track_id);
        const auto inserted = affected_ids.insert(static_cast<int>(track_id));
        RASSERT(inserted.second, track_index, track_id);
    }
    return mergeRetriangulatedTrackIdSubset(all_tracks, existing_points, affected_ids, retriangulated_points);
}

PassiveRetriangulationMerge mergeRetriangulatedPassivePointsRetainingRejected(
    std::vector<TriangulatedPoint>& points,
    const std::unordered_set<int>& passive_track_ids,
    const TriangulationGrowthResult& retriangulation) {
    std::unordered_map<int, TriangulatedPoint*> candidate_by_track;
    candidate_by_track.reserve(points.size());
    for (TriangulatedPoint& point : points) {
        const auto inserted = candidate_by_track.emplace(point.track_id, &point);
        RASSERT(inserted.second, point.track_id);
    }
    std::unordered_set<int> replaced;
    for (const TriangulatedPoint& point : retriangulation.points) {
        RASSERT(passive_track_ids.count(point.track_id) == 1U, point.track_id);
        const auto unique_replacement = replaced.insert(point.track_id);
        RASSERT(unique_replacement.second, point.track_id);
        const auto candidate = candidate_by_track.find(point.track_id);
        RASSERT(candidate != candidate_by_track.end(), point.track_id);
        candidate->second->xyz = point.xyz;
    }
    for (const int track_id : passive_track_ids) {
        RASSERT(candidate_by_track.count(track_id) == 1U, track_id);
    }
    PassiveRetriangulationMerge merge;
    merge.replaced_count = replaced.size();
    merge.retained_count = passive_track_ids.size() - merge.replaced_count;
    merge.replaced_track_ids.assign(replaced.begin(), replaced.end());
    for (const int track_id : passive_track_ids) {
        if (replaced.count(track_id) == 0U) {
            merge.retained_track_ids.push_back(track_id);
        }
    }
    std::sort(merge.replaced_track_ids.begin(), merge.replaced_track_ids.end());
    std::sort(merge.retained_track_ids.begin(), merge.retained_track_ids.end());
    return merge;
}

}  // namespace kestrivan::algorithms::sfm
