#pragma once

// The reprojection quality of a shadow reconstruction: every point is
// reprojected into every registered camera that observes its track and
// compared with the measured keypoint. Pure; callable from any thread.

#include <cstdint>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

struct ShadowQuality {
    // Tracks with at least two finite residuals, none above 20 px, and no
    // failed projection.
    std::int32_t reliable_points_20px = 0;
    std::int32_t observations = 0;  // finite residuals over all tracks
    double median_px = -1.0;        // sorted residual at trunc(0.5 (n - 1))
    double p95_px = -1.0;           // sorted residual at trunc(0.95 (n - 1))
};

// `calibrations`: per image, principal point relative to the image centre.
// An observation in a registered image without calibration, keypoint table
// or keypoint is a runtime check failure.
ShadowQuality evaluateShadowQuality(const std::vector<RegisteredCamera>& cameras,
                                    const std::vector<TriangulatedPoint>& points,
                                    const std::vector<FeatureTrack>& tracks,
                                    const KeypointMap& keypoints,
                                    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& calibrations);

}  // namespace kestrivan::algorithms::sfm
