#pragma once

// Rating every image pair as the starting pair of an incremental
// reconstruction before any geometry is computed: how much track support the
// two images share, how much of it comes from long tracks, how many other
// images see both, how widely the shared keypoints spread over each image
// and how far they move between the images. Weak pairs are marked, never
// dropped; the caller walks the ranking and evaluates the geometry itself.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "algorithms/sfm/covisibility_report.h"
#include "algorithms/sfm/keypoint_map.h"
#include "algorithms/sfm/track_builder.h"

namespace kestrivan::algorithms::sfm {

// Read access to keypoint pixels by image and keypoint index over dense rows
// (one pixel list per image) or a sparse KeypointMap. The view owns nothing:
// the storage must outlive it.
class SeedCoordinateView {
public:
    using Rows = std::vector<std::vector<KeypointPixel>>;

    // Image count = number of rows.
    explicit SeedCoordinateView(const Rows& rows);
    // The map's source_row_extents must hold exactly imageCount entries
    // (runtime check).
    SeedCoordinateView(const KeypointMap& sparse, std::size_t imageCount);

    std::size_t imageCount() const noexcept { return image_count_; }

    // Empty for an image at or beyond the count and for a keypoint beyond
    // the image's row (dense) or extent (sparse). A sparse keypoint below the
    // extent that the map does not hold reads as (NaN, NaN).
    std::optional<KeypointPixel> coordinate(std::size_t image, std::size_t keypoint) const;

private:
    const Rows* dense_ = nullptr;
    const KeypointMap* sparse_ = nullptr;
    std::size_t image_count_ = 0;
};

struct SeedPairScorerConfig {
    std::size_t min_shared = 10;    // fewest shared tracks (weighted)
    std::size_t min_len3 = 3;       // fewest shared tracks of length 3 or more (weighted)
    std::size_t min_covis = 0;      // fewest other images covisible with both
    double warn_disp_ratio = 0.02;  // parallax warning; also scales the baseline proxy
    double warn_grid_cov = 0.2;
    double warn_len3_ratio = 0.25;
    double warn_len4_ratio = 0.1;
    std::size_t warn_covis = 1;
    std::uint32_t seed = 2391;  // logged only
};

enum class SeedPairRejectReason : std::uint32_t {
    None = 0,  // never stored
    TooFewSharedTracks = 1,
    TooFewLen3Tracks = 2,
    LowCovisibilitySupport = 3,
    NearDuplicateLowBaseline = 4,  // not assigned by the scorer
};

enum class SeedPairConcern : std::uint32_t {
    LowParallaxProxy = 0,
    LowRedundancy = 1,
    LowSpatialCoverage = 2,
    LowNetworkSupport = 3,
};

// "NONE" for every value outside 1 to 4.
const char* seedPairRejectReasonName(SeedPairRejectReason reason) noexcept;
// "UNKNOWN" for every value above 3.
const char* seedPairConcernName(SeedPairConcern concern) noexcept;

struct SeedPairCandidate {
    std::size_t img_a = 0;  // lower image index
    std::size_t img_b = 0;  // higher image index
    std::size_t shared = 0;  // evidence weight of the tracks holding both images
    std::size_t len3 = 0;    // the same over tracks of 3 or more observations
    std::size_t len4 = 0;    // ... of 4 or more
    std::size_t fiducial_groups = 0;  // distinct marker groups among shared fiducial tracks
    std::size_t covis = 0;            // other images covisible with both
    double median_disparity_px = 0.0;
    double area_cov_a = 0.0;  // bounding box of the matched keypoints over the image area
    double area_cov_b = 0.0;
    double grid_cov_a = 0.0;  // occupied cells of a 4 x 4 grid, over 16
    double grid_cov_b = 0.0;
    double disp_ratio = 0.0;  // median disparity over image a's diagonal
    bool low_parallax = false;
    double support_score = 0.0;
    double redundancy_score = 0.0;
    double network_score = 0.0;
    double coverage_score = 0.0;
    double baseline_proxy_score = 0.0;
    double score = 0.0;  // product of the terms
    std::vector<SeedPairRejectReason> reject_reasons;
    std::vector<SeedPairConcern> concerns;  // the selected pair only
};

struct SeedPairScoreResult {
    std::vector<SeedPairCandidate> candidates;  // ranking order
    std::size_t rejected = 0;                   // candidates with a reject reason
    SeedPairScorerConfig config;
};

// 0 when a <= 0, else log1p(a) / log1p(max(b, 1)) clamped to [0, 1].
double seedPairLogScore(double a, double b);
// The cell 0..15 of a 4 x 4 grid over a width x height image (0 for an
// empty image); columns and rows clamp to 0..3.
int seedPairGridCell(std::size_t width, std::size_t height, double x, double y);
// Appends the concern unless the list holds it already.
void addSeedPairConcern(std::vector<SeedPairConcern>& concerns, SeedPairConcern concern);

// Scores every pair i < j of `image_count` images, ranks them (score
// descending, then img_a, img_b ascending) and logs the opening line, the
// selected pair with its concerns and a summary on standard output.
// `image_sizes` holds (width, height) per image; when it or the view does not
// cover image_count images, the coordinate-based fields stay 0. Broken inputs
// (a covisibility matrix smaller than image_count^2, a track without
// observations or with invalid evidence, an image index out of range, one
// image twice in a track) fail runtime checks.
SeedPairScoreResult scoreSeedPairs(const std::vector<FeatureTrack>& tracks,
                                   const CovisibilityReport& covisibility,
                                   std::size_t image_count,
                                   const SeedCoordinateView& coordinates,
                                   const std::vector<std::pair<std::size_t, std::size_t>>& image_sizes,
                                   const SeedPairScorerConfig& config);

// The same over dense keypoint rows.
SeedPairScoreResult scoreSeedPairs(const std::vector<FeatureTrack>& tracks,
                                   const CovisibilityReport& covisibility,
                                   std::size_t image_count,
                                   const SeedCoordinateView::Rows& keypoint_rows,
                                   const std::vector<std::pair<std::size_t, std::size_t>>& image_sizes,
                                   const SeedPairScorerConfig& config);

}  // namespace kestrivan::algorithms::sfm
