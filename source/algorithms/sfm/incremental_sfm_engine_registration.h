#pragma once

// The incremental engine's side of next-camera registration: the settings
// it hands the registration step each round, the choice between the
// frame-camera and the pinhole path, the points it offers (all, or only
// those the registered cameras already see well), the second chance with
// unfiltered points under the ladder-like profile, and the two per-image
// calibration maps built from the run's calibration groups.

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/feature_track_lookup.h"
#include "algorithms/sfm/incremental_camera_registration.h"
#include "algorithms/sfm/incremental_sfm_engine_config.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// ---------------------------------------------------------------------------
// Calibration maps by image

// Registered image -> its group's calibration as stored (principal point
// from the top-left corner). Every registered image needs an owning group
// that exists, and no image may repeat (runtime checks).
std::unordered_map<std::int32_t, MetashapeFrameCalibration> frameCalibrationsByImage(
    const std::vector<RegisteredCamera>& registered_cams,
    const CameraInsertionCalibrationState& state);

// The same with the principal point as an offset from the image centre, the
// form the camera model projects with; a repeated image keeps its first
// entry. Requires at least one group (runtime check).
std::unordered_map<std::int32_t, MetashapeFrameCalibration> buildCurrentMetashapeCalibrationMap(
    const CameraInsertionCalibrationState& state,
    const std::vector<RegisteredCamera>& registered_cams);

// ---------------------------------------------------------------------------
// Good track points for PnP

using GoodTrackPoint = TrackPoint;

// The mean reprojection error, in pixels, at or below which a point counts as
// seen well by the registered cameras.
inline constexpr double kGoodTrackPointMeanErrorGatePx = 3.0;

// The points (in input order) that at least two registered views reproject
// within a mean of 3 px. A view projects through its frame calibration when
// it has one (centred form), else through its pinhole intrinsics; a view with
// neither, or a failed projection, makes the point not good. Observations in
// unregistered images or without a keypoint are skipped. The check runs on at
// most `maximum_workers` threads (one below 10,000 points) and gives the same
// list at any worker count. `workers_used` receives the team size.
// `track_lookup`, when given, must be a lookup over `tracks`.
std::vector<GoodTrackPoint> buildGoodTrackPointsForIncrementalPnpImpl(
    const std::vector<TriangulatedPoint>& points,
    const std::vector<RegisteredCamera>& registered_cams,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, PinholeIntrinsics>& pinhole_intrinsics_by_image,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& frame_calibrations_by_image,
    std::int32_t maximum_workers,
    std::int32_t* workers_used,
    const FeatureTrackLookup* track_lookup);

std::vector<GoodTrackPoint> buildGoodTrackPointsForIncrementalPnp(
    const std::vector<TriangulatedPoint>& points,
    const std::vector<RegisteredCamera>& registered_cams,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, PinholeIntrinsics>& pinhole_intrinsics_by_image,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& frame_calibrations_by_image,
    std::int32_t maximum_workers,
    std::int32_t* workers_used);

// ---------------------------------------------------------------------------
// Registration paths

// What registration keeps across rounds and attempts of one run. The track
// index borrows the working tracks: whoever replaces them (online track
// reactivation) resets it, and the next pinhole round builds it anew.
struct EngineRegistrationContext {
    // Skip correspondences with an implausible point or a conflicting track.
    bool point_sanity_check = false;
    // Where PnP attempts are dumped as CSV; off unless the caller asks.
    PnpCandidateDumpRequest candidate_dump;
    // Set by prepareRegistration for the round.
    RegistrationOptions options;
    bool use_metashape_pnp = false;
    std::optional<RegistrationTrackIndex> registration_track_index;
};

// The registration settings of the run's profile: 6 correspondences and
// inliers under the ladder-like profile, else 12; 4 px; seed 2391; 100
// iterations; both solver switches follow the ladder-like flag.
RegistrationOptions engineRegistrationOptions(const IncrementalSfmEngineConfig& config, bool point_sanity_check);

// Builds the track index over the working tracks when it is missing and
// writes its line.
void ensureRegistrationTrackIndex(IncrementalSfmEngineState& state, EngineRegistrationContext& context);

// Once per round: options, path choice (frame cameras only when every
// registered camera has a frame calibration), the lazy track index on the
// pinhole path, and the settings line.
void prepareRegistration(IncrementalSfmEngineState& state, EngineRegistrationContext& context);

// The points registration and the local adjustment may use: the current
// points (merged over the wide insertion archive when the lifecycle keeps
// it), without stale tracks unless retained points stay in use. Writes the
// information view line. `count_before_stale_filter` receives the size
// before stale points were left out.
std::vector<TriangulatedPoint> registrationInformationPoints(const IncrementalSfmEngineState& state,
                                                             std::size_t* count_before_stale_filter);

// One registration attempt over `attempt_candidates` on the round's path,
// with the good-point filter and the unfiltered rescue of the ladder-like
// profile.
RegistrationResult registerCameraAttempt(IncrementalSfmEngineState& state,
                                         EngineRegistrationContext& context,
                                         const std::vector<std::int32_t>& attempt_candidates);

// The round loop's view of a registration result.
EngineRegistrationOutcome engineRegistrationOutcomeOf(const RegistrationResult& result, bool frame_camera_path);

}  // namespace kestrivan::algorithms::sfm
