// CUB's device radix pair sort for 32-bit keys (on a given stream, for the
// intersections of renders kept for training) and 64-bit keys (default
// stream, then a device-wide wait, for the multi-GPU merge).

#include <cub/device/device_radix_sort.cuh>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/render_kernel_entry_points.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels {

int cubSortPairsU32TempBytes(std::size_t& bytes, std::uint32_t n, int begin_bit, int end_bit) {
    bytes = 0;
    return static_cast<int>(cub::DeviceRadixSort::SortPairs(nullptr, bytes, static_cast<const std::uint32_t*>(nullptr),
                                                            static_cast<std::uint32_t*>(nullptr),
                                                            static_cast<const std::uint32_t*>(nullptr),
                                                            static_cast<std::uint32_t*>(nullptr), n, begin_bit,
                                                            end_bit));
}

int cubSortPairsU32(void* temporary, std::size_t temporary_bytes, const std::uint32_t* keys_in,
                    std::uint32_t* keys_out, const std::uint32_t* values_in, std::uint32_t* values_out,
                    std::uint32_t n, int begin_bit, int end_bit, CUstream_st* stream) {
    return static_cast<int>(cub::DeviceRadixSort::SortPairs(temporary, temporary_bytes, keys_in, keys_out,
                                                            values_in, values_out, n, begin_bit, end_bit,
                                                            stream));
}

int cubSortPairsU64TempBytes(std::size_t& bytes, std::uint32_t n) {
    bytes = 0;
    return static_cast<int>(cub::DeviceRadixSort::SortPairs(nullptr, bytes, static_cast<const std::uint64_t*>(nullptr),
                                                            static_cast<std::uint64_t*>(nullptr),
                                                            static_cast<const std::uint32_t*>(nullptr),
                                                            static_cast<std::uint32_t*>(nullptr), n, 0, 64));
}

int cubSortPairsU64(void* temporary, std::size_t temporary_bytes, const std::uint64_t* keys_in,
                    std::uint64_t* keys_out, const std::uint32_t* values_in, std::uint32_t* values_out,
                    std::uint32_t n) {
    const cudaError_t sorted =
        cub::DeviceRadixSort::SortPairs(temporary, temporary_bytes, keys_in, keys_out, values_in, values_out, n, 0, 64);
    const cudaError_t synchronized = cudaDeviceSynchronize();
    return static_cast<int>(sorted != cudaSuccess ? sorted : synchronized);
}

}  // namespace kestrivan::algorithms::gaussian_splatting::renderer::kernels
