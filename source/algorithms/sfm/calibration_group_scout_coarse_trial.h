#pragma once

// The coarse trial of one scout candidate: the candidate's focal scale and
// radial terms are applied to the scouted group, a seed is built with them,
// and a few geometric measures are taken (third view, loop closure over
// strongest-cycle third images, rig relative pose dispersion, independent
// probe registrations). Also the geometric helpers the trials share.

#include <array>
#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algorithms/sfm/calibration_group_scout_context.h"
#include "algorithms/sfm/pairwise_relative_pose_estimation.h"

namespace kestrivan::algorithms::sfm {

// ln 1.1: a focal scale is 1.1 to an integer exponent.
inline constexpr double kScoutFocalStep = 0.09531017980432493;

// Bearing pairs of every track that observes both images (its last
// observation of each), at most 4000; pixels that do not invert are skipped.
// Both images need a calibration, must differ and be >= 0; a track's
// keypoint missing from `keypoints` is a runtime check failure.
std::vector<BearingCorrespondence> pairBearingSupport(
    std::int32_t image_a,
    std::int32_t image_b,
    const std::vector<FeatureTrack>& tracks,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& calibration);

// Upper medians of the pairwise rotation angles and translation direction
// angles (opposite directions count as equal), degrees; (-1, -1) for fewer
// than two poses. A zero translation is a runtime check failure.
std::pair<double, double> rigRelativePoseDispersion(const std::vector<RelativePoseResult>& relative_poses);

// Up to `maximum` images of `image_ids` other than a and b, evenly spaced
// and including the first and the last.
std::vector<std::int32_t> boundedIndependentProbeImages(const std::vector<std::int32_t>& image_ids,
                                                        std::int32_t image_a,
                                                        std::int32_t image_b,
                                                        std::size_t maximum);

// Rotation angle of a row-major 3x3 rotation, degrees.
double rotationAngleDegrees(const std::array<double, 9>& rotation);

// The relative pose settings of the coarse trial's measures.
RelativePoseConfig coarseTrialRelativePoseConfig();

// Fills result->candidates[n] and trial_seeds[n]; nothing else.
void runCoarseCalibrationCandidateTrial(CalibrationScoutContext& context, std::size_t n);

}  // namespace kestrivan::algorithms::sfm
