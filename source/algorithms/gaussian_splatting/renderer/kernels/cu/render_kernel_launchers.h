#pragma once

// Checked launchers of the CUDA render kernels, one per kernel, named as the
// runtime checks report them. Each checks its arguments and that the calling
// thread's active gpu::Context is a CUDA context (the caller activates the
// right one; there is no other way to pick a device), queues its kernel on
// that context's stream with blocks of 256 threads, and checks the launch
// (cuda::synchronizeAfterLaunch: with KESTRIVAN_CUDA_LAUNCH_SYNC exactly "1"
// every launcher waits for its kernel). Otherwise nothing waits: a caller
// that reads results on the host copies on the same stream.

#include <cstdint>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_uniforms.h"
#include "base/gpu/libgpu/shared_device_buffer.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels {

using U32Buffer = gpu::shared_device_buffer_typed<std::uint32_t>;
using F32Buffer = gpu::shared_device_buffer_typed<float>;

// Words of total_tiles_hit: the running total and the flag that it wrapped.
inline constexpr std::size_t kTotalTilesHitWords = 2;

// 010: counters and per-splat outputs cleared (total_tiles_hit holds two words).
void init(U32Buffer& global_from_compact_gid, F32Buffer& depths, U32Buffer& num_visible, U32Buffer& num_tiles_hit,
          U32Buffer& total_tiles_hit, F32Buffer& normalized_radius, std::uint32_t n, bool sort_all);
// 010: bit patterns of n floats.
void floatBitsToU32(const F32Buffer& input, U32Buffer& output, std::uint32_t n);
// 020: over slot 28 splats.
void projectForward(const F32Buffer& transforms, const F32Buffer& raw_opacities, U32Buffer& global_from_compact_gid,
                    F32Buffer& depths, U32Buffer& num_visible, U32Buffer& num_tiles_hit, U32Buffer& total_tiles_hit,
                    F32Buffer& normalized_radius, const RenderUniforms& uniforms);
// 030-034: the five kernels of one radix pass over n pairs.
void radixSortCount(std::uint32_t n, const U32Buffer& keys, U32Buffer& counts, std::uint32_t shift);
void radixSortReduce(std::uint32_t n, const U32Buffer& counts, U32Buffer& reduced);
void radixSortScan(std::uint32_t n, U32Buffer& reduced);
void radixSortScanAdd(std::uint32_t n, const U32Buffer& reduced, U32Buffer& counts);
void radixSortScatter(std::uint32_t n, const U32Buffer& keys_in, const U32Buffer& values_in, const U32Buffer& counts,
                      U32Buffer& keys_out, U32Buffer& values_out, std::uint32_t shift);
// 040, 041: out[i] = values[indices[i]] (0 past the values).
void gatherU32(const U32Buffer& values, const U32Buffer& indices, U32Buffer& out, std::uint32_t n);
void gatherF32(const F32Buffer& values, const U32Buffer& indices, F32Buffer& out, std::uint32_t n);
// 050-052: the inclusive prefix sum in blocks of 256 and its levels of sums.
void prefixSumScan(const U32Buffer& input, U32Buffer& output, std::uint32_t input_len);
void prefixSumScanSums(const U32Buffer& input, std::uint32_t input_len, U32Buffer& output, std::uint32_t output_len);
void prefixSumAddScannedSums(const U32Buffer& sums, U32Buffer& output, std::uint32_t output_len);
// 055: output[i] = i; n = 0 launches nothing.
void iotaU32(U32Buffer& output, std::uint32_t n);
// 060: slot 30 visible splats, slot 29 degree | packed << 8.
void projectVisibleDegree3(const F32Buffer& transforms, const F32Buffer& sh_coeffs, const F32Buffer& raw_opacities,
                           const U32Buffer& global_from_compact_gid, F32Buffer& projected,
                           const RenderUniforms& uniforms);
// 070: slot 30 visible splats, slot 31 trust flag, slots 26-27 tile grid.
void mapGaussians(const F32Buffer& projected, const U32Buffer& cumulative_counts, U32Buffer& tile_id_from_isect,
                  U32Buffer& compact_gid_from_isect, const RenderUniforms& uniforms);
// 090: zeroes n words; n = 0 launches nothing.
void clearU32(U32Buffer& buffer, std::uint32_t n);
// 100: tile runs of n sorted intersections; n = 0 launches nothing.
void getTileOffsets(const U32Buffer& tile_id_from_isect, U32Buffer& tile_offsets, std::uint32_t n,
                    std::uint32_t tile_count);
// 110: tiles [effective_begin, effective_end) (end 0: all). A depth buffer
// of no element switches the depth output off. global_from_compact_gid and
// normalized_radius are accepted for the callers' symmetry and not read.
void rasterize(const U32Buffer& compact_gid_from_isect, const U32Buffer& tile_offsets, const F32Buffer& projected,
               U32Buffer& out_img_packed, F32Buffer& out_img_f32, const U32Buffer& global_from_compact_gid,
               const F32Buffer& normalized_radius, std::uint32_t num_tiles, const RenderUniforms& uniforms,
               const F32Buffer& depth_per_visible, F32Buffer& out_depth, std::uint32_t effective_begin,
               std::uint32_t effective_end);

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels
