#pragma once

// Observational lines of a bundle proposal, written when its provenance
// diagnostics are switched on: where the candidate's existing points and
// residuals stand before the bundle and after it. They change nothing; each
// ends with " seed=2391 mode=observational_only".

#include <cstdint>
#include <unordered_map>

#include "algorithms/sfm/camera_insertion_evidence_triangulation.h"
#include "algorithms/sfm/camera_insertion_pose.h"
#include "algorithms/sfm/camera_insertion_records.h"

namespace kestrivan::algorithms::sfm {

// "[camera-insertion-xyz-provenance] stage=before_bundle": the candidate
// observations of the tracks with an existing point at the initializer's
// pose, and the same observations tested on both sides of the camera through
// their undistorted normalized coordinates. The candidate's calibration group
// must exist (runtime check).
void logBundleProvenanceBeforeBundle(const CameraInsertionEvidence& evidence,
                                     CameraInsertionInitializerKind initializer,
                                     const InsertionPose& initial_pose,
                                     const CameraInsertionCalibrationState& calibrations,
                                     double gate_px);

// "[camera-insertion-xyz-provenance] stage=same_track_after_bundle" of a
// solved proposal: how far the existing points moved and how the candidate
// and anchor observations of those tracks reproject before and after. Every
// anchor image must be registered and have a calibration group (runtime
// check).
void logBundleProvenanceAfterBundle(const CameraInsertionBundleProposal& proposal,
                                    const CameraInsertionEvidence& evidence,
                                    const std::unordered_map<std::int32_t, InsertionVec3>& optimized_positions,
                                    const RegisteredCameraMap& registered,
                                    const CameraInsertionCalibrationState& calibrations,
                                    double gate_px);

}  // namespace kestrivan::algorithms::sfm
