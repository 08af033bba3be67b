#pragma once

// Matched-only quality tracks: the multiview tracks of the standalone quality
// policy without ever giving the keypoints that no match touches a place in
// the track builder. The input is compacted to the matched keypoint rows, the
// unchanged policy runs on it, and the original keypoint indices and the
// original policy's track ids are restored. Counters are reported as if every
// unmatched row had been built as a singleton track, so they agree with what
// the standard policy reports on the full input.

#include <cstdint>
#include <vector>

#include "algorithms/sfm/track_builder.h"

namespace kestrivan::algorithms::sfm {

struct MatchedOnlyQualityTrackResult {
    // Clean tracks of two or more observations, original keypoint indices,
    // the ids the standard policy gives them (with gaps where its clean
    // singletons would be).
    std::vector<FeatureTrack> tracks;
    TrackBuildReport track_build_report;             // logical counters
    TrackConflictFilterReport conflict_filter_report;  // logical counters
    BridgeFreeRecoveryCounters recovery_report;        // as the compact run reported them
    std::uint64_t original_detector_rows = 0;        // all keypoint rows
    std::uint64_t resident_observed_nodes = 0;       // distinct rows that a valid match touches
    std::uint64_t compact_raw_track_count = 0;       // raw plus recovered tracks of the compact run
    std::uint64_t implicit_unmatched_singletons = 0;  // original_detector_rows - resident_observed_nodes
    std::uint64_t omitted_clean_singletons = 0;       // implicit ones plus the compact run's clean singletons
};

// 0 followed by the running sums of the counts; fails when a sum overflows.
std::vector<std::uint64_t> checkedOffsets(const std::vector<std::uint64_t>& counts);

// Writes a "[sfm-matched-topology]" line before and after the compact run
// (none when there are no keypoint rows at all).
MatchedOnlyQualityTrackResult buildMatchedOnlyQualityTracks(const TrackBuildInput& input, bool bridge_free_recovery);

}  // namespace kestrivan::algorithms::sfm
