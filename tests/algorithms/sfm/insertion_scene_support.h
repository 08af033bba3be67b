#pragma once

// The synthetic scene as camera insertion sees it: feature tracks of the true
// points, with track id = position in the list and image id = camera index.

#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "algorithms/sfm/camera_insertion_pose.h"
#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/track_builder.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::testing {

inline std::vector<FeatureTrack> sceneFeatureTracks(const std::vector<test_support::ScenePointTrack>& point_tracks) {
    std::vector<FeatureTrack> tracks;
    for (const test_support::ScenePointTrack& p : point_tracks) {
        FeatureTrack& track = tracks.emplace_back();
        track.track_id = tracks.size() - 1U;
        for (const auto& [camera, row] : p.views) {
            track.observations.push_back({camera, row});
        }
    }
    return tracks;
}

// Dense keypoint rows: row k of image c is the pixel of camera c's k-th
// observation.
inline KeypointMap sceneKeypoints(const test_support::SyntheticScene& scene) {
    KeypointMap map;
    const std::vector<std::vector<std::size_t>> rows = test_support::observationRowsByCamera(scene);
    for (const std::vector<std::size_t>& camera_rows : rows) {
        std::vector<KeypointPixel>& row = map.dense_coordinates.emplace_back();
        for (const std::size_t observation : camera_rows) {
            row.push_back({scene.observations[observation].x, scene.observations[observation].y});
        }
    }
    return map;
}

inline RegisteredCamera sceneRegisteredCamera(const test_support::SyntheticScene& scene, int camera) {
    const test_support::SceneCamera& c = scene.cameras[static_cast<std::size_t>(camera)];
    const std::array<double, 4> q = test_support::cameraToWorldQuaternion(c);
    return {camera, {q[0], q[1], q[2], q[3], c.centre.x, c.centre.y, c.centre.z}};
}

// One frame calibration group (id 0) owning every camera of the scene, with
// the scene's focal length and top-left principal point.
inline CameraInsertionCalibrationState sceneCalibrations(const test_support::SyntheticScene& scene) {
    CameraInsertionCalibrationState state;
    CameraInsertionCalibrationGroup& group = state.groups.emplace_back();
    const test_support::SceneCamera& c = scene.cameras.front();
    group.id = 0;
    group.calibration.width = c.width;
    group.calibration.height = c.height;
    group.calibration.f = c.focal_px;
    group.calibration.cx = c.cx;
    group.calibration.cy = c.cy;
    for (std::size_t i = 0; i < scene.cameras.size(); ++i) {
        state.group_by_image[static_cast<std::int32_t>(i)] = 0;
    }
    return state;
}

inline std::vector<RegisteredCamera> registeredWithout(const test_support::SyntheticScene& s, int candidate) {
    std::vector<RegisteredCamera> registered;
    for (std::size_t c = 0; c < s.cameras.size(); ++c) {
        if (static_cast<int>(c) != candidate) {
            registered.push_back(sceneRegisteredCamera(s, static_cast<int>(c)));
        }
    }
    return registered;
}

inline void setDirections(const CameraInsertionCalibrationState& calibration,
                          const std::array<double, 2>& pixel,
                          std::array<double, 2>& normalized,
                          std::array<double, 3>& bearing) {
    if (!observationDirections(calibration.groups.front().calibration, pixel, &normalized, &bearing)) {
        throw std::logic_error("a scene observation has no direction");
    }
}

// The candidate's evidence as insertion builds it: every true track the
// candidate observes with at least one other view, with its true point, the
// candidate's noisy observation and the anchors' noisy observations. Every
// `outlier_every`-th candidate observation (0: none) is moved by 40 px.
inline CameraInsertionEvidence sceneEvidence(const test_support::SyntheticScene& s,
                                             const CameraInsertionCalibrationState& calibration,
                                             int candidate,
                                             int outlier_every) {
    CameraInsertionEvidence evidence;
    evidence.valid = true;
    evidence.candidate_image_id = candidate;
    const auto rows = test_support::observationRowsByCamera(s);
    std::vector<bool> anchor_seen(s.cameras.size(), false);
    int index = 0;
    for (const test_support::ScenePointTrack& point_track : test_support::scenePointTracks(s, 2)) {
        CameraInsertionEvidenceTrack track;
        track.track_id = point_track.point;
        track.has_point = true;
        const test_support::Vec3 x = s.points[static_cast<std::size_t>(point_track.point)].position;
        track.point = {x.x, x.y, x.z};
        bool seen = false;
        for (const auto& [camera, row] : point_track.views) {
            const test_support::SceneObservation& o = s.observations[rows[camera][row]];
            if (static_cast<int>(camera) == candidate) {
                seen = true;
                track.pixel = {o.x, o.y};
                if (outlier_every > 0 && index % outlier_every == 0) {
                    track.pixel[0] += 40.0;
                }
                setDirections(calibration, track.pixel, track.normalized, track.bearing);
            } else {
                CameraInsertionAnchorObservation& anchor = track.anchors.emplace_back();
                anchor.image_id = static_cast<std::int32_t>(camera);
                anchor.pixel = {o.x, o.y};
                setDirections(calibration, anchor.pixel, anchor.normalized, anchor.bearing);
            }
        }
        if (seen && !track.anchors.empty()) {
            for (const auto& anchor : track.anchors) {
                anchor_seen[static_cast<std::size_t>(anchor.image_id)] = true;
            }
            evidence.tracks.push_back(std::move(track));
            ++index;
        }
    }
    evidence.existing_points = static_cast<std::int32_t>(evidence.tracks.size());
    for (const bool seen : anchor_seen) {
        evidence.anchor_cameras += seen ? 1 : 0;
    }
    return evidence;
}

}  // namespace kestrivan::algorithms::sfm::testing
