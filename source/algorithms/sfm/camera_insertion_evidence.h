#pragma once

// The canonical track evidence of one insertion candidate: the tracks that
// observe the candidate exactly once, with the candidate's pixel, viewing
// direction and existing 3D point, and the observations of the same tracks
// in registered cameras (the anchors). Every later insertion step works on
// it.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/camera_insertion_geometry.h"
#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// Existing point position by track id.
using InsertionPointIndex = std::unordered_map<std::int32_t, InsertionVec3>;

// The evidence of `candidate_image_id`. `track_indices` (null: every track in
// order) chooses the tracks to examine; `point_index` (null: built from
// `points`) gives the existing points. Failures of the evidence are reported
// in the result (`valid` false with one reason code); broken invariants
// (repeated registered image or point track ids, a track index outside the
// tracks, a track id beyond the int range) fail runtime checks.
CameraInsertionEvidence buildCameraInsertionEvidenceWithPointIndex(std::int32_t candidate_image_id,
                                                                   const std::vector<RegisteredCamera>& registered,
                                                                   const std::vector<TriangulatedPoint>& points,
                                                                   const std::vector<FeatureTrack>& tracks,
                                                                   const KeypointMap& keypoints,
                                                                   const CameraInsertionCalibrationState& calibrations,
                                                                   const std::vector<std::size_t>* track_indices,
                                                                   const InsertionPointIndex* point_index,
                                                                   CameraInsertionTrackExclusion exclusion);

// The same with the point index built from `points` on every call.
CameraInsertionEvidence buildCameraInsertionEvidence(std::int32_t candidate_image_id,
                                                     const std::vector<RegisteredCamera>& registered,
                                                     const std::vector<TriangulatedPoint>& points,
                                                     const std::vector<FeatureTrack>& tracks,
                                                     const KeypointMap& keypoints,
                                                     const CameraInsertionCalibrationState& calibrations,
                                                     const std::vector<std::size_t>* track_indices,
                                                     CameraInsertionTrackExclusion exclusion);

// What the evidence jobs of one selection round share. Each job writes only
// its own candidate's evidence.
struct CameraInsertionEvidenceJobContext {
    const std::vector<std::size_t>& evidence_jobs;  // candidate indices
    CameraInsertionSelectionResult& result;
    const TrackObservationIndex* track_observation_index;  // null: scan every track
    const CameraInsertionSelectionConfig& config;          // temporal_evidence
    bool temporal_candidates = false;
    const std::vector<RegisteredCamera>& registered;
    const std::vector<TriangulatedPoint>& points;
    const std::vector<FeatureTrack>& tracks;
    const KeypointMap& keypoints;
    const CameraInsertionCalibrationState& calibrations;
    const InsertionPointIndex* point_index;  // built once by the caller
    CameraInsertionTrackExclusion exclusion;
};

// Job `job`: the evidence of candidate evidence_jobs[job], over the tracks
// that observe it (with an observation index) and, in temporal mode, only
// those of the candidate's evidence moment; moved into the candidate.
void runCameraInsertionEvidenceJob(const CameraInsertionEvidenceJobContext& context, std::size_t job);

}  // namespace kestrivan::algorithms::sfm
