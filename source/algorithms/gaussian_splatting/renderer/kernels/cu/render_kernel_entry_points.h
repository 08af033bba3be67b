#pragma once

// The raw entry points of the render kernel units: each queues its kernel on
// a stream with the given grid of 256-thread blocks (and the dynamic shared
// memory its unit needs) and returns at once, without checking anything.
// The checked launchers (render_kernel_launchers.h) are the only callers;
// this header stays plain C++17 so that the device units can include it.

#include <cstddef>
#include <cstdint>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_uniforms.h"

struct CUstream_st;

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

// 010_init
void init(CUstream_st* stream, std::uint32_t grid, std::uint32_t* global_from_compact_gid, float* depths,
          std::uint32_t* num_visible, std::uint32_t* num_tiles_hit, std::uint32_t* total_tiles_hit,
          float* normalized_radius, std::uint32_t n, std::uint32_t sort_all);
void floatBitsToU32(CUstream_st* stream, std::uint32_t grid, const float* input, std::uint32_t* output,
                    std::uint32_t n);
// 020_project_forward
void projectForward(CUstream_st* stream, std::uint32_t grid, const float* transforms, const float* raw_opacities,
                    std::uint32_t* global_from_compact_gid, float* depths, std::uint32_t* num_visible,
                    std::uint32_t* num_tiles_hit, std::uint32_t* total_tiles_hit, float* normalized_radius,
                    const RenderUniforms& uniforms);
// 030-034: one radix pass.
void radixSortCount(CUstream_st* stream, std::uint32_t grid, std::uint32_t n, const std::uint32_t* keys,
                    std::uint32_t* counts, std::uint32_t shift, std::uint32_t num_blocks);
void radixSortReduce(CUstream_st* stream, std::uint32_t grid, std::uint32_t num_blocks,
                     const std::uint32_t* counts, std::uint32_t* reduced, std::uint32_t groups);
void radixSortScan(CUstream_st* stream, std::uint32_t count, std::uint32_t* reduced);
void radixSortScanAdd(CUstream_st* stream, std::uint32_t grid, std::uint32_t num_blocks,
                      const std::uint32_t* reduced, std::uint32_t* counts, std::uint32_t groups);
void radixSortScatter(CUstream_st* stream, std::uint32_t grid, std::uint32_t n, const std::uint32_t* keys_in,
                      const std::uint32_t* values_in, const std::uint32_t* counts, std::uint32_t* keys_out,
                      std::uint32_t* values_out, std::uint32_t shift, std::uint32_t num_blocks);
// 040, 041
void gatherU32(CUstream_st* stream, std::uint32_t grid, const std::uint32_t* values, std::size_t values_count,
               const std::uint32_t* indices, std::uint32_t* out, std::uint32_t n);
void gatherF32(CUstream_st* stream, std::uint32_t grid, const float* values, std::size_t values_count,
               const std::uint32_t* indices, float* out, std::uint32_t n);
// 050-052
void prefixSumScan(CUstream_st* stream, std::uint32_t grid, const std::uint32_t* input, std::uint32_t* output,
                   std::uint32_t input_len);
void prefixSumScanSums(CUstream_st* stream, std::uint32_t grid, const std::uint32_t* input,
                       std::uint32_t input_len, std::uint32_t* output, std::uint32_t output_len);
void prefixSumAddScannedSums(CUstream_st* stream, std::uint32_t grid, const std::uint32_t* sums,
                             std::uint32_t* output, std::uint32_t output_len);
// 055
void iotaU32(CUstream_st* stream, std::uint32_t grid, std::uint32_t* output, std::uint32_t n);
// 060
void projectVisibleDegree3(CUstream_st* stream, std::uint32_t grid, const float* transforms,
                           const float* sh_coeffs, const float* raw_opacities,
                           const std::uint32_t* global_from_compact_gid, float* projected,
                           const RenderUniforms& uniforms);
// 070
void mapGaussians(CUstream_st* stream, std::uint32_t grid, const float* projected,
                  const std::uint32_t* cumulative_counts, std::uint32_t* tile_id_from_isect,
                  std::uint32_t* compact_gid_from_isect, const RenderUniforms& uniforms);
// 090
void clearU32(CUstream_st* stream, std::uint32_t grid, std::uint32_t* buffer, std::uint32_t n);
// 100
void getTileOffsets(CUstream_st* stream, std::uint32_t grid, const std::uint32_t* tile_id_from_isect,
                    std::uint32_t* tile_offsets, std::uint32_t n, std::uint32_t tile_count);
// 110
void rasterize(CUstream_st* stream, std::uint32_t grid, const std::uint32_t* compact_gid_from_isect,
               const std::uint32_t* tile_offsets, const float* projected, std::uint32_t* out_img_packed,
               float* out_img_f32, std::uint32_t num_tiles, const RenderUniforms& uniforms,
               const float* depth_per_visible, float* out_depth, std::uint32_t effective_begin,
               std::uint32_t effective_end);

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry

// CUB's radix pair sort (unit w0106_cub_sort_wrapper); each returns the CUDA
// error code of the call and never throws.
namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels {

int cubSortPairsU32TempBytes(std::size_t& bytes, std::uint32_t n, int begin_bit, int end_bit);
int cubSortPairsU32(void* temporary, std::size_t temporary_bytes, const std::uint32_t* keys_in,
                    std::uint32_t* keys_out, const std::uint32_t* values_in, std::uint32_t* values_out,
                    std::uint32_t n, int begin_bit, int end_bit, CUstream_st* stream);
int cubSortPairsU64TempBytes(std::size_t& bytes, std::uint32_t n);
// Sorts on the default stream, then waits for the whole device.
int cubSortPairsU64(void* temporary, std::size_t temporary_bytes, const std::uint64_t* keys_in,
                    std::uint64_t* keys_out, const std::uint32_t* values_in, std::uint32_t* values_out,
                    std::uint32_t n);

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels
