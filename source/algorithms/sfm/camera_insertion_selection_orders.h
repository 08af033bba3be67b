#pragma once

// The orders that connect the stages of candidate selection: the cheap-score
// order that decides which candidates get insertion evidence, the evidence
// order that decides which get pose initializers, and the fill of the bundle
// order. Both orders end in the image id, so they are total and an ordinary
// sort of candidate indices gives the same result whatever the input order.

#include <cstddef>
#include <span>
#include <vector>

#include "algorithms/sfm/camera_insertion_cheap_evidence.h"
#include "algorithms/sfm/camera_insertion_records.h"

namespace kestrivan::algorithms::sfm {

// Candidate a before b by their merged cheap scores: more existing point
// tracks, then more registered tracks, then more registered observations,
// then the smaller image id. The future counters take no part.
bool cheapScoreBefore(std::size_t a,
                      std::size_t b,
                      std::span<const CheapEvidenceScore> scores,
                      const std::vector<CameraInsertionCandidate>& candidates);

// Candidate a before b by their evidence: valid first, then more existing
// points, more evidence tracks, more grid cells, more anchor cameras, then
// the smaller image id.
bool evidenceBefore(std::size_t a, std::size_t b, const std::vector<CameraInsertionCandidate>& candidates);

// Appends the best candidate by the evidence order that is initializer
// screened, has an available initializer and is not in `bundle_order` yet;
// nothing when the order already holds maximum_shortlisted_candidates or no
// candidate is eligible.
void appendBestBundleCandidate(std::vector<std::size_t>& bundle_order,
                               const CameraInsertionSelectionConfig& config,
                               const std::vector<CameraInsertionCandidate>& candidates);

}  // namespace kestrivan::algorithms::sfm
