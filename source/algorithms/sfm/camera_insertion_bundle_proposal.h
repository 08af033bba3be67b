#pragma once

// One common-bundle proposal of an insertion candidate: a small bundle
// adjustment in which only the candidate's pose and its evidence points move
// (registered cameras and calibrations stay fixed), started from one pose
// initializer, then measured over the full evidence, over the accepted
// network of existing points and by the information of the refined pose.
// Also the two per-observation steps the proposal is made of: the
// reprojection factor adder of its problem and the residual accumulator of
// its full-evidence statistics.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "algorithms/sfm/ba/ba_problem.h"
#include "algorithms/sfm/camera_insertion_evidence_triangulation.h"
#include "algorithms/sfm/camera_insertion_pose.h"
#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/weighted_ba_loss.h"

namespace kestrivan::algorithms::sfm {

// The inputs every proposal job of one candidate reads and none writes.
struct CameraInsertionBundleJobContext {
    const std::vector<CameraInsertionInitializer>* initializers = nullptr;
    std::vector<std::int32_t> active_image_ids;                   // ascending, distinct
    std::unordered_map<std::int32_t, std::int32_t> group_by_image;  // active image -> owner group
    std::vector<SfmCalibrationGroup> fixed_groups;                 // owners of active images, all fixed
    const CameraInsertionBundleConfig* config = nullptr;
    const CameraInsertionCalibrationState* calibrations = nullptr;
    const CameraInsertionEvidence* evidence = nullptr;
    RegisteredCameraMap registered_by_image;
    const std::vector<RegisteredCamera>* registered = nullptr;
};

// The proposal of initializer `slot`, or nothing when that initializer is
// not available. Failures that leave a proposal unsolved are data (its
// `reason`); broken inputs (slot out of range, an active or anchor image that
// is not registered or has no group) are runtime check failures.
std::optional<CameraInsertionBundleProposal> evaluateInitializerBundleProposal(
    const CameraInsertionBundleJobContext& context,
    std::size_t slot);

// Adds one reprojection factor per observation to a proposal's problem:
// frame-model residual in pixels (sigma 1, principal point used as the group
// stores it, from the top-left corner), blocks (pose of the observing image,
// the track's point, the image's calibration), robust loss chosen by the
// track's evidence weight.
class CameraInsertionFactorAdder {
public:
    CameraInsertionFactorAdder(ba::BaProblem& problem,
                               const std::unordered_map<std::int32_t, ba::ParameterBlockId>& pose_blocks,
                               const ba::FrameCalibrationBlocks& calibration,
                               const WeightedBaLoss& loss);

    // The image's pose block, calibration block and group must exist
    // (runtime checks); an unsupported weight fails the loss lookup.
    void add(std::int32_t image_id,
             const std::array<double, 2>& pixel,
             ba::ParameterBlockId point_block,
             double evidence_weight);

    std::int32_t factors() const { return factors_; }

private:
    ba::BaProblem& problem_;
    const std::unordered_map<std::int32_t, ba::ParameterBlockId>& pose_blocks_;
    const ba::FrameCalibrationBlocks& calibration_;
    const WeightedBaLoss& loss_;
    std::int32_t factors_ = 0;
};

// Reprojection statistics of a set of observations: each valid error joins
// the list and adds w * rho(e) to the robust cost, rho the Huber function of
// width delta (e^2 / 2 up to delta, delta (e - delta / 2) above); each failed
// observation counts as behind or numerical and spoils its track.
class CameraInsertionResidualAccumulator {
public:
    CameraInsertionResidualAccumulator(const CameraInsertionCalibrationState& calibrations,
                                       std::int32_t candidate_image_id,
                                       const InsertionPose& candidate_pose,
                                       const RegisteredCameraMap& registered,
                                       double huber_delta_px);

    // Starts a track: its point and evidence weight. `all_valid` starts as
    // given (a track already known to be unusable never becomes valid).
    void beginTrack(const InsertionVec3& point, double evidence_weight, bool all_valid = true);

    // The observation of the current track in `image_id`: the candidate
    // image uses the trial pose, any other image its registered camera
    // (runtime check), and every image needs a calibration group (runtime
    // check).
    void add(std::int32_t image_id, const std::array<double, 2>& pixel);

    bool trackAllValid() const { return all_valid_; }
    const std::vector<double>& errors() const { return errors_; }
    double validWeight() const { return valid_weight_; }
    double robustCost() const { return robust_cost_; }
    std::int32_t valid() const { return valid_; }
    std::int32_t behind() const { return behind_; }
    std::int32_t failed() const { return failed_; }

private:
    const CameraInsertionCalibrationState& calibrations_;
    std::int32_t candidate_image_id_;
    const InsertionPose& candidate_pose_;
    const RegisteredCameraMap& registered_;
    double huber_delta_px_;
    InsertionVec3 point_{0.0, 0.0, 0.0};
    double weight_ = 1.0;
    bool all_valid_ = true;
    std::vector<double> errors_;
    double valid_weight_ = 0.0;
    double robust_cost_ = 0.0;
    std::int32_t valid_ = 0;
    std::int32_t behind_ = 0;
    std::int32_t failed_ = 0;
};

// The Huber function of the statistics above.
double insertionHuberCost(double error, double delta);

// How well the evidence constrains the refined pose: the 6 x 6 information
// of the pose (rotations about the camera axes, centre moves in units of the
// median baseline to the registered cameras) with every track's point
// eliminated by its Schur complement, from central differences and
// Huber-reweighted observations. Fills `candidate_baseline_median`,
// `pose_info_eigenvalues` (ascending), `pose_info_rank` (eigenvalues above
// 1e-8 of the largest), `pose_info_condition` and `pose_info_tracks`.
// Tracks whose residuals, Jacobians or point block fail add nothing.
void computeCameraInsertionPoseInformation(
    CameraInsertionBundleProposal& proposal,
    const CameraInsertionEvidence& evidence,
    const std::unordered_map<std::int32_t, InsertionVec3>& optimized_positions,
    const RegisteredCameraMap& registered,
    const CameraInsertionCalibrationState& calibrations,
    const CameraInsertionBundleConfig& config,
    bool large_graph);

}  // namespace kestrivan::algorithms::sfm
