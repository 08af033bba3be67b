#pragma once

#include <cstdint>

namespace kestrivan::base::gpu {

// The GPU back end that a piece of work runs on. The numbers are what
// settings store and logs print, so they never change.
enum class GpuExecutionApi : std::int32_t {
    Cuda = 0,
    Vulkan = 1,
};

// The name diagnostics lines print for the back end ("cuda", "vulkan").
constexpr const char* gpuExecutionApiName(GpuExecutionApi api) {
    switch (api) {
        case GpuExecutionApi::Cuda:
            return "cuda";
        case GpuExecutionApi::Vulkan:
            return "vulkan";
    }
    return "invalid";
}

}  // namespace kestrivan::base::gpu
