#include "base/gpu/libgpu/cuda/cuda_synchronize.h"

#include <cuda_runtime_api.h>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/cuda/cuda_checks.h"
#include "base/rassert/rassert.h"

namespace gpu::cuda {

void synchronizeCudaContext(const gpu::Context& context) {
    RASSERT(context.type() == gpu::Context::TypeCUDA, context.type());
    ::cuda::checkCudaResult(cudaStreamSynchronize(context.cudaStream()), __LINE__, "cudaStreamSynchronize: ");
}

}  // namespace gpu::cuda
