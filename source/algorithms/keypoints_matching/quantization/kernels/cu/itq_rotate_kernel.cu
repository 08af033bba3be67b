#include "algorithms/keypoints_matching/quantization/kernels/cu/itq_kernels.h"
#include "algorithms/keypoints_matching/quantization/kernels/cu/itq_kernels_math.h"

// block_count is part of the kernel's signature but not needed: the block of
// an element follows from its column.
extern "C" __global__ void itq_rotate_kernel(const float* projected, const float* rotation, float* rotated, int rows,
                                             int bits, int block, int /*block_count*/) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= rows * bits) {
        return;
    }
    rotated[i] = kestrivan::algorithms::itq_kernels::rotateElement(projected, rotation, i, bits, block);
}

namespace kestrivan::algorithms::itq_kernels {

void launchItqRotate(const float* projected, const float* rotation, float* rotated, int rows, int bits, int block,
                     int block_count) {
    if (rows <= 0 || bits <= 0) {
        return;
    }
    const unsigned int blocks = static_cast<unsigned int>((rows * bits + 255) / 256);
    itq_rotate_kernel<<<blocks, 256>>>(projected, rotation, rotated, rows, bits, block, block_count);
}

}  // namespace kestrivan::algorithms::itq_kernels
