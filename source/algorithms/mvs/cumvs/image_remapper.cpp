#include "algorithms/mvs/cumvs/image_remapper.h"

#include <limits>

#include "algorithms/mvs/cumvs/internal/image_remap_backend.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::cumvs {
namespace {

bool zeroDistortion(const depth_maps::DepthRasterCamera& c) {
    return c.b2 == 0.0 && c.k1 == 0.0 && c.k2 == 0.0 && c.k3 == 0.0 && c.k4 == 0.0 && c.p1 == 0.0 && c.p2 == 0.0 &&
           c.p3 == 0.0 && c.p4 == 0.0;
}

internal::KernelCamera cameraRecord(const depth_maps::DepthRasterCamera& c) {
    internal::KernelCamera record{};
    record.projection = static_cast<std::uint32_t>(c.projection);
    record.fx = static_cast<float>(c.fx);
    record.fy = static_cast<float>(c.fy);
    record.cx = static_cast<float>(c.cx - 0.5);
    record.cy = static_cast<float>(c.cy - 0.5);
    record.b2 = static_cast<float>(c.b2);
    record.k1 = static_cast<float>(c.k1);
    record.k2 = static_cast<float>(c.k2);
    record.k3 = static_cast<float>(c.k3);
    record.k4 = static_cast<float>(c.k4);
    record.p1 = static_cast<float>(c.p1);
    record.p2 = static_cast<float>(c.p2);
    record.p3 = static_cast<float>(c.p3);
    record.p4 = static_cast<float>(c.p4);
    return record;
}

}  // namespace

namespace internal {

RemapUniform remapUniform(const ImageRemapRequest& request) {
    RemapUniform uniform{};
    uniform.source = cameraRecord(request.source_camera);
    uniform.target = cameraRecord(request.target_camera);
    uniform.source_width = request.source_camera.width;
    uniform.source_height = request.source_camera.height;
    uniform.target_width = request.target_camera.width;
    uniform.target_height = request.target_camera.height;
    return uniform;
}

}  // namespace internal

struct ImageRemapper::Impl {
    Impl(const ImageRemapCapacity& capacity, const DepthEstimatorOptions& options) : capacity_(capacity) {
        RASSERT(capacity.maximum_source_pixels>0 && capacity.maximum_target_pixels>0 && capacity.maximum_source_pixels<=std::numeric_limits<std::uint32_t>::max() && capacity.maximum_target_pixels<=std::numeric_limits<std::uint32_t>::max(),
                capacity.maximum_source_pixels, capacity.maximum_target_pixels);
        backend_ = options.backend == DepthBackend::Cuda
                       ? internal::makeCudaImageRemapper(capacity.maximum_source_pixels,
                                                         capacity.maximum_target_pixels, options.device)
                       : internal::makeVulkanImageRemapper(capacity.maximum_source_pixels,
                                                           capacity.maximum_target_pixels, options);
        RASSERT(backend_!=nullptr);
    }

    ImageRemapResult remap(const ImageRemapRequest& request) {
        const std::uint64_t sourcePixels =
            static_cast<std::uint64_t>(request.source_camera.width) * request.source_camera.height;
        const std::uint64_t targetPixels =
            static_cast<std::uint64_t>(request.target_camera.width) * request.target_camera.height;
        RASSERT(depth_maps::validDepthRasterCamera(request.source_camera) && depth_maps::validDepthRasterCamera(request.target_camera) && request.source_camera.projection==request.target_camera.projection && request.source_camera.depth_semantics==request.target_camera.depth_semantics && request.target_camera.fx==request.target_camera.fy && request.target_camera.cx==double(request.target_camera.width)*.5 && request.target_camera.cy==double(request.target_camera.height)*.5 && zeroDistortion(request.target_camera) && sourcePixels<=capacity_.maximum_source_pixels && targetPixels<=capacity_.maximum_target_pixels && request.source_rgb.size()==sourcePixels && request.source_valid.size()==sourcePixels,
                sourcePixels, targetPixels, request.source_rgb.size(), request.source_valid.size());
        return backend_->remap(request, internal::remapUniform(request));
    }

    ImageRemapCapacity capacity_;
    std::unique_ptr<internal::ImageRemapBackend> backend_;
};

ImageRemapper::ImageRemapper(const ImageRemapCapacity& capacity, const DepthEstimatorOptions& options)
    : impl_(std::make_unique<Impl>(capacity, options)) {}

ImageRemapper::~ImageRemapper() = default;
ImageRemapper::ImageRemapper(ImageRemapper&&) noexcept = default;
ImageRemapper& ImageRemapper::operator=(ImageRemapper&&) noexcept = default;

ImageRemapResult ImageRemapper::remap(const ImageRemapRequest& request) { return impl_->remap(request); }

void ImageRemapper::releaseThreadContext() { impl_->backend_->releaseThreadContext(); }

}  // namespace kestrivan::algorithms::mvs::cumvs
