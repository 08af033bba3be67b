#pragma once

// The unified bundle insertion as the engine's registration step: the
// selection settings built from the engine configuration and the round's
// PnP settings, the existing points the insertion may stand on, the attempt
// itself with its per-candidate and summary lines, and what the attempt
// hands the camera trial. Also the shadow evaluation: an observation-only
// look at a registered image as an insertion candidate, after either mode.

#include <cstdint>
#include <ostream>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/camera_insertion_unified_attempt.h"
#include "algorithms/sfm/incremental_camera_registration.h"
#include "algorithms/sfm/incremental_sfm_engine_config.h"
#include "algorithms/sfm/incremental_sfm_engine_state.h"

namespace kestrivan::algorithms::sfm {

// The selection settings of a unified attempt: thread budgets, candidate
// limits, adaptive bundle, seeds (anchor 2391, metric PnP the configured
// one), solvers, cheap-evidence switches, track limits and large-graph hint
// from `config`; anchor solver, minimum inliers, iteration cap and PnP gate
// from the round's `options`; the bundle's median gate is 4 x the PnP gate
// and the candidate cost ratio 1.5, the baseline expansion 1.4, two primary
// initializer candidates.
CameraInsertionSelectionConfig engineCameraInsertionSelectionConfig(const IncrementalSfmEngineConfig& config,
                                                                    const RegistrationOptions& options);

// The gross cost above which a proposal counts as unsupported: 2 x 3.0 x the
// median gate (96 px for a 4 px PnP gate).
double terminalGrossCostLimit(const CameraInsertionSelectionConfig& selection);

// The lines of one initializer-screened candidate: the candidate line, one
// line per initializer and one per bundle proposal (standard error).
void writeUnifiedInsertionCandidateLines(std::ostream& out,
                                         const CameraInsertionCandidate& candidate,
                                         const CameraInsertionSelectionConfig& selection,
                                         std::int32_t mini_group);

// One registration attempt in the unified mode over the round's information
// points (`information_count_before` before stale points were left out) and
// the PnP-good points among them. Fills the state's pending focal group,
// committable points and insertion evidence for the trial; changes nothing
// of the reconstruction.
RegistrationResult registerCameraUnified(IncrementalSfmEngineState& state,
                                         const RegistrationOptions& options,
                                         const std::vector<TriangulatedPoint>& information,
                                         std::size_t information_count_before,
                                         const std::vector<TrackPoint>& pnp_good_points,
                                         const std::vector<std::int32_t>& attempt_candidates);

// Clears what a unified attempt hands the trial; every registration attempt
// starts with it, whatever the mode.
void clearPendingInsertion(IncrementalSfmEngineState& state);

// The insertion evidence probe and shadow evaluation of a registration
// outcome, when the probe is on and the registered image is the probed one:
// evidence of the image against the information points, its initializers
// under default selection settings and, with the bundle switch, their common
// bundle refinement; the shadow lines go to standard error and the probe's
// records into `outcome`. Nothing of the reconstruction changes.
void runInsertionEvidenceProbe(const IncrementalSfmEngineState& state, EngineRegistrationOutcome& outcome);

}  // namespace kestrivan::algorithms::sfm
