#include "algorithms/sfm/incremental_sfm_engine_track_working_set.h"

#include <algorithm>
#include <iostream>
#include <limits>
#include <unordered_set>

#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/sfm/track_observation_index.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

std::vector<TriangulatedPoint> mergeWideInsertionPointArchive(const std::vector<TriangulatedPoint>& baseline,
                                                              const std::vector<TriangulatedPoint>& current) {
    const auto ordered_by_track = [](const TriangulatedPoint& a, const TriangulatedPoint& b) {
        return a.track_id < b.track_id;
    };
    const auto same_track = [](const TriangulatedPoint& a, const TriangulatedPoint& b) {
        return a.track_id == b.track_id;
    };
    RASSERT(std::is_sorted(baseline.begin(), baseline.end(), ordered_by_track) && std::adjacent_find( baseline.begin(), baseline.end(), same_track) == baseline.end(),
            baseline.size());
    RASSERT(std::is_sorted(current.begin(), current.end(), ordered_by_track) && std::adjacent_find( current.begin(), current.end(), same_track) == current.end(),
            current.size());
    std::vector<TriangulatedPoint> merged;
    merged.reserve(baseline.size() + current.size());
    auto b = baseline.begin();
    auto c = current.begin();
    while (b != baseline.end() && c != current.end()) {
        if (b->track_id < c->track_id) {
            merged.push_back(*b++);
        } else {
            if (b->track_id == c->track_id) {
                ++b;
            }
            merged.push_back(*c++);
        }
    }
    merged.insert(merged.end(), b, baseline.end());
    merged.insert(merged.end(), c, current.end());
    return merged;
}

void applyBoundedTrackWorkingSet(IncrementalSfmEngineState& state,
                                 const std::string& trigger,
                                 const IncrementalFinalBaReport& report) {
    const IncrementalTrackLifecyclePolicy& policy = state.lifecycle_policy;
    // 1.
    if (!policy.bounds_complete_ba_mutable_point_state || !report.control_selection_applied) {
        return;
    }
    // 2.
    const std::vector<std::int32_t>& selected_track_ids = report.selected_track_ids;
    // The report keeps the selected count as its "tracks after selection".
    constexpr const char* kSelectedListCheck =
        "report.control_selection_selected_tracks > 0 && selected_track_ids.size() == static_cast<std::size_t>( "
        "report.control_selection_selected_tracks) && std::is_sorted(selected_track_ids.begin(), "
        "selected_track_ids.end()) && std::adjacent_find(selected_track_ids.begin(), selected_track_ids.end()) == "
        "selected_track_ids.end()";
    const std::int32_t selected_tracks = report.control_selection_tracks_after;
    KESTRIVAN_RASSERT_CHECK_(::kestrivan::base::rassert::detail::compileTimeSiteCode(
                                 __FILE__, static_cast<std::int32_t>(__LINE__), kSelectedListCheck),
                             selected_tracks > 0 &&
                                 selected_track_ids.size() == static_cast<std::size_t>(selected_tracks) &&
                                 std::is_sorted(selected_track_ids.begin(), selected_track_ids.end()) &&
                                 std::adjacent_find(selected_track_ids.begin(), selected_track_ids.end()) ==
                                     selected_track_ids.end(),
                             kSelectedListCheck, selected_tracks, selected_track_ids.size());
    // 3.
    const std::unordered_set<std::int32_t> selected_track_set(selected_track_ids.begin(), selected_track_ids.end());
    state.bounded_working_set_applied = true;
    const std::size_t points_before = state.points_3d_reg.size();
    const std::size_t tracks_before = state.active_tracks != nullptr ? state.active_tracks->size() : 0;
    // 4. Archive before anything is dropped.
    if (policy.retains_wide_camera_insertion_point_evidence) {
        state.wide_insertion_point_archive =
            mergeWideInsertionPointArchive(state.wide_insertion_point_archive, state.points_3d_reg);
    }
    // 5. - 6.
    std::erase_if(state.points_3d_reg,
                  [&](const TriangulatedPoint& point) { return !selected_track_set.contains(point.track_id); });
    std::erase_if(state.triangulated_track_ids, [&](std::int32_t id) { return !selected_track_set.contains(id); });
    std::erase_if(state.stale_track_ids, [&](std::int32_t id) { return !selected_track_set.contains(id); });
    // 7.
    const std::vector<TriangulatedPoint>& points_3d_reg = state.points_3d_reg;
    const std::unordered_set<std::int32_t>& triangulated_track_ids = state.triangulated_track_ids;
    RASSERT(points_3d_reg.size() <= points_before && points_3d_reg.size() <= selected_track_set.size() && triangulated_track_ids.size() == points_3d_reg.size() && std::all_of( points_3d_reg.begin(), points_3d_reg.end(), [&](const auto& point) { return selected_track_set.contains(point.track_id); }),
            points_3d_reg.size(), points_before, selected_track_set.size(), triangulated_track_ids.size());
    // 8.
    if (policy.bounds_camera_insertion_graph) {
        std::vector<FeatureTrack> bounded_tracks;
        bounded_tracks.reserve(selected_track_set.size());
        for (const FeatureTrack& track : *state.active_tracks) {
            RASSERT(track.track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max()), track.track_id);
            if (selected_track_set.contains(static_cast<std::int32_t>(track.track_id))) {
                bounded_tracks.push_back(track);
            }
        }
        RASSERT(bounded_tracks.size() == selected_track_set.size(), bounded_tracks.size(), selected_track_set.size());
        state.active_tracks_storage = std::move(bounded_tracks);
        state.active_tracks = &state.active_tracks_storage;
        const CovisibilityStorage storage = state.active_covisibility != nullptr
                                                ? state.active_covisibility->covisibility_matrix.storage()
                                                : CovisibilityStorage::Dense;
        state.active_covisibility_storage = computeCovisibilityReport(
            state.active_tracks_storage, static_cast<std::uint64_t>(state.image_count), storage);
        state.active_covisibility = &state.active_covisibility_storage;
        state.track_observation_index = state.track_observation_index_built_before_loop
                                            ? buildTrackObservationIndex(state.active_tracks_storage, state.image_count)
                                            : TrackObservationIndex{};
    }
    // 9.
    const bool wide = policy.retains_wide_camera_insertion_point_evidence;
    SfmLogLine line(std::cout);
    line << "[incremental-sfm-engine] BOUNDED_TRACK_WORKING_SET trigger=" << trigger
         << " mode=" << toString(state.config.bounded_track_lifecycle)
         << " selected_tracks=" << selected_track_set.size() << " points=" << points_before << "->"
         << state.points_3d_reg.size() << " tracks=" << tracks_before << "->"
         << (state.active_tracks != nullptr ? state.active_tracks->size() : 0)
         << " stale_remaining=" << state.stale_track_ids.size() << " camera_insertion_point_evidence="
         << (wide ? state.wide_insertion_point_archive.size() : state.points_3d_reg.size())
         << " camera_insertion_graph=" << (policy.bounds_camera_insertion_graph ? "bounded" : "wide")
         << " point_evidence_policy="
         << (wide ? "pre_compaction_archive_current_override_pnp_only" : "mutable_state_only")
         << " complete_ba_consumes_archive=0 action="
         << (policy.bounds_camera_insertion_graph ? "restrict_all_downstream_geometry"
                                                  : "restrict_complete_ba_point_state_only")
         << "\n";
}

}  // namespace kestrivan::algorithms::sfm
