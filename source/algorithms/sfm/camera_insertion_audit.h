#pragma once

// Observational audit of a candidate's insertion geometry: how well the
// current points of its evidence tracks reproject into the candidate (at a
// given pose) and into every anchor camera, as per-cohort statistics. It
// changes nothing; its lines end with " seed=2391 mode=observational_only".

#include <array>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "algorithms/sfm/camera_insertion_pose.h"
#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// Writes, to standard output through SfM log lines, one
// "[camera-insertion-population]" line per observation cohort (name, image),
// one "[camera-insertion-population-tracks]" line per track cohort and a
// closing "[camera-insertion-population-end]" line. Cohorts: "all", the
// track's "old_a<anchors>" or "new_a<anchors>" label (with or without an
// existing point in the evidence) and, for tracks, that label followed by
// "_anchors" and "_<id>" per anchor image. Every evidence track needs a
// current point, and every observed image a pose and a calibration group
// (runtime checks, all made before the first line is written); point lists
// must not repeat a track id. `reference_points` may be empty.
void logCameraInsertionGeometryAudit(const std::string& stage,
                                     const CameraInsertionEvidence& evidence,
                                     const std::array<double, 4>& candidate_rotation,
                                     const std::array<double, 3>& candidate_center,
                                     std::span<const TriangulatedPoint> points,
                                     const std::vector<RegisteredCamera>& registered,
                                     double huber_px,
                                     double gate_px,
                                     const CameraInsertionCalibrationState& calibrations,
                                     std::span<const TriangulatedPoint> reference_points);

// One track re-triangulated from its anchors by the multi-view DLT: one
// world-to-camera matrix, pixel and calibration (principal point relative to
// the image centre) per anchor, in anchor order; the points it returns, each
// (x, y, z, w) with (x, y, z) Euclidean.
using AnchorTrackTriangulation =
    std::function<std::vector<std::array<double, 4>>(std::span<const InsertionProjectionMatrix>,
                                                     std::span<const std::array<double, 2>>,
                                                     std::span<const MetashapeFrameCalibration>)>;

// The anchor-provenance audit of a candidate before its bundle: re-triangulates
// every evidence track that has a point from its anchors alone and compares
// the result with the stored point, the anchor rays, the anchor pixels and,
// through the first available multi-edge bearing initializer, the candidate
// pixel. Writes one "[camera-insertion-anchor-provenance] stage=pre_bundle"
// line to standard output. The candidate's calibration group, every anchor's
// registered camera and its group must exist (runtime checks, made before the
// line is written). Whether the audit runs at all is the caller's decision.
void logCameraInsertionAnchorProvenanceAudit(const CameraInsertionEvidence& evidence,
                                             const std::vector<CameraInsertionInitializer>& initializers,
                                             const std::vector<RegisteredCamera>& registered,
                                             const CameraInsertionCalibrationState& calibrations,
                                             double accepted_network_inlier_threshold_px,
                                             const AnchorTrackTriangulation& triangulate);

}  // namespace kestrivan::algorithms::sfm
