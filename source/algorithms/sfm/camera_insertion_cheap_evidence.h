#pragma once

// The cheap screen of camera insertion candidates: before any geometry, every
// candidate image is scored by counting, over all feature tracks, how
// strongly the registered cameras support it and which other candidates it
// would connect to. The pass is split over workers that each walk one
// contiguous block of tracks into their own workspace; counters are integer
// sums and connectivity sets are unions, so the merged result equals a
// serial pass whatever the worker count or schedule.

#include <cstddef>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/camera_insertion_records.h"
#include "algorithms/sfm/track_builder.h"

namespace kestrivan::algorithms::sfm {

// Adds `source` to a counter; the counter must be non-negative and the sum
// must fit in a signed 32-bit int (runtime check).
void addCheapEvidenceCount(std::int32_t& destination, std::size_t source);

// One entry of the dense image table, indexed by image id.
struct CheapEvidenceImageSlot {
    std::int64_t candidate_index = -1;  // -1: the image is no candidate
    bool registered = false;
};

// Per candidate (and per time moment in temporal mode).
struct CheapEvidenceScore {
    // Tracks counted in registered_tracks that already have a point.
    std::int32_t existing_point_tracks = 0;
    // Tracks seen by the candidate with at least one registered observation.
    std::int32_t registered_tracks = 0;
    // Registered observations of those tracks.
    std::int32_t registered_observations = 0;
    // Those tracks that some other candidate also sees.
    std::int32_t future_tracks = 0;
    // Over those, the number of other candidates that see the track.
    std::int32_t future_observations = 0;

    friend bool operator==(const CheapEvidenceScore&, const CheapEvidenceScore&) = default;
};

// The other candidates that share a registered-supported track with one
// candidate. Bitset sets keep one bit per candidate index and can be merged
// (word-wise OR), so several workers need them; hash sets keep the member
// image ids. With verification a bitset also mirrors its members as image
// ids and cross-checks every insert.
class CheapConnectivitySet {
public:
    CheapConnectivitySet() = default;
    // `verify` only applies to bitset sets.
    CheapConnectivitySet(std::size_t candidates, bool bitset, bool verify);

    void insert(std::size_t candidate, std::int32_t image_id);
    // Union with a set of the same universe and mode (bitsets only).
    void merge(const CheapConnectivitySet& other);
    std::size_t size() const;
    bool sameMembership(const CheapConnectivitySet& other) const;

private:
    std::size_t candidates_ = 0;
    bool bitset_ = false;
    bool verify_ = false;
    std::size_t cardinality_ = 0;
    std::vector<std::uint64_t> words_;
    std::unordered_set<std::int32_t> reference_;
};

// One per worker; written only by its worker.
struct CheapEvidenceWorkspace {
    std::vector<CheapEvidenceScore> scores;                        // [candidate]
    std::vector<std::vector<CheapEvidenceScore>> temporal_scores;  // [candidate][moment]
    std::vector<CheapConnectivitySet> future;                      // [candidate]
    std::vector<std::vector<CheapConnectivitySet>> temporal_future;
    std::vector<std::size_t> touched_candidates;  // scratch: candidates of the current track
    double active_seconds = 0.0;                  // wall time of the worker's last job
};

// Sizes a workspace for `candidate_count` candidates: zeroed scores, one
// copy of the empty `prototype` set per candidate and room for the scratch
// list; with `temporal_candidates` also one row of `moment_count` zeroed
// scores and prototype sets per candidate (surplus rows and moments are
// dropped).
void prepareCheapEvidenceWorkspace(CheapEvidenceWorkspace& workspace,
                                   std::size_t candidate_count,
                                   const CheapConnectivitySet& prototype,
                                   std::int32_t moment_count,
                                   bool temporal_candidates);

// What the workers read; immutable while they run.
struct CheapEvidenceContext {
    // One slot per image id 0 .. size - 1; other ids, negative ones included,
    // are answered by the two hash references below.
    std::span<const CheapEvidenceImageSlot> image_table;
    const std::unordered_set<std::int32_t>& registered_image_ids;
    const std::unordered_map<std::int32_t, std::int64_t>& candidate_index_by_image;
    // Reads verify_dense_cheap_evidence_image_lookup and temporal_evidence.
    const CameraInsertionSelectionConfig& config;
    const std::unordered_set<std::int32_t>& existing_point_track_ids;
    bool temporal_candidates = false;
    // Only each candidate's image_id is read.
    const CameraInsertionSelectionResult& result;
    std::span<const FeatureTrack> tracks;
    CameraInsertionTrackExclusion exclusion;
};

// Adds one track's evidence to the workspace. A track without a registered
// observation changes nothing; a candidate seen twice by one track counts
// once.
void accumulateCheapTrackEvidence(const CheapEvidenceContext& context,
                                  const FeatureTrack& track,
                                  CheapEvidenceWorkspace& workspace);

// Worker `worker` of cheap_workspaces.size(): accumulates its contiguous
// block of tracks (the first n mod workers blocks one track longer), skipping
// excluded tracks, into workspace `worker`, and records its wall time.
void runCheapEvidenceWorker(const CheapEvidenceContext& context,
                            std::span<CheapEvidenceWorkspace> cheap_workspaces,
                            std::size_t worker);

// Folds workspaces 1 .. n - 1 into workspace 0 in index order: checked
// counter sums and set unions (so bitset sets whenever n > 1).
void mergeCheapEvidenceWorkspaces(std::span<CheapEvidenceWorkspace> cheap_workspaces,
                                  std::size_t candidates,
                                  bool temporal_candidates,
                                  std::int32_t moment_count);

}  // namespace kestrivan::algorithms::sfm
