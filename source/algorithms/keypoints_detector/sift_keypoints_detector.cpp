#include "algorithms/keypoints_detector/sift_keypoints_detector.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <utility>

#include "algorithms/keypoints_detector/sift_detector_backend.h"
#include "algorithms/keypoints_detector/spatial_keypoint_selection.h"
#include "algorithms/keypoints_detector/vulkan_sift_pipeline.h"
#include "base/rassert/rassert.h"

// The CUDA pipeline is an optional part of a build: it is compiled only with
// a CUDA toolkit (keypoints_detector/cuda/).
#if KESTRIVAN_HAVE_CUDA
#include "algorithms/keypoints_detector/cuda/cuda_sift_pipeline.h"
#define KESTRIVAN_SIFT_HAS_CUDA_PIPELINE 1
#endif

namespace kestrivan::algorithms {

using base::gpu::GpuExecutionApi;
using base::image::Image;

struct SiftKeypointsDetector::Impl {
    SiftDetectorConfig config;
    GpuExecutionApi api = GpuExecutionApi::Cuda;
    std::unique_ptr<SiftDetectorBackend> backend;
    std::size_t requested_max_width = 0;
    std::size_t requested_max_height = 0;
    bool preallocated = false;
    SiftDetectionStats last_detection_stats;
};

namespace {

std::unique_ptr<SiftDetectorBackend> createBackend(GpuExecutionApi api) {
    switch (api) {
        case GpuExecutionApi::Cuda:
#if defined(KESTRIVAN_SIFT_HAS_CUDA_PIPELINE)
            return std::make_unique<SiftDetectorBackendAdapter<CudaSiftPipeline>>();
#else
            throw std::runtime_error("SiftKeypointsDetector: the CUDA SIFT back end is not part of this build");
#endif
        case GpuExecutionApi::Vulkan:
            return std::make_unique<SiftDetectorBackendAdapter<VulkanSiftPipeline>>();
    }
    RASSERT(false, "SiftKeypointsDetector received an invalid GPU API", api);
}

// A fresh, tightly packed copy of one tile of `image`.
Image copyImageTile(const Image& image, const SiftImageTileSpan& horizontal, const SiftImageTileSpan& vertical) {
    RASSERT(horizontal.extent > 0U && vertical.extent > 0U && horizontal.extent <= image.width() &&
                vertical.extent <= image.height() && horizontal.offset <= image.width() - horizontal.extent &&
                vertical.offset <= image.height() - vertical.extent,
            image.width(), image.height(), horizontal.offset, horizontal.extent, vertical.offset, vertical.extent);
    Image tile(horizontal.extent, vertical.extent, image.format());
    const std::size_t pixel_bytes = base::image::bytesPerPixel(image.format());
    const std::size_t row_bytes = horizontal.extent * pixel_bytes;
    for (std::size_t k = 0; k < vertical.extent; ++k) {
        const std::size_t source = ((vertical.offset + k) * image.width() + horizontal.offset) * pixel_bytes;
        std::memcpy(tile.data() + k * row_bytes, image.data() + source, row_bytes);
    }
    return tile;
}

}  // namespace

std::vector<SiftImageTileSpan> planTileAxis(std::size_t image_extent) {
    RASSERT(image_extent > 0U && kSiftImageTileOverlap < kSiftImageTileSize, image_extent, kSiftImageTileSize,
            kSiftImageTileOverlap);
    std::vector<SiftImageTileSpan> spans;
    if (image_extent <= kSiftImageTileSize) {
        spans.push_back({0U, image_extent});
        return spans;
    }
    const std::size_t tile_count = (image_extent - kSiftImageTileOverlap + kSiftImageTileStep - 1U) / kSiftImageTileStep;
    RASSERT(tile_count >= 2U &&
                tile_count - 1U <= (std::numeric_limits<std::size_t>::max() - image_extent) / kSiftImageTileOverlap,
            image_extent, tile_count, kSiftImageTileStep);
    // Spread the covered length (image plus every overlap) evenly.
    const std::size_t total = image_extent + (tile_count - 1U) * kSiftImageTileOverlap;
    const std::size_t base = total / tile_count;
    const std::size_t remainder = total % tile_count;
    spans.reserve(tile_count);
    std::size_t offset = 0;
    for (std::size_t i = 0; i < tile_count; ++i) {
        const std::size_t extent = base + (i < remainder ? 1U : 0U);
        RASSERT(extent > kSiftImageTileOverlap && extent <= kSiftImageTileSize && extent <= image_extent &&
                    offset <= image_extent - extent,
                image_extent, i, tile_count, offset, extent, base, remainder);
        spans.push_back({offset, extent});
        offset += extent - kSiftImageTileOverlap;
    }
    RASSERT(spans.size() == tile_count && !spans.empty(), spans.size(), tile_count);
    RASSERT(spans.back().offset + spans.back().extent == image_extent, spans.back().offset, spans.back().extent,
            image_extent);
    return spans;
}

SiftImageTilePlan planSiftImageTiles(std::size_t width, std::size_t height) {
    return {planTileAxis(width), planTileAxis(height)};
}

std::size_t effectiveKeypointLimit(const SiftDetectorConfig& config, std::size_t width, std::size_t height) {
    RASSERT(config.max_keypoints > 0 && config.keypoints_per_megapixel > 0 && width > 0U && height > 0U,
            config.max_keypoints, config.keypoints_per_megapixel, width, height);
    const double density_limit = (static_cast<double>(width) * static_cast<double>(height)) / 1000000.0 *
                                 static_cast<double>(config.keypoints_per_megapixel);
    RASSERT(std::isfinite(density_limit) && density_limit >= 0.0, config.max_keypoints,
            config.keypoints_per_megapixel, width, height, density_limit);
    if (density_limit >= static_cast<double>(config.max_keypoints)) {
        return static_cast<std::size_t>(config.max_keypoints);
    }
    return static_cast<std::size_t>(std::llround(density_limit));
}

bool siftImageTileOwnsLocalCoordinate(const SiftImageTilePlan& plan, std::size_t tile_column, std::size_t tile_row,
                                      float local_x, float local_y) {
    RASSERT(tile_column < plan.horizontal.size() && tile_row < plan.vertical.size() && std::isfinite(local_x) &&
                std::isfinite(local_y),
            tile_column, tile_row, plan.horizontal.size(), plan.vertical.size(), local_x, local_y);
    const SiftImageTileSpan& horizontal = plan.horizontal[tile_column];
    const SiftImageTileSpan& vertical = plan.vertical[tile_row];
    RASSERT(local_x >= 0.0F && local_y >= 0.0F && local_x < static_cast<float>(horizontal.extent) &&
                local_y < static_cast<float>(vertical.extent),
            tile_column, tile_row, local_x, local_y, horizontal.extent, vertical.extent);
    const auto margin = static_cast<float>(kSiftImageTileBoundaryMargin);
    const float x_min = tile_column == 0U ? 0.0F : margin;
    const float y_min = tile_row == 0U ? 0.0F : margin;
    const float x_max = tile_column + 1U == plan.horizontal.size() ? static_cast<float>(horizontal.extent)
                                                                    : static_cast<float>(horizontal.extent) - margin;
    const float y_max = tile_row + 1U == plan.vertical.size() ? static_cast<float>(vertical.extent)
                                                               : static_cast<float>(vertical.extent) - margin;
    return x_min <= local_x && local_x < x_max && y_min <= local_y && local_y < y_max;
}

SiftKeypointsDetector::SiftKeypointsDetector() : SiftKeypointsDetector(SiftDetectorConfig{}, GpuExecutionApi::Cuda) {}

SiftKeypointsDetector::SiftKeypointsDetector(const SiftDetectorConfig& config)
    : SiftKeypointsDetector(config, GpuExecutionApi::Cuda) {}

SiftKeypointsDetector::SiftKeypointsDetector(GpuExecutionApi api) : SiftKeypointsDetector(SiftDetectorConfig{}, api) {}

SiftKeypointsDetector::SiftKeypointsDetector(const SiftDetectorConfig& config, GpuExecutionApi api)
    : SiftKeypointsDetector(config, api, nullptr) {}

SiftKeypointsDetector::SiftKeypointsDetector(const SiftDetectorConfig& config, GpuExecutionApi api,
                                             std::unique_ptr<SiftDetectorBackend> backend)
    : impl_(std::make_unique<Impl>()) {
    impl_->config = config;
    impl_->api = api;
    if (backend) {
        RASSERT(api == GpuExecutionApi::Cuda || api == GpuExecutionApi::Vulkan,
                "SiftKeypointsDetector received an invalid GPU API", api);
        impl_->backend = std::move(backend);
    } else {
        impl_->backend = createBackend(api);
    }
    // A throwing configure releases the back end and the state on the way out.
    impl_->backend->configure(impl_->config);
}

SiftKeypointsDetector::SiftKeypointsDetector(SiftKeypointsDetector&& other) noexcept = default;

SiftKeypointsDetector& SiftKeypointsDetector::operator=(SiftKeypointsDetector&& other) noexcept {
    if (this != &other) {
        if (impl_) {
            impl_->backend.reset();
        }
        impl_ = std::move(other.impl_);
    }
    return *this;
}

SiftKeypointsDetector::~SiftKeypointsDetector() {
    // The back end (and its GPU resources) goes before the state it was
    // configured from.
    if (impl_) {
        impl_->backend.reset();
    }
}

const SiftDetectorConfig& SiftKeypointsDetector::config() const {
    RASSERT(impl_ != nullptr, "moved-from SiftKeypointsDetector");
    return impl_->config;
}

GpuExecutionApi SiftKeypointsDetector::gpuApi() const {
    RASSERT(impl_ != nullptr, "moved-from SiftKeypointsDetector");
    return impl_->api;
}

const SiftDetectionStats& SiftKeypointsDetector::lastDetectionStats() const {
    RASSERT(impl_ != nullptr, "moved-from SiftKeypointsDetector");
    return impl_->last_detection_stats;
}

void SiftKeypointsDetector::preallocate(std::size_t max_width, std::size_t max_height) {
    RASSERT(impl_ != nullptr, "moved-from SiftKeypointsDetector");
    RASSERT(max_width > 0U && max_height > 0U, max_width, max_height);
    impl_->requested_max_width = max_width;
    impl_->requested_max_height = max_height;
    // Until the back end has been resized, no image may run on it.
    impl_->preallocated = false;
    impl_->backend->preallocate(std::min(max_width, kSiftImageTileSize), std::min(max_height, kSiftImageTileSize));
    impl_->preallocated = true;
}

SiftDetectionResult SiftKeypointsDetector::detect(const Image& image, const Image* ignored,
                                                  const Image* priority_membership_mask) {
    RASSERT(impl_ != nullptr, "moved-from SiftKeypointsDetector");
    RASSERT(impl_->preallocated && image.width() > 0U && image.height() > 0U &&
                image.width() <= impl_->requested_max_width && image.height() <= impl_->requested_max_height,
            impl_->preallocated, image.width(), image.height(), impl_->requested_max_width,
            impl_->requested_max_height);
    RASSERT(!priority_membership_mask ||
                (priority_membership_mask->format() == base::image::PixelFormat::Gray8 &&
                 priority_membership_mask->width() == image.width() &&
                 priority_membership_mask->height() == image.height()),
            image.width(), image.height());
    const SiftImageTilePlan plan = planSiftImageTiles(image.width(), image.height());
    RASSERT(!plan.horizontal.empty() && !plan.vertical.empty() &&
                plan.horizontal.size() <= std::numeric_limits<std::size_t>::max() / plan.vertical.size(),
            plan.horizontal.size(), plan.vertical.size());

    SiftDetectionStats& stats = impl_->last_detection_stats;
    stats = SiftDetectionStats{};
    stats.tile_count = plan.horizontal.size() * plan.vertical.size();

    if (stats.tile_count == 1U) {
        SiftDetectionResult detected = impl_->backend->run(image, {ignored, 0U, 0U, priority_membership_mask});
        RASSERT(detected.first.size() == detected.second.size(), detected.first.size(), detected.second.size());
        stats.tile_keypoints_detected = detected.first.size();
        stats.merged_keypoints_before_limit = detected.first.size();
        return detected;
    }

    const std::size_t effective_limit = effectiveKeypointLimit(impl_->config, image.width(), image.height());
    std::size_t maximum_merged_keypoints = 0;
    for (const SiftImageTileSpan& vertical : plan.vertical) {
        for (const SiftImageTileSpan& horizontal : plan.horizontal) {
            const std::size_t tile_limit = effectiveKeypointLimit(impl_->config, horizontal.extent, vertical.extent);
            RASSERT(tile_limit <= std::numeric_limits<std::size_t>::max() - maximum_merged_keypoints, tile_limit,
                    maximum_merged_keypoints);
            maximum_merged_keypoints += tile_limit;
        }
    }
    SiftDetectionResult merged;
    merged.first.reserve(std::min(effective_limit, maximum_merged_keypoints));
    merged.second.reserve(std::min(effective_limit, maximum_merged_keypoints));

    for (std::size_t r = 0; r < plan.vertical.size(); ++r) {
        const SiftImageTileSpan& vertical = plan.vertical[r];
        for (std::size_t c = 0; c < plan.horizontal.size(); ++c) {
            const SiftImageTileSpan& horizontal = plan.horizontal[c];
            const Image tile = copyImageTile(image, horizontal, vertical);
            const SiftDetectionResult detected =
                impl_->backend->run(tile, {ignored, horizontal.offset, vertical.offset, priority_membership_mask});
            const std::size_t tile_limit = effectiveKeypointLimit(impl_->config, horizontal.extent, vertical.extent);
            RASSERT(detected.first.size() == detected.second.size() && detected.first.size() <= tile_limit &&
                        impl_->last_detection_stats.tile_keypoints_detected <= maximum_merged_keypoints &&
                        detected.first.size() <=
                            maximum_merged_keypoints - impl_->last_detection_stats.tile_keypoints_detected,
                    c, r, detected.first.size(), detected.second.size(), tile_limit,
                    impl_->last_detection_stats.tile_keypoints_detected, maximum_merged_keypoints);
            stats.tile_keypoints_detected += detected.first.size();
            for (std::size_t k = 0; k < detected.first.size(); ++k) {
                SiftKeypoint keypoint = detected.first[k];
                if (!siftImageTileOwnsLocalCoordinate(plan, c, r, keypoint.x, keypoint.y)) {
                    ++stats.overlap_keypoints_rejected;
                    continue;
                }
                keypoint.x += static_cast<float>(horizontal.offset);
                keypoint.y += static_cast<float>(vertical.offset);
                RASSERT(keypoint.x >= 0.0F && keypoint.y >= 0.0F && keypoint.x < static_cast<float>(image.width()) &&
                            keypoint.y < static_cast<float>(image.height()),
                        c, r, k, keypoint.x, keypoint.y, image.width(), image.height());
                merged.first.push_back(keypoint);
                merged.second.push_back(detected.second.at(k));
            }
        }
    }

    RASSERT(merged.first.size() == merged.second.size() && merged.first.size() <= maximum_merged_keypoints &&
                impl_->last_detection_stats.overlap_keypoints_rejected <=
                    impl_->last_detection_stats.tile_keypoints_detected &&
                merged.first.size() == impl_->last_detection_stats.tile_keypoints_detected -
                                           impl_->last_detection_stats.overlap_keypoints_rejected &&
                image.width() <= static_cast<std::size_t>(std::numeric_limits<int>::max()) &&
                image.height() <= static_cast<std::size_t>(std::numeric_limits<int>::max()),
            merged.first.size(), merged.second.size(), maximum_merged_keypoints, stats.tile_keypoints_detected,
            stats.overlap_keypoints_rejected, image.width(), image.height());
    stats.merged_keypoints_before_limit = merged.first.size();
    if (merged.first.size() <= effective_limit) {
        return merged;
    }

    RASSERT(effective_limit <= static_cast<std::size_t>(std::numeric_limits<int>::max()), effective_limit);
    std::vector<std::uint8_t> membership;
    if (priority_membership_mask != nullptr) {
        const SiftDetectionRegion whole{nullptr, 0U, 0U, priority_membership_mask};
        membership.reserve(merged.first.size());
        for (const SiftKeypoint& keypoint : merged.first) {
            membership.push_back(whole.prioritizes(keypoint.x, keypoint.y) ? 1U : 0U);
        }
    }
    const std::vector<std::size_t> selected =
        selectSpatiallyBalancedKeypointIndices(merged.first, static_cast<int>(image.width()),
                                               static_cast<int>(image.height()), static_cast<int>(effective_limit),
                                               membership);
    RASSERT(selected.size() <= merged.first.size() && selected.size() <= effective_limit, selected.size(),
            merged.first.size(), effective_limit);
    stats.post_merge_limit_keypoints_rejected = merged.first.size() - selected.size();
    SiftDetectionResult result;
    result.first.reserve(selected.size());
    result.second.reserve(selected.size());
    for (const std::size_t selected_index : selected) {
        RASSERT(selected_index < merged.first.size() && selected_index < merged.second.size(), selected_index,
                merged.first.size());
        result.first.push_back(merged.first[selected_index]);
        result.second.push_back(merged.second[selected_index]);
    }
    return result;
}

}  // namespace kestrivan::algorithms
