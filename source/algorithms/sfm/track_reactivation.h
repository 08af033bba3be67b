#pragma once

// Validation of deferred feature tracks: tracks a running reconstruction
// keeps aside until enough cameras are registered to judge them. A deferred
// track comes back only when a point triangulated from all but one of its
// usable observations is finite, seen under a wide enough angle and
// reprojects well into every usable observation, the held-out one included.
// Accepted tracks come back renumbered with consecutive new ids together with
// their points; every rejection is counted under a short reason text.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// Limits are inclusive: a value equal to its limit passes.
struct DeferredTrackValidationConfig {
    std::int32_t minimum_registered_observations = 3;  // at least 3
    double minimum_triangulation_angle_deg = 2.0;      // > 0
    double maximum_mean_reprojection_px = 3.0;         // > 0
    double maximum_reprojection_px = 8.0;              // >= the mean limit
    double maximum_held_out_reprojection_px = 4.0;     // > 0
    std::uint32_t deterministic_seed = 2391;           // exactly 2391
};

struct DeferredTrackValidationResult {
    // The promoted tracks, renumbered from next_track_id in list order, and
    // one point per track with the same id.
    std::vector<FeatureTrack> accepted_tracks;
    std::vector<TriangulatedPoint> accepted_points;
    // The input id of each accepted track, same order.
    std::vector<std::uint64_t> accepted_source_track_ids;
    std::size_t input_track_count = 0;
    // Tracks with enough usable observations to reach triangulation.
    std::size_t eligible_track_count = 0;
    // Reason text -> count, one entry per reason that occurred.
    std::map<std::string, std::size_t> rejection_counts;
    double elapsed_ms = 0.0;
};

// One usable observation of a deferred track: on a registered camera whose
// calibration group is known, with a keypoint pixel. The calibration has the
// principal point relative to the image centre.
struct RegisteredObservation {
    const RegisteredCamera* camera = nullptr;
    MetashapeFrameCalibration calibration;
    std::uint64_t image_id = 0;
    std::uint64_t keypoint_id = 0;
    double x = 0.0;
    double y = 0.0;
};

// The widest angle, in degrees, between the rays from `point` to the camera
// centres of any two observations (pairs with a zero-length ray are left
// out); 0 when no pair counts.
double maximumTriangulationAngleDegrees(const std::array<double, 3>& point,
                                        const std::vector<RegisteredObservation>& observations);

// Reasons counted once per camera and call: "missing_calibration_owner",
// "missing_calibration_group". Once per rejected track: "duplicate_image",
// "insufficient_registered_observations", "triangulation_failed",
// "nonfinite_point", "low_angle", "nonpositive_depth" (frame camera),
// "invalid_projection" (fisheye), "nonfinite_reprojection", "held_out_error",
// "mean_error", "max_error". The configuration's ranges, next_track_id >= 0
// and distinct camera image ids are runtime checks. Inputs are read only.
DeferredTrackValidationResult validateDeferredTracks(const std::vector<FeatureTrack>& deferred_tracks,
                                                     const std::vector<RegisteredCamera>& registered_cameras,
                                                     const KeypointMap& keypoints,
                                                     const CameraInsertionCalibrationState& calibrations,
                                                     std::int32_t next_track_id,
                                                     const DeferredTrackValidationConfig& config);

}  // namespace kestrivan::algorithms::sfm
