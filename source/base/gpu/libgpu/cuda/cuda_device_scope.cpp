#include "base/gpu/libgpu/cuda/cuda_device_scope.h"

#include <cuda_runtime_api.h>

#include <cstdio>

#include "base/gpu/libgpu/cuda/cuda_checks.h"
#include "base/rassert/rassert.h"

namespace cuda {

CudaDeviceScope::CudaDeviceScope(int device_id) : device_id_(device_id) {
    int device_count = 0;
    checkCudaResult(static_cast<int>(cudaGetDeviceCount(&device_count)), __LINE__, "cudaGetDeviceCount: ");
    RASSERT(device_id >= 0 && device_id < device_count, device_id, device_count);
    checkCudaResult(static_cast<int>(cudaGetDevice(&previous_device_)), __LINE__, "cudaGetDevice: ");
    if (previous_device_ != device_id) {
        checkCudaResult(static_cast<int>(cudaSetDevice(device_id)), __LINE__, "cudaSetDevice: ");
        switched_ = true;
    }
}

CudaDeviceScope::~CudaDeviceScope() {
    if (!switched_) {
        return;
    }
    const cudaError_t result = cudaSetDevice(previous_device_);
    if (result != cudaSuccess) {
        std::fprintf(stderr, "[CUDA-MULTI-GPU] device_restore_failed device=%d cuda_error=%d\n", device_id_,
                     static_cast<int>(result));
    }
}

}  // namespace cuda
