#include "algorithms/sfm/online_track_reactivation.h"

#include <algorithm>
#include <iostream>
#include <unordered_set>

#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "algorithms/sfm/track_observation_index.h"
#include "algorithms/sfm/track_reactivation.h"

namespace kestrivan::algorithms::sfm {

OnlineTrackReactivationOutcome reactivatePendingTracks(IncrementalSfmEngineState& state) {
    OnlineTrackReactivationOutcome outcome;
    if (!state.online_track_reactivation || state.registered_cams.size() < 3U ||
        state.pending_reactivation_tracks.empty()) {
        return outcome;
    }
    outcome.ran = true;
    // Named as the engine names its working copies, which the checks quote.
    const std::vector<FeatureTrack>* const active_tracks = state.active_tracks;
    std::vector<FeatureTrack>& active_tracks_storage = state.active_tracks_storage;
    const CovisibilityReport* const active_covisibility = state.active_covisibility;
    CovisibilityReport& active_covisibility_storage = state.active_covisibility_storage;
    KESTRIVAN_ENGINE_RASSERT(active_tracks == &active_tracks_storage &&
                             active_covisibility == &active_covisibility_storage);

    DeferredTrackValidationConfig validation;
    validation.minimum_registered_observations =
        state.config.proof_online_track_reactivation_minimum_registered_observations;
    validation.minimum_triangulation_angle_deg = 2.0;
    validation.maximum_mean_reprojection_px = 3.0;
    validation.maximum_reprojection_px = 8.0;
    validation.maximum_held_out_reprojection_px = 4.0;
    validation.deterministic_seed = 2391U;
    DeferredTrackValidationResult promotion =
        validateDeferredTracks(state.pending_reactivation_tracks, state.registered_cams, state.keypoints,
                               state.insertion_calibrations,
                               static_cast<std::int32_t>(active_tracks_storage.size()), validation);
    const std::unordered_set<std::uint64_t> promoted_ids(promotion.accepted_source_track_ids.begin(),
                                                         promotion.accepted_source_track_ids.end());

    if (!promotion.accepted_tracks.empty()) {
        KESTRIVAN_ENGINE_RASSERT(promotion.accepted_tracks.size() == promotion.accepted_points.size(),
                                 promotion.accepted_tracks.size(), promotion.accepted_points.size());
        for (std::size_t i = 0; i < promotion.accepted_tracks.size(); ++i) {
            const FeatureTrack& promoted_track = promotion.accepted_tracks[i];
            const TriangulatedPoint& promoted_point = promotion.accepted_points[i];
            // Ids stay dense and canonical: a promoted track's id is its row.
            KESTRIVAN_ENGINE_RASSERT(promoted_track.track_id == active_tracks_storage.size(),
                                     promoted_track.track_id, active_tracks_storage.size());
            active_tracks_storage.push_back(promoted_track);
            outcome.promoted_tracks.push_back(promoted_track);
            KESTRIVAN_ENGINE_RASSERT(promoted_point.track_id == static_cast<int>(promoted_track.track_id),
                                     promoted_point.track_id, promoted_track.track_id);
            const auto inserted = state.triangulated_track_ids.insert(promoted_point.track_id);
            KESTRIVAN_ENGINE_RASSERT(inserted.second, promoted_point.track_id);
            state.points_3d_reg.push_back(promoted_point);
        }
        const CovisibilityReport promoted_covisibility = computeCovisibilityReport(
            promotion.accepted_tracks, static_cast<std::uint64_t>(state.image_count), CovisibilityStorage::Dense);
        KESTRIVAN_ENGINE_RASSERT(promoted_covisibility.covisibility_matrix.size() ==
                                     active_covisibility_storage.covisibility_matrix.size(),
                                 promoted_covisibility.covisibility_matrix.size(),
                                 active_covisibility_storage.covisibility_matrix.size());
        // A sparse working matrix stays sparse: only non-zero promoted cells
        // touch it.
        for (std::size_t k = 0; k < promoted_covisibility.covisibility_matrix.size(); ++k) {
            const std::uint64_t added = promoted_covisibility.covisibility_matrix.at(k);
            if (added != 0U) {
                active_covisibility_storage.covisibility_matrix.at(k) += added;
            }
        }
        if (state.track_observation_index_built_before_loop ||
            !state.track_observation_index.track_indices_by_image.empty()) {
            state.track_observation_index = buildTrackObservationIndex(active_tracks_storage, state.image_count);
        }
        std::erase_if(state.pending_reactivation_tracks,
                      [&promoted_ids](const FeatureTrack& track) { return promoted_ids.count(track.track_id) != 0U; });
    }

    SfmLogLine(std::cout) << "[online-track-reactivation] round=" << state.round
                          << " registered_cameras=" << state.registered_cams.size()
                          << " input_pending=" << promotion.input_track_count
                          << " minimum_registered_observations=" << validation.minimum_registered_observations
                          << " eligible=" << promotion.eligible_track_count
                          << " promoted=" << promotion.accepted_tracks.size()
                          << " pending_after=" << state.pending_reactivation_tracks.size()
                          << " active_tracks=" << active_tracks_storage.size()
                          << " active_points=" << state.points_3d_reg.size()
                          << " elapsed_ms=" << promotion.elapsed_ms
                          << " proof_only=1 production_acceptance_allowed=0\n";
    return outcome;
}

}  // namespace kestrivan::algorithms::sfm
