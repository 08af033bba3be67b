#pragma once

// In-memory rasters: an owned, tightly packed pixel buffer (Image) and typed
// views over any pixel memory (ImageView / ConstImageView) whose every access
// is checked against the bounds.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/rassert/rassert.h"

namespace kestrivan::base::image {

// Channel order within a pixel is red, green, blue, alpha; row 0 comes first.
enum class PixelFormat : std::int32_t {
    Gray8 = 0,
    Gray16 = 1,
    Gray32f = 2,
    Rgb8 = 3,
    Rgba8 = 4,
};

std::string_view pixelFormatName(PixelFormat format);
std::size_t channelCount(PixelFormat format);
std::size_t bytesPerChannel(PixelFormat format);
std::size_t bytesPerPixel(PixelFormat format);
// width × height × bytesPerPixel, failing the check on any overflow.
std::size_t checkedImageByteSize(std::size_t width, std::size_t height, PixelFormat format);

// Whether views of element type T with Channels channels fit the format.
template <typename T, std::size_t Channels>
constexpr bool pixelFormatMatches(PixelFormat format) noexcept {
    switch (format) {
        case PixelFormat::Gray8:
            return std::is_same_v<T, std::uint8_t> && Channels == 1U;
        case PixelFormat::Gray16:
            return std::is_same_v<T, std::uint16_t> && Channels == 1U;
        case PixelFormat::Gray32f:
            return std::is_same_v<T, float> && Channels == 1U;
        case PixelFormat::Rgb8:
            return std::is_same_v<T, std::uint8_t> && Channels == 3U;
        case PixelFormat::Rgba8:
            return std::is_same_v<T, std::uint8_t> && Channels == 4U;
    }
    return false;
}

// Writable view; owns nothing. The stride may exceed the row's bytes.
template <typename T, std::size_t Channels>
class ImageView {
public:
    ImageView(void* data, std::size_t width, std::size_t height, std::size_t stride_bytes)
        : data_(static_cast<std::uint8_t*>(data)), width_(width), height_(height), strideBytes_(stride_bytes) {
        RASSERT(data != nullptr || width == 0 || height == 0, "non-empty image view has null data");
        RASSERT(stride_bytes >= width * Channels * sizeof(T), "image view stride is smaller than row bytes");
    }

    T* row(std::size_t y) const {
        RASSERT(y < height_, "image row is out of bounds");
        return reinterpret_cast<T*>(data_ + y * strideBytes_);
    }

    // First channel of pixel (x, y); the other channels follow it.
    T* pixel(std::size_t x, std::size_t y) const {
        RASSERT(x < width_, "image x is out of bounds");
        return row(y) + x * Channels;
    }

    std::uint8_t* data() const noexcept { return data_; }
    std::size_t width() const noexcept { return width_; }
    std::size_t height() const noexcept { return height_; }
    std::size_t strideBytes() const noexcept { return strideBytes_; }

private:
    std::uint8_t* data_;
    std::size_t width_;
    std::size_t height_;
    std::size_t strideBytes_;
};

// Read-only view; owns nothing. The stride may exceed the row's bytes.
template <typename T, std::size_t Channels>
class ConstImageView {
public:
    ConstImageView(const void* data, std::size_t width, std::size_t height, std::size_t stride_bytes)
        : data_(static_cast<const std::uint8_t*>(data)), width_(width), height_(height), strideBytes_(stride_bytes) {
        RASSERT(data != nullptr || width == 0 || height == 0, "non-empty image view has null data");
        RASSERT(stride_bytes >= width * Channels * sizeof(T), "image view stride is smaller than row bytes");
    }

    const T* row(std::size_t y) const {
        RASSERT(y < height_, "image row is out of bounds");
        return reinterpret_cast<const T*>(data_ + y * strideBytes_);
    }

    // First channel of pixel (x, y); the other channels follow it.
    const T* pixel(std::size_t x, std::size_t y) const {
        RASSERT(x < width_, "image x is out of bounds");
        return row(y) + x * Channels;
    }

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t width() const noexcept { return width_; }
    std::size_t height() const noexcept { return height_; }
    std::size_t strideBytes() const noexcept { return strideBytes_; }

private:
    const std::uint8_t* data_;
    std::size_t width_;
    std::size_t height_;
    std::size_t strideBytes_;
};

// Pixel storage: large buffers are placed on transparent huge pages where the
// system allows it. A fresh 12 MP image otherwise spends more time in
// first-touch page faults than a JPEG decode spends decoding into it.
void* allocatePixelBytes(std::size_t bytes);
void deallocatePixelBytes(void* p, std::size_t bytes) noexcept;

template <typename T>
struct PixelBufferAllocator {
    using value_type = T;
    PixelBufferAllocator() = default;
    template <typename U>
    PixelBufferAllocator(const PixelBufferAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(allocatePixelBytes(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { deallocatePixelBytes(p, n * sizeof(T)); }
    template <typename U>
    friend bool operator==(const PixelBufferAllocator&, const PixelBufferAllocator<U>&) noexcept {
        return true;
    }
};

// Owned, zero-initialised, tightly packed pixels: the row stride is always
// width × bytesPerPixel(format). Copying copies the pixels.
class Image {
public:
    Image() = default;
    Image(std::size_t width, std::size_t height, PixelFormat format);

    Image(const Image&) = default;
    Image& operator=(const Image&) = default;
    // A moved-from image is 0 × 0 (same format), so its dimensions always
    // match its buffer.
    Image(Image&& other) noexcept;
    Image& operator=(Image&& other) noexcept;
    ~Image() = default;

    // Afterwards: the new dimensions and exactly checkedImageByteSize zero
    // bytes, reusing the storage when it is large enough. When the size
    // check or the allocation fails the image is left as it was.
    void reset(std::size_t width, std::size_t height, PixelFormat format);

    std::size_t width() const noexcept { return width_; }
    std::size_t height() const noexcept { return height_; }
    PixelFormat format() const noexcept { return format_; }
    bool empty() const noexcept { return data_.empty(); }
    // Bytes of one row; rows follow each other with no gap.
    std::size_t rowBytes() const { return width_ * bytesPerPixel(format_); }
    std::size_t byteSize() const noexcept { return data_.size(); }
    std::uint8_t* data() noexcept { return data_.data(); }
    const std::uint8_t* data() const noexcept { return data_.data(); }

    template <typename T, std::size_t Channels>
    ImageView<T, Channels> view() {
        RASSERT((pixelFormatMatches<T, Channels>(format_)), "requested mutable image view does not match pixel format");
        return ImageView<T, Channels>(data_.data(), width_, height_, width_ * Channels * sizeof(T));
    }

    template <typename T, std::size_t Channels>
    ConstImageView<T, Channels> view() const {
        RASSERT((pixelFormatMatches<T, Channels>(format_)), "requested const image view does not match pixel format");
        return ConstImageView<T, Channels>(data_.data(), width_, height_, width_ * Channels * sizeof(T));
    }

private:
    std::size_t width_ = 0;
    std::size_t height_ = 0;
    PixelFormat format_ = PixelFormat::Gray8;
    std::vector<std::uint8_t, PixelBufferAllocator<std::uint8_t>> data_;
};

}  // namespace kestrivan::base::image
