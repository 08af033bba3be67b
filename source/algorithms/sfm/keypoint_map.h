#pragma once

// The pixel position of every keypoint of the images of one SfM run. Images
// with contiguous keypoint tables live in the dense rows; the sparse map
// holds images (or single keypoints) that have no dense row, so callers can
// keep only the keypoints their tracks use. Pixels are continuous with the
// origin at the image's top-left corner.

#include <array>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

namespace kestrivan::algorithms::sfm {

using KeypointPixel = std::array<double, 2>;  // x, y

// Keypoint ids [begin, end) of an image that came from one source view
// (an image of a pooled capture).
struct SourceViewRange {
    std::uint64_t begin = 0;
    std::uint64_t end = 0;
    std::int32_t source_view_id = -1;
};

// The detector's ranking of one keypoint row; a row grown to cover more
// keypoints is padded with zeroed records.
struct KeypointRankingRecord {
    std::uint32_t rank = 0;
    float score = 0.0F;
};

using KeypointValueMap = std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, double>>;

struct KeypointMap {
    // Image id -> keypoint id -> pixel.
    std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, KeypointPixel>> map;
    // Row per image id (there may be fewer rows than images, and a row may be
    // empty), pixel by keypoint id.
    std::vector<std::vector<KeypointPixel>> dense_coordinates;
    // Keypoint rows per image id; every keypoint id of the image is below it.
    // Empty when the rows are implied by the coordinates.
    std::vector<std::uint64_t> source_row_extents;
    // Per-keypoint values: image id -> keypoint id -> value.
    KeypointValueMap keypoint_scale;
    KeypointValueMap keypoint_response;
    KeypointValueMap keypoint_value;
    // Where the keypoints of a pooled image came from (see
    // keypointSourceViewId): per keypoint in a sparse map or a dense row
    // (-1 for none), or as id ranges per source view.
    std::unordered_map<std::uint64_t, std::unordered_map<std::uint64_t, std::int32_t>> source_view_by_row;
    std::vector<std::vector<std::int32_t>> dense_source_view_ids;
    std::vector<std::vector<SourceViewRange>> source_view_ranges;
    std::vector<std::vector<KeypointRankingRecord>> dense_ranking_metadata;

    // The dense row when it covers the keypoint with a finite pixel, else the
    // sparse map; nothing when neither holds it. Pooled rows mark keypoints
    // they do not hold with NaN, which must read as absent rather than as a
    // pixel. Absence is an answer, not an error.
    std::optional<KeypointPixel> pixel(std::uint64_t image, std::uint64_t keypoint) const;
    // Writes where pixel() reads: the dense row when it covers the keypoint,
    // else the sparse map.
    void insert(std::uint64_t image, std::uint64_t keypoint, const KeypointPixel& position);
};

// The source view of a keypoint of a pooled image, or -1: the dense row of
// source view ids first (a value >= 0 answers), else the range with the
// largest begin not above the id when the image has ranges (the keypoint
// must also have a coordinate in `map`), else the sparse per-row map.
std::int32_t keypointSourceViewId(const KeypointMap& keypoints, std::uint64_t image, std::uint64_t keypoint);

}  // namespace kestrivan::algorithms::sfm
