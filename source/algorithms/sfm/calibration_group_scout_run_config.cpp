#include "algorithms/sfm/calibration_group_scout_run_config.h"

#include <algorithm>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {
// More solver threads do not pay off for a few dozen cameras.
constexpr std::int32_t kMaximumCore8SolverThreads = 16;
}  // namespace

IncrementalSfmConfig makeCalibrationScoutRunConfig(std::int32_t total_thread_budget) {
    IncrementalSfmConfig config = makeStandaloneQualityIncrementalSfmExecutionProfile(total_thread_budget).config;
    config.track_id_layout = FeatureTrackIdLayout::OrderedOriginalIds;
    return config;
}

void applyCalibrationGroupScoutRefinement(SfmCalibrationState* calibration_state,
                                          std::int32_t group_id,
                                          const MetashapeFrameCalibration& refined_calibration) {
    RASSERT(calibration_state != nullptr && group_id >= 0, group_id);
    const auto group =
        std::find_if(calibration_state->groups.begin(), calibration_state->groups.end(),
                     [group_id](const SfmCalibrationGroup& candidate) { return candidate.group_id == group_id; });
    RASSERT(group != calibration_state->groups.end() &&
                group->calibration.projection == refined_calibration.projection &&
                group->calibration.width == refined_calibration.width &&
                group->calibration.height == refined_calibration.height,
            group_id, calibration_state->groups.size(), static_cast<std::int32_t>(refined_calibration.projection),
            refined_calibration.width, refined_calibration.height);
    group->calibration = refined_calibration;
}

std::int32_t productionCalibrationScoutCore8SolverThreads(std::int32_t total_thread_budget) {
    RASSERT(total_thread_budget >= 1, total_thread_budget);
    return std::min(total_thread_budget, kMaximumCore8SolverThreads);
}

}  // namespace kestrivan::algorithms::sfm
