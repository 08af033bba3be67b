#include "base/gpu/libgpu/shared_device_image.h"

#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/gpu/libgpu/cleanup_error_capture.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_vulkan_ops.h"
#include "base/gpu/libgpu/shared_host_buffer.h"
#include "base/rassert/rassert.h"

#if KESTRIVAN_HAVE_CUDA
#include <cuda_runtime_api.h>

#include "base/gpu/libgpu/cuda/cuda_checks.h"
#endif

namespace gpu {

using kestrivan::base::DataType;

namespace {

const char* sourceFile() {
    return kestrivan::base::rassert::detail::sourceRelativeFile(__FILE__);
}

[[noreturn]] void raiseNoContext(int line) {
    raiseFailure(sourceFile(), line, "No GPU context");
}

[[noreturn]] void raiseTypeMismatch() {
    throw gpu_exception("GPU buffer type mismatch");
}

// Transfers run on the image's own back end only.
void requireImageContext(const Context& context, std::int32_t type, int line) {
    if (context.type() != type) {
        raiseFailure(sourceFile(), line, "Incompatible GPU context");
    }
}

#if KESTRIVAN_HAVE_CUDA

cudaChannelFormatKind cudaChannelKind(DataType data_type) {
    switch (data_type) {
        case DataType::Int8:
        case DataType::Int16:
        case DataType::Int32:
            return cudaChannelFormatKindSigned;
        case DataType::UInt8:
        case DataType::UInt16:
        case DataType::UInt32:
            return cudaChannelFormatKindUnsigned;
        case DataType::Float32:
            return cudaChannelFormatKindFloat;
        default:
            throw std::runtime_error("Unsupported data type: " + avk2::dataTypeName(data_type));
    }
}

struct CudaImage {
    cudaArray_t array = nullptr;
    cudaTextureObject_t texture = 0;
    cudaSurfaceObject_t surface = 0;
};

CudaImage createCudaImage(std::size_t width, std::size_t height, std::size_t cn, DataType data_type) {
    const cudaChannelFormatKind kind = cudaChannelKind(data_type);
    // A channel format has four components.
    RASSERT(cn <= 4, cn);
    const int bits = static_cast<int>(8 * kestrivan::base::dataTypeSizeBytes(data_type));
    const cudaChannelFormatDesc format =
        cudaCreateChannelDesc(bits, cn >= 2 ? bits : 0, cn >= 3 ? bits : 0, cn >= 4 ? bits : 0, kind);

    CudaImage image;
    cuda::checkCudaResult(cudaMallocArray(&image.array, &format, width, height, cudaArraySurfaceLoadStore), __LINE__);

    cudaResourceDesc resource{};
    resource.resType = cudaResourceTypeArray;
    resource.res.array.array = image.array;

    cudaTextureDesc texture{};
    texture.addressMode[0] = cudaAddressModeClamp;
    texture.addressMode[1] = cudaAddressModeClamp;
    texture.filterMode = cudaFilterModeLinear;
    texture.readMode = kind == cudaChannelFormatKindFloat ? cudaReadModeElementType : cudaReadModeNormalizedFloat;
    texture.normalizedCoords = 0;

    const cudaError_t texture_result = cudaCreateTextureObject(&image.texture, &resource, &texture, nullptr);
    if (texture_result != cudaSuccess) {
        cuda::checkCudaResult(cudaFreeArray(image.array), __LINE__);
        cuda::checkCudaResult(texture_result, __LINE__);
    }
    const cudaError_t surface_result = cudaCreateSurfaceObject(&image.surface, &resource);
    if (surface_result != cudaSuccess) {
        cuda::checkCudaResult(cudaDestroyTextureObject(image.texture), __LINE__);
        cuda::checkCudaResult(cudaFreeArray(image.array), __LINE__);
        cuda::checkCudaResult(surface_result, __LINE__);
    }
    return image;
}

#endif

}  // namespace

shared_device_image::shared_device_image()
    : ref_counter_(nullptr),
      handle_(nullptr),
      texture_(0),
      surface_(0),
      type_(0),
      width_(0),
      height_(0),
      cn_(0),
      data_type_(DataType::Undefined) {}

shared_device_image::shared_device_image(std::size_t width, std::size_t height, std::size_t cn, DataType data_type)
    : shared_device_image() {
    // Delegation makes a throwing resize run the destructor on the partly
    // built handle.
    resize(width, height, cn, data_type);
}

shared_device_image::shared_device_image(const shared_device_image& other)
    : ref_counter_(other.ref_counter_),
      handle_(other.handle_),
      texture_(other.texture_),
      surface_(other.surface_),
      type_(other.type_),
      width_(other.width_),
      height_(other.height_),
      cn_(other.cn_),
      data_type_(other.data_type_) {
    incref();
}

shared_device_image& shared_device_image::operator=(const shared_device_image& other) {
    if (this == &other) {
        return *this;
    }
    decref();
    ref_counter_ = other.ref_counter_;
    handle_ = other.handle_;
    texture_ = other.texture_;
    surface_ = other.surface_;
    type_ = other.type_;
    width_ = other.width_;
    height_ = other.height_;
    cn_ = other.cn_;
    data_type_ = other.data_type_;
    incref();
    return *this;
}

shared_device_image::~shared_device_image() {
    try {
        decref();
    } catch (...) {
        reportCleanupError("image_destructor");
    }
}

void shared_device_image::swap(shared_device_image& other) noexcept {
    std::swap(ref_counter_, other.ref_counter_);
    std::swap(handle_, other.handle_);
    std::swap(texture_, other.texture_);
    std::swap(surface_, other.surface_);
    std::swap(type_, other.type_);
    std::swap(width_, other.width_);
    std::swap(height_, other.height_);
    std::swap(cn_, other.cn_);
    std::swap(data_type_, other.data_type_);
}

std::uint64_t shared_device_image::incref() {
    if (ref_counter_ == nullptr) {
        return 0;
    }
    return ref_counter_->fetch_add(1) + 1;
}

void shared_device_image::reset() {
    decref();
}

void shared_device_image::decref() {
    if (ref_counter_ == nullptr) {
        return;
    }
    const bool last = ref_counter_->fetch_sub(1) == 1;
    std::exception_ptr captured;
    if (last) {
        switch (type_) {
#if KESTRIVAN_HAVE_CUDA
            case Context::TypeCUDA:
                cuda::checkCudaResult(cudaDestroySurfaceObject(surface_), __LINE__);
                cuda::checkCudaResult(cudaDestroyTextureObject(texture_), __LINE__);
                cuda::checkCudaResult(cudaFreeArray(static_cast<cudaArray_t>(handle_)), __LINE__);
                break;
#endif
            case Context::TypeVulkan: {
                auto* const image = vkImageData();
                const Context context;
                if (context.type() == Context::TypeVulkan && vulkan_ops::releaseWaitNeeded(context)) {
                    try {
                        vulkan_ops::waitResourceRelease(context, image);
                    } catch (...) {
                        captured = std::current_exception();
                        reportCleanupError("image_release_wait");
                        vulkan_ops::cleanupWaitIdle(context);
                    }
                }
                vulkan_ops::destroyImage(image);
                break;
            }
            default:
                raiseNoContext(__LINE__);
        }
        delete ref_counter_;
    }

    ref_counter_ = nullptr;
    handle_ = nullptr;
    texture_ = 0;
    surface_ = 0;
    type_ = 0;
    width_ = 0;
    height_ = 0;
    cn_ = 0;
    data_type_ = DataType::Undefined;

    if (captured) {
        std::rethrow_exception(captured);
    }
}

std::size_t shared_device_image::sizeBytes() const {
    if (data_type_ == DataType::Undefined) {
        // An empty handle has no pixels and no element size.
        return 0;
    }
    return width_ * height_ * cn_ * static_cast<std::size_t>(kestrivan::base::dataTypeSizeBytes(data_type_));
}

_cl_mem* shared_device_image::clImage() const {
    if (type_ == Context::TypeCUDA) {
        raiseTypeMismatch();
    }
    return static_cast<_cl_mem*>(handle_);
}

std::uint64_t shared_device_image::cuTexture() const {
    if (type_ == Context::TypeOpenCL) {
        raiseTypeMismatch();
    }
    return texture_;
}

std::uint64_t shared_device_image::cuSurface() const {
    if (type_ == Context::TypeOpenCL) {
        raiseTypeMismatch();
    }
    return surface_;
}

void shared_device_image::resize(std::size_t width, std::size_t height, DataType data_type) {
    resize(width, height, 1, data_type);
}

void shared_device_image::resize(std::size_t width, std::size_t height, std::size_t cn, DataType data_type) {
    RASSERT(cn >= 1, cn);
    if (width == width_ && height == height_ && cn == cn_ && data_type == data_type_) {
        return;
    }
    decref();

    const Context context;
    const int context_type = context.type();
    // The counter first: once the image exists nothing may throw before the
    // handle owns it.
    auto counter = std::make_unique<std::atomic<std::uint64_t>>(1);
    switch (context_type) {
#if KESTRIVAN_HAVE_CUDA
        case Context::TypeCUDA: {
            const CudaImage image = createCudaImage(width, height, cn, data_type);
            handle_ = image.array;
            texture_ = image.texture;
            surface_ = image.surface;
            break;
        }
#endif
        case Context::TypeVulkan: {
            avk2::ImageData* const image = allocateVkImage(width, height, cn, data_type);
            try {
                vulkan_ops::transitionToGeneralLayout(image);
            } catch (...) {
                vulkan_ops::destroyImage(image);
                throw;
            }
            handle_ = image;
            break;
        }
        default:
            raiseNoContext(__LINE__);
    }
    ref_counter_ = counter.release();
    type_ = context_type;
    recordTransfer(context_type, TransferResource::Image, TransferOperation::Alloc,
                   width * height * kestrivan::base::dataTypeSizeBytes(data_type) * cn);
    width_ = width;
    height_ = height;
    cn_ = cn;
    data_type_ = data_type;
}

void shared_device_image::write(const shared_device_buffer& buffer, std::size_t width, std::size_t height,
                                std::size_t buffer_offset, std::size_t offset_x, std::size_t offset_y, bool async) {
    const Context context;
    requireImageContext(context, type_, __LINE__);
    const std::size_t pixel_bytes = cn_ * static_cast<std::size_t>(kestrivan::base::dataTypeSizeBytes(data_type_));
    // The device would read past the buffer's payload.
    RASSERT(buffer_offset <= buffer.size() && width * height * pixel_bytes <= buffer.size() - buffer_offset,
            buffer_offset, width, height, buffer.size());
    recordTransfer(context.type(), TransferResource::Image, TransferOperation::BufferToImage,
                   width * height * pixel_bytes);
    switch (type_) {
#if KESTRIVAN_HAVE_CUDA
        case Context::TypeCUDA: {
            const char* const src = static_cast<const char*>(buffer.cuptr()) + buffer_offset;
            const std::size_t row_bytes = width * pixel_bytes;
            auto* const array = static_cast<cudaArray_t>(handle_);
            if (async) {
                cuda::checkCudaResult(cudaMemcpy2DToArrayAsync(array, offset_x * pixel_bytes, offset_y, src, row_bytes,
                                                               row_bytes, height, cudaMemcpyDeviceToDevice,
                                                               context.cudaStream()),
                                      __LINE__);
            } else {
                cuda::checkCudaResult(cudaMemcpy2DToArray(array, offset_x * pixel_bytes, offset_y, src, row_bytes,
                                                          row_bytes, height, cudaMemcpyDeviceToDevice),
                                      __LINE__);
            }
            return;
        }
#endif
        case Context::TypeVulkan:
            // Vulkan copies are always synchronous.
            RASSERT(!async);
            vulkan_ops::copyBufferToImage(context, buffer.vkBuffer(), buffer.vkOffset() + buffer_offset, vkImageData(),
                                          width, height, offset_x, offset_y);
            return;
        default:
            RASSERT(false, type_);
    }
}

void shared_device_image::write(const kestrivan::base::image::GenericImage& image) {
    const Context context;
    requireImageContext(context, type_, __LINE__);
    // The device copies whole elements of the image's own type.
    RASSERT(image.dataType() == data_type_, avk2::dataTypeName(image.dataType()), avk2::dataTypeName(data_type_));
    RASSERT(image.channels() == cn_, image.channels(), cn_);
    RASSERT(image.width() <= width_ && image.height() <= height_, image.width(), image.height(), width_, height_);
    recordTransfer(context.type(), TransferResource::Image, TransferOperation::HostToImage,
                   image.width() * image.height() * image.channels() *
                       kestrivan::base::dataTypeSizeBytes(image.dataType()));
    switch (type_) {
#if KESTRIVAN_HAVE_CUDA
        case Context::TypeCUDA: {
            if (image.width() == 0 || image.height() == 0) {
                return;
            }
            cuda::checkCudaResult(cudaMemcpy2DToArray(static_cast<cudaArray_t>(handle_), 0, 0, image.data(),
                                                      image.rowBytes(), image.rowBytes(), image.height(),
                                                      cudaMemcpyHostToDevice),
                                  __LINE__);
            return;
        }
#endif
        case Context::TypeVulkan:
            vulkan_ops::writeImage(context, vkImageData(), image);
            return;
        default:
            RASSERT(false, type_);
    }
}

kestrivan::base::image::GenericImage shared_device_image::read() const {
    kestrivan::base::image::GenericImage result(width_, height_, cn_, data_type_);
    const Context context;
    requireImageContext(context, type_, __LINE__);
    recordTransfer(context.type(), TransferResource::Image, TransferOperation::ImageToHost, result.sizeBytes());
    switch (type_) {
#if KESTRIVAN_HAVE_CUDA
        case Context::TypeCUDA:
            cuda::checkCudaResult(cudaMemcpy2DFromArray(result.data(), result.rowBytes(),
                                                        static_cast<cudaArray_const_t>(handle_), 0, 0,
                                                        result.rowBytes(), height_, cudaMemcpyDeviceToHost),
                                  __LINE__);
            return result;
#endif
        case Context::TypeVulkan:
            vulkan_ops::readImage(context, vkImageData(), result);
            return result;
        default:
            RASSERT(false, type_);
    }
    return result;
}

kestrivan::base::image::GenericImage shared_device_image::read(std::size_t width, std::size_t height,
                                                               std::size_t offset_x, std::size_t offset_y,
                                                               int c) const {
    // A sum that wraps around would pass the bounds checks.
    RASSERT(offset_x + width >= offset_x && offset_y + height >= offset_y, offset_x, width, offset_y, height);
    RASSERT(offset_x + width <= width_, offset_x, width, width_);
    RASSERT(offset_y + height <= height_, offset_y, height, height_);
    const kestrivan::base::image::GenericImage whole = read();
    kestrivan::base::image::GenericImage cropped_image(whole, offset_x, offset_y, width, height);
    if (c == -1) {
        return cropped_image;
    }
    // Reported as "c >= 0 && c < cropped_image.channels()"; the comparison
    // itself is written without mixing signed and unsigned.
    KESTRIVAN_RASSERT_CHECK_(::kestrivan::base::rassert::detail::compileTimeSiteCode(
                                 __FILE__, static_cast<std::int32_t>(__LINE__), "c >= 0 && c < cropped_image.channels()"),
                             c >= 0 && static_cast<std::size_t>(c) < cropped_image.channels(),
                             "c >= 0 && c < cropped_image.channels()", c, cropped_image.channels());
    kestrivan::base::image::GenericImage channel(width, height, 1, data_type_);
    const std::size_t element_size = cropped_image.elementSize();
    const std::size_t pixel_bytes = cropped_image.channels() * element_size;
    const std::uint8_t* in = cropped_image.data() + static_cast<std::size_t>(c) * element_size;
    std::uint8_t* out = channel.data();
    for (std::size_t i = 0; i < width * height; ++i) {
        std::memcpy(out + i * element_size, in + i * pixel_bytes, element_size);
    }
    return channel;
}

avk2::ImageData* shared_device_image::allocateVkImage(std::size_t width, std::size_t height, std::size_t cn,
                                                      DataType data_type) {
    const Context context;
    RASSERT(context.type() == Context::TypeVulkan, context.type());
    return vulkan_ops::createImage2DArray(context, width, height, cn, data_type);
}

avk2::ImageData* shared_device_depth_image::allocateVkImage(std::size_t width, std::size_t height, std::size_t cn,
                                                            DataType data_type) {
    const Context context;
    RASSERT(context.type() == Context::TypeVulkan, context.type());
    RASSERT(cn == 1, cn);
    RASSERT(data_type == DataType::Float32, avk2::dataTypeName(data_type));
    return vulkan_ops::createDepthImage(context, width, height);
}

}  // namespace gpu
