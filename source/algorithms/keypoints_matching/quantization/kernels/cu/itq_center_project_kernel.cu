#include "algorithms/keypoints_matching/quantization/kernels/cu/itq_kernels.h"
#include "algorithms/keypoints_matching/quantization/kernels/cu/itq_kernels_math.h"

// Unmangled, so that the kernel is found by its name in the module.
extern "C" __global__ void itq_center_project_kernel(const float* descriptors, const float* mean,
                                                     const float* components, float* projected, int rows, int dim,
                                                     int bits) {
    const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
    if (i >= rows * bits) {
        return;
    }
    projected[i] = kestrivan::algorithms::itq_kernels::centerProjectElement(descriptors, mean, components, i, dim,
                                                                            bits);
}

namespace kestrivan::algorithms::itq_kernels {

void launchItqCenterProject(const float* descriptors, const float* mean, const float* components, float* projected,
                            int rows, int dim, int bits) {
    if (rows <= 0 || dim <= 0) {
        return;
    }
    const unsigned int blocks = static_cast<unsigned int>((rows * bits + 255) / 256);
    itq_center_project_kernel<<<blocks, 256>>>(descriptors, mean, components, projected, rows, dim, bits);
}

}  // namespace kestrivan::algorithms::itq_kernels
