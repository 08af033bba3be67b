#include "algorithms/gaussian_splatting/trainer/gaussian_splat_compaction_workspace.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <limits>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting {

namespace {

constexpr std::uint32_t kBorrowChunkRowLimit = 65536U;
constexpr std::size_t kSubviewAlignment = 64U;

std::size_t checkedFloatBytes(std::size_t number) {
    RASSERT(number <= std::numeric_limits<size_t>::max() / sizeof(float), number, sizeof(float));
    return number * sizeof(float);
}

}  // namespace

std::uint64_t compactionParameterBytesPerRow(std::uint32_t sh_lanes) {
    return 56U + 4ULL * sh_lanes;
}

std::uint64_t compactionMomentBytesPerRow(std::uint32_t sh_lanes, std::uint32_t coefficients,
                                          bool all_bfloat16_moments) {
    return all_bfloat16_moments ? 46U + 6ULL * coefficients : 92U + 4ULL * sh_lanes;
}

void GaussianSplatCompactionWorkspace::preallocate(std::uint32_t maximum_rows, std::uint32_t num_coefficients,
                                                   std::uint32_t requested_chunk_rows,
                                                   GaussianSplatVramMode vram_mode,
                                                   const gpu::shared_device_buffer* borrowed_state_scratch) {
    RASSERT(maximum_rows > 0U && num_coefficients > 0U && requested_chunk_rows > 0U, maximum_rows,
            num_coefficients, requested_chunk_rows);
    const std::uint32_t bounded_chunk = std::min(requested_chunk_rows, maximum_rows);
    RASSERT(isValidGaussianSplatVramMode(vram_mode), static_cast<unsigned>(vram_mode));
    const std::uint32_t sh_lanes = gaussianSplatShStorageLanes(vram_mode, num_coefficients);
    RASSERT(sh_lanes <= std::numeric_limits<std::size_t>::max() / bounded_chunk, sh_lanes, bounded_chunk);
    const bool all_bf16 = gaussianSplatUsesAllBfloat16Moments(vram_mode);

    const std::size_t blocks = (static_cast<std::size_t>(maximum_rows) + 255U) / 256U;
    destination_index.resizeN(maximum_rows);
    block_sums.resizeN(blocks);
    block_offsets.resizeN(blocks);

    const std::uint64_t state_bytes_per_row = compactionParameterBytesPerRow(sh_lanes) +
                                              compactionMomentBytesPerRow(sh_lanes, num_coefficients, all_bf16);
    const std::uint64_t borrow_rows = std::min(maximum_rows, kBorrowChunkRowLimit);
    const bool borrow = borrowed_state_scratch != nullptr && bounded_chunk <= kBorrowChunkRowLimit &&
                        borrowed_state_scratch->size() >= borrow_rows * state_bytes_per_row + 1024U;
    // A view of an earlier lender must not survive as "dedicated" storage
    // just because its size matches.
    const bool was_borrowed = borrowed;
    borrowed = borrow;

    std::size_t offset = 0;
    const auto place = [&](gpu::shared_device_buffer& buffer, std::size_t bytes) {
        if (!borrow) {
            if (was_borrowed) {
                buffer.reset();
            }
            buffer.resize(bytes);
            return;
        }
        offset = (offset + kSubviewAlignment - 1U) / kSubviewAlignment * kSubviewAlignment;
        RASSERT(offset <= borrowed_state_scratch->size() && bytes <= borrowed_state_scratch->size() - offset,
                offset, bytes, borrowed_state_scratch->size());
        buffer = gpu::shared_device_buffer(*borrowed_state_scratch, offset);
        offset += bytes;
    };
    const std::size_t chunk = bounded_chunk;
    place(transform_scratch, checkedFloatBytes(chunk * 10U));
    place(sh_scratch, checkedFloatBytes(chunk * sh_lanes));
    place(opacity_scratch, checkedFloatBytes(chunk));
    if (all_bf16) {
        for (auto& buffer : float_moment_scratch) {
            buffer = gpu::shared_device_buffer_typed<float>();
        }
        const std::array<std::size_t, 6> lanes{10U, 10U, 3U * static_cast<std::size_t>(num_coefficients), 1U, 1U,
                                                1U};
        for (std::size_t k = 0; k < 6U; ++k) {
            place(bf16_moment_scratch[k], chunk * lanes[k] * 2U);
        }
    } else {
        for (auto& buffer : bf16_moment_scratch) {
            buffer = gpu::shared_device_buffer_typed<std::uint16_t>();
        }
        const std::array<std::size_t, 6> lanes{10U, 10U, sh_lanes, 1U, 1U, 1U};
        for (std::size_t k = 0; k < 6U; ++k) {
            place(float_moment_scratch[k], checkedFloatBytes(chunk * lanes[k]));
        }
    }
    for (auto& buffer : refine_statistic_scratch) {
        place(buffer, checkedFloatBytes(chunk));
    }
    std::printf(
        "[COMPACTION-STATE-SCRATCH] borrowed=%d storage=%s view_bytes=%zu capacity_bytes=%zu "
        "lifetime=after_adam_and_fisher_readback\n",
        borrow ? 1 : 0, borrow ? "transform_gradient_fisher" : "dedicated", borrow ? offset : std::size_t{0},
        borrowed_state_scratch != nullptr ? borrowed_state_scratch->size() : std::size_t{0});

    row_capacity = maximum_rows;
    chunk_rows = bounded_chunk;
    coefficient_count = num_coefficients;
    sh_storage_lanes = sh_lanes;

    RASSERT(state_bytes_per_row <= std::numeric_limits<std::uint64_t>::max() / maximum_rows, state_bytes_per_row,
            maximum_rows);
    const double mib = 1024.0 * 1024.0;
    std::printf(
        "[COMPACTION-WORKSPACE-PREALLOC] maximum_rows=%u chunk_rows=%u num_coefficients=%u sh_storage_lanes=%u "
        "moment_storage=%s mapping_mib=%.3f scratch_mib=%.3f avoided_full_copy_mib=%.3f order=ascending_chunks "
        "stable_destination_le_source=1 allocation=before_loop\n",
        maximum_rows, bounded_chunk, num_coefficients, sh_lanes, all_bf16 ? "bf16" : "fp32",
        static_cast<double>((static_cast<std::uint64_t>(maximum_rows) + 2U * blocks) * 4U) / mib,
        static_cast<double>(bounded_chunk) * static_cast<double>(state_bytes_per_row) / mib,
        static_cast<double>(maximum_rows) * static_cast<double>(state_bytes_per_row) / mib);
    std::fflush(stdout);
}

void resizeFloatDeviceBuffer(gpu::shared_device_buffer& buffer, std::size_t number) {
    buffer.resize(checkedFloatBytes(number));
}

void uploadFloatDeviceBuffer(gpu::shared_device_buffer& buffer, const float* host, std::size_t number) {
    buffer.write(host, checkedFloatBytes(number));
}

void downloadFloatDeviceBuffer(const gpu::shared_device_buffer& buffer, float* host, std::size_t number,
                               std::size_t element_offset) {
    const std::size_t bytes = checkedFloatBytes(number);
    RASSERT(element_offset <= static_cast<size_t>(std::numeric_limits<ptrdiff_t>::max()) / sizeof(float),
            element_offset, sizeof(float));
    buffer.read(host, bytes, static_cast<std::ptrdiff_t>(element_offset * sizeof(float)));
}

}  // namespace kestrivan::algorithms::gaussian_splatting
