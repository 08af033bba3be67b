#pragma once

// The device image of the GPU layer: width x height pixels of cn channels of
// one pixel data type, held on the back end of the calling thread's active
// context when it is allocated. On CUDA it is a CUDA array with a texture
// object (filtered, clamped reads) and a surface object (writes); on Vulkan an
// avk2::ImageData, an image array of cn single-channel layers; on OpenCL an
// OpenCL image.
//
// Like the device buffer it is a reference-counted handle: copies share the
// image and the last handle frees it (on Vulkan after the engine no longer
// uses it, so the last handle of a Vulkan image must go on a thread whose
// active context is Vulkan).

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "base/gpu/libgpu/vulkan/device/data_type_formats.h"
#include "base/image/generic_image.h"

struct _cl_mem;

namespace avk2 {
class ImageData;
}

namespace gpu {

class shared_device_buffer;

class shared_device_image {
public:
    shared_device_image();
    shared_device_image(std::size_t width, std::size_t height, std::size_t cn, kestrivan::base::DataType data_type);
    shared_device_image(const shared_device_image& other);
    shared_device_image& operator=(const shared_device_image& other);
    // Never throws: release errors are reported as clean-up errors. Not
    // virtual: handles are not deleted through base pointers.
    ~shared_device_image();

    void swap(shared_device_image& other) noexcept;
    // Takes one more reference; returns the new count (0 for an empty handle).
    std::uint64_t incref();
    // Drops this handle's reference and leaves it empty; the last reference
    // frees the image. Errors reach the caller, after the image is freed.
    void decref();
    // decref() under its public name.
    void reset();

    std::size_t width() const { return width_; }
    std::size_t height() const { return height_; }
    std::size_t cn() const { return cn_; }
    kestrivan::base::DataType dataType() const { return data_type_; }
    int type() const { return type_; }
    bool isNull() const { return handle_ == nullptr; }
    // width x height x cn x element size.
    std::size_t sizeBytes() const;

    avk2::ImageData* vkImageData() const { return static_cast<avk2::ImageData*>(handle_); }
    _cl_mem* clImage() const;
    std::uint64_t cuTexture() const;
    std::uint64_t cuSurface() const;

    // A fresh image unless all four equal the current ones; contents are not
    // kept.
    void resize(std::size_t width, std::size_t height, std::size_t cn, kestrivan::base::DataType data_type);
    void resize(std::size_t width, std::size_t height, kestrivan::base::DataType data_type);

    // Copies a width x height rectangle of tightly packed pixels from the
    // buffer, starting at byte buffer_offset of its payload, into the image at
    // (offset_x, offset_y). async runs it on the context's stream (CUDA only).
    void write(const shared_device_buffer& buffer, std::size_t width, std::size_t height, std::size_t buffer_offset,
               std::size_t offset_x, std::size_t offset_y, bool async);

    // Host transfers; the calling thread's active context must be of the
    // image's back end. `write` uploads a host image of the image's data type
    // and channel count into its top-left corner.
    void write(const kestrivan::base::image::GenericImage& image);
    // The whole image.
    kestrivan::base::image::GenericImage read() const;
    // The width x height rectangle at (offset_x, offset_y); only channel c
    // unless c is -1.
    kestrivan::base::image::GenericImage read(std::size_t width, std::size_t height, std::size_t offset_x,
                                              std::size_t offset_y, int c) const;

protected:
    // Creates the Vulkan image for resize; slot 0 of the virtual table.
    virtual avk2::ImageData* allocateVkImage(std::size_t width, std::size_t height, std::size_t cn,
                                             kestrivan::base::DataType data_type);

    std::atomic<std::uint64_t>* ref_counter_;
    void* handle_;
    std::uint64_t texture_;
    std::uint64_t surface_;
    std::int32_t type_;
    std::size_t width_;
    std::size_t height_;
    std::size_t cn_;
    kestrivan::base::DataType data_type_;
};

template <typename T>
struct DeviceImageElementType;
template <>
struct DeviceImageElementType<unsigned char> {
    static constexpr kestrivan::base::DataType value = kestrivan::base::DataType::UInt8;
};
template <>
struct DeviceImageElementType<float> {
    static constexpr kestrivan::base::DataType value = kestrivan::base::DataType::Float32;
};

// An image whose pixel type is fixed by T (unsigned char or float).
template <typename T>
class shared_device_image_typed : public shared_device_image {
public:
    shared_device_image_typed() = default;
    shared_device_image_typed(std::size_t width, std::size_t height, std::size_t cn = 1) {
        resize(width, height, cn);
    }

    void resize(std::size_t width, std::size_t height, std::size_t cn = 1) {
        shared_device_image::resize(width, height, cn, DeviceImageElementType<T>::value);
    }
};

// The Vulkan depth attachment of raster launches: one Float32 channel.
class shared_device_depth_image : public shared_device_image_typed<float> {
public:
    shared_device_depth_image() = default;
    shared_device_depth_image(std::size_t width, std::size_t height) { resize(width, height); }

protected:
    avk2::ImageData* allocateVkImage(std::size_t width, std::size_t height, std::size_t cn,
                                     kestrivan::base::DataType data_type) override;
};

}  // namespace gpu
