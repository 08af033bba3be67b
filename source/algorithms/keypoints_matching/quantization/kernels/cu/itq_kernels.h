#pragma once

// Launchers of the stand-alone CUDA ITQ kernels, one kernel per compiled
// container (itq_center_project_kernel.cu, itq_rotate_kernel.cu,
// itq_pack_binary_kernel.cu). 256 threads per block on the default stream of
// the current device; a launch is skipped only under the size conditions
// named below, and nothing else is checked.

namespace kestrivan::algorithms::itq_kernels {

// rows x bits elements; skipped when rows <= 0 or dim <= 0.
void launchItqCenterProject(const float* descriptors, const float* mean, const float* components, float* projected,
                            int rows, int dim, int bits);
// rows x bits elements; skipped when rows <= 0 or bits <= 0.
void launchItqRotate(const float* projected, const float* rotation, float* rotated, int rows, int bits, int block,
                     int block_count);
// One thread per row; skipped when rows <= 0 or bits <= 0.
void launchItqPackBinary(const float* rotated, unsigned char* packed, int rows, int bits);

}  // namespace kestrivan::algorithms::itq_kernels
