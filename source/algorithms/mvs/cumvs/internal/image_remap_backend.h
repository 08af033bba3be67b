#pragma once

// The device half of the image remapper (CUDA or Vulkan). The back ends take
// the request already checked by the front and the filled RemapUniform.

#include <cstdint>
#include <memory>

#include "algorithms/mvs/cumvs/image_remapper.h"
#include "algorithms/mvs/cumvs/internal/kernel_interface.h"

namespace kestrivan::algorithms::mvs::cumvs::internal {

class ImageRemapBackend {
public:
    virtual ~ImageRemapBackend() = default;
    // Uploads the source, runs the remap over the target raster, downloads
    // the target; complete on return.
    virtual ImageRemapResult remap(const ImageRemapRequest& request, const RemapUniform& uniform) = 0;
    // Clears the calling thread's active GPU context.
    virtual void releaseThreadContext() = 0;
};

std::unique_ptr<ImageRemapBackend> makeCudaImageRemapper(std::uint64_t maximum_source_pixels,
                                                         std::uint64_t maximum_target_pixels, int ordinal);
std::unique_ptr<ImageRemapBackend> makeVulkanImageRemapper(std::uint64_t maximum_source_pixels,
                                                           std::uint64_t maximum_target_pixels,
                                                           const DepthEstimatorOptions& options);

// The uniform of a request: both camera records with principal points
// reduced by 0.5 (in double precision, then to the nearest float) and the
// two raster sizes.
RemapUniform remapUniform(const ImageRemapRequest& request);

}  // namespace kestrivan::algorithms::mvs::cumvs::internal
