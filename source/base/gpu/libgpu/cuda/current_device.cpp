#include "base/gpu/libgpu/cuda/current_device.h"

#include <cuda_runtime_api.h>

#include "base/gpu/libgpu/cuda/cuda_checks.h"

namespace cuda {

int currentDeviceOrdinal() {
    int device = 0;
    checkCudaResult(static_cast<int>(cudaGetDevice(&device)), __LINE__, "cudaGetDevice: ");
    return device;
}

}  // namespace cuda
