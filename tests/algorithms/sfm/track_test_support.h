#pragma once

// Small builders for track builder tests: pairs of matches, inputs and
// observation lists in a form that reads like the cases.

#include <cstdint>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/sfm/track_builder.h"

namespace kestrivan::algorithms::sfm::testing {

using Observations = std::vector<std::pair<std::uint64_t, std::uint64_t>>;  // (image, keypoint)

struct MatchSpec {
    std::uint64_t keypoint_a = 0;
    std::uint64_t keypoint_b = 0;
    float distance = 0.0F;
};

inline PairwiseMatches makePair(std::size_t a, std::size_t b, const std::vector<MatchSpec>& matches,
                                bool accepted = true) {
    PairwiseMatches pair;
    pair.image_index_a = a;
    pair.image_index_b = b;
    for (const MatchSpec& m : matches) {
        KeypointMatch match;
        match.keypoint_index_a = m.keypoint_a;
        match.keypoint_index_b = m.keypoint_b;
        match.distance = m.distance;
        pair.matches.push_back(match);
    }
    pair.accepted = accepted;
    return pair;
}

inline Observations observationsOf(const FeatureTrack& track) {
    Observations result;
    for (const FeatureTrackObservation& o : track.observations) {
        result.emplace_back(o.image_index, o.keypoint_index);
    }
    return result;
}

inline std::vector<Observations> observationsOf(const std::vector<FeatureTrack>& tracks) {
    std::vector<Observations> result;
    for (const FeatureTrack& track : tracks) {
        result.push_back(observationsOf(track));
    }
    return result;
}

inline std::vector<std::uint64_t> idsOf(const std::vector<FeatureTrack>& tracks) {
    std::vector<std::uint64_t> ids;
    for (const FeatureTrack& track : tracks) {
        ids.push_back(track.track_id);
    }
    return ids;
}

// Log text with every elapsed time replaced by "#", which no test can fix.
inline std::string withoutTimes(const std::string& text) {
    return std::regex_replace(text, std::regex("elapsed_ms=[0-9]+"), "elapsed_ms=#");
}

// The worked example of a conflicted track: images with 1, 2, 1 and 1
// keypoints; (0,0)-(1,0) at 10, (0,0)-(2,0) at 20, (1,0)-(2,0) at 30,
// (1,1)-(2,0) at 40 and (1,1)-(3,0) at 5. The match at 40 chains keypoints 0
// and 1 of image 1 into one raw track.
inline TrackBuildInput conflictedExample() {
    TrackBuildInput input;
    input.keypoint_counts_per_image = {1, 2, 1, 1};
    input.fine_matches = {makePair(0, 1, {{0, 0, 10.0F}}), makePair(0, 2, {{0, 0, 20.0F}}),
                          makePair(1, 2, {{0, 0, 30.0F}, {1, 0, 40.0F}}), makePair(1, 3, {{1, 0, 5.0F}})};
    return input;
}

}  // namespace kestrivan::algorithms::sfm::testing
