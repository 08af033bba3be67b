#include "algorithms/keypoints_matching/quantization/kernels/cu/pca_itq_apply_launchers.h"
#include "algorithms/keypoints_matching/quantization/kernels/cu/pca_itq_apply_math.h"

namespace kestrivan::algorithms::cuda_apply {

namespace {

constexpr int kThreads = 256;

__global__ void center_project_kernel(const float* descriptors, const float* mean, const float* components_t,
                                      float* projected, int rows, int descriptor_dim, int block_bits) {
    const int t = static_cast<int>(blockIdx.x) * kThreads + static_cast<int>(threadIdx.x);
    if (t >= rows * block_bits) {
        return;
    }
    projected[t] = centerProjectElement(descriptors, mean, components_t, t, descriptor_dim, block_bits);
}

__global__ void rotate_kernel(const float* projected, const float* rotation, float* rotated, int rows,
                              int block_bits) {
    const int t = static_cast<int>(blockIdx.x) * kThreads + static_cast<int>(threadIdx.x);
    if (t >= rows * block_bits) {
        return;
    }
    rotated[t] = rotateElement(projected, rotation, t, block_bits);
}

__global__ void pack_binary_kernel(const float* rotated, int rows, int block_bits, int bit_offset, int bit_count,
                                   int code_bytes, unsigned char* packed) {
    const int r = static_cast<int>(blockIdx.x) * kThreads + static_cast<int>(threadIdx.x);
    if (r >= rows) {
        return;
    }
    packRow(rotated, r, block_bits, bit_offset, bit_count, code_bytes, packed);
}

// Grid of whole blocks over n threads; the factory keeps n below 2^31 - 255.
unsigned int blocksFor(int n) {
    return static_cast<unsigned int>((n + kThreads - 1) / kThreads);
}

}  // namespace

cudaError_t launchCenterProject(const float* descriptors, const float* mean, const float* components_t,
                                float* projected, int rows, int descriptor_dim, int block_bits) {
    if (rows < 1 || descriptor_dim < 1 || block_bits < 1) {
        return cudaSuccess;
    }
    center_project_kernel<<<blocksFor(rows * block_bits), kThreads>>>(descriptors, mean, components_t, projected,
                                                                       rows, descriptor_dim, block_bits);
    return cudaGetLastError();
}

cudaError_t launchRotate(const float* projected, const float* rotation, float* rotated, int rows, int block_bits) {
    if (rows < 1 || block_bits < 1) {
        return cudaSuccess;
    }
    rotate_kernel<<<blocksFor(rows * block_bits), kThreads>>>(projected, rotation, rotated, rows, block_bits);
    return cudaGetLastError();
}

cudaError_t launchPackBinary(const float* rotated, int rows, int block_bits, int bit_offset, int bit_count,
                             int code_bytes, unsigned char* packed) {
    if (rows < 1 || block_bits < 1 || bit_count < 1 || code_bytes < 1) {
        return cudaSuccess;
    }
    pack_binary_kernel<<<blocksFor(rows), kThreads>>>(rotated, rows, block_bits, bit_offset, bit_count, code_bytes,
                                                      packed);
    return cudaGetLastError();
}

}  // namespace kestrivan::algorithms::cuda_apply
