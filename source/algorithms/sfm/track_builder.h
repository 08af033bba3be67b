#pragma once

// Feature tracks: one scene point as several images see it, the record that
// every structure-from-motion stage consumes.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/weighted_evidence.h"

namespace kestrivan::algorithms::sfm {

// Observations of a track are ordered by image, then keypoint, ascending.
struct FeatureTrackObservation {
    std::uint64_t image_index = 0;     // in the caller's image list
    std::uint64_t keypoint_index = 0;  // within that image's keypoints

    friend bool operator==(const FeatureTrackObservation&, const FeatureTrackObservation&) = default;
};

// A track is clean when no two observations share an image; since the
// observations are sorted, a conflict shows as two neighbours of one image.
// Track builders fill the id, the observations and natural evidence; the
// fiducial fields stay empty or zero except on the tracks that fiducial
// evidence appends, whose ids continue the numbering.
struct FeatureTrack {
    std::uint64_t track_id = 0;
    std::vector<FeatureTrackObservation> observations;  // never empty in a built track
    CorrespondenceEvidence evidence;
    std::string fiducial_family;           // family key; empty for natural tracks
    std::int32_t fiducial_marker_id = 0;
    std::uint8_t fiducial_point_index = 0;  // marker corner 0..3 or semantic index of a coded point
    bool fiducial_center = false;           // the marker's centre
    bool fiducial_code_point = false;       // a coded point with canonical coordinates
    std::array<double, 2> fiducial_canonical_xy{0.0, 0.0};
};

}  // namespace kestrivan::algorithms::sfm
