#pragma once

// The single entry to SIFT keypoint detection. One detector per GPU worker
// thread: preallocate once for the largest image of a run, then detect once
// per image. Images of at most 3072 pixels on a side go to the back end
// whole; larger ones are detected in overlapping tiles, merged, and cut to
// the whole image's keypoint limit by the spatially balanced, priority-first
// selection.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "algorithms/keypoints_detector/sift_detection_region.h"
#include "algorithms/keypoints_detector/sift_detector_config.h"
#include "algorithms/keypoints_detector/sift_keypoint.h"
#include "base/gpu/gpu_execution_api.h"
#include "base/image/image.h"

namespace kestrivan::algorithms {

inline constexpr std::size_t kSiftImageTileSize = 3072U;
inline constexpr std::size_t kSiftImageTileOverlap = 256U;
// Each tile owns the overlap up to half-way: a keypoint near a tile edge is
// found with full context by the neighbour that owns it.
inline constexpr std::size_t kSiftImageTileBoundaryMargin = kSiftImageTileOverlap / 2U;
inline constexpr std::size_t kSiftImageTileStep = kSiftImageTileSize - kSiftImageTileOverlap;

// One tile interval on one axis.
struct SiftImageTileSpan {
    std::size_t offset = 0;
    std::size_t extent = 0;
};

// Tile (column c, row r) covers span c of `horizontal` and span r of
// `vertical`.
struct SiftImageTilePlan {
    std::vector<SiftImageTileSpan> horizontal;
    std::vector<SiftImageTileSpan> vertical;
};

// Counters of the last detect, for the pipelines' logs.
struct SiftDetectionStats {
    std::uint64_t tile_count = 0;
    std::uint64_t tile_keypoints_detected = 0;
    std::uint64_t overlap_keypoints_rejected = 0;
    std::uint64_t merged_keypoints_before_limit = 0;
    std::uint64_t post_merge_limit_keypoints_rejected = 0;
};

// One span when the extent fits a tile; otherwise the fewest tiles of at
// most 3072 that overlap their neighbours by exactly 256, extents differing
// by at most one (longer ones first), the last ending at the edge.
std::vector<SiftImageTileSpan> planTileAxis(std::size_t image_extent);
SiftImageTilePlan planSiftImageTiles(std::size_t width, std::size_t height);

// min(max_keypoints, llround(width x height / 1e6 x keypoints_per_megapixel)):
// the most keypoints an image or tile of that size may return. Can be 0 for
// very small areas.
std::size_t effectiveKeypointLimit(const SiftDetectorConfig& config, std::size_t width, std::size_t height);

// Whether the tile owns a keypoint at a tile-local position: inner tile
// edges give up a 128-pixel margin, image edges none, so the owned areas of
// all tiles partition the image.
bool siftImageTileOwnsLocalCoordinate(const SiftImageTilePlan& plan, std::size_t tile_column, std::size_t tile_row,
                                      float local_x, float local_y);

class SiftDetectorBackend;

class SiftKeypointsDetector {
public:
    SiftKeypointsDetector();
    explicit SiftKeypointsDetector(const SiftDetectorConfig& config);
    explicit SiftKeypointsDetector(base::gpu::GpuExecutionApi api);
    SiftKeypointsDetector(const SiftDetectorConfig& config, base::gpu::GpuExecutionApi api);
    // Runs on a back end the caller supplies instead of the API's pipeline.
    // The back end is configured here like a created one.
    SiftKeypointsDetector(const SiftDetectorConfig& config, base::gpu::GpuExecutionApi api,
                          std::unique_ptr<SiftDetectorBackend> backend);
    SiftKeypointsDetector(SiftKeypointsDetector&& other) noexcept;
    SiftKeypointsDetector& operator=(SiftKeypointsDetector&& other) noexcept;
    SiftKeypointsDetector(const SiftKeypointsDetector&) = delete;
    SiftKeypointsDetector& operator=(const SiftKeypointsDetector&) = delete;
    ~SiftKeypointsDetector();

    [[nodiscard]] const SiftDetectorConfig& config() const;
    [[nodiscard]] base::gpu::GpuExecutionApi gpuApi() const;
    [[nodiscard]] const SiftDetectionStats& lastDetectionStats() const;

    // Sizes the back end for every later image of at most max_width x
    // max_height (capped at one tile per side). May be repeated.
    void preallocate(std::size_t max_width, std::size_t max_height);

    // Keypoints of `image` (Gray8; Gray32f too on CUDA) and their descriptor
    // rows. `ignored` and `priority_membership_mask` are optional Gray8
    // masks of the image's size (255 = ignored / priority).
    SiftDetectionResult detect(const base::image::Image& image, const base::image::Image* ignored = nullptr,
                               const base::image::Image* priority_membership_mask = nullptr);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrivan::algorithms
