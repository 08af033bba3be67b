#pragma once

// One launch function per compute program of the Vulkan splat renderer,
// named after its program. Each requires the calling thread's active context
// to be a Vulkan context, checks its arguments and the device limits (bound
// buffer sizes against maxStorageBufferRange, group counts against the
// 65,535 groups per grid axis every device offers), pushes its parameters
// and records one dispatch over groups of 256 invocations (128 for the RGB8
// metrics), folded into rows of at most 65,535 groups. None of them waits:
// the renderer's read-backs order them.
//
// Programs that take the renderer's uniform block receive its first 32 words
// as push constants (128 bytes, the size every device guarantees); the camera
// model, its distortion and the sample grid travel in the 15-word camera
// projection buffer instead.

#include <cstdint>
#include <initializer_list>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_uniforms.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/work_size.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer::vk {

using U32Buffer = gpu::shared_device_buffer_typed<std::uint32_t>;
using F32Buffer = gpu::shared_device_buffer_typed<float>;
using ByteBuffer = gpu::shared_device_buffer_typed<std::uint8_t>;
using kernels::RenderUniforms;

inline constexpr std::uint32_t kGroupSize = 256;
inline constexpr std::uint32_t kMaximumGroupsPerAxis = 65535;
inline constexpr std::uint32_t kCameraProjectionWords = 15;
// Words of the uniform block the programs receive.
inline constexpr std::uint32_t kPushedUniformWords = 32;
inline constexpr std::uint32_t kRgb8MetricGroupPixels = 4096;
inline constexpr std::uint32_t kRgb8MetricPartialWords = 17;

// Fails "context.type() == gpu::Context::TypeVulkan" unless the calling
// thread's active context is a Vulkan context.
void requireVulkanContext();

// The frame every splat dispatch (the renderer's and the trainer's) shares.
// Every bound buffer must be allocated and fit one storage-buffer binding of
// the device (maxStorageBufferRange).
void checkBindings(std::initializer_list<const gpu::shared_device_buffer*> buffers);
// Folded grid of `groups` groups of group_size invocations: at most 65,535
// groups along x, the rest in rows along y.
gpu::WorkSize groupGrid(std::uint32_t group_size, std::uint64_t groups);
// Folded grid of 256-wide groups covering `items` invocations (one group
// for 0 items); programs rebuild the index with linearInvocation().
gpu::WorkSize itemGrid(std::uint64_t items);

// Counters to 0; per-splat tile counts and radii to 0; with sort_all also the
// identity ids and the 1e30 depths. A count of 0 still resets the counters.
void init(U32Buffer& ids, F32Buffer& depths, U32Buffer& visible_count, U32Buffer& tile_counts,
          U32Buffer& total_tiles, F32Buffer& radii, std::uint32_t n, bool sort_all);
// Over uniform word 28 splats.
void projectForward(const F32Buffer& transforms, const F32Buffer& raw_opacities, U32Buffer& ids, F32Buffer& depths,
                    U32Buffer& visible_count, U32Buffer& tile_counts, U32Buffer& total_tiles, F32Buffer& radii,
                    const U32Buffer& camera_projection, const RenderUniforms& uniforms);
void floatBitsToU32(const F32Buffer& input, U32Buffer& output, std::uint32_t n);

// The five programs of one radix pass over n pairs with 4-bit digits at shift.
void radixSortCount(std::uint32_t n, const U32Buffer& keys, U32Buffer& counts, std::uint32_t shift);
void radixSortReduce(std::uint32_t n, const U32Buffer& counts, U32Buffer& reduced);
void radixSortScan(std::uint32_t n, U32Buffer& reduced);
void radixSortScanAdd(std::uint32_t n, const U32Buffer& reduced, U32Buffer& counts);
void radixSortScatter(std::uint32_t n, const U32Buffer& keys_in, const U32Buffer& values_in, const U32Buffer& counts,
                      U32Buffer& keys_out, U32Buffer& values_out, std::uint32_t shift);

