#pragma once

// A generated equidistant fisheye scene in the shapes the fisheye seed
// selector and the calibration scout read: keypoints, verified pair matches,
// tracks, covisibility and a calibration state of one equidistant group.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_builder.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm::testing {

struct FisheyeScoutScene {
    test_support::SyntheticScene scene;
    KeypointMap keypoints;                  // keypoint k of image c: row k of observationRowsByCamera
    std::vector<PairwiseMatches> pairs;     // every camera pair with matches, outliers included
    std::vector<FeatureTrack> tracks;       // true points seen at least twice
    CovisibilityReport covisibility;
    std::vector<std::int32_t> image_ids;    // 0 .. cameras - 1
    std::vector<std::pair<std::size_t, std::size_t>> image_sizes;
};

inline test_support::SceneOptions fisheyeSceneOptions(int cameras, std::uint64_t seed) {
    test_support::SceneOptions options;
    options.seed = seed;
    options.cameras = cameras;
    options.equidistant_fisheye = true;
    options.image_width = 640;
    options.image_height = 480;
    options.focal_px = 220.0;
    options.orbit_arc_degrees = 100.0;
    options.points_per_face = 150;
    options.pixel_noise_sigma = 0.3;
    options.dropout = 0.05;
    options.outlier_fraction = 0.05;
    return options;
}

inline FisheyeScoutScene makeFisheyeScoutScene(const test_support::SceneOptions& options) {
    FisheyeScoutScene out;
    out.scene = test_support::makeSyntheticScene(options);
    const auto rows = test_support::observationRowsByCamera(out.scene);
    std::unordered_map<std::size_t, std::uint64_t> row_of_observation;
    for (std::size_t c = 0; c < rows.size(); ++c) {
        for (std::size_t k = 0; k < rows[c].size(); ++k) {
            const auto& observation = out.scene.observations[rows[c][k]];
            out.keypoints.map[c][k] = {observation.x, observation.y};
            row_of_observation[rows[c][k]] = k;
        }
    }
    for (const test_support::SceneMatch& match : out.scene.matches) {
        if (out.pairs.empty() || out.pairs.back().image_index_a != static_cast<std::size_t>(match.camera_a) ||
            out.pairs.back().image_index_b != static_cast<std::size_t>(match.camera_b)) {
            PairwiseMatches pair;
            pair.image_index_a = static_cast<std::size_t>(match.camera_a);
            pair.image_index_b = static_cast<std::size_t>(match.camera_b);
            out.pairs.push_back(pair);
        }
        KeypointMatch keypoint_match;
        keypoint_match.keypoint_index_a = row_of_observation.at(match.observation_a);
        keypoint_match.keypoint_index_b = row_of_observation.at(match.observation_b);
        out.pairs.back().matches.push_back(keypoint_match);
    }
    std::uint64_t next_id = 0;
    for (const test_support::ScenePointTrack& point_track : test_support::scenePointTracks(out.scene, 2)) {
        FeatureTrack track;
        track.track_id = next_id++;
        for (const auto& view : point_track.views) {
            track.observations.push_back({view[0], view[1]});
        }
        out.tracks.push_back(track);
    }
    const auto cameras = out.scene.cameras.size();
    out.covisibility = computeCovisibilityReport(out.tracks, cameras, CovisibilityStorage::Dense);
    for (std::size_t c = 0; c < cameras; ++c) {
        out.image_ids.push_back(static_cast<std::int32_t>(c));
        out.image_sizes.emplace_back(static_cast<std::size_t>(options.image_width),
                                     static_cast<std::size_t>(options.image_height));
    }
    return out;
}

// The group's equidistant calibration with the focal length scaled by
// `focal_scale`; the principal point is the image centre (offset 0).
inline MetashapeFrameCalibration fisheyeCalibration(const test_support::SceneOptions& options, double focal_scale) {
    MetashapeFrameCalibration calibration;
    calibration.projection = CentralCameraProjection::Equidistant;
    calibration.width = options.image_width;
    calibration.height = options.image_height;
    calibration.f = options.focal_px * focal_scale;
    return calibration;
}

// One group (id 0) owning every image; a group holds its principal point
// from the image corner.
inline SfmCalibrationState fisheyeCalibrationState(const test_support::SceneOptions& options, double focal_scale) {
    SfmCalibrationState state;
    SfmCalibrationGroup group;
    group.group_id = 0;
    group.calibration = fisheyeCalibration(options, focal_scale);
    group.calibration.cx = 0.5 * options.image_width;
    group.calibration.cy = 0.5 * options.image_height;
    state.groups.push_back(group);
    for (int c = 0; c < options.cameras; ++c) {
        state.group_by_image[c] = 0;
        state.image_extent_by_image[c] = {options.image_width, options.image_height};
    }
    return state;
}

inline std::unordered_map<std::int32_t, MetashapeFrameCalibration> fisheyeCalibrationByImage(
    const test_support::SceneOptions& options, double focal_scale) {
    std::unordered_map<std::int32_t, MetashapeFrameCalibration> by_image;
    for (int c = 0; c < options.cameras; ++c) {
        by_image[c] = fisheyeCalibration(options, focal_scale);
    }
    return by_image;
}

}  // namespace kestrivan::algorithms::sfm::testing
