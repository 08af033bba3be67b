#pragma once

// The complete bundle adjustment of the incremental engine: one transaction
// over every registered camera, every triangulated point and the calibration
// groups they use. It assembles a staged adjustment from the engine state,
// may cap the actively optimised tracks per camera (control selection), may
// judge candidate solves on held-out tracks first, solves, re-triangulates
// the passive tracks against the optimised cameras and checks its gates;
// then it either replaces cameras, points and calibration groups as a whole
// ("APPLIED") or leaves them exactly as they were ("ROLLED_BACK"). Every
// call ends with one "[incremental-final-ba] RESULT" line.

#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/incremental_sfm_engine_config.h"
#include "algorithms/sfm/incremental_sfm_engine_final_ba_report.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// `cameras`, `points` and `calibration_state` are read at the start and
// written only when the adjustment is applied. `stale_track_ids` are the
// tracks of points retained after a failed re-triangulation; unless
// `use_retained_points_after_failed_retriangulation`, they stay passive.
// Broken settings and inputs are runtime checks; every other outcome is in
// the report.
IncrementalFinalBaReport runIncrementalFinalBa(std::vector<RegisteredCamera>* cameras,
                                               std::vector<TriangulatedPoint>* points,
                                               SfmCalibrationState* calibration_state,
                                               const std::vector<FeatureTrack>& tracks,
                                               const KeypointMap& keypoints,
                                               const PinholeIntrinsics& default_intrinsics,
                                               std::int32_t seed_a,
                                               std::int32_t seed_b,
                                               const IncrementalFinalBaConfig& config,
                                               const std::unordered_set<std::int32_t>& stale_track_ids,
                                               bool use_retained_points_after_failed_retriangulation,
                                               CompleteBaTrigger trigger,
                                               std::int32_t accepted_camera_additions,
                                               std::int32_t configured_camera_interval);

// The form the calibration scout calls: its per-image projection adapters
// are accepted and not used; everything else is forwarded unchanged.
IncrementalFinalBaReport runIncrementalFinalBa(
    std::vector<RegisteredCamera>* cameras,
    std::vector<TriangulatedPoint>* points,
    SfmCalibrationState* calibration_state,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, PinholeIntrinsics>& pinhole_by_image,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& frame_by_image,
    const PinholeIntrinsics& default_intrinsics,
    std::int32_t seed_a,
    std::int32_t seed_b,
    const IncrementalFinalBaConfig& config,
    const std::unordered_set<std::int32_t>& stale_track_ids,
    bool use_retained_points_after_failed_retriangulation,
    CompleteBaTrigger trigger,
    std::int32_t accepted_camera_additions,
    std::int32_t configured_camera_interval);

}  // namespace kestrivan::algorithms::sfm
