#pragma once

// Next-camera registration of the incremental reconstruction: which image to
// pose next against the points triangulated so far, and its pose by RANSAC
// PnP. Every candidate image gets a record (its correspondence counts, why it
// was rejected or how its PnP went), so that a caller can log and judge the
// whole search, not only its winner.
//
// Three functions share the records:
// - registerNextCamera picks the image with most correspondences and
//   estimates no pose;
// - registerNextCameraWithKeypointsPerImage poses the candidates with their
//   own pinhole intrinsics, best-scored first, and stops at the first PnP
//   that succeeds; with a RegistrationTrackIndex its work per candidate is
//   proportional to that image's tracks;
// - registerNextCameraWithKeypointsMetashape poses every valid candidate
//   with its frame calibration (or one fallback pinhole) and the tracks'
//   evidence weights, and keeps the pose with most inliers.
//
// Status of a result: 0 registered; 2 registration failed; 3 nothing usable
// to try. Broken input order or sizes are runtime checks; every other
// failure is a reason in the result or in a candidate record.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/pnp_ransac_limits.h"
#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/geometry/pnp_solver.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_builder.h"

namespace kestrivan::algorithms::sfm {

// ---------------------------------------------------------------------------
// Track index

// One (track, image) pair: the keypoint of the track's first observation in
// the image. `track` points into the track list the index was built from and
// is valid only while that list lives unchanged.
struct RegistrationTrackObservation {
    std::int32_t track_id = 0;
    std::uint64_t keypoint_index = 0;
    const FeatureTrack* track = nullptr;
};

// Image id -> its entries, ascending by track id; images no track observes
// have no key.
using RegistrationTrackIndex = std::unordered_map<std::int32_t, std::vector<RegistrationTrackObservation>>;

// Track ids must be unique and, like image indices, fit in int32 (runtime
// checks).
RegistrationTrackIndex buildRegistrationTrackIndex(const std::vector<FeatureTrack>& tracks);

// ---------------------------------------------------------------------------
// Records

// A triangulated point offered to registration.
struct TrackPoint {
    std::int32_t track_id = 0;
    std::array<double, 3> position{0.0, 0.0, 0.0};
};

// Where the PnP attempts of a registration are written as CSV, one file per
// attempt, for offline study of a failed or doubtful registration. Off by
// default. The folder is the caller's choice (see
// pnpCandidateDumpRequestFromEnvironment); file names are built from numbers
// only.
struct PnpCandidateDumpRequest {
    bool enabled = false;
    // Only this image's attempts when set.
    std::optional<std::int32_t> image_id;
    std::filesystem::path folder;
};

struct CameraRegistrationConfig {
    // Least correspondences (frame-calibration variant: least weighted ones).
    std::int32_t min_corr = 12;
    double pnp_reprojection_error_px = 4.0;
    // Least PnP inliers; in the frame-calibration variant also the number of
    // ordinary correspondences below which PnP must see fiducial groups.
    std::int32_t min_inliers = 12;
    std::uint64_t pnp_seed = 2391;
    geometry::PnpSolver pnp_solver = geometry::PnpSolver::OpenCvCurrent;
    // Skip implausible points (a coordinate not finite or beyond 100000) and
    // tracks that see a registered image at two keypoints.
    bool filter_pnp_input = false;
    std::int32_t pnp_max_iterations = kMaximumPnpRansacIterations;  // 1 .. kMaximumPnpRansacIterations
    bool opencv_current_use_epnp = false;
    bool opencv_current_refine_inliers = false;
    PnpCandidateDumpRequest candidate_dump;
};

// One record per candidate id given, in the caller's order.
struct RegistrationCandidate {
    std::int32_t image_id = -1;
    std::int32_t correspondences = 0;  // points whose track observes the image
    std::int32_t eligible = 0;         // ... with a usable point and no keypoint conflict
    double weighted_correspondences = 0.0;  // frame-calibration variant only
    double weighted_eligible = 0.0;         // frame-calibration variant only
    std::int32_t behind = 0;                // reported, never counted here
    std::int32_t conflict = 0;
    std::int32_t nonfinite = 0;
    std::int32_t pnp_inliers = 0;  // -1 when keypoints or intrinsics were missing
    std::int32_t pnp_input = 0;    // 2D-3D pairs given to PnP
    double inlier_weight = 0.0;
    std::uint64_t inlier_fiducial_groups = 0;
    std::int32_t undistorted = 0;
    // The PnP pose as a registered camera's: the unit quaternion (w, x, y, z)
    // of the camera-to-world rotation and the camera centre.
    std::array<double, 4> rotation{1.0, 0.0, 0.0, 0.0};
    std::array<double, 3> translation{0.0, 0.0, 0.0};
    std::string reason;  // empty while usable; else a rejection code or the PnP failure text
    bool selected = false;
};

struct NextCameraRegistrationResult {
    bool registered = false;
    std::int32_t image_id = -1;
    // The selected candidate's pose, in the RegisteredCamera convention
    // (translation is the camera centre).
    std::array<double, 4> rotation{1.0, 0.0, 0.0, 0.0};
    std::array<double, 3> translation{0.0, 0.0, 0.0};
    std::vector<RegistrationCandidate> candidates;
    std::string reason;  // failure code; empty on success
    std::int32_t status = 0;
    double elapsed_seconds = 0.0;
};

// The names the incremental engine knows these records by.
using RegistrationOptions = CameraRegistrationConfig;
using RegistrationResult = NextCameraRegistrationResult;
using RegistrationAttempt = RegistrationCandidate;

// What the engine hands its registration observer after every registration
// step: where in the run it happened, what was asked and what came back, and
// the outcome of the insertion evidence probe when it ran.
struct RegistrationStepDiagnostic {
    std::int32_t sequence = 0;
    std::int32_t round = 0;
    std::int32_t phase = 0;
    std::int32_t registered_cameras = 0;
    std::int32_t candidates = 0;
    RegistrationOptions options;
    bool frame_camera_path = false;
    RegistrationResult result;
    bool insertion_probe_ran = false;
    std::int32_t insertion_probe_image_id = -1;
    std::string insertion_probe_reason;
    std::vector<CameraInsertionEvidence> insertion_probe_evidence;
    std::vector<CameraInsertionCandidate> insertion_probe_evaluations;
};

// The registered camera of a successful result.
RegisteredCamera registeredCameraOf(const NextCameraRegistrationResult& result);

// The one conversion of a PnP pose (pnp_solver.h: world-to-camera rotation
// stored column by column, then the camera centre) into the seven pose
// numbers of a RegisteredCamera: the quaternion of the camera-to-world
// rotation by the trace method, normalised, then the centre.
std::array<double, 4> pnpRotationQuaternion(const std::array<double, 12>& pnp_pose);
std::array<double, 7> registeredPoseFromPnpPose(const std::array<double, 12>& pnp_pose);

// ---------------------------------------------------------------------------
// Registration

// True when the track sees one registered image at two different keypoints.
bool hasRegisteredKeypointConflict(const FeatureTrack& track, const std::unordered_set<std::int32_t>& registered);

// Points must be ordered by strictly increasing track id >= 0 (runtime
// check). Reads only `min_corr` of the configuration.
NextCameraRegistrationResult registerNextCamera(const std::vector<RegisteredCamera>& registered_cameras,
                                                const std::vector<TrackPoint>& points,
                                                const std::vector<FeatureTrack>& tracks,
                                                const std::vector<std::int32_t>& candidate_images,
                                                const CameraRegistrationConfig& config);

// Points as for registerNextCamera. With `track_index` (built from the same
// tracks) the track list is not read.
NextCameraRegistrationResult registerNextCameraWithKeypointsPerImage(
    const std::vector<RegisteredCamera>& registered_cameras,
    const std::vector<TrackPoint>& points,
    const std::vector<FeatureTrack>& tracks,
    const std::vector<std::int32_t>& candidate_images,
    const std::unordered_map<std::int32_t, PinholeIntrinsics>& pinhole_intrinsics_by_image,
    const KeypointMap& keypoints,
    const CameraRegistrationConfig& config,
    const RegistrationTrackIndex* track_index);

// `frame_calibrations_by_image` in the centred form (principal point as an
// offset from the image centre); images without one use `fallback_intrinsics`.
NextCameraRegistrationResult registerNextCameraWithKeypointsMetashape(
    const std::vector<RegisteredCamera>& registered_cameras,
    const std::vector<TrackPoint>& points,
    const std::vector<FeatureTrack>& tracks,
    const std::vector<std::int32_t>& candidate_images,
    const PinholeIntrinsics& fallback_intrinsics,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& frame_calibrations_by_image,
    const CameraRegistrationConfig& config);

// ---------------------------------------------------------------------------
// PnP candidate dump

// The request that KESTRIVAN_DEBUG_PNP_CANDIDATE_DUMP and
// KESTRIVAN_DEBUG_PNP_CANDIDATE_DUMP_DIR describe: unset, empty or "0" is
// off; "1" or "all" dumps every attempt; a decimal image id (plain or
// zero-padded to at least 4 digits) dumps that image's only; anything else is
// off. The folder is the variable's value or, unset or empty, the current
// folder; a value holding a NUL or control character is refused (dump off)
// and reported on standard error.
PnpCandidateDumpRequest pnpCandidateDumpRequestFromEnvironment();

// Writes one attempt to "pnp_candidate_seq_NNNNN_img_IIII_attempt_AAAA.csv"
// in the request's folder (created when missing) when the request covers the
// image; the sequence number comes from one process-wide counter. Rows are
// the correspondences with their inlier flag. The three lists must be equally
// long (runtime check). A file that cannot be opened is logged and skipped;
// an existing symbolic link is never followed.
void dumpPnpCandidateIfRequested(const PnpCandidateDumpRequest& request,
                                 std::int32_t image_id,
                                 std::int32_t attempt,
                                 std::span<const std::int32_t> track_ids,
                                 std::span<const geometry::Point3> points_3d,
                                 std::span<const geometry::Point2> points_2d,
                                 const geometry::PnpSolverResult& result);

}  // namespace kestrivan::algorithms::sfm
