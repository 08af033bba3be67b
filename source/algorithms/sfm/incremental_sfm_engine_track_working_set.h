#pragma once

// The bounded track working set: after an applied complete bundle
// adjustment whose control selection dropped tracks, the engine shrinks its
// mutable state to the selected control tracks, so that later complete
// adjustments, triangulation and camera insertion stay bounded. What shrinks
// follows the run's track lifecycle policy.

#include <string>
#include <vector>

#include "algorithms/sfm/incremental_sfm_engine_state.h"

namespace kestrivan::algorithms::sfm {

// Does nothing (and writes nothing) unless the policy bounds the complete
// adjustment's point state and the report's control selection was applied.
// Otherwise keeps only the selected tracks' points (archiving the others
// first when wide insertion evidence is kept), and, when the policy bounds
// the insertion graph, the selected tracks with their covisibility and
// observation index; writes one BOUNDED_TRACK_WORKING_SET line. Broken
// inputs are runtime checks.
void applyBoundedTrackWorkingSet(IncrementalSfmEngineState& state,
                                 const std::string& trigger,
                                 const IncrementalFinalBaReport& report);

// Both lists ascending by track id without repeats (runtime checks); the
// result holds every id of either, a current point replacing the archived
// one of its id.
std::vector<TriangulatedPoint> mergeWideInsertionPointArchive(const std::vector<TriangulatedPoint>& baseline,
                                                              const std::vector<TriangulatedPoint>& current);

}  // namespace kestrivan::algorithms::sfm
