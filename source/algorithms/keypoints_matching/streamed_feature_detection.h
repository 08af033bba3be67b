#pragma once

// Detection of SIFT features for a run of images, and the configuration every
// run that detects features (alone or followed by matching) is built from.
//
// detectFeaturesFromSource never holds the whole image set: the caller's
// source produces one image's pixels on demand (on I/O threads), one or two
// worker threads per selected GPU detect, and the calling thread hands every
// image's features to the caller's sink, exactly once and in image order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "algorithms/keypoints_detector/sift_detector_config.h"
#include "algorithms/keypoints_detector/sift_keypoint.h"
#include "algorithms/keypoints_matching/basic_color_buckets.h"
#include "algorithms/keypoints_matching/gpu_worker_execution.h"
#include "algorithms/keypoints_matching/matching_types.h"
#include "base/gpu/gpu_execution_api.h"
#include "base/image/image.h"
#include "base/parallel/indexed_worker_pipeline.h"

namespace kestrivan::algorithms {

// The only seed the feature pipelines accept; logs print it as "seed=2391".
inline constexpr std::uint64_t kFeatureMatchingSeed = 2391U;

// The detector parameters that a feature run starts from: the detector's own
// defaults with a density budget of 2000 keypoints per megapixel.
[[nodiscard]] inline SiftDetectorConfig defaultFeatureDetectorConfig() {
    SiftDetectorConfig config;
    config.max_keypoints = 100000;
    config.keypoints_per_megapixel = 2000;
    return config;
}

using FeatureImageSize = std::pair<std::int32_t, std::int32_t>;  // (width, height)
using RobustKeypointColorRgb = std::array<float, 3>;

struct FeatureMatchingPipelineConfig {
    // Back end of the in-memory pipeline and of matching; streamed detection
    // runs every worker on its own device's API instead.
    base::gpu::GpuExecutionApi gpu_api = base::gpu::GpuExecutionApi::Cuda;
    SiftDetectorConfig detector = defaultFeatureDetectorConfig();
    MatchingPipelineConfig matching;
    GpuWorkerExecutionConfig gpu_workers;
    // Worker threads per GPU for matching (1 or 2); replaces
    // gpu_workers_per_device in the copy of gpu_workers that matching gets.
    std::uint32_t matching_gpu_workers_per_device = 2;
    std::uint64_t deterministic_seed = kFeatureMatchingSeed;
    // The sizes matching and row retention judge coordinates in: empty = each
    // image's detection size, else one positive entry per image.
    std::vector<FeatureImageSize> matching_image_sizes;
    // Empty = keep every row; else per image the rows spatial retention keeps
    // (0 or at least the row count keeps all).
    std::vector<std::int32_t> detector_row_limit_by_image;
    // In-memory pipeline only: empty or one per image (null = none), Gray8 of
    // the image's size. Ignored: 255 = ignore, 0 = keep; priority: 255 =
    // person, 0 = background.
    std::vector<std::shared_ptr<const base::image::Image>> ignored_pixel_masks;
    std::vector<std::shared_ptr<const base::image::Image>> priority_pixel_masks;
    // Told once per image, in image order, of the keypoints left after
    // detection and ignored-mask filtering.
    std::function<void(std::size_t, const std::vector<SiftKeypoint>&)> detected_keypoints_observer;
    // The robust colour of every keypoint of one image, one per keypoint.
    std::function<std::vector<RobustKeypointColorRgb>(std::size_t, const std::vector<SiftKeypoint>&)>
        robust_keypoint_color_provider;
    std::int32_t robust_keypoint_color_workers = 5;  // in-memory pipeline's colour threads, >= 1
    // Streamed detection only: every input carries its full-size colour
    // raster and colours come from it; excludes the colour provider.
    bool source_rgb_for_robust_colors = false;
    BasicColorBucketConfig basic_color_bucket_config;
    // An image's semantic flags (one per keypoint) when detection produced
    // none and flags are needed.
    std::function<std::vector<std::uint32_t>(std::size_t, std::span<const SiftKeypoint>)>
        keypoint_semantic_flags_provider;
    // Keypoint flags that structure from motion requires; carried through to
    // the alignment task, read by no detection or matching step.
    std::uint32_t sfm_required_keypoint_flags = 0;
};

[[nodiscard]] inline FeatureMatchingPipelineConfig makeDefaultFeatureMatchingPipelineConfig() { return {}; }

// The pixels of one image as the caller's source hands them over.
struct FeatureDetectionInput {
    base::image::Image gray;  // Gray8, exactly the image's detection size
    // Gray8 of gray's size: 255 = ignored pixel (its keypoints are removed).
    std::shared_ptr<const base::image::Image> ignored_mask;
    std::uint64_t source_bytes = 0;  // bytes read to produce this input
    // Rgb8 at the image's matching size; required when the run takes colours
    // from the source, otherwise ignored.
    std::optional<base::image::Image> original_rgb;
    // Only keypoints on kept pixels compete for the detector's budget;
    // requires ignored_mask.
    bool restrict_detection_budget_to_mask = false;
    // Gray8 of gray's size: 255 = person; drives the people-first budget and
    // the semantic flags.
    std::shared_ptr<const base::image::Image> priority_membership_mask;
};

// The finished features of one image: descriptors row-aligned with the
// keypoints; semantic_flags empty or one per keypoint (0, 1 or 3).
struct DetectedImageFeatures {
    std::vector<SiftKeypoint> keypoints;
    std::vector<SiftDescriptorRow> descriptors;
    std::vector<std::uint32_t> semantic_flags;
};

struct StreamedDetectionResult {
    std::int64_t elapsed_ms = 0;
    std::vector<std::uint64_t> keypoint_counts;  // per image, rows handed to the sink
    std::vector<base::parallel::IndexedWorkerTelemetry> workers;
    std::uint64_t io_threads = 0;         // I/O threads really run
    std::uint64_t maximum_in_flight = 0;  // admission window really used
    std::uint64_t io_source_bytes = 0;
    std::uint64_t payload_peak_bytes = 0;
    double io_wall_active_seconds = 0.0;
    double io_pop_wait_seconds = 0.0;
    double io_push_wait_seconds = 0.0;
    double sink_active_seconds = 0.0;
    double sink_pop_wait_seconds = 0.0;
    double sink_push_wait_seconds = 0.0;
};

using FeatureDetectionSource = std::function<FeatureDetectionInput(std::uint64_t)>;
using DetectedFeaturesSink = std::function<void(std::uint64_t, DetectedImageFeatures)>;
using FeatureDetectionLog = std::function<void(std::string_view)>;

// Detects every image of `sizes` (detection sizes, (width, height)) on the
// GPU workers of config.gpu_workers. `source` is called on I/O threads,
// concurrently for different indices; `sink`, the configuration's callbacks
// and `log` on the calling thread, in increasing image order. At most
// `maximum_in_flight` images exist between loading and delivery at once. A
// failure anywhere stops the run and is rethrown after every thread ended;
// images delivered before stay delivered. A stop request on
// config.gpu_workers.cancellation ends it with CooperativeCancellationError.
StreamedDetectionResult detectFeaturesFromSource(const std::vector<FeatureImageSize>& sizes,
                                                 const FeatureDetectionSource& source,
                                                 const DetectedFeaturesSink& sink,
                                                 const FeatureMatchingPipelineConfig& config,
                                                 const FeatureDetectionLog& log, std::uint64_t io_threads,
                                                 std::uint64_t maximum_in_flight);

}  // namespace kestrivan::algorithms
