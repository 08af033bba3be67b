#pragma once

// Feature tracks: one scene point as several images see it, the record that
// every structure-from-motion stage consumes, and the builders that turn the
// fine matches of an image set into tracks:
// - buildTracks: plain union-find over every keypoint (raw tracks);
// - recoverBridgeFreeConflictTracks: clean subtracks salvaged from the raw
//   tracks that hold two keypoints of one image;
// - buildStandaloneQualityTracks: the natural-track policy that drops every
//   conflicted track and keeps the clean and recovered ones, numbered densely.

#include <array>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/weighted_evidence.h"

namespace kestrivan::algorithms::sfm {

// Observations of a track are ordered by image, then keypoint, ascending.
struct FeatureTrackObservation {
    std::uint64_t image_index = 0;     // in the caller's image list
    std::uint64_t keypoint_index = 0;  // within that image's keypoints

    friend bool operator==(const FeatureTrackObservation&, const FeatureTrackObservation&) = default;
    friend auto operator<=>(const FeatureTrackObservation&, const FeatureTrackObservation&) = default;
};

// A track is clean when no two observations share an image; since the
// observations are sorted, a conflict shows as two neighbours of one image.
// Track builders fill the id, the observations and natural evidence; the
// fiducial fields stay empty or zero except on the tracks that fiducial
// evidence appends, whose ids continue the numbering.
struct FeatureTrack {
    std::uint64_t track_id = 0;
    std::vector<FeatureTrackObservation> observations;  // never empty in a built track
    CorrespondenceEvidence evidence;
    std::string fiducial_family;           // family key; empty for natural tracks
    std::int32_t fiducial_marker_id = 0;
    std::uint8_t fiducial_point_index = 0;  // marker corner 0..3 or semantic index of a coded point
    bool fiducial_center = false;           // the marker's centre
    bool fiducial_code_point = false;       // a coded point with canonical coordinates
    std::array<double, 2> fiducial_canonical_xy{0.0, 0.0};
};

// The matches of an image set as the track builders read them. Pairs are
// sorted by (image a, image b), none twice; only pairs whose `accepted` flag
// is set take part, the others are only counted.
struct TrackBuildInput {
    std::vector<std::uint64_t> keypoint_counts_per_image;  // its length is the image count
    std::vector<PairwiseMatches> fine_matches;
};

// Counters of one build; the comment names the key of the log line.
struct TrackBuildReport {
    std::uint64_t image_count = 0;         // images
    std::uint64_t pair_count = 0;          // pairs
    std::uint64_t accepted_pairs = 0;      // accepted
    std::uint64_t skipped_pairs = 0;       // skipped
    std::uint64_t edges = 0;               // edges: matches of accepted pairs, valid or not
    std::uint64_t unions = 0;              // unions: valid matches, joining or not
    std::uint64_t invalid_matches = 0;     // invalid: a keypoint index outside its image
    std::uint64_t output_track_count = 0;  // tracks
    std::uint64_t singleton_tracks = 0;    // singletons
    std::uint64_t tracks_len_ge2 = 0;      // len>=2
    std::uint64_t tracks_len_ge3 = 0;      // len>=3
    std::uint64_t tracks_len_ge4 = 0;      // len>=4
    std::uint64_t tracks_len_ge8 = 0;      // len>=8
    std::uint64_t median_track_length = 0;  // median_len: the length at position n / 2 of the sorted lengths
    double mean_track_length = 0.0;         // mean_len
    std::uint64_t max_track_length = 0;     // max_len
    std::int64_t elapsed_ms = 0;            // elapsed_ms: steady clock, truncated
};

struct TrackBuildResult {
    std::vector<FeatureTrack> tracks;
    TrackBuildReport report;
};

// Flat keypoint numbering: offsets[0] = 0, offsets[i + 1] = offsets[i] +
// count of image i; keypoint k of image i is offsets[i] + k.
std::vector<std::uint64_t> computeKeypointOffsets(const TrackBuildInput& input);

// track_id = position in the list. Fails at the first track without
// observations; the tracks before it keep their new ids.
void assignContiguousTrackIds(std::vector<FeatureTrack>& tracks);

// Raw tracks: every keypoint of every image ends in exactly one track (those
// no valid match touches as singletons), tracks ordered by their first
// observation and numbered 0, 1, 2, ... Two keypoints of one image may share
// a track; the quality policies deal with that. Writes the "[sfm-trackbuilder]"
// line and, for a network of low redundancy, a warning on standard error.
TrackBuildResult buildTracks(const TrackBuildInput& input);

// ---------------------------------------------------------------------------
// Bridge-free recovery

enum class UniteOutcome : std::uint8_t {
    Merged = 0,
    AlreadyConnected = 1,
    ImageConflict = 2,
};

// Union-find over the keypoints that valid matches touch (local nodes, in
// order of creation) that refuses every union putting two keypoints of one
// image into one component.
struct ConflictAwareUnionFind {
    std::vector<std::uint64_t> parent;
    std::vector<std::uint64_t> size;                 // meaningful at roots
    std::vector<std::vector<std::uint64_t>> images;  // at roots: ascending images of the component
    std::vector<std::uint64_t> flat_nodes;           // flat keypoint index of each node
    std::unordered_map<std::uint64_t, std::uint64_t> local_by_flat;

