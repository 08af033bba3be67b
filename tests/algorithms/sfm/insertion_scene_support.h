#pragma once

// The synthetic scene as camera insertion sees it: feature tracks of the true
// points, with track id = position in the list and image id = camera index.

#include <cstdint>
#include <vector>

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

}  // namespace kestrivan::algorithms::sfm::testing
