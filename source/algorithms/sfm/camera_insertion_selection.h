#pragma once

// The next camera of an incremental reconstruction: a funnel that gets more
// expensive and narrower at every stage. All candidates are screened by
// counted track evidence; the best get full insertion evidence, fewer get
// pose initializers, a diverse shortlist is refined by small bundle
// adjustments, and one refined candidate is chosen by a dominance rule over
// robust cost, future connectivity and baseline.

#include <cstdint>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// `candidate_image_ids` may repeat and come in any order; the result has one
// candidate record per distinct id, ascending. Changes none of its inputs and
// keeps no state, so concurrent calls only share read-only data. A broken
// configuration, repeated existing point track ids, a candidate missing from
// the observation index or a track id outside the temporal directory are
// runtime check failures; a job's exception is rethrown after its stage has
// joined. No admissible candidate is an ordinary outcome: `success` false
// with "NO_ADMISSIBLE_SHORTLISTED_CAMERA_INSERTION".
CameraInsertionSelectionResult selectAndRefineCameraInsertion(const std::vector<std::int32_t>& candidate_image_ids,
                                                              const std::vector<RegisteredCamera>& registered,
                                                              const std::vector<TriangulatedPoint>& existing_points,
                                                              const std::vector<FeatureTrack>& tracks,
                                                              const KeypointMap& keypoints,
                                                              const CameraInsertionCalibrationState& calibrations,
                                                              const CameraInsertionSelectionConfig& config,
                                                              const TrackObservationIndex* track_observation_index,
                                                              CameraInsertionTrackExclusion exclusion);

// The choice among the refined candidates of `result` (the stage after the
// bundle jobs): gross cost admission, the reference candidate of lowest
// robust cost, domination by it, and the lowest shortlist rank among the
// survivors. Sets `gross_unsupported_rejected`, `success`,
// `selected_image_id`, `pose`, `committable_points` and `reason`.
void chooseCameraInsertionCandidate(CameraInsertionSelectionResult& result,
                                    const CameraInsertionSelectionConfig& config);

}  // namespace kestrivan::algorithms::sfm
