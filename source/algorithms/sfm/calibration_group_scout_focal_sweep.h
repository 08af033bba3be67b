#pragma once

// The owner focal sweep: the focal length of one calibration group ("owner")
// re-estimated by reconstructing a small domain of its own images several
// times, in parallel throw-away shadows, with the focal scaled by powers of
// 1.1 and every other intrinsic fixed; the shadows are ranked by their
// reprojection quality. Frame groups transfer only the winning focal, and only
// for an interior, complete winner that strictly beats the unscaled baseline;
// fisheye groups hand the winner to a refinement stage. Also the frame
// three-domain consensus, which sweeps three image domains of a frame group
// and changes the focal only when two of them agree on a nonzero exponent.
// No geometry of any shadow survives a sweep.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "algorithms/sfm/calibration_group_scout_records.h"

namespace kestrivan::algorithms::sfm {

// One grid entry of a sweep (index == candidate_id).
struct FocalSweepCandidate {
    std::int32_t candidate_id = -1;
    std::int32_t exponent = 0;
    double scale = 1.0;
    double f = -1.0;
    bool seed_success = false;
    std::int32_t seed_image_a = -1;
    std::int32_t seed_image_b = -1;
    std::int32_t cameras = 0;         // registered in the shadow
    std::int32_t domain_cameras = 0;  // images of the domain
    std::int32_t points = 0;
    std::int32_t reliable_points_20px = 0;
    std::int32_t observations = 0;
    double median_px = -1.0;
    double p95_px = -1.0;
    double elapsed_seconds = 0.0;
    std::string reason;
};

// Present only for a candidate whose trial reconstructed a shadow.
struct FocalSweepCandidateState {
    std::vector<RegisteredCamera> cameras;
    std::vector<TriangulatedPoint> points;
    SfmCalibrationState calibration_state;  // the owner's f and b1 scaled
    CalibrationScoutSeed seed;
};

struct CalibrationOwnerFocalSweepResult {
    bool attempted = false;
    bool accepted = false;
    std::string reason;
    std::int32_t group_id = -1;
    std::vector<std::int32_t> domain_image_ids;
    std::uint64_t domain_hash = 0;
    std::vector<FocalSweepCandidate> candidates;
    std::int32_t selected_candidate_id = -1;
    double selected_scale = 1.0;
    std::int32_t cameras = 0;
    std::int32_t reliable_points_20px = 0;
    double median_px = -1.0;
    double p95_px = -1.0;
    double elapsed_seconds = 0.0;
    // A copy of the initial state; only the owner group's calibration may
    // change, and only an accepted result is to be applied.
    SfmCalibrationState calibration_state;
};

// The fisheye ending: refines the winning shadow (its state is given) and
// decides the transfer, filling accepted, reason, the quality fields and the
// calibration state of the result.
using FocalSweepWinnerRefinementFunction = std::function<void(
    CalibrationOwnerFocalSweepResult& result, const FocalSweepCandidateState& winner_state, std::int32_t thread_budget)>;

// The seams a sweep calls: the trial seed and the incremental run (the
// scout's own seams) and, for fisheye groups, the winner refinement.
struct OwnerFocalSweepStages {
    CalibrationScoutSeedFunction seed = runCalibrationScoutStandaloneQualitySeed;
    CalibrationScoutRunFunction run_incremental_sfm;
    FocalSweepWinnerRefinementFunction refine_fisheye_winner;
};

// The shared inputs of the fixed-focal trials of one sweep and their
// index-addressed output slots (sized by the sweep before any trial runs).
struct FixedFocalSweepContext {
    const std::vector<std::int32_t>* exponents = nullptr;
    const SfmCalibrationState* initial_calibration_state = nullptr;
    std::int32_t group_id = -1;
    const std::vector<std::int32_t>* sorted_image_ids = nullptr;
    const std::vector<std::int32_t>* domain_image_ids = nullptr;
    const std::vector<FeatureTrack>* tracks = nullptr;
    const CovisibilityReport* covisibility = nullptr;
    const std::vector<PairwiseMatches>* pairwise_matches = nullptr;
    const KeypointMap* keypoints = nullptr;
    const std::vector<std::pair<std::size_t, std::size_t>>* image_sizes = nullptr;
    std::int32_t forced_seed_image_a = -1;
    std::int32_t forced_seed_image_b = -1;
    const OwnerFocalSweepStages* stages = nullptr;

