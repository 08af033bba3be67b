#pragma once

// The first-owner focal insertion policy of the bundle insertion mode. A
// candidate whose calibration group has no registered camera yet, and whose
// focal length was neither scouted nor locked, would fix that focal length
// on its own. The engine therefore shortlists the candidates that see the
// most established points and, for an uncertain first owner, tries the
// insertion once per focal scale 1.1^e of a fixed sweep, keeping the best
// attempt by the order below.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/incremental_sfm_engine_config.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

// The sweep exponents of a projection kind, ascending, so the first and the
// last are the sweep's boundaries: -8..4 for frame cameras (0), -5..4 for the
// fisheye kinds (1, 2). Any other kind is a broken invariant.
std::span<const std::int32_t> focalSweepExponentsForProjection(std::int32_t projection);

struct CameraCandidateSupport {
    std::int32_t image_id = 0;
    std::int32_t established_point_support = 0;  // established points the image observes
};

// One insertion attempt of a sweep: the candidate with its owner group's f
// and b1 scaled by 1.1^exponent in its own copy of the calibrations.
struct FocalInsertionSweepJob {
    std::int32_t image_id = -1;
    std::int32_t group_id = -1;
    std::int32_t exponent = 0;
    double scale = 1.0;
    CameraInsertionCalibrationState calibrations;
    CameraInsertionSelectionResult result;
};

// The proposal the selection chose for the inserted image, or null when
// nothing was inserted, the inserted image has no candidate record or its
// bundle selected no proposal.
const CameraInsertionBundleProposal* selectedInsertionProposal(const CameraInsertionSelectionResult& result);

// Strict order, true when lhs ranks before rhs: a job with a proposal before
// one without; then more accepted-network inliers, a higher inlier ratio
// (non-finite counts as -inf), and lexicographically smaller truncated cost,
// median, p95 and robust cost per valid observation (non-finite or negative
// counts as +inf); ties prefer the smaller |exponent|, then the smaller image
// id, then the smaller exponent.
bool isBetterFocalSweepJob(const FocalInsertionSweepJob& lhs, const FocalInsertionSweepJob& rhs);

// The candidates by the number of established points (tracks with a
// triangulated point) they observe, best first, ties by smaller image id,
// at most maximum_candidates (>= 1) of them. With an observation index the
// count follows the index's lists (a track listed twice counts twice);
// without, each track that observes the image counts once.
std::vector<CameraCandidateSupport> rankCameraCandidatesByEstablishedPointSupport(
    const std::vector<std::int32_t>& candidate_images,
    const std::vector<TriangulatedPoint>& points,
    const std::vector<FeatureTrack>& tracks,
    const TrackObservationIndex* track_observation_index,
    std::int32_t maximum_candidates);

// What one insertion reads of the engine, held by reference for the call.
// The engine configuration supplies the policy switch
// (camera_insertion_focal_sweep), the two establishment flags
// (initial_state_declared_established, and first_complete_ba_focal_only_then_core8
// for the first complete focal stage), the thread budgets and the groups
// whose focal is scouted, locked or manual.
struct FocalPolicyInsertionContext {
    const IncrementalSfmEngineConfig& config;
    bool accepted_complete_ba = false;  // the engine holds a complete adjustment report
    std::int32_t round = 0;
    const std::vector<std::int32_t>& candidate_image_ids;
    const std::vector<RegisteredCamera>& registered_cams;
    const std::vector<TriangulatedPoint>& points;  // the insertion's evidence points
    const std::vector<FeatureTrack>& tracks;
    const KeypointMap& keypoints;
    const CameraInsertionCalibrationState& insertion_calibrations;
    const TrackObservationIndex* track_observation_index = nullptr;
    CameraInsertionTrackExclusion exclusion;
};

struct FocalPolicyInsertionOutcome {
    CameraInsertionSelectionResult insertion;
    // The winning group with its swept focal, when a sweep won; applying it
    // is the caller's business.
    std::optional<CameraInsertionCalibrationGroup> winning_group_calibration;
    bool focal_sweep_used = false;
    std::int32_t focal_sweep_jobs = 0;     // over every sweep of the call
    std::int32_t focal_sweep_workers = 0;  // of the last sweep
};

// The next camera by the first-owner focal policy: confident candidates
// (owner group scouted, locked or already owning a registered camera) are
// inserted the ordinary way; a shortlist of uncertain first owners is swept
// over focal scales 1.1^e, one full insertion per (image, scale) on a private
// calibration copy, in parallel, and the best attempt by the accepted-network
// order wins. Failed subsets leave the list and the rest is ranked again;
// engine state is never changed. With the policy off, or before anything is
// established, the ordinary insertion over every candidate.
FocalPolicyInsertionOutcome selectCameraInsertionWithFocalPolicy(const FocalPolicyInsertionContext& context,
                                                                 const CameraInsertionSelectionConfig& selection);

}  // namespace kestrivan::algorithms::sfm
