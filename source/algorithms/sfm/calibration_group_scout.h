#pragma once

// The equidistant calibration scout: decides whether one fisheye
// calibration group should start the reconstruction with another focal
// scale and radial terms than its initial calibration. It tries a grid of
// candidates in small trial reconstructions, refines the best dense trial
// with a short f + k1 bundle adjustment and transfers a calibration only
// when fixed gates pass. It never changes its inputs.

#include <cstddef>
#include <cstdint>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algorithms/sfm/calibration_group_scout_records.h"

namespace kestrivan::algorithms::sfm {

// `sorted_image_ids`: every dense image, ascending. `geometry_image_ids`:
// the scouted group's images (repeats ignored). `metashape_by_image`:
// principal points relative to the image centre. `seed_image_a/b`: the
// forced seed pair, -1 for none. The configuration's seed and incremental
// run stages are required past the policy gates, the final adjustment for a
// refinement. Outcome codes in `reason`; broken caller contracts are runtime
// check failures; exceptions of the stages propagate.
EquidistantCalibrationScoutResult estimateEquidistantCalibrationFromSeedAndThirdView(
    const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covisibility,
    const std::vector<PairwiseMatches>& pairwise_matches,
    const KeypointMap& keypoints,
    const std::unordered_map<std::int32_t, PinholeIntrinsics>& pinhole_by_image,
    const std::unordered_map<std::int32_t, MetashapeFrameCalibration>& metashape_by_image,
    const SfmCalibrationState& calibration_state,
    const std::vector<std::pair<std::size_t, std::size_t>>& image_sizes,
    const std::vector<std::int32_t>& geometry_image_ids,
    const std::vector<double>& focal_scales,
    const std::vector<double>& k1_values,
    const std::vector<double>& k2_values,
    const std::vector<double>& k3_values,
    const std::vector<double>& k4_values,
    std::int32_t seed_image_a,
    std::int32_t seed_image_b,
    std::size_t diagnostic_independent_pnp_probe_cap,
    const EquidistantCalibrationScoutConfig& config);

// The candidate grid: the baseline, then every finite positive scale
// (ascending, distinct) with every k1, k2, k3, k4 in the given order, the
// baseline combination left out.
std::vector<EquidistantCalibrationCandidate> equidistantCalibrationCandidateGrid(const std::vector<double>& focal_scales,
                                                                                 const std::vector<double>& k1_values,
                                                                                 const std::vector<double>& k2_values,
                                                                                 const std::vector<double>& k3_values,
                                                                                 const std::vector<double>& k4_values);

// The runner's lists: 1.1^-6 .. 1.1^5 and 1.1^7, and seven k1 values.
std::vector<double> productionCalibrationScoutFocalScales();
std::vector<double> productionCalibrationScoutK1Values();

}  // namespace kestrivan::algorithms::sfm
