#pragma once

// What a caller hands the depth estimator (levels of views, problems,
// options) and the device memory plan that sizes every solve buffer before
// any work starts. planDepthMemory also validates the inputs; the dense
// runner takes the field-wise largest plan of one GPU's jobs as that GPU's
// estimator capacity.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "algorithms/mvs/depth_maps/depth_raster_camera.h"

namespace kestrivan::algorithms::mvs::cumvs {

// Largest number of source views of one depth problem.
inline constexpr std::size_t kMaximumSourceViews = 20;

// Bytes of the kernel scene block that every solve uploads beside its
// per-pixel buffers (the kernels' fixed scene record).
inline constexpr std::size_t kKernelSceneBytes = 4240;

// 32-bit words of scratch per pixel slot of the split schedules.
inline constexpr std::size_t kSplitWordsPerPixel = 269;

enum class DepthBackend : std::uint32_t { Cuda = 0, Vulkan = 1 };

enum class PatchWarp : std::uint32_t { Legacy = 0, AffineThreeAnchor = 1 };

enum class DepthKernelSchedule : std::uint32_t { Monolithic = 0, SplitPhotoGeometry = 1, SplitSingleSource = 2 };

// One view of one level. The image arrays are borrowed from the caller.
struct DepthView {
    depth_maps::DepthRasterCamera camera;
    // Camera-to-world rotation, row-major: world = camera_to_world x + center.
    std::array<double, 9> camera_to_world{};
    std::array<double, 3> center{};
    std::span<const std::uint8_t> gray;  // width x height, row-major
    std::string image_id;                // for messages and logs
    std::span<const std::uint8_t> valid;  // empty or width x height; 0 excludes a pixel
};

// Levels run coarse to fine; view i of every level is the same image.
struct DepthLevel {
    std::vector<DepthView> views;
};

struct DepthProblem {
    std::size_t reference = 0;
    std::vector<std::size_t> sources;  // at most kMaximumSourceViews
    float minimum_depth = 0.0F;
    float maximum_depth = 0.0F;
};

struct DepthEstimatorOptions {
    DepthBackend backend = DepthBackend::Cuda;
    std::int32_t device = 0;  // CUDA device index
    std::uint32_t pm_iterations = 3;
    std::uint32_t geometric_passes = 2;
    std::uint32_t seed = 2391;
    std::optional<std::uint64_t> vulkan_device_id;  // empty: the shared default context
    PatchWarp patch_warp = PatchWarp::Legacy;
    bool patch_checkerboard = false;
    bool keep_diagnostic_maps = true;
    DepthKernelSchedule kernel_schedule = DepthKernelSchedule::Monolithic;
    std::uint32_t split_chunk_rows = 64;  // 0: the whole height
};

// The device memory of one solve, and the capacity of an estimator.
struct DepthMemoryPlan {
    std::uint64_t maximum_width = 0;
    std::uint64_t maximum_height = 0;
    std::uint64_t maximum_pixels = 0;
    std::uint64_t maximum_views_per_problem = 0;
    std::uint64_t vulkan_pixel_stride = 0;
    std::uint64_t reference_ray_elements = 0;
    std::uint64_t mask_elements = 0;
    std::uint64_t buffer_payload_bytes = 0;
    std::uint64_t image_payload_bytes = 0;
    std::uint64_t split_chunk_rows = 0;
    std::uint64_t split_stride = 0;
    std::uint64_t split_offset = 0;
    std::uint64_t split_scratch_words = 0;
    DepthKernelSchedule kernel_schedule = DepthKernelSchedule::Monolithic;
};

// Validates the levels, problems and options of a solve and returns its
// exact device memory plan; fails a runtime check on any bad input and on
// any size that would overflow. Pure.
DepthMemoryPlan planDepthMemory(std::span<const DepthLevel> levels,
                                std::span<const DepthProblem> problems,
                                const DepthEstimatorOptions& options);

// a x b, failing a runtime check when the product does not fit. Every
// product that sizes solve memory goes through it.
std::size_t multiply(std::size_t a, std::size_t b);

}  // namespace kestrivan::algorithms::mvs::cumvs
