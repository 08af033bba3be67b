#pragma once

// Waiting for the queued work of one CUDA context.

namespace gpu {
class Context;
}

namespace gpu::cuda {

// Blocks until the context's stream is idle; an error of the queued work
// surfaces here as a cuda_exception. The context must be a CUDA context.
void synchronizeCudaContext(const gpu::Context& context);

}  // namespace gpu::cuda
