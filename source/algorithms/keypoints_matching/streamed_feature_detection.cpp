#include "algorithms/keypoints_matching/streamed_feature_detection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>

#include "algorithms/keypoints_detector/keypoint_semantics.h"
#include "algorithms/keypoints_detector/robust_keypoint_color.h"
#include "algorithms/keypoints_detector/sift_execution_policy.h"
#include "algorithms/keypoints_detector/sift_keypoints_detector.h"
#include "algorithms/keypoints_matching/feature_matching_pipeline.h"
#include "algorithms/keypoints_matching/gpu_worker_context.h"
#include "base/image/keypoint_semantics.h"
#include "base/parallel/streamed_worker_pipeline.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {

namespace {

using base::image::Image;
using base::image::PixelFormat;

// One worker's result for one image, on its way to the ordered consumer.
// The grey raster and masks stay behind on the worker; only the colour
// raster travels on, for the colours.
struct Output {
    std::vector<SiftKeypoint> keypoints;
    std::vector<SiftDescriptorRow> descriptors;
    std::vector<std::uint32_t> semantic_flags;  // person classification, or empty without a person mask
    SiftDetectionStats detection_stats;
    std::uint64_t masked_keypoints = 0;
    bool pre_budget_roi = false;
    bool people_first_budget = false;
    std::optional<Image> original_rgb;
};

// The per-thread state of one GPU worker. The detector is declared after the
// context so that it is destroyed while the thread is still bound to its
// device.
struct DetectionWorker {
    GpuWorkerContext context;
    SiftKeypointsDetector detector;

    Output operator()(FeatureDetectionInput&& input) {
        const Image* priority = input.priority_membership_mask.get();
        const Image* region = (input.restrict_detection_budget_to_mask || priority != nullptr)
                                  ? input.ignored_mask.get()
                                  : nullptr;
        SiftDetectionResult detected = detector.detect(input.gray, region, priority);
        RASSERT(detected.first.size() == detected.second.size(), detected.first.size(), detected.second.size());
        Output output;
        output.detection_stats = detector.lastDetectionStats();
        output.keypoints = std::move(detected.first);
        output.descriptors = std::move(detected.second);
        if (input.ignored_mask) {
            output.masked_keypoints = filterSiftFeaturesByIgnoredMask(
                output.keypoints, output.descriptors, input.ignored_mask->view<std::uint8_t, 1>());
        }
        if (priority != nullptr) {
            output.semantic_flags =
                classifyPersonKeypointCenters(output.keypoints, priority->view<std::uint8_t, 1>());
        }
        output.pre_budget_roi = input.restrict_detection_budget_to_mask;
        output.people_first_budget = priority != nullptr;
        output.original_rgb = std::move(input.original_rgb);
        return output;
    }
};

std::uint64_t pixelProduct(std::int32_t width, std::int32_t height) {
    return static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height);
}

}  // namespace

