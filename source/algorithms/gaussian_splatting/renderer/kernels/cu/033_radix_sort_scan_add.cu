// Stage 033: d_counts becomes the output start of digit d in block b: the
// scanned group start plus the counts of the earlier blocks of the group.

#include "algorithms/gaussian_splatting/renderer/kernels/cu/radix_sort_math.h"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_block_scan.cuh"
#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"

namespace k = kestrivan::algorithms::gaussian_splatting::renderer::kernels;

extern "C" __global__ void radix_sort_scan_add_kernel(std::uint32_t num_blocks, const std::uint32_t* reduced,
                                                      std::uint32_t* counts, std::uint32_t groups) {
    __shared__ std::uint32_t warp_totals[8];
    const std::uint32_t t = threadIdx.x;
    const std::uint32_t g = blockIdx.x;
    const std::uint32_t d = g / groups;
    const std::uint32_t j = g % groups;
    std::uint32_t values[k::kRadixKeysPerThread];
    std::uint32_t local = 0U;
    for (std::uint32_t r = 0; r < k::kRadixKeysPerThread; ++r) {
        const std::uint32_t block = j * k::kRadixKeysPerBlock + k::kRadixKeysPerThread * t + r;
        values[r] = block < num_blocks ? counts[d * num_blocks + block] : 0U;
        local += values[r];
    }
    const std::uint32_t inclusive = k::blockInclusiveScan256(local, warp_totals);
    std::uint32_t running = reduced[g] + inclusive - local;
    for (std::uint32_t r = 0; r < k::kRadixKeysPerThread; ++r) {
        const std::uint32_t block = j * k::kRadixKeysPerBlock + k::kRadixKeysPerThread * t + r;
        if (block < num_blocks) {
            counts[d * num_blocks + block] = running;
        }
        running += values[r];
    }
}

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry {

void radixSortScanAdd(CUstream_st* stream, std::uint32_t grid, std::uint32_t num_blocks,
                      const std::uint32_t* reduced, std::uint32_t* counts, std::uint32_t groups) {
    radix_sort_scan_add_kernel<<<grid, 256, 0, stream>>>(num_blocks, reduced, counts, groups);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels::entry