    // The node of a flat keypoint, created on first sight (the image is read
    // only then).
    std::uint64_t add(std::uint64_t flat, std::uint64_t image);
    // The root, with full path compression.
    std::uint64_t find(std::uint64_t value);
    // Larger component wins, the smaller local index on a tie.
    UniteOutcome unite(std::uint64_t first, std::uint64_t second);
};

// True when the undirected graph is connected and no edge is a bridge
// (removing any single edge leaves it connected). Parallel edges count
// separately.
bool isConnectedWithoutBridge(std::uint64_t vertex_count,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges);

// By first observation, then fewer observations, then the whole lists.
bool recoveredTrackLess(const FeatureTrack& first, const FeatureTrack& second);

struct BridgeFreeRecoveryResult {
    std::vector<FeatureTrack> tracks;  // selected, in recoveredTrackLess order, ids = candidate positions
    std::uint64_t valid_edges = 0;
    std::uint64_t merged_edges = 0;
    std::uint64_t already_connected_edges = 0;
    std::uint64_t image_conflict_edges = 0;
    std::uint64_t conflict_aware_tracks = 0;
    std::uint64_t existing_clean_tracks = 0;
    std::uint64_t recovered_candidates = 0;
    std::uint64_t recovered_candidate_observations = 0;
    std::uint64_t selected_tracks = 0;
    std::uint64_t selected_observations = 0;
    std::int64_t elapsed_ms = 0;
};

// Merges the valid matches again in order of increasing distance, refusing
// image conflicts, and keeps the new components of at least three
// observations whose own matches hold them together without a bridge.
// `raw_tracks` is what buildTracks returned for `input`. Writes the
// "[sfm-track-recovery]" line.
BridgeFreeRecoveryResult recoverBridgeFreeConflictTracks(const TrackBuildInput& input,
                                                         const std::vector<FeatureTrack>& raw_tracks);

// ---------------------------------------------------------------------------
// Conflict filter and the standalone quality policy

struct TrackConflictFilterReport {
    std::uint64_t input_track_count = 0;
    std::uint64_t conflicted_track_count = 0;
    std::uint64_t removed_track_count = 0;        // conflicted tracks left out of clean_tracks
    std::uint64_t removed_observation_count = 0;  // their observations
    std::uint64_t clean_track_count = 0;
};

struct TrackConflictFilterResult {
    std::vector<FeatureTrack> clean_tracks;       // in input order (conflicted ones last when kept)
    std::vector<FeatureTrack> conflicted_tracks;  // in input order
    TrackConflictFilterReport report;
};

// Sorts copies of the tracks into clean and conflicted ones; never changes a
// track id. Writes the "[sfm-conflict]" line.
TrackConflictFilterResult filterConflictingTracks(const std::vector<FeatureTrack>& tracks, bool keep_conflicted);

// The eleven recovery counters without the tracks.
struct BridgeFreeRecoveryCounters {
    std::uint64_t valid_edges = 0;
    std::uint64_t merged_edges = 0;
    std::uint64_t already_connected_edges = 0;
    std::uint64_t image_conflict_edges = 0;
    std::uint64_t conflict_aware_tracks = 0;
    std::uint64_t existing_clean_tracks = 0;
    std::uint64_t recovered_candidates = 0;
    std::uint64_t recovered_candidate_observations = 0;
    std::uint64_t selected_tracks = 0;
    std::uint64_t selected_observations = 0;
    std::int64_t elapsed_ms = 0;
};

struct StandaloneQualityTrackResult {
    // Raw tracks followed by the recovered ones; the length statistics of the
    // report cover that whole list.
    TrackBuildResult track_build;
    bool bridge_free_recovery = false;
    BridgeFreeRecoveryCounters recovery;  // all 0 when recovery is off
    // clean_tracks are the natural track set, numbered 0, 1, 2, ...
    TrackConflictFilterResult conflict_filter;
};

// The natural-track policy "standalone_quality_v2". Writes the lines of
// buildTracks, of the recovery when it is on, of the conflict filter and the
// "[sfm-track-policy]" summary.
StandaloneQualityTrackResult buildStandaloneQualityTracks(const TrackBuildInput& input, bool bridge_free_recovery);

}  // namespace kestrivan::algorithms::sfm
