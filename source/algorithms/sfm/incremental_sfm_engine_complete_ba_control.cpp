// Control track selection of the complete bundle adjustment: the control
// images of the registered cameras, the selector call per domain, its log
// line and how the selection marks the unselected tracks passive.

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

#include "algorithms/sfm/incremental_sfm_engine_complete_ba_steps.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm::complete_ba {
namespace {

BaControlTrackSelectionConfig selectionConfig(const IncrementalFinalBaConfig& config) {
    BaControlTrackSelectionConfig selection;
    selection.target_projections_per_camera = config.target_projections_per_camera;
    selection.target_grid_cells = 100;
    selection.first_pass_fraction = 0.5;
    selection.seed = 2391;
    selection.ranking = config.control_track_ranking;
    return selection;
}

void logSelection(const Transaction& tx,
                  const char* domain,
                  const BaControlTrackSelectionConfig& selection,
                  std::size_t input_tracks,
                  const BaControlTrackSelection& result) {
    const auto distribution = [](const BaControlDistribution& d) {
        return std::to_string(d.min) + "/" + std::to_string(d.median) + "/" + std::to_string(d.p90) + "/" +
               std::to_string(d.max);
    };
    SfmLogLine line(std::cout);
    line << "[incremental-final-ba] CONTROL_SELECTION trigger=" << triggerName(tx) << " domain=" << domain
         << " enabled=1 target_projections_per_camera=" << selection.target_projections_per_camera
         << " target_grid_cells=" << selection.target_grid_cells
         << " first_pass_fraction=" << selection.first_pass_fraction
         << " ranking=" << baControlTrackRankingName(selection.ranking) << " seed=" << selection.seed
         << " input_tracks=" << input_tracks << " eligible_tracks=" << result.eligible_tracks
         << " selected_tracks=" << result.selected_tracks << " eligible_projections=" << result.eligible_projections
         << " selected_projections=" << result.selected_projections
         << " mandatory_fiducial_tracks=" << result.mandatory_fiducial_tracks
         << " mandatory_fiducial_projections=" << result.mandatory_fiducial_projections
         << " fiducial_exempt_from_projection_limit=1"
         << " projection_distribution_before=" << distribution(result.projection_distribution_before)
         << " projection_distribution_after=" << distribution(result.projection_distribution_after)
         << " over_budget_cameras=" << result.over_budget_cameras << " over_budget_cells=" << result.over_budget_cells
         << " missing_keypoints=" << result.missing_keypoints << " invalid_coordinates=" << result.invalid_coordinates
         << " invalid_scales=" << result.invalid_scales << " invalid_responses=" << result.invalid_responses
         << " camera_order_hash=" << result.camera_order_hash << " policy=deterministic_two_pass_whole_track\n";
}

std::vector<std::int32_t> sortedIds(const std::unordered_set<std::int32_t>& ids) {
    std::vector<std::int32_t> sorted(ids.begin(), ids.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

}  // namespace

std::vector<BaControlImage> buildCompleteBaControlImages(const StagedBaInput& input,
                                                         const KeypointMap& source_keypoints) {
    std::unordered_map<std::int32_t, const FrameCalibrationGroup*> group_by_id;
    for (const FrameCalibrationGroup& group : input.frame_calibration_groups) {
        const auto inserted = group_by_id.emplace(group.group_id, &group);
        RASSERT(inserted.second, group.group_id);
    }
    std::vector<BaControlImage> images;
    images.reserve(input.cameras.size());
    for (const RegisteredCamera& camera : input.cameras) {
        const auto ownership = input.calibration_group_by_image.find(camera.image_id);
        RASSERT(ownership != input.calibration_group_by_image.end(), camera.image_id);
        const auto group = group_by_id.find(ownership->second);
        RASSERT(group != group_by_id.end(), ownership->second);
        const auto image_id = static_cast<std::uint64_t>(camera.image_id);
        const auto coordinates = input.keypoints.map.find(image_id);
        RASSERT(coordinates != input.keypoints.map.end(), camera.image_id);

        BaControlImage image;
        image.image_index = camera.image_id;
        image.width = group->second->calibration.width;
        image.height = group->second->calibration.height;
        image.calibration_group = ownership->second;
        std::uint64_t largest = 0;
        for (const auto& entry : coordinates->second) {
            largest = std::max(largest, entry.first);
        }
        image.keypoints.assign(static_cast<std::size_t>(largest) + 1, BaControlKeypoint{});
        const auto value_of = [&](const KeypointValueMap& values, std::uint64_t keypoint) {
            const auto row = values.find(image_id);
            if (row != values.end()) {
                const auto value = row->second.find(keypoint);
                if (value != row->second.end()) {
                    return value->second;
                }
            }
            return std::numeric_limits<double>::quiet_NaN();
        };
        for (const auto& [keypoint_id, pixel] : coordinates->second) {
            RASSERT(keypoint_id < image.keypoints.size(), keypoint_id, image.keypoints.size());
            BaControlKeypoint& entry = image.keypoints[static_cast<std::size_t>(keypoint_id)];
            entry.x = pixel[0];
            entry.y = pixel[1];
            entry.scale = value_of(input.keypoints.keypoint_scale, keypoint_id);
            entry.response = value_of(input.keypoints.keypoint_response, keypoint_id);
            entry.valid = true;
            entry.virtual_image_index = keypointSourceViewId(source_keypoints, image_id, keypoint_id);
        }
        images.push_back(std::move(image));
    }
    return images;
}

bool selectControlTracks(Transaction& tx) {
    const IncrementalFinalBaConfig& config = *tx.config;
    IncrementalFinalBaReport& report = tx.report;
    if (config.target_projections_per_camera < 1) {
        if (tx.lifecycle.bounds_complete_ba_mutable_point_state) {
            report.selected_track_ids = sortedIds(tx.ba_track_id_set);
        }
        SfmLogLine line(std::cout);
        line << "[incremental-final-ba] CONTROL_SELECTION trigger=" << triggerName(tx)
             << " domain=full enabled=0 target_projections_per_camera=0"
             << " input_tracks=" << tx.ba_track_ids.size() << " selected_tracks=" << tx.ba_track_ids.size()
             << " selected_projections=" << report.observations << " policy=all_eligible_observations\n";
        return true;
    }

    const std::vector<BaControlImage> images = buildCompleteBaControlImages(tx.input, *tx.source_keypoints);
    const BaControlTrackSelectionConfig selection = selectionConfig(config);
    const BaControlTrackSelection full = selectBaControlTracks(tx.input.tracks, tx.ba_track_id_set, images, selection);
    if (!full.ok) {
        rollBack(tx, "CONTROL_SELECTION_FAILED:" + full.error_code);
        return false;
    }
    logSelection(tx, "full", selection, tx.ba_track_ids.size(), full);
    report.control_selection_applied = full.selected_tracks < static_cast<std::int32_t>(tx.ba_track_ids.size());
    report.control_selection_camera_order_hash = full.camera_order_hash;
    report.control_selection_tracks_before = full.eligible_tracks;
    report.control_selection_tracks_after = full.selected_tracks;
    report.control_selection_projections_before = full.eligible_projections;
    report.control_selection_projections_after = full.selected_projections;
    report.control_selection_over_budget_cameras = full.over_budget_cameras;
    report.control_selection_over_budget_cells = full.over_budget_cells;
    if (tx.lifecycle.bounds_complete_ba_mutable_point_state) {
        report.selected_track_ids = sortedIds(full.selected_track_ids);
    }
    for (const std::int32_t id : tx.ba_track_ids) {
        if (!full.selected_track_ids.contains(id)) {
            tx.input.partition_excluded_track_ids.insert(id);
        }
    }

    if (config.held_out_complete_ba) {
        const BaControlTrackSelection training =
            selectBaControlTracks(tx.input.tracks, tx.partition.training_track_ids, images, selection);
        if (!training.ok) {
            rollBack(tx, "TRAINING_CONTROL_SELECTION_FAILED:" + training.error_code);
            return false;
        }
        logSelection(tx, "training", selection, tx.partition.training_track_ids.size(), training);
        for (const std::int32_t id : tx.ba_track_ids) {
            if (tx.partition.training_track_ids.contains(id) && !training.selected_track_ids.contains(id)) {
                tx.training_passive_track_ids.insert(id);
            }
        }
    }
    return true;
}

}  // namespace kestrivan::algorithms::sfm::complete_ba