void gatherU32(const U32Buffer& values, const U32Buffer& indices, U32Buffer& out, std::uint32_t n);
void gatherF32(const F32Buffer& values, const U32Buffer& indices, F32Buffer& out, std::uint32_t n);

void prefixSumScan(const U32Buffer& input, U32Buffer& output, std::uint32_t n);
void prefixSumScanSums(const U32Buffer& below, std::uint32_t below_count, U32Buffer& output, std::uint32_t count);
void prefixSumAddScannedSums(const U32Buffer& sums, U32Buffer& values, std::uint32_t n);
void iotaU32(U32Buffer& out, std::uint32_t n);

// Over uniform word 30 visible splats.
void projectVisibleDegree3(const F32Buffer& transforms, const F32Buffer& sh_coeffs, const F32Buffer& raw_opacities,
                           const U32Buffer& sorted_ids, F32Buffer& projected, const U32Buffer& camera_projection,
                           const RenderUniforms& uniforms);
void countProjectedTiles(const F32Buffer& projected, U32Buffer& tile_counts, std::uint32_t n, std::uint32_t tiles_x,
                         std::uint32_t tiles_y);
void mapGaussians(const F32Buffer& projected, const U32Buffer& cumulative_counts, U32Buffer& tile_keys,
                  U32Buffer& values, const RenderUniforms& uniforms);
void clearTileOffsets(U32Buffer& ranges, std::uint32_t words);
void getTileOffsets(const U32Buffer& sorted_keys, U32Buffer& ranges, std::uint32_t intersections,
                    std::uint32_t tiles);
// One group per tile.
void rasterize(const U32Buffer& sorted_values, const U32Buffer& ranges, const F32Buffer& projected,
               U32Buffer& out_packed, F32Buffer& out_rgba, const F32Buffer& visible_depths, F32Buffer& out_depth,
               std::uint32_t tiles, const RenderUniforms& uniforms);


// Byte-flag buffers are read by the programs as 32-bit words: their byte size
// must be a whole number of words (grow them with flagBufferBytes).
std::size_t flagBufferBytes(std::size_t flags);

// Per-splat statistics of the last render, one group per tile; the four
// per-splat buffers are accumulated into (the caller clears them).
void accumulateContributions(const U32Buffer& sorted_values, const U32Buffer& ranges, const F32Buffer& projected,
                             const U32Buffer& sorted_ids, F32Buffer& weight_sum, U32Buffer& max_weight_bits,
                             F32Buffer& colour_weighted_sum, U32Buffer& significant_pixels,
                             float significant_weight_threshold, std::uint32_t tiles, const RenderUniforms& uniforms);
// Sets (never clears) the flags of visible splats lying at their pixel's depth.
void d50CenterSupport(const F32Buffer& projected, const U32Buffer& sorted_ids, const F32Buffer& visible_depths,
                      const F32Buffer& depth_image, ByteBuffer& support, const F32Buffer& transforms,
                      std::uint32_t visible, std::uint32_t image_width, std::uint32_t image_height,
                      float depth_tolerance, float depth_radius_multiplier);
void longAxisEndpointFrustumSupport(const F32Buffer& transforms, ByteBuffer& endpoint_bits,
                                    const U32Buffer& camera_projection, std::uint32_t num_splats,
                                    RenderUniforms uniforms, float sigma_multiplier, float interior_margin_fraction);
void centerFrustumSupport(const F32Buffer& transforms, ByteBuffer& center_support, const U32Buffer& camera_projection,
                          std::uint32_t num_splats, RenderUniforms uniforms);
// 17 partial sums per group of 4096 pixels; output mode 0 reads the packed
// render, 1 the float RGBA render.
void rgb8Metrics(const U32Buffer& rendered_packed, const F32Buffer& rendered_float_rgba, const ByteBuffer& target,
                 U32Buffer& partials, std::uint32_t pixels, std::uint32_t target_channels, std::uint32_t output_mode);

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::vk
