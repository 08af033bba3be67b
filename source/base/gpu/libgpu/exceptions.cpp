#include "base/gpu/libgpu/exceptions.h"

// Out-of-line destructors anchor each class's virtual table in this unit.

namespace gpu {

gpu_exception::~gpu_exception() = default;
gpu_bad_alloc::~gpu_bad_alloc() = default;

void raiseFailure(const std::string& file, int line, const std::string& message) {
    std::string text = "Failure at " + file + ":" + std::to_string(line);
    if (!message.empty()) {
        text += ": " + message;
    }
    throw gpu_exception(text);
}

}  // namespace gpu

namespace cuda {

cuda_exception::~cuda_exception() = default;
cuda_bad_alloc::~cuda_bad_alloc() = default;

}  // namespace cuda

namespace ocl {

ocl_exception::~ocl_exception() = default;
ocl_bad_alloc::~ocl_bad_alloc() = default;

}  // namespace ocl

namespace avk2 {

vk_exception::~vk_exception() = default;
vk_bad_alloc::~vk_bad_alloc() = default;

}  // namespace avk2
