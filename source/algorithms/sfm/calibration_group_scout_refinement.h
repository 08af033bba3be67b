#pragma once

// The core8 refinement of the scout's coarse winner and its transfer gate.
// The winner's dense shadow is refined by a short bundle adjustment that
// frees only f and k1 of the scouted group; its calibration may be
// transferred only when the refined shadow still holds every camera of the
// shadow domain, has reliable points, a p95 reprojection error within the
// gate, and the adjustment found no near-null dimension. Diagnostic paths
// (engine replay, clean replay, proof-only overrides) stay off in
// production.

#include <cstdint>
#include <vector>

#include "algorithms/sfm/calibration_group_scout_context.h"

namespace kestrivan::algorithms::sfm {

// The final adjustment settings of the refinement for the scouted group.
CalibrationScoutFinalBaConfig makeCalibrationScoutCore8Config(const EquidistantCalibrationScoutConfig& config,
                                                              const SfmCalibrationState& calibration_state,
                                                              std::int32_t scouted_group_id);

// Refines every candidate of `refinement_list` in order and writes their
// pre-growth blocks, gate outcomes and "TRANSFER_GATE" lines.
void refineCalibrationScoutCandidates(CalibrationScoutContext& context,
                                      const std::vector<std::int32_t>& refinement_list);

}  // namespace kestrivan::algorithms::sfm
