#pragma once

// What the device buffer and image need of the Vulkan engine of the calling
// thread's active context, kept in one unit so that the handle types compile
// without the Vulkan headers. Every function takes the active context, which
// the caller has found to be a Vulkan context.

#include <cstddef>
#include <cstdint>

#include "base/gpu/libgpu/vulkan/device/data_type_formats.h"

namespace avk2 {
class BufferData;
class ImageData;
}  // namespace avk2

namespace kestrivan::base::image {
class GenericImage;
}  // namespace kestrivan::base::image

namespace gpu {

class Context;

namespace vulkan_ops {

// Fails its runtime check when the guard prefix would leave payload offsets
// unbindable on the context's device.
void checkGuardPrefixAlignment(const Context& context, std::size_t nbytes_guard_prefix_);

// A new device buffer of size bytes, owned by the caller.
avk2::BufferData* createBuffer(const Context& context, std::uint64_t size);
void writeBuffer(const Context& context, avk2::BufferData* buffer, std::uint64_t offset, std::uint64_t size,
                 const void* data);
void readBuffer(const Context& context, avk2::BufferData* buffer, std::uint64_t offset, std::uint64_t size,
                void* data);
void copyBuffer(const Context& context, avk2::BufferData* src, std::uint64_t src_offset, avk2::BufferData* dst,
                std::uint64_t dst_offset, std::uint64_t size);
void fillBuffer(const Context& context, avk2::BufferData* buffer, std::uint64_t offset, std::uint64_t size,
                std::uint32_t value);

// Whether the engine already made its one-time wait for the idle device.
bool engineWaitedIdle(const Context& context);
// Whether a release must wait for the engine's in-flight work: the engine is
// neither retired nor past its wait for the idle device.
bool releaseWaitNeeded(const Context& context);
// Returns when no recorded engine work uses the resource.
void waitResourceRelease(const Context& context, const avk2::BufferData* buffer);
void waitResourceRelease(const Context& context, const avk2::ImageData* image);
// The engine's one-time wait for the idle device; never throws.
void cleanupWaitIdle(const Context& context) noexcept;

// A new image array of cn single-channel layers, owned by the caller.
avk2::ImageData* createImage2DArray(const Context& context, std::size_t width, std::size_t height, std::size_t cn,
                                    kestrivan::base::DataType data_type);
// A new Float32 depth attachment, owned by the caller.
avk2::ImageData* createDepthImage(const Context& context, std::size_t width, std::size_t height);
// Moves a fresh image from the undefined to the general layout and waits.
void transitionToGeneralLayout(avk2::ImageData* image);
// A tightly packed width x height region of the buffer from byte src_offset
// into the one layer of the image at (dst_x_offset, dst_y_offset).
void copyBufferToImage(const Context& context, avk2::BufferData* src, std::uint64_t src_offset,
                       avk2::ImageData* image_dst, std::uint64_t width, std::uint64_t height, std::uint64_t dst_x_offset,
                       std::uint64_t dst_y_offset);
// Host image into (out of) the top-left corner of the image, all channels.
void writeImage(const Context& context, avk2::ImageData* image, const kestrivan::base::image::GenericImage& src);
void readImage(const Context& context, const avk2::ImageData* image, kestrivan::base::image::GenericImage& dst);

void destroyBuffer(avk2::BufferData* buffer);
void destroyImage(avk2::ImageData* image);

}  // namespace vulkan_ops
}  // namespace gpu
