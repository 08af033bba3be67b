#include "algorithms/sfm/retriangulated_track_merge.h"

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

}  // namespace kestrivan::algorithms::sfm