    CalibrationOwnerFocalSweepResult* result = nullptr;
    std::vector<std::optional<FocalSweepCandidateState>>* candidate_states = nullptr;
    std::vector<std::exception_ptr>* exceptions = nullptr;
};

// The shadow run settings of a fixed-focal trial: one thread, the domain
// only, no complete or final core8 adjustment, every intrinsic fixed.
IncrementalSfmConfig makeFixedFocalShadowRunConfig(const std::vector<std::int32_t>& domain_image_ids);

// Fills entry `index` of the candidates (and its state when a shadow was
// reconstructed). Never throws: an exception lands in slot `index` and the
// candidate entry keeps its previous content.
void runFixedFocalShadowTrial(const FixedFocalSweepContext& context, std::size_t index) noexcept;

// The exponent grids: fisheye -5 .. 4, frame -8 .. 4.
const std::vector<std::int32_t>& ownerFocalSweepExponents(bool frame_projection);

// The first index and count of the contiguous block of `thread` when `count`
// indices are split statically over `threads` threads.
std::pair<std::size_t, std::size_t> staticIndexBlock(std::size_t count, std::size_t threads, std::size_t thread);

// Strict ranking of two viable candidates: more cameras, more reliable
// points, lower p95 (a negative or NaN p95 counts as +infinity), more points,
// smaller |exponent|, smaller id.
bool focalSweepCandidateBetter(const FocalSweepCandidate& challenger, const FocalSweepCandidate& best);

CalibrationOwnerFocalSweepResult runCalibrationOwnerFocalSweepThenCore8Impl(
    const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covisibility,
    const std::vector<PairwiseMatches>& pairwise_matches,
    const KeypointMap& keypoints,
    const std::vector<std::pair<std::size_t, std::size_t>>& image_sizes,
    const SfmCalibrationState& initial_calibration_state,
    std::int32_t group_id,
    std::int32_t total_thread_budget,
    bool frame_projection,
    std::span<const std::int32_t> explicit_domain_image_ids,
    std::int32_t forced_seed_image_a,
    std::int32_t forced_seed_image_b,
    const OwnerFocalSweepStages& stages);

CalibrationOwnerFocalSweepResult runCalibrationOwnerFocalSweepThenCore8(
    const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covisibility,
    const std::vector<PairwiseMatches>& pairwise_matches,
    const KeypointMap& keypoints,
    const std::vector<std::pair<std::size_t, std::size_t>>& image_sizes,
    const SfmCalibrationState& initial_calibration_state,
    std::int32_t group_id,
    std::int32_t total_thread_budget,
    bool frame_projection,
    std::span<const std::int32_t> explicit_domain_image_ids,
    const OwnerFocalSweepStages& stages);

// ---- Frame three-domain consensus ------------------------------------------

struct FrameFocalSweepConsensus {
    bool accepted = false;
    std::string reason;
    std::uint64_t domain_count = 0;
    std::uint64_t eligible_domains = 0;
    std::int32_t exponent_span = -1;
    std::uint64_t representative = 0;  // the domain whose result stands for the group
    std::int32_t selected_exponent = 0;
    double selected_scale = 1.0;
    bool selected_boundary = false;  // the majority sits at a grid end
};

FrameFocalSweepConsensus selectFrameFocalSweepConsensus(const CalibrationOwnerFocalSweepResult* domain_results,
                                                        std::size_t count);

CalibrationOwnerFocalSweepResult runFrameThreeDomainFocalConsensus(
    const std::vector<std::int32_t>& sorted_image_ids,
    const std::vector<FeatureTrack>& tracks,
    const CovisibilityReport& covisibility,
    const std::vector<PairwiseMatches>& pairwise_matches,
    const KeypointMap& keypoints,
    const std::vector<std::pair<std::size_t, std::size_t>>& image_sizes,
    const SfmCalibrationState& initial_calibration_state,
    std::int32_t group_id,
    std::int32_t total_thread_budget,
    const OwnerFocalSweepStages& stages);

}  // namespace kestrivan::algorithms::sfm
