#pragma once

// The shadow of one scout candidate: an incremental reconstruction with the
// candidate's calibration and every intrinsic fixed, started from the
// candidate's coarse seed, measured by its reprojection errors. Micro
// shadows run on the seed pair plus a few probes on one thread; dense
// shadows run on the whole shadow domain with several threads.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "algorithms/sfm/calibration_group_scout_context.h"

namespace kestrivan::algorithms::sfm {

// The configuration of a shadow run for its inner thread budget.
IncrementalSfmConfig makeCalibrationScoutShadowRunConfig(const std::vector<std::int32_t>& shadow_image_ids,
                                                         bool dense,
                                                         std::int32_t inner_thread_budget);

// Writes only result->candidates[report_index] and
// candidate_states[report_index]. Returns without effect unless the
// candidate's coarse seed succeeded with exactly two cameras and at least
// one point (an incremental run cannot start from a pointless seed).
void runCalibrationScoutShadowTrial(CalibrationScoutContext& context,
                                    std::size_t report_index,
                                    const std::vector<std::int32_t>& shadow_image_ids,
                                    bool dense,
                                    std::int32_t dense_rank,
                                    std::int32_t inner_thread_budget);

}  // namespace kestrivan::algorithms::sfm
