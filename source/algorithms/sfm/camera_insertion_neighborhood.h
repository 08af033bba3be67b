#pragma once

// Refinement of the surroundings of a newly inserted camera: a staged bundle
// adjustment over the candidate, a bounded set of registered cameras that see
// its evidence (the anchors), the existing points of the evidence tracks and
// the calibration groups of these cameras. It runs in the frame of one anchor
// (the gauge), holds that anchor fixed and the distance to the farthest
// anchor exactly, so it neither shifts nor rescales the reconstruction. With
// anchor transactions, tracks set aside from the adjustment must be explained
// better by the refined anchors than by the old ones. The inputs are never
// changed: success returns complete updated copies, anything else returns
// none, which leaves the caller's state as it was.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/staged_ba.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

struct CameraInsertionNeighborhoodConfig {
    int max_geometry_iterations = 30;   // > 0
    int max_intrinsics_iterations = 10; // > 0
    int solver_num_threads = 1;         // > 0
    int maximum_anchor_cameras = 12;    // >= 2, gauge and scale anchor included
    bool core8_requested = false;       // free f, cx, cy, k1, k2, k3, p1, p2 of every neighbourhood group
    bool anchor_transaction_enabled = false;
    std::uint64_t anchor_transaction_partition_seed = 2391;
    int anchor_transaction_partition_stride = 4;  // >= 2
    int minimum_anchor_transaction_tracks = 8;    // >= 3
    double maximum_anchor_transaction_median_ratio = 1.0;  // >= 1
    double maximum_anchor_transaction_p95_ratio = 1.0;     // >= 1
    bool freeze_existing_anchors = false;
    std::vector<int> fixed_image_ids;  // held fixed whenever in the neighbourhood
};

struct CameraInsertionNeighborhoodResult {
    bool success = false;
    std::string reason;
    int candidate_image_id = -1;
    int gauge_anchor_image_id = -1;
    int scale_anchor_image_id = -1;
    double baseline_before = -1.0;  // gauge to scale centre distance
    double baseline_after = -1.0;
    int anchors_available = 0;
    int anchors_selected = 0;
    std::vector<int> anchor_image_ids;  // ascending
    int fixed_cameras = 0;
    int neighborhood_cameras = 0;
    int neighborhood_points = 0;
    int neighborhood_tracks = 0;
    int stages = 0;
    bool anchor_transaction_evaluated = false;
    bool anchor_transaction_accepted = false;
    int held_out_tracks = 0;
    int common_observations = 0;
    double held_out_median_px_before = -1.0;
    double held_out_median_px_after = -1.0;
    double held_out_p95_px_before = -1.0;
    double held_out_p95_px_after = -1.0;
    std::string anchor_transaction_reason;
    // Filled only on success: every input camera and point, refined where
    // they were in the neighbourhood, and the neighbourhood's groups.
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    std::vector<SfmCalibrationGroup> calibration_groups;
};

// The staged bundle adjustment the refinement runs once; tests stand in
// their own to reach every verdict.
using NeighborhoodStagedBaRunner = std::function<StagedBaResult(const StagedBaInput&, const StagedBaConfig&)>;

// `cameras` is the trial state with the candidate registered. Runtime checks:
// candidate_image_id >= 0, valid evidence of that candidate, the
// configuration's ranges, distinct camera image ids and point track ids.
// Every other failure is a reason code with the fields filled so far.
CameraInsertionNeighborhoodResult refineCameraInsertionNeighborhood(int candidate_image_id,
                                                                    const CameraInsertionEvidence& evidence,
                                                                    const std::vector<RegisteredCamera>& cameras,
                                                                    const std::vector<TriangulatedPoint>& points,
                                                                    const CameraInsertionCalibrationState& calibration,
                                                                    const CameraInsertionNeighborhoodConfig& config,
                                                                    const NeighborhoodStagedBaRunner& run_staged_ba);

// The same with the system's staged bundle adjustment, runStagedBA.
CameraInsertionNeighborhoodResult refineCameraInsertionNeighborhood(int candidate_image_id,
                                                                    const CameraInsertionEvidence& evidence,
                                                                    const std::vector<RegisteredCamera>& cameras,
                                                                    const std::vector<TriangulatedPoint>& points,
                                                                    const CameraInsertionCalibrationState& calibration,
                                                                    const CameraInsertionNeighborhoodConfig& config);

}  // namespace kestrivan::algorithms::sfm
