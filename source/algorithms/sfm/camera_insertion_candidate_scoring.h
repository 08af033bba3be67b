#pragma once

// Per-job steps of candidate selection around the pose initializers: the
// initializer job of one candidate (run on the candidate job threads of
// runIndexedCandidateJobs, whose workers claim jobs from one counter and keep
// the first exception stored), and the two pickers that put the best
// candidate by bearing initializer and the best by metric PnP initializer at
// the front of the bundle order, ahead of the general evidence-order fill.

#include <cstddef>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/registered_camera.h"

namespace kestrivan::algorithms::sfm {

// Replaces the initializers of candidate initializer_jobs[job] with those
// generateCameraInsertionInitializers gives for its evidence. Writes only
// that candidate, so jobs of different candidates may run at once. The job
// and the candidate index must be in range (runtime checks).
void runCameraInsertionInitializerJob(std::size_t job,
                                      const std::vector<std::size_t>& initializer_jobs,
                                      CameraInsertionSelectionResult& result,
                                      const std::vector<RegisteredCamera>& registered,
                                      const CameraInsertionCalibrationState& calibrations,
                                      const CameraInsertionInitializerConfig& config);

// Appends the best candidate by its multi-edge bearing initializer among the
// initializer-screened candidates ranked below
// min(maximum_initializer_candidates, primary_initializer_candidate_count)
// whose bearing initializer is available with at least one anchor and that
// are not in the order yet: larger share of anchors in the rotation cluster,
// then larger cluster, larger support, smaller line p95 (non-finite counts
// as infinite), then the evidence order. Nothing when the order is full or
// no candidate qualifies.
void appendBestBearingCandidate(std::vector<std::size_t>& bundle_order,
                                const CameraInsertionSelectionConfig& config,
                                const std::vector<CameraInsertionCandidate>& candidates);

// The same for the metric PnP initializer, without the rank bound: larger
// support, then more input tracks, then the evidence order.
void appendBestMetricPnpCandidate(std::vector<std::size_t>& bundle_order,
                                  const CameraInsertionSelectionConfig& config,
                                  const std::vector<CameraInsertionCandidate>& candidates);

}  // namespace kestrivan::algorithms::sfm
