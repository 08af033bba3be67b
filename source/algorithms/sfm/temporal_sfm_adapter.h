#pragma once

// The temporal SfM adapter: a capture of several physical cameras recording
// at several time moments is a grid of source images, one per (moment,
// camera) cell. All moments share one pose per physical camera, so the
// incremental SfM machinery runs on one virtual image per physical camera
// whose keypoint rows are the rows of that camera's source images, pooled in
// moment order. Index spaces:
// - source image index: position in the layout's two parallel vectors;
// - virtual image index: the physical camera index;
// - pooled keypoint id: the source image's keypoint offset inside its
//   camera's virtual image plus its keypoint index.
// Bad capture data is reported as "TEMPORAL_" codes; broken preconditions of
// callers raise RuntimeAssertError.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "algorithms/keypoints_matching/matching_types.h"
#include "algorithms/sfm/incremental_triangulation_growth.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/matched_track_builder.h"
#include "algorithms/sfm/sfm_dataset.h"
#include "algorithms/sfm/track_builder.h"
#include "algorithms/sfm/track_moment_directory.h"

namespace kestrivan::algorithms::sfm {

struct TemporalSfmLayout {
    std::uint64_t moment_count = 0;
    std::uint64_t camera_count = 0;
    std::vector<std::int32_t> moment_by_source_image;
    std::vector<std::int32_t> camera_by_source_image;  // parallel to moment_by_source_image
};

// Empty when the layout is a full grid (at least 2 x 2, exactly one source
// image per cell), else the first failing "TEMPORAL_LAYOUT_" code.
std::string validateTemporalSfmLayout(const TemporalSfmLayout& layout);

struct TemporalKeyPhaseSelection {
    bool accepted = false;
    bool key_phase_only = false;
    std::string error;
    std::vector<bool> included_source_images;  // per source image
    std::uint64_t phase_moment_count = 0;
};

// Which source images take part in the key-moment phase. With no key moments,
// no descriptor and no complete-input request the whole capture takes part.
// Key moments must be 2 to 10 strictly increasing moments from the first to
// the last; `complete_input` keeps every image although a descriptor is given.
TemporalKeyPhaseSelection selectTemporalKeyPhase(const TemporalSfmLayout& layout,
                                                 std::uint32_t descriptor_moment_count,
                                                 std::span<const std::uint32_t> key_moments,
                                                 bool complete_input);

enum class TemporalVirtualStoragePolicy : std::int32_t {
    PerKeypoint = 0,      // a source view id per pooled keypoint
    NamespaceRanges = 1,  // one id range per contributing source image
};

enum class TemporalTrackMomentPolicy : std::int32_t {
    DenseOriginalIds = 0,   // directory indexed by track id
    SortedOriginalIds = 1,  // one entry per track
};

struct TemporalVirtualObservations {
    bool success = false;
    std::string error;
    TemporalSfmLayout layout;
    KeypointMap keypoints;            // by virtual image (physical camera)
    std::vector<FeatureTrack> tracks;  // observations on (camera, pooled id)
    std::vector<std::uint64_t> keypoint_offset_by_source_image;
    TrackMomentDirectory track_moments;  // no storage until the build succeeds
};

// Pools the keypoints and tracks of every source image onto the virtual
// images. The consuming form relinks the input's hash-map entries instead of
// copying them and empties the input map after a successful build; both forms
// give equal results for equal inputs.
TemporalVirtualObservations buildTemporalVirtualObservations(const TemporalSfmLayout& layout,
                                                             KeypointMap&& keypoints,
                                                             std::vector<FeatureTrack>&& tracks,
                                                             TemporalVirtualStoragePolicy storage_policy,
                                                             TemporalTrackMomentPolicy track_moment_policy);
TemporalVirtualObservations buildTemporalVirtualObservations(const TemporalSfmLayout& layout,
                                                             const KeypointMap& keypoints,
                                                             const std::vector<FeatureTrack>& tracks,
                                                             TemporalVirtualStoragePolicy storage_policy,
                                                             TemporalTrackMomentPolicy track_moment_policy);

struct TemporalKeypointOrigin {
    std::int32_t source_image_id = -1;
    std::uint64_t keypoint_index = 0;
};

// The source image and its keypoint behind a pooled keypoint, or nothing
// when the map does not know its source view or the view does not fit.
std::optional<TemporalKeypointOrigin> temporalKeypointOrigin(const TemporalVirtualObservations& observations,
                                                             std::uint64_t physical_camera,
                                                             std::uint64_t pooled_id,
                                                             const KeypointMap& keypoints);
std::optional<TemporalKeypointOrigin> temporalKeypointOrigin(const TemporalVirtualObservations& observations,
                                                             std::uint64_t physical_camera,
                                                             std::uint64_t pooled_id);

// The pairs of one moment over virtual images, in input order, orientation
// kept; pairs of other moments are skipped.
std::vector<PairwiseMatches> remapTemporalPairsForMoment(const TemporalVirtualObservations& observations,
                                                         std::span<const PairwiseMatches> pairs,
                                                         std::int32_t moment);

// One pair per pair of physical cameras holding the matches of every
// accepted source pair between them, ascending by (low, high) camera, each
// pair's matches ascending by (keypoint a, keypoint b) with its support and
// fiducial counts recomputed.
std::vector<PairwiseMatches> poolTemporalPairs(const TemporalVirtualObservations& observations,
                                               std::span<const PairwiseMatches> pairs);

struct TemporalCompactTracks {
    std::vector<FeatureTrack> tracks;  // renumbered 0, 1, ... in input order
    std::uint64_t discarded_single_view = 0;
    std::uint64_t retained_observations = 0;
};

// Drops single-view tracks of a dense track list (ids equal to positions)
// and renumbers the rest.
TemporalCompactTracks compactTemporalNaturalTracks(std::vector<FeatureTrack>&& tracks);
// Renumbers the tracks of a matched-only quality build (ids strictly
// increasing below its logical clean-track count), taking its vector over.
TemporalCompactTracks compactMatchedTemporalNaturalTracks(MatchedOnlyQualityTrackResult&& natural);

// Rewrites source-space tracks in place onto (camera, pooled id) and returns
// the moment of each track.
TrackMomentDirectory remapTemporalTrackView(const TemporalVirtualObservations& coordinates,
                                            std::vector<FeatureTrack>& tracks);

// Copies of the tracks (by original id) that belong to `moment`.
std::vector<FeatureTrack> temporalTracksForMoment(const TemporalVirtualObservations& observations,
                                                  std::int32_t moment,
                                                  const std::vector<FeatureTrack>& tracks);
std::vector<FeatureTrack> temporalTracksForMoment(const TemporalVirtualObservations& observations,
                                                  std::int32_t moment);

// The calibration state of the virtual images: each physical camera takes
// the group and extent its source images agree on. On failure `*error` holds
// the code and the state is empty; on success it is emptied.
SfmCalibrationState buildTemporalVirtualCalibrationState(const TemporalSfmLayout& layout,
                                                         const SfmCalibrationState& source,
                                                         std::string* error);

// Triangulation of one moment's points with the shared poses held fixed.
TriangulationGrowthConfig temporalFixedPoseTriangulationConfig(int maximum_workers);

}  // namespace kestrivan::algorithms::sfm
