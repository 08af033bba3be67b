#pragma once

// The cheap screening stage of camera insertion: sizes the dense image table
// and the connectivity storage, runs the track pass on its workers, merges
// their workspaces, optionally proves the merge against a serial pass, and
// in temporal mode picks each candidate's best time moment.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/camera_insertion_cheap_evidence.h"
#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/track_builder.h"

namespace kestrivan::algorithms::sfm {

struct CheapEvidenceScreeningInput {
    // Reads the cheap-evidence switches, the worker counts and
    // temporal_evidence.
    const CameraInsertionSelectionConfig& config;
    // image id -> index into the result's candidates.
    const std::unordered_map<std::int32_t, std::int64_t>& candidate_index_by_image;
    const std::unordered_set<std::int32_t>& registered_image_ids;
    // Track ids that already have a triangulated point.
    const std::unordered_set<std::int32_t>& existing_point_track_ids;
    std::span<const FeatureTrack> tracks;
    CameraInsertionTrackExclusion exclusion;
};

struct CheapEvidenceScreening {
    std::vector<CheapEvidenceScore> scores;    // [candidate]; the chosen moment's in temporal mode
    std::vector<CheapConnectivitySet> future;  // [candidate]; likewise
    std::size_t image_lookup_slots = 0;        // dense image slots built
    bool connectivity_bitset = false;          // bitset sets were selected
    std::size_t workers_used = 1;
    double min_worker_seconds = 0.0;
    double max_worker_seconds = 0.0;
};

// Screens every candidate of `result` (ascending image id, matching the
// candidate map) over all tracks. In temporal mode each candidate's
// evidence_moment_id is set to its chosen moment. Writes its diagnostic
// lines to standard error.
//
// When the connectivity bitsets do not fit their cap the sets are hash sets,
// which cannot be merged, so the pass runs on one worker without bitset
// verification; the scores and sets are the same.
CheapEvidenceScreening screenCheapEvidence(const CheapEvidenceScreeningInput& input,
                                           CameraInsertionSelectionResult& result);

// The number of other candidates candidate `index` would connect to.
std::size_t cheapFutureCameras(const CheapEvidenceScreening& screening, std::size_t index);

}  // namespace kestrivan::algorithms::sfm
