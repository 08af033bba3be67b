#include "base/image/image.h"

#include <cstdlib>
#include <limits>
#include <new>
#include <utility>

#include <sys/mman.h>

namespace kestrivan::base::image {

namespace {

constexpr std::size_t kHugePageBytes = std::size_t{2} << 20;
// Below this, ordinary pages cost little and huge-page rounding would waste
// memory.
constexpr std::size_t kHugePageThresholdBytes = std::size_t{4} << 20;

std::size_t roundedToHugePages(std::size_t n) {
    return (n + kHugePageBytes - 1) / kHugePageBytes * kHugePageBytes;
}

}  // namespace

void* allocatePixelBytes(std::size_t n) {
    if (n < kHugePageThresholdBytes) {
        return ::operator new(n);
    }
    if (n > std::numeric_limits<std::size_t>::max() - kHugePageBytes) {
        throw std::bad_alloc();
    }
    const std::size_t bytes = roundedToHugePages(n);
    void* p = std::aligned_alloc(kHugePageBytes, bytes);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    // Only advice: where huge pages are off the buffer simply stays on
    // ordinary pages.
    (void)::madvise(p, bytes, MADV_HUGEPAGE);
    return p;
}

void deallocatePixelBytes(void* p, std::size_t n) noexcept {
    if (n < kHugePageThresholdBytes) {
        ::operator delete(p);
        return;
    }
    std::free(p);
}

namespace {

struct FormatInfo {
    std::string_view name;
    std::size_t channels;
    std::size_t bytesPerChannel;
};

constexpr FormatInfo kFormats[] = {
    {"gray8", 1, 1}, {"gray16", 1, 2}, {"gray32f", 1, 4}, {"rgb8", 3, 1}, {"rgba8", 4, 1},
};

// The format travels as a 32-bit value; compared as unsigned, negative values
// are outside the table too.
const FormatInfo* findFormat(PixelFormat format) noexcept {
    const auto index = static_cast<std::uint32_t>(format);
    return index < std::size(kFormats) ? &kFormats[index] : nullptr;
}

}  // namespace

std::string_view pixelFormatName(PixelFormat format) {
    const FormatInfo* info = findFormat(format);
    if (info == nullptr) {
        RASSERT(false, "unknown pixel format");
    }
    return info->name;
}

std::size_t channelCount(PixelFormat format) {
    const FormatInfo* info = findFormat(format);
    if (info == nullptr) {
        RASSERT(false, "unknown pixel format");
    }
    return info->channels;
}

std::size_t bytesPerChannel(PixelFormat format) {
    const FormatInfo* info = findFormat(format);
    if (info == nullptr) {
        RASSERT(false, "unknown pixel format");
    }
    return info->bytesPerChannel;
}

std::size_t bytesPerPixel(PixelFormat format) {
    const std::size_t channels = channelCount(format);
    const std::size_t bytes = bytesPerChannel(format);
    RASSERT(channels <= std::numeric_limits<std::size_t>::max() / bytes, "bytes per pixel overflow");
    return channels * bytes;
}

std::size_t checkedImageByteSize(std::size_t width, std::size_t height, PixelFormat format) {
    const std::size_t pixel_bytes = bytesPerPixel(format);
    RASSERT(width == 0 || height <= std::numeric_limits<std::size_t>::max() / width, "image pixel count overflow");
    const std::size_t pixels = width * height;
    RASSERT(pixels == 0 || pixel_bytes <= std::numeric_limits<std::size_t>::max() / pixels, "image byte size overflow");
    return pixels * pixel_bytes;
}

Image::Image(std::size_t width, std::size_t height, PixelFormat format)
    : width_(width), height_(height), format_(format), data_(checkedImageByteSize(width, height, format), 0U) {}

Image::Image(Image&& other) noexcept
    : width_(std::exchange(other.width_, 0U)),
      height_(std::exchange(other.height_, 0U)),
      format_(other.format_),
      data_(std::move(other.data_)) {
    other.data_.clear();
}

Image& Image::operator=(Image&& other) noexcept {
    if (this != &other) {
        width_ = std::exchange(other.width_, 0U);
        height_ = std::exchange(other.height_, 0U);
        format_ = other.format_;
        data_ = std::move(other.data_);
        other.data_.clear();
    }
    return *this;
}

void Image::reset(std::size_t width, std::size_t height, PixelFormat format) {
    const std::size_t bytes = checkedImageByteSize(width, height, format);
    data_.assign(bytes, 0U);
    width_ = width;
    height_ = height;
    format_ = format;
}

}  // namespace kestrivan::base::image
