#include "algorithms/sfm/incremental_sfm_engine_stable_consensus.h"

#include <iostream>

#include "algorithms/sfm/camera_insertion_calibration.h"
#include "algorithms/sfm/incremental_sfm_engine_track_view.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

std::unordered_map<std::int32_t, MetashapeFrameCalibration> groupFrameCalibrationsByImage(
    const std::vector<RegisteredCamera>& registered_cams,
    const CameraInsertionCalibrationState& insertion_calibrations) {
    const auto& group_by_image = insertion_calibrations.group_by_image;
    std::unordered_map<std::int32_t, MetashapeFrameCalibration> frames;
    frames.reserve(registered_cams.size());
    for (const RegisteredCamera& camera : registered_cams) {
        const auto owner = group_by_image.find(camera.image_id);
        RASSERT(owner != group_by_image.end(), camera.image_id);
        const CameraInsertionCalibrationGroup* group = findGroup(insertion_calibrations, owner->second);
        RASSERT(group != nullptr, owner->second);
        frames[camera.image_id] = group->calibration;
    }
    return frames;
}

IntermediateStableConsensusResult applyIntermediateStableConsensus(
    const std::string& trigger,
    const std::vector<RegisteredCamera>& registered_cams,
    std::vector<TriangulatedPoint>* points,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const CameraInsertionCalibrationState& insertion_calibrations,
    std::unordered_set<std::int32_t>* stale_track_ids,
    const IntermediateConsensusFilter& filter) {
    // 1.
    RASSERT(points != nullptr);
    RASSERT(stale_track_ids != nullptr);
    // 2. - 4.
    const std::vector<FeatureTrack> view = finalFilterTrackView(registered_cams, *points, tracks);
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration> frames =
        groupFrameCalibrationsByImage(registered_cams, insertion_calibrations);
    const EngineFinalTiePointFilterOutcome filtered = filter(registered_cams, *points, view, keypoints, frames);
    // 5.
    std::unordered_map<std::int32_t, const TriangulatedPoint*> consensus_by_track(filtered.points.size());
    for (const TriangulatedPoint& point : filtered.points) {
        const auto inserted = consensus_by_track.emplace(point.track_id, &point);
        RASSERT(inserted.second, point.track_id);
    }
    // 6. Only positions change; the list keeps its length and order.
    std::size_t replaced_points = 0;
    for (TriangulatedPoint& point : *points) {
        const auto consensus = consensus_by_track.find(point.track_id);
        if (consensus == consensus_by_track.end()) {
            continue;
        }
        point.xyz = consensus->second->xyz;
        stale_track_ids->erase(point.track_id);
        ++replaced_points;
    }
    // 7. Dormant tracks after the replacements: a replaced point that is
    // also dormant ends up stale.
    for (const std::int32_t id : filtered.report.removed_track_ids) {
        stale_track_ids->insert(id);
    }
    // 8.
    RASSERT(replaced_points == filtered.points.size(), replaced_points, filtered.points.size());
    // 9.
    SfmLogLine line(std::cout);
    line << "[stable-observation-consensus] intermediate_apply trigger=" << trigger
         << " cameras=" << registered_cams.size() << " points=" << points->size()
         << " retained=" << filtered.report.retained_track_ids.size()
         << " dormant=" << filtered.report.removed_track_ids.size() << " xyz_replaced=" << replaced_points
         << " stale_total=" << stale_track_ids->size()
         << " policy=accepted_complete_state_only subsequent_stale_information=disabled\n";
    return IntermediateStableConsensusResult{filtered.report, replaced_points};
}

IncrementalFinalTiePointFilterCounters finalTiePointFilterCounters(const FinalTiePointFilterReport& report) {
    IncrementalFinalTiePointFilterCounters counters;
    counters.input_points = report.input_points;
    counters.output_points = report.retained_points;
    counters.removed_points = report.removed_points;
    counters.input_observations = report.input_observations;
    counters.retained_support_observations = report.retained_support_observations;
    counters.excluded_observations = report.excluded_observations;
    counters.removed_point_observations = report.removed_point_observations;
    counters.points_with_excluded_observations = report.points_with_excluded_observations;
    counters.candidate_seeds = report.candidate_seeds;
    counters.eligible_pair_seeds = report.eligible_pair_seeds;
    counters.selected_pair_seeds = report.selected_pair_seeds;
    counters.points_with_sampled_pair_seeds = report.points_with_sampled_pair_seeds;
    counters.stable_candidate_seeds = report.stable_candidate_seeds;
    counters.restored_points = report.restored_points;
    counters.lost_vs_previous_policy_points = report.lost_vs_previous_policy_points;
    counters.removed_no_stable_support_points = report.removed_no_stable_support_points;
    counters.removed_low_angle_support_points = report.removed_low_angle_support_points;
    counters.retained_track_ids = report.retained_point_ids;
    counters.removed_track_ids = report.removed_point_ids;
    counters.restored_track_ids = report.restored_point_ids;
    counters.updated_track_ids = report.position_updated_point_ids;
    return counters;
}

IntermediateStableConsensusResult applyIntermediateStableConsensus(
    const std::string& trigger,
    const std::vector<RegisteredCamera>& registered_cams,
    std::vector<TriangulatedPoint>* points,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const CameraInsertionCalibrationState& insertion_calibrations,
    std::unordered_set<std::int32_t>* stale_track_ids) {
    // One worker: the consensus does not depend on the thread budget.
    FinalTiePointFilterConfig config;
    config.minimum_observing_angle_degrees = 2.0;
    config.maximum_reprojection_error_pixels = 8.0;
    config.maximum_support_refinement_iterations = 8;
    config.maximum_pair_seed_count = 10;
    config.seed = 2391;
    config.maximum_workers = 1;
    const IntermediateConsensusFilter filter =
        [&config](const std::vector<RegisteredCamera>& cameras, const std::vector<TriangulatedPoint>& filter_points,
                  const std::vector<FeatureTrack>& view, const KeypointMap& filter_keypoints,
                  const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& frames) {
            FinalTiePointFilterReport report =
                filterFinalTiePointsOfTrackView(cameras, filter_points, view, filter_keypoints, frames, config);
            EngineFinalTiePointFilterOutcome outcome;
            outcome.report = finalTiePointFilterCounters(report);
            outcome.points = std::move(report.points);
            return outcome;
        };
    return applyIntermediateStableConsensus(trigger, registered_cams, points, tracks, keypoints,
                                            insertion_calibrations, stale_track_ids, filter);
}

}  // namespace kestrivan::algorithms::sfm
