#pragma once

// Control tracks of a final bundle adjustment: whole tracks chosen so that
// every image receives about a target number of projections spread evenly
// over a grid of nearly square cells, fiducial tracks always included and
// outside every budget. Deterministic for its inputs and seed.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

#include "algorithms/sfm/track_builder.h"

namespace kestrivan::algorithms::sfm {

enum class BaControlTrackRanking : std::uint32_t {
    Scale = 0,              // "scale"
    Response = 1,           // "response"
    ThreeViewScale = 2,     // "three_view_scale"
    ThreeViewResponse = 3,  // "three_view_response"
    TrackLength = 4,        // "track_length"
};

// The key text of a ranking, "invalid" for any other value.
const char* baControlTrackRankingName(BaControlTrackRanking ranking);

struct BaControlTrackSelectionConfig {
    std::int32_t target_projections_per_camera = 1;
    std::int32_t target_grid_cells = 100;
    double first_pass_fraction = 0.5;
    std::uint64_t seed = 2391;
    BaControlTrackRanking ranking = BaControlTrackRanking::Scale;
};

struct BaControlKeypoint {
    double x = 0.0;
    double y = 0.0;
    double scale = 0.0;     // NaN when unknown
    double response = 0.0;  // NaN when unknown
    bool valid = false;
    std::int32_t virtual_image_index = -1;  // -1: the image's own index
};

struct BaControlImage {
    std::int32_t image_index = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t calibration_group = 0;
    std::vector<BaControlKeypoint> keypoints;  // by keypoint index
};

struct BaControlDistribution {
    std::int64_t min = 0;
    std::int64_t median = 0;
    std::int64_t p90 = 0;
    std::int64_t max = 0;
    std::int64_t sum = 0;
};

struct BaControlTrackSelection {
    bool ok = false;
    std::string error_code;
    std::unordered_set<std::int32_t> selected_track_ids;
    std::uint64_t camera_order_hash = 0;
    BaControlDistribution projection_distribution_before;
    BaControlDistribution projection_distribution_after;
    std::int32_t eligible_tracks = 0;
    std::int32_t selected_tracks = 0;
    std::int64_t eligible_projections = 0;
    std::int64_t selected_projections = 0;
    std::int32_t over_budget_cameras = 0;
    std::int32_t over_budget_cells = 0;
    std::int32_t missing_keypoints = 0;
    std::int32_t invalid_coordinates = 0;
    std::int32_t invalid_scales = 0;
    std::int32_t invalid_responses = 0;
    std::int32_t mandatory_fiducial_tracks = 0;
    std::int64_t mandatory_fiducial_projections = 0;
};

// Cells numbered row-major from the top left.
struct BaSquareGrid {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t columns = 0;
    std::int32_t rows = 0;

    std::int32_t cellCount() const { return columns * rows; }
    // The cell of pixel position (x, y), or -1 outside the image.
    std::int32_t cellIndex(double x, double y) const;
};

// The grid of nearly square cells whose count is within a quarter of
// `target_cells`.
BaSquareGrid buildBaSquareGrid(std::int32_t width, std::int32_t height, std::int32_t target_cells);

// Per-cell quotas summing to `total_budget`; the remainder goes to the cells
// with the smallest hashes of (hash_seed, image, cell).
std::vector<std::int32_t> distributeBudget(std::int32_t total_budget,
                                           std::int32_t cell_count,
                                           std::int32_t virtual_image_index,
                                           std::uint64_t hash_seed);

// SplitMix64-based hash of three words, for deterministic tie-breaks.
std::uint64_t controlTieBreakHash(std::uint64_t a, std::uint64_t b, std::uint64_t c);

BaControlTrackSelection selectBaControlTracks(const std::vector<FeatureTrack>& tracks,
                                              const std::unordered_set<std::int32_t>& training_track_ids,
                                              const std::vector<BaControlImage>& images,
                                              const BaControlTrackSelectionConfig& config);

}  // namespace kestrivan::algorithms::sfm
