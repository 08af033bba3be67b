#pragma once

// Everything the in-place row compaction needs, allocated once before the
// training loop for the largest row count it will see: the destination map
// and the block scan of the survivors, and chunk-sized scratch for the
// parameters, the Adam moments and the refine statistics. The compaction
// walks the rows in ascending chunks and a survivor never moves up, so a
// chunk staged in scratch can be written back without overwriting rows that
// are still to be read. The scratch may be carved out of a buffer that is
// idle at compaction time instead of being allocated.
//
// Also the checked float transfers of a device buffer that refinement uses.

#include <array>
#include <cstdint>
#include <vector>

#include "algorithms/gaussian_splatting/gaussian_splat_vram_mode.h"
#include "base/gpu/libgpu/shared_device_buffer.h"

namespace kestrivan::algorithms::gaussian_splatting {

// Bytes of one row's parameters (transform 40, opacity 4, three refine
// statistics 12, the SH lanes) and of its Adam moments.
std::uint64_t compactionParameterBytesPerRow(std::uint32_t sh_lanes);
std::uint64_t compactionMomentBytesPerRow(std::uint32_t sh_lanes, std::uint32_t coefficients,
                                          bool all_bfloat16_moments);

struct GaussianSplatCompactionWorkspace {
    std::uint32_t row_capacity = 0;
    std::uint32_t chunk_rows = 0;
    std::uint32_t coefficient_count = 0;
    std::uint32_t sh_storage_lanes = 0;
    gpu::shared_device_buffer_typed<std::uint32_t> destination_index;
    gpu::shared_device_buffer_typed<std::uint32_t> block_sums;
    gpu::shared_device_buffer_typed<std::uint32_t> block_offsets;
    gpu::shared_device_buffer_typed<float> transform_scratch;
    gpu::shared_device_buffer_typed<float> sh_scratch;
    gpu::shared_device_buffer_typed<float> opacity_scratch;
    // m1/m2 transforms, m1/m2 SH, m1/m2 opacity: float or bfloat16, never both.
    std::array<gpu::shared_device_buffer_typed<float>, 6> float_moment_scratch;
    std::array<gpu::shared_device_buffer_typed<std::uint16_t>, 6> bf16_moment_scratch;
    // Refine gradient, visibility, maximum radius.
    std::array<gpu::shared_device_buffer_typed<float>, 3> refine_statistic_scratch;
    bool borrowed = false;

    // borrowed_state_scratch may be null; it is used only when the chunk is
    // at most 65,536 rows and it holds min(maximum_rows, 65,536) rows of
    // state plus 1 KiB.
    void preallocate(std::uint32_t maximum_rows, std::uint32_t num_coefficients, std::uint32_t requested_chunk_rows,
                     GaussianSplatVramMode vram_mode, const gpu::shared_device_buffer* borrowed_state_scratch);
};

void resizeFloatDeviceBuffer(gpu::shared_device_buffer& buffer, std::size_t number);
void uploadFloatDeviceBuffer(gpu::shared_device_buffer& buffer, const float* host, std::size_t number);
void downloadFloatDeviceBuffer(const gpu::shared_device_buffer& buffer, float* host, std::size_t number,
                               std::size_t element_offset);

}  // namespace kestrivan::algorithms::gaussian_splatting
