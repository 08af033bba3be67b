#pragma once

// Resamples a camera's colour image and admission mask from its own raster
// into an undistorted, centred raster of the same projection and depth
// semantics (square pixels, principal point in the middle), on the GPU the
// depth estimator of the same worker thread uses. Device buffers are
// allocated once, at the capacity; any number of requests within it follow.
// Built, used and destroyed on one thread.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "algorithms/mvs/cumvs/depth_memory_plan.h"
#include "algorithms/mvs/depth_maps/depth_raster_camera.h"

namespace kestrivan::algorithms::mvs::cumvs {

// Pixel capacities, each between 1 and 2^32 - 1.
struct ImageRemapCapacity {
    std::uint64_t maximum_source_pixels = 0;
    std::uint64_t maximum_target_pixels = 0;
};

struct ImageRemapRequest {
    depth_maps::DepthRasterCamera source_camera;
    depth_maps::DepthRasterCamera target_camera;
    // One word per source pixel, row-major: three 8-bit channels in the low
    // three bytes, the first channel lowest.
    std::span<const std::uint32_t> source_rgb;
    // One word per source pixel; 0 excludes the pixel.
    std::span<const std::uint32_t> source_valid;
};

struct ImageRemapResult {
    std::vector<std::uint32_t> rgb;    // per target pixel, same packing, top byte 0
    std::vector<std::uint32_t> valid;  // per target pixel, 1 where it holds colour
};

class ImageRemapper {
public:
    // options.backend, device and vulkan_device_id choose the GPU.
    ImageRemapper(const ImageRemapCapacity& capacity, const DepthEstimatorOptions& options);
    ~ImageRemapper();
    ImageRemapper(ImageRemapper&&) noexcept;
    ImageRemapper& operator=(ImageRemapper&&) noexcept;
    ImageRemapper(const ImageRemapper&) = delete;
    ImageRemapper& operator=(const ImageRemapper&) = delete;

    // Fails a runtime check (and stays usable) for a request outside the
    // rules: valid cameras of one projection and depth semantics, a target
    // with fx = fy, the principal point at the raster's centre and no
    // distortion, sizes within the capacity and one word per source pixel.
    ImageRemapResult remap(const ImageRemapRequest& request);

    // Clears the thread's active GPU context, so the estimator built next on
    // this thread can make its own active; remap makes the remapper's
    // context active again.
    void releaseThreadContext();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kestrivan::algorithms::mvs::cumvs
