// Which points take part in a rig adjustment: the local scope and the
// control track selection.

#include <algorithm>
#include <iostream>
#include <limits>

#include "algorithms/sfm/rig_bundle_adjustment_steps.h"
#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

constexpr std::uint64_t kMaxTrackId = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());

std::string distributionText(const BaControlDistribution& d) {
    return std::to_string(d.min) + "/" + std::to_string(d.median) + "/" + std::to_string(d.p90) + "/" +
           std::to_string(d.max);
}

// The attribute of one keypoint: the per-image table when it covers the
// keypoint and flags the value present, else the fallback map, else NaN.
template <typename Present, typename Value>
double keypointAttribute(const RigBaKeypointEvidence& evidence,
                         const std::unordered_map<std::int32_t, std::unordered_map<std::uint64_t, double>>& fallback,
                         std::int32_t image,
                         std::uint64_t keypoint,
                         Present present,
                         Value value) {
    if (image >= 0 && static_cast<std::size_t>(image) < evidence.attributes.size()) {
        const std::vector<RigBaKeypointAttribute>& row = evidence.attributes[static_cast<std::size_t>(image)];
        if (keypoint < row.size() && present(row[keypoint])) {
            return value(row[keypoint]);
        }
    }
    const auto by_image = fallback.find(image);
    if (by_image != fallback.end()) {
        const auto found = by_image->second.find(keypoint);
        if (found != by_image->second.end()) {
            return found->second;
        }
    }
    return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

std::vector<BaControlImage> buildRigBaControlImages(const std::vector<RegisteredCamera>& cameras,
                                                    const SfmCalibrationState& calibrations,
                                                    const KeypointMap& keypoints,
                                                    const RigBaKeypointEvidence& evidence) {
    std::unordered_map<std::int32_t, const SfmCalibrationGroup*> group_by_id;
    for (const SfmCalibrationGroup& group : calibrations.groups) {
        const auto inserted = group_by_id.emplace(group.group_id, &group);
        RASSERT(inserted.second, group.group_id);
    }
    std::vector<BaControlImage> images;
    images.reserve(cameras.size());
    for (const RegisteredCamera& camera : cameras) {
        const auto owner = calibrations.group_by_image.find(camera.image_id);
        RASSERT(owner != calibrations.group_by_image.end(), camera.image_id);
        const auto group = group_by_id.find(owner->second);
        RASSERT(group != group_by_id.end(), camera.image_id, owner->second);
        // The table of the image: its dense row and its sparse entries.
        const auto image_key = static_cast<std::uint64_t>(camera.image_id);
        const auto coordinates = keypoints.map.find(image_key);
        const bool has_dense = image_key < keypoints.dense_coordinates.size() &&
                               !keypoints.dense_coordinates[image_key].empty();
        RASSERT(coordinates != keypoints.map.end() || has_dense, camera.image_id);
        std::vector<std::pair<std::uint64_t, KeypointPixel>> table;
        if (has_dense) {
            const std::vector<KeypointPixel>& row = keypoints.dense_coordinates[image_key];
            for (std::uint64_t k = 0; k < row.size(); ++k) {
                table.emplace_back(k, row[k]);
            }
        }
        if (coordinates != keypoints.map.end()) {
            for (const auto& [k, pixel] : coordinates->second) {
                if (!(has_dense && k < keypoints.dense_coordinates[image_key].size())) {
                    table.emplace_back(k, pixel);
                }
            }
        }
        BaControlImage image;
        image.image_index = camera.image_id;
        image.width = group->second->calibration.width;
        image.height = group->second->calibration.height;
        image.calibration_group = group->second->group_id;
        std::uint64_t size = 0;
        for (const auto& entry : table) {
            size = std::max(size, entry.first + 1);
        }
        image.keypoints.assign(size, BaControlKeypoint{0.0, 0.0, 0.0, 0.0, false, -1});
        for (const auto& [keypoint_id, pixel] : table) {
            RASSERT(keypoint_id < image.keypoints.size(), keypoint_id, image.keypoints.size());
            BaControlKeypoint& keypoint = image.keypoints[keypoint_id];
            keypoint.x = pixel[0];
            keypoint.y = pixel[1];
            keypoint.valid = true;
            keypoint.virtual_image_index = -1;
            keypoint.scale = keypointAttribute(
                evidence, evidence.fallback_scales, camera.image_id, keypoint_id,
                [](const RigBaKeypointAttribute& a) { return a.has_scale; },
                [](const RigBaKeypointAttribute& a) { return a.scale; });
            keypoint.response = keypointAttribute(
                evidence, evidence.fallback_responses, camera.image_id, keypoint_id,
                [](const RigBaKeypointAttribute& a) { return a.has_response; },
                [](const RigBaKeypointAttribute& a) { return a.response; });
        }
        images.push_back(std::move(image));
    }
    return images;
}

namespace rig_ba {

std::string scopeRigBaTracks(RigBaWork& work) {
    const RigBundleAdjustmentConfig& config = work.config;
    RigBundleAdjustmentReport& report = work.report;
    const std::unordered_set<std::int32_t>& selected_track_ids = work.selected_track_ids;
    const bool local = !work.variable_images.empty();

    std::unordered_set<std::int32_t> local_tracks;
    if (local) {
        for (const FeatureTrack& track : work.tracks) {
            if (track.track_id > kMaxTrackId) {
                continue;
            }
            const bool sees_variable =
                std::any_of(track.observations.begin(), track.observations.end(), [&](const auto& observation) {
                    return observation.image_index < kRigBaImageIndexLimit &&
                           work.variable_images.contains(static_cast<std::int32_t>(observation.image_index));
                });
            if (sees_variable) {
                local_tracks.insert(static_cast<std::int32_t>(track.track_id));
            }
        }
    }
    std::unordered_set<std::int32_t> scope;
    for (std::size_t i = 0; i < work.points.size(); ++i) {
        const std::int32_t track_id = work.points[i].track_id;
        if (local && !local_tracks.contains(track_id)) {
            continue;
        }
        const auto inserted = scope.insert(track_id);
        RASSERT(inserted.second, i, work.points.size());
    }
    report.control_selection_eligible_tracks = static_cast<std::int32_t>(scope.size());
    if (scope.empty()) {
        return "RIG_BA_LOCAL_SCOPE_HAS_NO_POINT_TRACKS";
    }

    if (config.target_projections_per_camera > 0) {
        const std::vector<BaControlImage> images =
            buildRigBaControlImages(work.cameras, work.calibrations, work.keypoints, work.evidence);
        BaControlTrackSelectionConfig selection_config;
        selection_config.target_projections_per_camera = config.target_projections_per_camera;
        selection_config.target_grid_cells = 100;
        selection_config.first_pass_fraction = 0.5;
        selection_config.seed = 2391;
        selection_config.ranking = static_cast<BaControlTrackRanking>(config.control_ranking);
        const BaControlTrackSelection selection = selectBaControlTracks(work.tracks, scope, images, selection_config);
        if (!selection.ok) {
            return "RIG_BA_CONTROL_SELECTION_FAILED:" + selection.error_code;
        }
        work.selected_track_ids = selection.selected_track_ids;
        report.control_selection_applied = work.selected_track_ids.size() < scope.size();
        report.control_selection_camera_order_hash = selection.camera_order_hash;
        report.control_selection_eligible_tracks = selection.eligible_tracks;
        report.control_selection_selected_tracks = selection.selected_tracks;
        report.control_selection_eligible_projections = selection.eligible_projections;
        report.control_selection_selected_projections = selection.selected_projections;
        report.control_selection_over_budget_cameras = selection.over_budget_cameras;
        report.control_selection_over_budget_cells = selection.over_budget_cells;
        SfmLogLine(std::cout) << "[rig-ba] CONTROL_SELECTION" << " enabled=1"
                              << " target_projections_per_camera=" << config.target_projections_per_camera
                              << " target_grid_cells=" << 100 << " first_pass_fraction=" << 0.5
                              << " ranking=" << baControlTrackRankingName(selection_config.ranking)
                              << " seed=" << 2391 << " eligible_tracks=" << selection.eligible_tracks
                              << " selected_tracks=" << selection.selected_tracks
                              << " eligible_projections=" << selection.eligible_projections
                              << " selected_projections=" << selection.selected_projections
                              << " projection_distribution_before="
                              << distributionText(selection.projection_distribution_before)
                              << " projection_distribution_after="
                              << distributionText(selection.projection_distribution_after)
                              << " over_budget_cameras=" << selection.over_budget_cameras
                              << " over_budget_cells=" << selection.over_budget_cells
                              << " missing_keypoints=" << selection.missing_keypoints
                              << " invalid_coordinates=" << selection.invalid_coordinates
                              << " invalid_scales=" << selection.invalid_scales
                              << " invalid_responses=" << selection.invalid_responses
                              << " camera_order_hash=" << selection.camera_order_hash
                              << " selected_track_id_hash=" << rigBaTrackIdSetHash(work.selected_track_ids)
                              << " policy=deterministic_two_pass_whole_track\n";
    } else {
        work.selected_track_ids = scope;
        std::int64_t projections = 0;
        for (const FeatureTrack& track : work.tracks) {
            if (track.track_id > kMaxTrackId || !scope.contains(static_cast<std::int32_t>(track.track_id))) {
                continue;
            }
            for (const auto& observation : track.observations) {
                if (observation.image_index < kRigBaImageIndexLimit &&
                    work.camera_by_image.contains(static_cast<std::int32_t>(observation.image_index))) {
                    ++projections;
                }
            }
        }
        report.control_selection_selected_tracks = static_cast<std::int32_t>(scope.size());
        report.control_selection_eligible_projections = projections;
        report.control_selection_selected_projections = projections;
        SfmLogLine(std::cout) << "[rig-ba] CONTROL_SELECTION" << " enabled=0 target_projections_per_camera=0"
                              << " eligible_tracks=" << scope.size() << " selected_tracks=" << scope.size()
                              << " eligible_projections=" << projections << " selected_projections=" << projections
                              << " policy=all_eligible_observations\n";
    }
    RASSERT(!selected_track_ids.empty(), scope.size(), 0, config.target_projections_per_camera);
    report.control_selection_track_id_hash = rigBaTrackIdSetHash(work.selected_track_ids);
    if (config.bounded_track_lifecycle == BoundedTrackLifecycle::WideInsertionRestoreAfterFinalAlignment) {
        report.control_selection_selected_track_ids.assign(work.selected_track_ids.begin(),
                                                           work.selected_track_ids.end());
        std::sort(report.control_selection_selected_track_ids.begin(),
                  report.control_selection_selected_track_ids.end());
        RASSERT(report.control_selection_selected_track_ids.size() == selected_track_ids.size() &&
                std::is_sorted(report.control_selection_selected_track_ids.begin(),
                               report.control_selection_selected_track_ids.end()));
    }
    return std::string();
}

}  // namespace rig_ba

}  // namespace kestrivan::algorithms::sfm
