#pragma once

// The settings and the result record that every PnP back end shares. A PnP
// solve estimates one camera's pose robustly (RANSAC) from world points and
// that camera's observations of them.
//
// Pose convention of the result: `pose` is 3x4, stored column by column;
// columns 0 to 2 hold the world-to-camera rotation R, column 3 the camera
// centre C, so a world point X has camera coordinates R (X - C). Read as nine
// row-major values, the first nine doubles are the camera-to-world rotation.

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/weighted_evidence.h"

namespace kestrivan::algorithms::sfm::geometry {

enum class PnpSolver : std::int32_t {
    OpenCvCurrent = 0,
    OpenCvIterative = 1,
    OpenCvEpnp = 2,
    OpenCvOwnedSerial = 3,
    OpenCvOwnedParallel = 4,
    OpenGvKneip = 5,
    OpenGvGao = 6,
    OpenGvEpnp = 7,
    PoseLibDing = 8,
};

// The threshold, the confidence and the iteration cap have no usable
// default: the solver entry points reject them until the caller sets them.
struct PnpSolverConfig {
    PnpSolver solver = PnpSolver::OpenCvCurrent;
    double reprojection_error_px = 0.0;  // inlier threshold in pixels, > 0
    double confidence = 0.0;             // adaptive RANSAC iteration limit, in (0, 1)
    std::int32_t min_inliers = 0;        // weighted solves: minimum inlier weight
    std::int32_t max_iterations = 0;     // > 0
    std::uint64_t seed = 0;
    std::int32_t maximum_workers = 1;
    std::int32_t owned_parallel_serial_prefix_iterations = 1;
    std::int32_t owned_parallel_minimum_remaining_iterations = 1;
    bool owned_epnp_use_opencv_symmetric_mtm = false;
    std::int32_t owned_epnp_source_recheck_inlier_margin = 0;
    bool opencv_current_use_epnp = false;
    bool opencv_current_refine_inliers = false;
    std::uint64_t min_sample_fiducial_groups = 0;  // 0: no requirement
    std::uint64_t min_inlier_fiducial_groups = 0;  // 0: no requirement
};

// Everything a solve reports; the defaults are the state every solve starts
// from, so an untouched result reads as "nothing was computed".
struct PnpSolverResult {
    std::array<double, 12> pose{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0};
    std::int32_t inlier_count = 0;
    double weighted_inlier_support = 0.0;
    double inlier_ratio = 0.0;
    std::uint64_t inlier_fiducial_groups = 0;
    std::vector<std::int32_t> inliers;  // ascending correspondence indices

    // Re-check of the returned pose against every correspondence.
    bool returned_pose_checked = false;
    std::uint64_t support_input_count = 0;
    std::uint64_t ransac_mask_count = 0;
    std::uint64_t verified_count = 0;
    std::uint64_t retained_mask_count = 0;
    std::uint64_t nonpositive_depth = 0;
    std::uint64_t nonfinite = 0;
    std::uint64_t reprojection_outliers = 0;
    double gate_solver_units = 0.0;
    double validation_seconds = 0.0;

    std::string error_code;  // empty on success
    PnpSolver solver = PnpSolver::OpenCvCurrent;
    std::int32_t iterations = 0;  // -1 where the back end does not report them
    std::int32_t hypotheses = 0;  // -1 where the back end does not report them
    bool refinement_attempted = false;
    bool refinement_applied = false;
    bool backend_serialized = false;
    bool refinement_deferred_to_bundle = false;

    bool rng_owned = false;
    std::uint64_t rng_seed = 0;
    std::uint64_t rng_final_state = 0;
    std::uint64_t sample_ordered_hash = 0;

    std::int32_t workers = 1;
    std::int32_t batch_size = 0;
    std::int32_t batches = 0;
    std::int32_t serial_prefix_iterations = 0;
    std::int32_t parallel_activation_remaining_iterations = 0;
    std::int32_t minimum_parallel_remaining_iterations = 0;

    bool parallel_execution_used = false;
    bool owned_epnp_opencv_eigen_mtm = false;
    std::int32_t owned_epnp_source_rechecks = 0;
    std::int32_t speculative_iterations_executed = 0;
    std::int32_t speculative_iterations_discarded = 0;
    double hypothesis_cumulative_seconds = 0.0;
    double hypothesis_wall_seconds = 0.0;

