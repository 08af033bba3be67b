#include "algorithms/keypoints_matching/quantization/kernels/cu/itq_kernels.h"
#include "algorithms/keypoints_matching/quantization/kernels/cu/itq_kernels_math.h"

// One thread per row; each owns its row's bytes, so no atomics.
extern "C" __global__ void itq_pack_binary_kernel(const float* rotated, unsigned char* packed, int rows, int bits) {
    const int r = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (r >= rows) {
        return;
    }
    kestrivan::algorithms::itq_kernels::packRow(rotated, packed, r, bits);
}

namespace kestrivan::algorithms::itq_kernels {

void launchItqPackBinary(const float* rotated, unsigned char* packed, int rows, int bits) {
    if (rows <= 0 || bits <= 0) {
        return;
    }
    const unsigned int blocks = static_cast<unsigned int>((rows + 255) / 256);
    itq_pack_binary_kernel<<<blocks, 256>>>(rotated, packed, rows, bits);
}

}  // namespace kestrivan::algorithms::itq_kernels
