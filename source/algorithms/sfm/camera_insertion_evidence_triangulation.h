#pragma once
// Work on single evidence tracks of an insertion candidate: a first 3D point
// from the candidate ray and the widest anchor ray, a strict re-triangulation
// from the anchor observations alone (one held out for validation), and a
// spatially balanced choice of evidence tracks over the candidate image.
// Pure with respect to shared data; safe to run for several candidates at
// once.
#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/registered_camera.h"

namespace kestrivan::algorithms::sfm {

using RegisteredCameraMap = std::unordered_map<std::int32_t, RegisteredCamera>;

// The midpoint of the closest points of the candidate ray (under the trial
// pose `candidate_pose`: quaternion w, x, y, z of the camera-to-world
// rotation, then the centre) and the anchor ray crossing it at the widest
// angle. Depths are taken as absolute values and kept off zero; nearly
// parallel rays fall back to a depth of ten baselines. False without a usable
// anchor or with a non-finite result. An anchor image missing from
// `registered` is a broken invariant.
bool triangulateEvidenceTrack(const CameraInsertionEvidenceTrack& track,
                              const RegisteredCameraMap& registered,
                              const std::array<double, 7>& candidate_pose,
                              std::array<double, 3>& point);

// The observation of an n-view track (n > 2) held out of the strict
// triangulation: (seed + track_id * 0x9E3779B97F4A7C15) mod n on wrapping
// unsigned 64-bit arithmetic, the track id sign-extended. Deterministic, so
// results never depend on scheduling.
std::size_t strictAnchorHeldOutIndex(std::uint64_t seed, std::int32_t track_id, std::size_t n);

// Re-triangulates the track from its anchor observations alone by multi-view
// DLT, holding one out when there are more than two, and accepts the point
// only when the views cross at the configured minimum angle and every
// observation (the held-out one too) reprojects within the configured
// bounds. Each outcome increments one counter besides `attempts`; the point
// is written once the DLT produced it. An unregistered anchor image or one
// without a calibration group is a broken invariant.
bool triangulateStrictAnchorPoint(const CameraInsertionEvidenceTrack& track,
                                  const RegisteredCameraMap& registered,
                                  const CameraInsertionCalibrationState& calibration,
                                  const CameraInsertionInitializerConfig& config,
                                  std::array<double, 3>& point,
                                  StrictAnchorTriangulationCounters& counters);

// Indices into `evidence.tracks`: every fiducial track first, in track order,
// then natural tracks drawn round-robin from the cells of a 6 x 6 grid over
// the candidate image (cells in row-major order, tracks in order within a
// cell) until `limit` natural tracks are chosen. A `limit` of 0, or one that
// leaves no natural track out, returns every index in order.
std::vector<std::uint64_t> selectSpatialEvidenceTrackIndices(const CameraInsertionEvidence& evidence,
                                                             const CameraInsertionCalibrationState& calibration,
                                                             std::uint64_t limit);

}  // namespace kestrivan::algorithms::sfm
