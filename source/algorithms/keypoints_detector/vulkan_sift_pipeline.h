#pragma once

// The Vulkan back end of the SIFT detector. It builds the Gaussian and
// difference-of-Gaussians pyramid on the GPU (no upsampled octave; octaves
// down to a side of about 32 pixels), finds and refines extrema, assigns
// orientations and builds RootSIFT descriptors for every oriented keypoint,
// reads everything back and applies the per-image keypoint budget on the
// host, returning keypoints in pixels of the passed image with fp16 rows.
//
// All work runs on the process-wide shared Vulkan context, under the Vulkan
// context mutex for the whole of preallocate and run. One caller thread at a
// time. Read on every run: KESTRIVAN_VK_STAGE_DUMP_CSV (stage statistics
// file), KESTRIVAN_VK_SIFT_GRADIENT_GSS_PARITY ("1": gradients from the next
// Gaussian level, as on CUDA) and KESTRIVAN_VK_KEYPOINT_SELECTION (budget
// policy, see vulkan_sift_final_selection.h).

#include <cstddef>
#include <cstdint>
#include <memory>

#include "algorithms/keypoints_detector/sift_detection_region.h"
#include "algorithms/keypoints_detector/sift_detector_config.h"
#include "algorithms/keypoints_detector/sift_keypoint.h"
#include "base/image/image.h"

namespace kestrivan::algorithms {

inline constexpr const char* kVulkanSiftGradientParityEnv = "KESTRIVAN_VK_SIFT_GRADIENT_GSS_PARITY";

// Octaves of an image whose smaller side is `min_side`:
// max(1, floor(log2(min_side)) - 5).
int vulkanSiftOctaveCount(std::size_t min_side);

// Fails a runtime check naming the buffer when a storage binding of
// `payload_bytes` (plus the suffix guard band when memory guards are on: a
// binding runs to the end of the allocation) exceeds the device's
// maxStorageBufferRange.
void requireSiftStorageBufferRange(const char* buffer, std::size_t payload_bytes,
                                   std::uint64_t max_storage_buffer_range, bool guards);

class VulkanSiftPipeline {
public:
    VulkanSiftPipeline();
    ~VulkanSiftPipeline();
    VulkanSiftPipeline(const VulkanSiftPipeline&) = delete;
    VulkanSiftPipeline& operator=(const VulkanSiftPipeline&) = delete;

    // Takes the whole configuration (observer included) and acquires the
    // shared Vulkan context.
    void configure(const SiftDetectorConfig& config);
    // Sizes the persistent buffers for images up to max_width x max_height
    // and resolves the execution policy; may be repeated.
    void preallocate(std::size_t max_width, std::size_t max_height);
    // Keypoints and fp16 descriptor rows of a Gray8 image (rows contiguous).
    SiftDetectionResult run(const base::image::Image& image, SiftDetectionRegion region);

private:
    void ensureContext();

    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrivan::algorithms
