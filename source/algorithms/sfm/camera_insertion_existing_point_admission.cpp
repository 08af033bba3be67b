#include "algorithms/sfm/camera_insertion_existing_point_admission.h"

#include <chrono>
#include <iostream>

#include "algorithms/sfm/sfm_log_line.h"

namespace kestrivan::algorithms::sfm {

ExistingPointTrackAdmission admitExistingPointTracks(IncrementalSfmEngineState& state,
                                                     std::span<const TriangulatedPoint> information_points,
                                                     std::size_t information_points_before_stale_filter,
                                                     std::span<const TriangulatedPoint> pnp_good_points,
                                                     bool dense_insertion_exclusion) {
    const auto start = std::chrono::steady_clock::now();
    const IncrementalSfmEngineConfig& config = state.config;
    const bool exclude_pnp_rejected = config.exclude_pnp_rejected_existing_tracks_from_insertion;
    // Stale points stay dormant, and so out of the evidence, unless retained
    // points are used after a failed re-triangulation.
    const bool exclude_dormant_stale = !config.use_retained_points_after_failed_retriangulation;
    KESTRIVAN_ENGINE_RASSERT(state.source_track_lookup.has_value());
    const FeatureTrackLookup& source_track_lookup = *state.source_track_lookup;

    ExistingPointTrackAdmission admission;
    admission.sorted_form = !state.online_track_reactivation &&
                            config.track_id_layout == FeatureTrackIdLayout::OrderedOriginalIds &&
                            !dense_insertion_exclusion;
    std::uint64_t quality_scratch_bytes = 0;
    state.insertion_excluded_track_mask.clear();
    state.insertion_excluded_track_ids.clear();
    if (admission.sorted_form) {
        SortedExcludedOriginalIds built =
            buildSortedExcludedOriginalIds(information_points, pnp_good_points, state.stale_track_ids,
                                           source_track_lookup, exclude_pnp_rejected, exclude_dormant_stale);
        admission.pnp_rejected_existing_tracks = built.pnp_rejected_existing_tracks;
        admission.dormant_stale_tracks = built.dormant_stale_tracks;
        quality_scratch_bytes = built.quality_id_scratch_capacity_bytes;
        state.insertion_excluded_track_ids = std::move(built.ids);
        admission.excluded_insertion_track_count = state.insertion_excluded_track_ids.size();
        admission.exclusion = CameraInsertionTrackExclusion::sortedOriginalIds(state.insertion_excluded_track_ids,
                                                                               source_track_lookup.originalExtent());
    } else {
        // Under online reactivation a promoted track's id is its row of the
        // PnP track view.
        KESTRIVAN_ENGINE_RASSERT(!state.online_track_reactivation || state.pnp_track_view != nullptr);
        const std::size_t domain_rows =
            state.online_track_reactivation ? state.pnp_track_view->size() : source_track_lookup.originalExtent();
        const DenseExcludedTrackCounts counts = buildDenseExcludedTrackMask(
            state.insertion_excluded_track_mask, domain_rows, information_points, pnp_good_points,
            state.stale_track_ids, source_track_lookup, state.online_track_reactivation, exclude_pnp_rejected,
            exclude_dormant_stale);
        admission.pnp_rejected_existing_tracks = counts.pnp_rejected_existing_tracks;
        admission.dormant_stale_tracks = counts.dormant_stale_tracks;
        admission.excluded_insertion_track_count = counts.excluded_tracks;
        if (counts.excluded_tracks > 0U) {
            admission.exclusion = CameraInsertionTrackExclusion::denseOriginalIdBytes(state.insertion_excluded_track_mask);
        }
    }
    admission.exclusion_build_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const std::vector<FeatureTrack>* const active_tracks = state.active_tracks;
    KESTRIVAN_ENGINE_RASSERT(active_tracks != nullptr);
    const std::span<const TriangulatedPoint>* const active_information_points = &information_points;
    const std::uint64_t excluded_insertion_track_count = admission.excluded_insertion_track_count;
    KESTRIVAN_ENGINE_RASSERT(active_information_points->size() <= information_points_before_stale_filter &&
                                 information_points_before_stale_filter <= active_tracks->size() &&
                                 excluded_insertion_track_count <= active_tracks->size(),
                             active_information_points->size(), information_points_before_stale_filter,
                             excluded_insertion_track_count, active_tracks->size());

    const std::size_t domain_word_rows =
        state.online_track_reactivation ? active_tracks->size() : source_track_lookup.originalExtent();
    SfmLogLine(std::cout) << "[camera-insertion] stage=existing_point_track_admission round=" << state.round
                          << " policy="
                          << (exclude_pnp_rejected ? "exclude_pnp_rejected_existing_tracks" : "v4_raw_track_compatibility")
                          << " active_tracks=" << active_tracks->size()
                          << " current_xyz=" << information_points_before_stale_filter
                          << " pnp_quality_input_xyz=" << information_points.size()
                          << " pnp_good_xyz=" << pnp_good_points.size()
                          << " pnp_rejected_existing_tracks=" << admission.pnp_rejected_existing_tracks
                          << " dormant_stale_tracks=" << admission.dormant_stale_tracks
                          << " original_id_mask_rows=" << state.insertion_excluded_track_mask.size()
                          << " original_id_mask_capacity_bytes=" << state.insertion_excluded_track_mask.capacity()
                          << " exclusion_storage=" << (admission.sorted_form ? "sorted_original_ids" : "dense_original_id_bytes")
                          << " excluded_id_rows=" << state.insertion_excluded_track_ids.size()
                          << " excluded_id_capacity_bytes="
                          << state.insertion_excluded_track_ids.capacity() * sizeof(std::int32_t)
                          << " quality_id_scratch_capacity_bytes=" << quality_scratch_bytes
                          << " original_id_domain_rows=" << domain_word_rows
                          << " exclusion_build_seconds=" << admission.exclusion_build_seconds
                          << " excluded_existing_xyz_tracks=" << admission.excluded_insertion_track_count
                          << " tracks_without_current_xyz=" << active_tracks->size() - information_points_before_stale_filter
                          << " candidate_track_upper_bound="
                          << active_tracks->size() - admission.excluded_insertion_track_count
                          << " stale_tracks=" << state.stale_track_ids.size()
                          << " stale_information_policy=" << (exclude_dormant_stale ? "dormant" : "compatibility")
                          << " ordinary_retriangulation_graph=complete"
                             " reentry_gate=all_registered_observations_valid_mean_le_3px seed=2391\n";
    return admission;
}

}  // namespace kestrivan::algorithms::sfm
