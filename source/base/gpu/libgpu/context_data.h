#pragma once

// The state of one GPU context, shared by all handles of it. Kept apart from
// context.h because it pulls in the CUDA runtime's headers.

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/gpu/libgpu/context.h"

#if KESTRIVAN_HAVE_CUDA
#include <cuda_runtime_api.h>
#endif

namespace gpu {

struct Context::Data {
    Data() = default;
    // Teardown: releases what the first activation created; never throws.
    ~Data();
    Data(const Data&) = delete;
    Data& operator=(const Data&) = delete;

    std::int32_t type = TypeUndefined;
    std::int32_t cuda_device = 0;
    CUctx_st* cuda_context = nullptr;
    CUstream_st* cuda_stream = nullptr;
    _cl_device_id* cl_device = nullptr;
    std::shared_ptr<ocl::OpenCLEngine> cl_engine;
    std::uint64_t vk_device_id = 0;
    std::shared_ptr<avk2::VulkanEngine> vk_engine;
    bool vk_validation_layers = false;
    bool memory_guards = false;
    bool memory_guards_checks_after_kernels = false;
    bool initialized = false;
    std::int32_t cuda_context_mode = CudaContextCreate;
#if KESTRIVAN_HAVE_CUDA
    cudaDeviceProp cuda_properties{};
#endif
    // Threads that have this data active; counted in debug builds only, to
    // catch a teardown while another thread still has it active.
    std::atomic<int> active_threads{0};
};

}  // namespace gpu