StreamedDetectionResult detectFeaturesFromSource(const std::vector<FeatureImageSize>& sizes,
                                                 const FeatureDetectionSource& source,
                                                 const DetectedFeaturesSink& sink,
                                                 const FeatureMatchingPipelineConfig& config,
                                                 const FeatureDetectionLog& log, std::uint64_t io_threads,
                                                 std::uint64_t maximum_in_flight) {
    const auto start = std::chrono::steady_clock::now();
    // Masks come per image from the source here; masks in the configuration
    // would silently go unused.
    RASSERT(!sizes.empty() && static_cast<bool>(source) && static_cast<bool>(sink) &&
                config.deterministic_seed == kFeatureMatchingSeed && !config.gpu_workers.devices.empty() &&
                config.ignored_pixel_masks.empty() && config.priority_pixel_masks.empty() &&
                (config.matching_image_sizes.empty() || config.matching_image_sizes.size() == sizes.size()) &&
                (config.detector_row_limit_by_image.empty() ||
                 config.detector_row_limit_by_image.size() == sizes.size()),
            config.deterministic_seed, sizes.size(), config.gpu_workers.devices.size(),
            config.ignored_pixel_masks.size(), config.priority_pixel_masks.size(), config.matching_image_sizes.size(),
            config.detector_row_limit_by_image.size(), static_cast<bool>(source), static_cast<bool>(sink));

    const SiftExecutionPolicy policy =
        resolveSiftExecutionPolicy(config.detector.execution_profile, config.detector.diagnostic_emission);
    const std::vector<base::parallel::IndexedWorkerSpec> specs = buildGpuWorkerSpecs(config.gpu_workers);

    const std::size_t image_count = sizes.size();
    std::vector<std::uint64_t> pixels;
    pixels.reserve(image_count);
    std::int32_t max_width = 0;
    std::int32_t max_height = 0;
    std::uint64_t max_pixels = 0;
    for (const auto& [width, height] : sizes) {
        RASSERT(width > 0 && height > 0, width, height);
        pixels.push_back(pixelProduct(width, height));
        max_width = std::max(max_width, width);
        max_height = std::max(max_height, height);
        max_pixels = std::max(max_pixels, pixels.back());
    }
    const std::vector<std::uint64_t> weights = buildGpuWorkerWeights(config.gpu_workers);
    const std::vector<std::uint64_t> owners = base::parallel::planIndexedWorkerOwners(pixels, specs.size(), weights);

    StreamedDetectionResult result;
    result.keypoint_counts.assign(image_count, 0U);

    // The size image i is matched in: its matching size, else its detection
    // size. Colour rasters and row retention use it.
    const auto matching_size = [&](std::size_t index) -> const FeatureImageSize& {
        return config.matching_image_sizes.empty() ? sizes[index] : config.matching_image_sizes[index];
    };
    std::int64_t largest_rgb_pixels = 0;
    if (config.source_rgb_for_robust_colors) {
        for (std::size_t index = 0; index < image_count; ++index) {
            const FeatureImageSize& size = matching_size(index);
            largest_rgb_pixels = std::max(largest_rgb_pixels, static_cast<std::int64_t>(size.first) *
                                                                  static_cast<std::int64_t>(size.second));
        }
    }

    if (log) {
        const std::uint64_t colour_workers =
            config.source_rgb_for_robust_colors
                ? std::min({static_cast<std::uint64_t>(image_count), io_threads, maximum_in_flight})
                : (config.robust_keypoint_color_provider ? 1U : 0U);
        std::ostringstream line;
        line << "stage=streamed_detection start images=" << image_count << " seed=" << kFeatureMatchingSeed
             << " detector_profile=" << policy.profile_name
             << " detector_emission=" << static_cast<std::int32_t>(policy.emission)
             << " detector_histogram=" << policy.histogram << " io_threads_hint=" << io_threads
             << " max_in_flight=" << maximum_in_flight << " gpu_workers=" << specs.size()
             << " workers_per_device=" << config.gpu_workers.gpu_workers_per_device
             << " max_processing_width=" << max_width << " max_processing_height=" << max_height
             << " workspace_width=" << std::min<std::int64_t>(max_width, kSiftImageTileSize)
             << " workspace_height=" << std::min<std::int64_t>(max_height, kSiftImageTileSize)
             << " max_gray_mask_bytes_per_item=" << 3U * max_pixels
             << " max_original_rgb_bytes_per_item=" << 3 * largest_rgb_pixels
             << " detector_output_keypoint_cap=" << config.detector.max_keypoints << " per_image_persisted_row_caps="
             << (config.detector_row_limit_by_image.empty() ? "disabled" : "enabled")
             << " detector_output_row_bytes=" << sizeof(SiftKeypoint) + sizeof(SiftDescriptorRow)
             << " robust_rgb_io_effective_workers=" << colour_workers << " robust_rgb_retention="
             << (config.source_rgb_for_robust_colors ? "admission_window" : "legacy_provider")
             << " coordinate_callback=ordered_sink payload_retention=admission_window";
        log(line.str());
    }

    base::parallel::StreamedWorkerPipelineOptions options;
    options.io_threads = io_threads;
    options.maximum_in_flight = maximum_in_flight;
    options.stop_token = config.gpu_workers.cancellation;
    options.progress = [&config](std::uint64_t completed, std::uint64_t total) {
        if (config.gpu_workers.progress) {
            config.gpu_workers.progress(GpuWorkerProgressStage::Detection, completed, total);
        }
    };

    // I/O stage: the caller's pixels, checked against the plan before any
    // GPU work sees them.
    const auto load = [&](std::uint64_t index) -> FeatureDetectionInput {
        FeatureDetectionInput input = source(index);
        const auto [width, height] = sizes[index];
        RASSERT(input.gray.format() == base::image::PixelFormat::Gray8 &&
                    input.gray.width() == static_cast<std::size_t>(width) &&
                    input.gray.height() == static_cast<std::size_t>(height),
                input.gray.width(), input.gray.height(), static_cast<std::int32_t>(input.gray.format()), width,
                height);
        if (config.source_rgb_for_robust_colors) {
            const FeatureImageSize& original = matching_size(index);
            RASSERT(!config.robust_keypoint_color_provider && input.original_rgb &&
                        input.original_rgb->format() == base::image::PixelFormat::Rgb8 &&
                        input.original_rgb->width() == static_cast<std::size_t>(original.first) &&
                        input.original_rgb->height() == static_cast<std::size_t>(original.second),
                    index, static_cast<bool>(config.robust_keypoint_color_provider),
                    input.original_rgb.has_value(), original.first, original.second);
        }
        RASSERT(!input.restrict_detection_budget_to_mask || input.ignored_mask, index);
        if (input.ignored_mask) {
            RASSERT(input.ignored_mask->format() == base::image::PixelFormat::Gray8 &&
                        input.ignored_mask->width() == input.gray.width() &&
                        input.ignored_mask->height() == input.gray.height(),
                    index, input.ignored_mask->width(), input.ignored_mask->height(), input.gray.width(),
                    input.gray.height());
        }
        if (input.priority_membership_mask) {
            RASSERT(input.priority_membership_mask->format() == base::image::PixelFormat::Gray8 &&
                        input.priority_membership_mask->width() == input.gray.width() &&
                        input.priority_membership_mask->height() == input.gray.height(),
                    index, input.priority_membership_mask->width(), input.priority_membership_mask->height(),
                    input.gray.width(), input.gray.height());
        }
        return input;
    };

    // GPU stage set-up, on the worker's own thread: its device binding and one
    // detector sized once for the run's largest image.
    const auto make_worker = [&](std::uint64_t worker) -> DetectionWorker {
        RASSERT(worker < specs.size(), worker, specs.size());
        const std::uint64_t device_index = specs[worker].group_index;
        RASSERT(device_index < config.gpu_workers.devices.size(), device_index, config.gpu_workers.devices.size());
        const GpuWorkerDevice& device = config.gpu_workers.devices[device_index];
        GpuWorkerContext context = makeGpuWorkerContext(device);
        SiftKeypointsDetector detector(config.detector, device.gpu_api);
        detector.preallocate(static_cast<std::size_t>(max_width), static_cast<std::size_t>(max_height));
        return DetectionWorker{std::move(context), std::move(detector)};
    };

    const std::uint32_t required_flags = config.matching.priority_required_flags;
    const bool same_class = config.matching.matcher.same_class;
    // Finishing stage, on this thread in image order.
    const auto consume = [&](std::uint64_t index, Output&& output) {
        if (config.detected_keypoints_observer) {
            config.detected_keypoints_observer(index, output.keypoints);
        }
        DetectedImageFeatures features{std::move(output.keypoints), std::move(output.descriptors),
                                       std::move(output.semantic_flags)};
        if (required_flags != 0U || same_class) {
            if (features.semantic_flags.empty() && config.keypoint_semantic_flags_provider) {
                features.semantic_flags = config.keypoint_semantic_flags_provider(
                    index, std::span<const SiftKeypoint>(features.keypoints));
            }
            if (required_flags != 0U) {
                base::validateKeypointPriorityFlags(features.semantic_flags, features.keypoints.size(),
                                                    required_flags);
            }
            if (same_class) {
                base::validateClassifiedKeypointFlags(features.semantic_flags, features.keypoints.size());
            }
        }
        if (!config.detector_row_limit_by_image.empty()) {
            const std::int32_t limit = config.detector_row_limit_by_image[index];
            const FeatureImageSize& size = matching_size(index);
            const std::size_t before = features.keypoints.size();
            features = retainSpatialDetectorRows(std::move(features), size.first, size.second, limit, required_flags);
            if (log) {
                std::ostringstream line;
                line << "stage=streamed_detection_retained_rows image=" << index << " before=" << before
                     << " after=" << features.keypoints.size() << " limit=" << limit
                     << " policy=spatial_stage_order";
                log(line.str());
            }
        }
        std::optional<std::vector<RobustKeypointColor>> colors;
        if (config.source_rgb_for_robust_colors) {
            RASSERT(output.original_rgb.has_value(), index);
            const base::image::ImageView<std::uint8_t, 3> rgb = output.original_rgb->view<std::uint8_t, 3>();
            colors = collectRobustKeypointColorRows(
                features.keypoints, RgbView(rgb.data(), rgb.width(), rgb.height(), rgb.strideBytes()));
        } else if (config.robust_keypoint_color_provider) {
            colors = config.robust_keypoint_color_provider(index, features.keypoints);
        }
        if (colors) {
            RASSERT(colors->size() == features.keypoints.size(), index, colors->size(), features.keypoints.size());
            for (std::size_t row = 0; row < features.keypoints.size(); ++row) {
                SiftKeypoint& kp = features.keypoints[row];
                RASSERT(std::isfinite(kp.response) && kp.response != 0.0F, index, row, kp.response);
                kp.robust_color_rgb = (*colors)[row];
            }
        }
        result.keypoint_counts[index] = features.keypoints.size();
        if (log) {
            const auto [width, height] = sizes[index];
            const SiftDetectionStats& stats = output.detection_stats;
            std::ostringstream line;
            line << "stage=streamed_detection image=" << index << " worker=" << owners[index]
                 << " processing_width=" << width << " processing_height=" << height
                 << " keypoints=" << features.keypoints.size() << " masked_keypoints=" << output.masked_keypoints
                 << " pre_budget_roi=" << (output.pre_budget_roi ? 1 : 0)
                 << " people_first_budget=" << (output.people_first_budget ? 1 : 0)
                 << " priority_row_flags=" << required_flags
                 << " roi_budget_policy=full_raster_quota_no_background_fallback"
                 << " tile_detected=" << stats.tile_keypoints_detected
                 << " overlap_rejected=" << stats.overlap_keypoints_rejected
                 << " merged_before_limit=" << stats.merged_keypoints_before_limit
                 << " post_merge_rejected=" << stats.post_merge_limit_keypoints_rejected;
            log(line.str());
        }
        sink(index, std::move(features));
    };

    base::parallel::StreamedWorkerPipelineTelemetry telemetry = base::parallel::runStreamedWorkerPipeline(
        image_count, specs, owners, options, load, make_worker, consume,
        [](const FeatureDetectionInput& input) { return input.source_bytes; },
        base::parallel::UnmeasuredStreamedPayload{}, base::parallel::UnmeasuredStreamedPayload{});

    result.workers = std::move(telemetry.workers);
    result.io_threads = telemetry.io_threads;
    result.maximum_in_flight = telemetry.maximum_in_flight;
    result.io_source_bytes = telemetry.source_bytes;
    result.payload_peak_bytes = telemetry.peak_in_flight_bytes;
    result.io_wall_active_seconds = telemetry.io_active_seconds;
    result.io_pop_wait_seconds = telemetry.io_pop_wait_seconds;
    result.io_push_wait_seconds = telemetry.io_push_wait_seconds;
    result.sink_active_seconds = telemetry.consumer_active_seconds;
    result.sink_pop_wait_seconds = telemetry.consumer_pop_wait_seconds;
    result.sink_push_wait_seconds = telemetry.worker_push_wait_seconds;

    // The streamed pipeline counts items only; the workers' work is the
    // pixels of the images they owned.
    for (std::size_t index = 0; index < image_count; ++index) {
        std::uint64_t& work = result.workers.at(owners[index]).completed_work_units;
        RASSERT(pixels.at(index) <= std::numeric_limits<std::uint64_t>::max() - work, index, pixels.at(index), work);
        work += pixels[index];
    }
    result.elapsed_ms = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count() /
        1000000);

    if (log) {
        const std::vector<GpuStageWorkerTelemetry> rows =
            makeGpuStageTelemetry("detection", config.gpu_workers, result.workers);
        for (const std::string& line : gpuStageTelemetryLogLines("detection", rows)) {
            log(line);
        }
        const double rate = result.io_wall_active_seconds > 0.0
                                ? static_cast<double>(result.io_source_bytes) / 1000000.0 /
                                      result.io_wall_active_seconds
                                : 0.0;
        std::ostringstream line;
        line << "stage=streamed_detection done elapsed_ms=" << result.elapsed_ms << " io_threads=" << result.io_threads
             << " io_source_bytes=" << result.io_source_bytes
             << " io_wall_active_seconds=" << result.io_wall_active_seconds << " io_mb_s=" << rate
             << " io_pop_wait_seconds=" << result.io_pop_wait_seconds
             << " io_push_wait_seconds=" << result.io_push_wait_seconds
             << " sink_active_seconds=" << result.sink_active_seconds
             << " sink_pop_wait_seconds=" << result.sink_pop_wait_seconds
             << " sink_push_wait_seconds=" << result.sink_push_wait_seconds
             << " maximum_in_flight=" << result.maximum_in_flight;
        log(line.str());
    }
    return result;
}

}  // namespace kestrivan::algorithms
