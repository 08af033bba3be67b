#pragma once

// Triangulation growth: the tracks that registered cameras observe and that
// have no point yet become new points. Two forms share the settings, the
// result and the outcome of a candidate track:
// - triangulateNewTracksWithKeypointsPerImage for pinhole intrinsics (f,
//   principal point, k1, k2), serial, each pair through the two-view
//   triangulation of OpenCV;
// - triangulateNewTracksWithKeypointsMetashape for 13-parameter frame and
//   fisheye calibrations, one job per track on an OpenMP team, each pair
//   through the DLT with the full camera model, optionally validated against
//   every observation of the track.
// Both pick, per track, the observation pair with the widest viewing-ray
// angle (or, validated, the smallest worst reprojection error) and report
// every candidate in exactly one outcome counter.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/geometry/opencv_adapter/two_view_triangulation.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/registered_camera.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/triangulated_point.h"

namespace kestrivan::algorithms::sfm {

enum class TriangulationValidation : std::int32_t {
    // The pair with the widest viewing-ray angle.
    BestAnglePair = 0,
    // Every pair's point is checked against every usable observation of the
    // track; the pair with the smallest worst error wins (frame form only).
    ObservingTrackStrict = 1,
};

struct TriangulationGrowthConfig {
    double min_triangulation_angle_deg = 2.0;
    // Read only by ObservingTrackStrict, which requires it finite and > 0.
    double max_reprojection_error_px = 8.0;
    bool require_positive_depth = true;
    // A track observed twice in one registered image is left out.
    bool reject_conflicting_observations = true;
    // Pinhole form: measure a pair's first view from its own camera; when
    // off, from the first camera of the registered list.
    bool locate_first_view_camera = true;
    std::size_t min_registered_observations = 2;
    // Frame form: the most OpenMP threads its track jobs use.
    int maximum_workers = 1;
    TriangulationValidation validation = TriangulationValidation::BestAnglePair;
};

struct TriangulationGrowthResult {
    int attempted = 0;                      // candidates examined, already triangulated ones included
    int accepted = 0;                       // the size of `points`
    std::vector<int> attempted_track_ids;   // candidates not already triangulated, in candidate order
    std::vector<TriangulatedPoint> points;  // accepted points in candidate order
    int rejected_already = 0;
    int rejected_insufficient = 0;
    int rejected_conflicted = 0;
    int rejected_low_angle = 0;
    int rejected_behind = 0;
    int rejected_invalid = 0;  // no growth form uses it; logged all the same
    int rejected_numerical = 0;
    int rejected_reprojection = 0;  // frame form, validated pairs only
    double min_triangulation_angle_deg = 0.0;
    double elapsed_seconds = 0.0;
};

enum class TriangulationOutcome : std::int32_t {
    AlreadyTriangulated = 0,
    Insufficient = 1,
    Conflicted = 2,
    LowAngle = 3,
    Behind = 4,
    Numerical = 5,
    Reprojection = 6,
    Accepted = 7,
};

// What the frame form's job for one candidate leaves behind.
struct TriangulationJobSlot {
    int track_id = -1;
    bool attempted = false;
    TriangulationOutcome outcome = TriangulationOutcome::Numerical;
    std::optional<TriangulatedPoint> point;
};

// K [R^T | -R^T C] with K = [[f, 0, cx], [0, f, cy], [0, 0, 1]], row by row.
geometry::ProjectionMatrix makePinholeProjectionMatrix(const RegisteredCamera& camera,
                                                       const PinholeIntrinsics& intrinsics);

// Pinhole growth. Works in pixels unless some entry of `intrinsics_by_image`
// has a radial term above 1e-15 in magnitude; then every camera works in
// undistorted normalised coordinates. Registered cameras without intrinsics
// are logged and take part only in the final depth test. Candidates are the
// listed track positions (which must lie inside `all_tracks`) or every
// track. With fewer than two registered images with intrinsics nothing is
// examined and no summary line is written.
TriangulationGrowthResult triangulateNewTracksWithKeypointsPerImage(
    const std::vector<RegisteredCamera>& registered_cameras,
    const std::vector<FeatureTrack>& all_tracks,
    const std::unordered_set<int>& already_triangulated_track_ids,
    const std::unordered_map<int, PinholeIntrinsics>& intrinsics_by_image,
    const KeypointMap& keypoints,
    const TriangulationGrowthConfig& config,
    const std::vector<std::size_t>* candidate_track_indices);

// Frame-calibration growth. `metashape_calibrations` hold the principal
// point as an offset from the image centre; a track seen in a registered
// image without calibration ends as numerical. The registered cameras must
// have distinct image ids. Results, counters and the summary line (apart from
// its workers and elapsed values) do not depend on the number of workers.
TriangulationGrowthResult triangulateNewTracksWithKeypointsMetashape(
    const std::vector<RegisteredCamera>& registered_cameras,
    const std::vector<FeatureTrack>& all_tracks,
    const std::unordered_set<int>& already_triangulated_track_ids,
    const KeypointMap& keypoints,
    const std::unordered_map<int, MetashapeFrameCalibration>& metashape_calibrations,
    const TriangulationGrowthConfig& config,
    const std::vector<std::size_t>* candidate_track_indices);

}  // namespace kestrivan::algorithms::sfm