    double median_inlier_error_px = -1.0;  // -1: not computed
    double p95_inlier_error_px = -1.0;     // -1: not computed
    double solver_seconds = 0.0;
};

// "opencv_current" ... "poselib_ding"; "invalid" for any other value.
std::string_view toString(PnpSolver solver) noexcept;
// Whether the back end of the solver can run in this build. Callers check it
// before they use a solver taken from their own configuration.
bool pnpSolverAvailable(PnpSolver solver) noexcept;
// Fisheye bearings may point beside or behind the image plane, which the
// OpenCV solvers cannot take: the default solver becomes the bearing P3P.
PnpSolver bearingPnpSolver(PnpSolver solver) noexcept;
// Linear interpolation at q (n - 1) of the sorted values; -1 for no values.
// q must lie in [0, 1] (runtime check).
double percentile(std::vector<double> values, double q);

using Point3 = std::array<double, 3>;
using Point2 = std::array<double, 2>;

// The PnP entry points: the one way SfM code estimates a camera pose from
// world points and that camera's observations. They differ only in the form
// of the observations; each validates the request (broken preconditions are
// runtime checks), converts the observations for the chosen solver and runs
// its back end. A solve failed when `error_code` is not empty.
//
// Normalized rays are (x, y) on the camera's z = 1 plane; unit bearings are
// directions anywhere on the sphere (length above 1e-6, any sign of z).
// `evidence` is empty or holds one item per correspondence; a request is
// weighted when some item is fiducial or weighs other than 1.
PnpSolverResult solvePnpRansacNormalized(std::span<const Point3> points_3d, std::span<const Point2> normalized_rays,
                                         const PnpSolverConfig& config,
                                         std::span<const CorrespondenceEvidence> evidence, double focal_length_px);
PnpSolverResult solvePnpRansacBearings(std::span<const Point3> points_3d, std::span<const Point3> unit_bearings,
                                       const PnpSolverConfig& config, std::span<const CorrespondenceEvidence> evidence,
                                       double focal_length_px);
// Pixels of a pinhole camera with radial k1, k2 (f serves as the focal
// length).
PnpSolverResult solvePnpRansacPinhole(std::span<const Point3> points_3d, std::span<const Point2> pixels,
                                      const PnpSolverConfig& config, std::span<const CorrespondenceEvidence> evidence,
                                      const PinholeIntrinsics& intrinsics);
// Pixels of a frame or fisheye calibration (its f serves as the focal
// length).
PnpSolverResult solvePnpRansacFrameCalibration(std::span<const Point3> points_3d, std::span<const Point2> pixels,
                                               const MetashapeFrameCalibration& calibration,
                                               const PnpSolverConfig& config,
                                               std::span<const CorrespondenceEvidence> evidence);

// The bearing RANSAC of the opengv family: minimal samples (uniform, or by
// evidence weight), Kneip P3P hypotheses, an angular residual expressed in
// pixels at `focal_length_px`, adaptive iteration limit. It never refines
// the pose; that is left to the bundle adjustment. Single-threaded.
PnpSolverResult solveOpenGv(std::span<const Point3> points_3d, std::span<const Point3> bearings,
                            const PnpSolverConfig& config, std::span<const CorrespondenceEvidence> evidence,
                            double focal_length_px);

// The poses one minimal sample gives: method 0 Kneip P3P, 1 Gao and 2 EPnP
// (both refused). `error` names why no pose came out.
struct OpenGvModelSet {
    std::vector<std::array<double, 12>> poses;
    bool backend_serialized = false;
    std::string error;
};
OpenGvModelSet computeOpenGvModels(int method, std::span<const Point3> points_3d, std::span<const Point3> bearings,
                                   std::span<const int> sample);

// Kneip's P3P: appends 0 to 4 poses (convention above) of the camera that
// sees world point i along unit bearing i.
void solveKneipP3p(const std::array<Point3, 3>& bearings, const std::array<Point3, 3>& points,
                   std::vector<std::array<double, 12>>& poses);

// focal_length_px * tan(angle between the predicted and the observed
// direction); +inf at 90 degrees or more, or for a degenerate direction.
double angularReprojectionErrorPx(const std::array<double, 12>& pose, const Point3& point, const Point3& bearing,
                                  double focal_length_px);

}  // namespace kestrivan::algorithms::sfm::geometry
