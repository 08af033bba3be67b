#pragma once

// What the CUDA SIFT tests share to tell a machine with a CUDA device from one
// where the kernels are only compiled. Include only where KESTRIVAN_HAVE_CUDA.

#include <gtest/gtest.h>

#include <cuda_runtime_api.h>

#include <string>

namespace cuda_sift_test {

inline bool hasCudaDevice() {
    int count = 0;
    return cudaGetDeviceCount(&count) == cudaSuccess && count > 0;
}

// The runtime's text for the failure every call meets without a device.
inline std::string noDeviceErrorText() {
    void* pointer = nullptr;
    const cudaError_t error = cudaMalloc(&pointer, 16);
    return cudaGetErrorString(error);
}

}  // namespace cuda_sift_test

#define SKIP_WITH_CUDA_DEVICE()                                                          \
    if (cuda_sift_test::hasCudaDevice()) {                                               \
        GTEST_SKIP() << "checks the path without a CUDA device; this machine has one"; \
    }
