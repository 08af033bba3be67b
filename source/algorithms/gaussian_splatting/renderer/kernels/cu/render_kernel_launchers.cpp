#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_launchers.h"

#include <limits>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/prefix_sum_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/radix_sort_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"
#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/cuda/cuda_checks.h"
#include "base/rassert/rassert.h"

// The check sits in each launcher so that it reports the launcher's name.
#define KESTRIVAN_ACTIVE_CUDA_CONTEXT(context) \
    const gpu::Context context;                \
    RASSERT(context.type() == gpu::Context::TypeCUDA, context.type())

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels {

namespace {

constexpr std::uint32_t kThreads = 256;

std::uint32_t blocksFor(std::uint64_t work, std::uint64_t per_block) {
    return static_cast<std::uint32_t>((work + per_block - 1U) / per_block);
}

// A buffer of no element is passed to the kernels as absent.
template <typename T>
T* pointerOrNull(const gpu::shared_device_buffer_typed<T>& buffer) {
    return buffer.number() == 0U ? nullptr : buffer.cuptr();
}

} // namespace

void init(U32Buffer& global_from_compact_gid, F32Buffer& depths, U32Buffer& num_visible, U32Buffer& num_tiles_hit,
          U32Buffer& total_tiles_hit, F32Buffer& normalized_radius, std::uint32_t n, bool sort_all) {
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    RASSERT(total_tiles_hit.number() >= kTotalTilesHitWords, total_tiles_hit.number());
    entry::init(context.cudaStream(), blocksFor(n, kThreads), pointerOrNull(global_from_compact_gid),
                pointerOrNull(depths), num_visible.cuptr(), pointerOrNull(num_tiles_hit), total_tiles_hit.cuptr(),
                pointerOrNull(normalized_radius), n, sort_all ? 1U : 0U);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void floatBitsToU32(const F32Buffer& input, U32Buffer& output, std::uint32_t n) {
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    RASSERT(input.number() >= n, input.number(), n);
    RASSERT(output.number() >= n, output.number(), n);
    entry::floatBitsToU32(context.cudaStream(), blocksFor(n, kThreads), pointerOrNull(input), pointerOrNull(output),
                          n);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void projectForward(const F32Buffer& transforms, const F32Buffer& raw_opacities, U32Buffer& global_from_compact_gid,
                    F32Buffer& depths, U32Buffer& num_visible, U32Buffer& num_tiles_hit, U32Buffer& total_tiles_hit,
                    F32Buffer& normalized_radius, const RenderUniforms& uniforms) {
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    const std::uint32_t n = uniforms.data[slot::kSplatCountOrBackgroundR];
    entry::projectForward(context.cudaStream(), blocksFor(n, kThreads), pointerOrNull(transforms),
                          pointerOrNull(raw_opacities), pointerOrNull(global_from_compact_gid), pointerOrNull(depths),
                          pointerOrNull(num_visible), pointerOrNull(num_tiles_hit), pointerOrNull(total_tiles_hit),
                          pointerOrNull(normalized_radius), uniforms);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void radixSortCount(std::uint32_t n, const U32Buffer& keys, U32Buffer& counts, std::uint32_t shift) {
    RASSERT(n > 0);
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    const std::uint32_t blocks = radixBlockCount(n);
    entry::radixSortCount(context.cudaStream(), blocks, n, keys.cuptr(), counts.cuptr(), shift, blocks);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void radixSortReduce(std::uint32_t n, const U32Buffer& counts, U32Buffer& reduced) {
    RASSERT(n > 0);
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    const std::uint32_t blocks = radixBlockCount(n);
    const std::uint32_t groups = radixReduceGroupCount(blocks);
    entry::radixSortReduce(context.cudaStream(), kRadixDigits * groups, blocks, counts.cuptr(), reduced.cuptr(),
                           groups);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void radixSortScan(std::uint32_t n, U32Buffer& reduced) {
    RASSERT(n > 0);
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    const std::uint32_t groups = radixReduceGroupCount(radixBlockCount(n));
    entry::radixSortScan(context.cudaStream(), kRadixDigits * groups, reduced.cuptr());
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void radixSortScanAdd(std::uint32_t n, const U32Buffer& reduced, U32Buffer& counts) {
    RASSERT(n > 0);
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    const std::uint32_t blocks = radixBlockCount(n);
    const std::uint32_t groups = radixReduceGroupCount(blocks);
    entry::radixSortScanAdd(context.cudaStream(), kRadixDigits * groups, blocks, reduced.cuptr(), counts.cuptr(),
                            groups);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void radixSortScatter(std::uint32_t n, const U32Buffer& keys_in, const U32Buffer& values_in, const U32Buffer& counts,
                      U32Buffer& keys_out, U32Buffer& values_out, std::uint32_t shift) {
    RASSERT(n > 0);
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    const std::uint32_t blocks = radixBlockCount(n);
    entry::radixSortScatter(context.cudaStream(), blocks, n, keys_in.cuptr(), values_in.cuptr(), counts.cuptr(),
                            keys_out.cuptr(), values_out.cuptr(), shift, blocks);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void gatherU32(const U32Buffer& values, const U32Buffer& indices, U32Buffer& out, std::uint32_t n) {
    RASSERT(n > 0);
    RASSERT(values.number() > 0u, "gatherU32: values buffer is empty n=", n);
    RASSERT(indices.number() >= static_cast<std::size_t>(n), "gatherU32: indices buffer too small: number()=",
            indices.number(), n);
    RASSERT(out.number() >= static_cast<std::size_t>(n), out.number(), n);
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    entry::gatherU32(context.cudaStream(), blocksFor(n, kThreads), values.cuptr(), values.number(), indices.cuptr(),
                     out.cuptr(), n);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void gatherF32(const F32Buffer& values, const U32Buffer& indices, F32Buffer& out, std::uint32_t n) {
    RASSERT(n > 0);
    RASSERT(values.number() > 0u && values.number() <= std::numeric_limits<std::uint32_t>::max() &&
                indices.number() >= static_cast<std::size_t>(n) && out.number() >= static_cast<std::size_t>(n),
            values.number(), indices.number(), out.number(), n);
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    entry::gatherF32(context.cudaStream(), blocksFor(n, kThreads), values.cuptr(), values.number(), indices.cuptr(),
                     out.cuptr(), n);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void prefixSumScan(const U32Buffer& input, U32Buffer& output, std::uint32_t input_len) {
    RASSERT(input_len > 0);
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    entry::prefixSumScan(context.cudaStream(), blocksFor(input_len, kPrefixSumBlock), input.cuptr(), output.cuptr(),
                         input_len);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void prefixSumScanSums(const U32Buffer& input, std::uint32_t input_len, U32Buffer& output, std::uint32_t output_len) {
    RASSERT(input_len > 0);
    RASSERT(output_len > 0);
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    entry::prefixSumScanSums(context.cudaStream(), blocksFor(output_len, kPrefixSumBlock), input.cuptr(), input_len,
                             output.cuptr(), output_len);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void prefixSumAddScannedSums(const U32Buffer& sums, U32Buffer& output, std::uint32_t output_len) {
    RASSERT(output_len > 0);
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    entry::prefixSumAddScannedSums(context.cudaStream(), blocksFor(output_len, kThreads), sums.cuptr(),
                                   output.cuptr(), output_len);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void iotaU32(U32Buffer& output, std::uint32_t n) {
    if (n == 0U) {
        return;
    }
    RASSERT(output.number() >= n, output.number(), n);
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    entry::iotaU32(context.cudaStream(), blocksFor(n, kThreads), output.cuptr(), n);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void projectVisibleDegree3(const F32Buffer& transforms, const F32Buffer& sh_coeffs, const F32Buffer& raw_opacities,
                           const U32Buffer& global_from_compact_gid, F32Buffer& projected,
                           const RenderUniforms& uniforms) {
    const std::uint32_t num_visible = uniforms.data[slot::kAntialiasOrVisibleOrBackgroundB];
    RASSERT(num_visible > 0);
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    entry::projectVisibleDegree3(context.cudaStream(), blocksFor(num_visible, kThreads), transforms.cuptr(),
                                 sh_coeffs.cuptr(), raw_opacities.cuptr(), global_from_compact_gid.cuptr(),
                                 projected.cuptr(), uniforms);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void mapGaussians(const F32Buffer& projected, const U32Buffer& cumulative_counts, U32Buffer& tile_id_from_isect,
                  U32Buffer& compact_gid_from_isect, const RenderUniforms& uniforms) {
    const std::uint32_t num_visible = uniforms.data[slot::kAntialiasOrVisibleOrBackgroundB];
    RASSERT(num_visible > 0);
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    entry::mapGaussians(context.cudaStream(), blocksFor(num_visible, kThreads), projected.cuptr(),
                        cumulative_counts.cuptr(), tile_id_from_isect.cuptr(), compact_gid_from_isect.cuptr(),
                        uniforms);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void clearU32(U32Buffer& buffer, std::uint32_t n) {
    if (n == 0U) {
        return;
    }
    RASSERT(buffer.number() >= n, buffer.number(), n);
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    entry::clearU32(context.cudaStream(), blocksFor(n, 4U * kThreads), buffer.cuptr(), n);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void getTileOffsets(const U32Buffer& tile_id_from_isect, U32Buffer& tile_offsets, std::uint32_t n,
                    std::uint32_t tile_count) {
    if (n == 0U) {
        return;
    }
    RASSERT(tile_id_from_isect.number() >= n && tile_offsets.number() >= 2U * static_cast<std::size_t>(tile_count),
            tile_id_from_isect.number(), n, tile_offsets.number(), tile_count);
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    entry::getTileOffsets(context.cudaStream(), blocksFor(n, 8U * kThreads), tile_id_from_isect.cuptr(),
                          tile_offsets.cuptr(), n, tile_count);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

void rasterize(const U32Buffer& compact_gid_from_isect, const U32Buffer& tile_offsets, const F32Buffer& projected,
               U32Buffer& out_img_packed, F32Buffer& out_img_f32, const U32Buffer& /*global_from_compact_gid*/,
               const F32Buffer& /*normalized_radius*/, std::uint32_t num_tiles, const RenderUniforms& uniforms,
               const F32Buffer& depth_per_visible, F32Buffer& out_depth, std::uint32_t effective_begin,
               std::uint32_t effective_end) {
    RASSERT(num_tiles > 0);
    const bool explicit_end = effective_end != 0U;
    if (!explicit_end) {
        effective_end = num_tiles;
    }
    RASSERT(effective_end > effective_begin, effective_begin, effective_end);
    if (explicit_end) {
        RASSERT(effective_end <= num_tiles, effective_end, num_tiles);
    }
    KESTRIVAN_ACTIVE_CUDA_CONTEXT(context);
    entry::rasterize(context.cudaStream(), effective_end - effective_begin, pointerOrNull(compact_gid_from_isect),
                     tile_offsets.cuptr(), pointerOrNull(projected), pointerOrNull(out_img_packed),
                     pointerOrNull(out_img_f32), num_tiles, uniforms, pointerOrNull(depth_per_visible),
                     pointerOrNull(out_depth), effective_begin, effective_end);
    cuda::synchronizeAfterLaunch(context.cudaStream(), __LINE__);
}

} // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels
