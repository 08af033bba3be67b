#pragma once

#include <cstdint>

namespace kestrivan::base::gpu {

// The GPU back end that a piece of work runs on. The numbers are what
// settings store and logs print, so they never change.
enum class GpuExecutionApi : std::int32_t {
    Cuda = 0,
    Vulkan = 1,
};

}  // namespace kestrivan::base::gpu
