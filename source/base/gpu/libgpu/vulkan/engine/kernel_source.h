#pragma once

// A launchable program: one registered compute program, or the stage
// programs of a raster pipeline in pipeline order. The source is
// engine-independent; compiled kernels and pipelines live in each engine's
// caches.

#include <array>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/gpu/libgpu/vulkan/engine/program_registry.h"

namespace gpu {
class shared_device_buffer;
class shared_device_image;
}  // namespace gpu

namespace avk2 {

class KernelSource {
public:
    // A compute program; fails unless the source then holds one program.
    explicit KernelSource(const ProgramBinaries& program);
    // Raster stages in pipeline order; the raster pipeline checks them.
    explicit KernelSource(std::vector<const ProgramBinaries*> programs);

    bool isCompute() const { return shaders_programs_.size() == 1; }
    bool isRasterization() const { return shaders_programs_.size() >= 2; }

    const std::string& getProgramName() const;

    std::vector<const ProgramBinaries*> shaders_programs_;
    std::string entry_name_;
    // Phases of the most recent launch through this source, in seconds;
    // written by the launch path only.
    double last_exec_seconds_ = 0.0;
    double last_record_seconds_ = 0.0;
    double last_submit_seconds_ = 0.0;
};

// One launch argument. It refers to a buffer or an image without holding a
// reference, so the object must outlive the launch call.
struct KernelArg {
    KernelArg() = default;
    KernelArg(const gpu::shared_device_buffer& buffer_arg) : is_null(false), buffer(&buffer_arg) {}
    KernelArg(const gpu::shared_device_image& image_arg) : is_null(false), image(&image_arg) {}

    bool is_null = true;
    const gpu::shared_device_buffer* buffer = nullptr;
    const gpu::shared_device_image* image = nullptr;
};

// Launch operations take this many positional arguments; positions not
// given are null arguments.
inline constexpr std::size_t KERNEL_ARGS_MAX = 41;

using KernelArgs = std::array<std::reference_wrapper<const KernelArg>, KERNEL_ARGS_MAX>;

// The leading run of present arguments: collection stops at the first null
// argument, and every later position is ignored.
std::vector<KernelArg> parseArg(const KernelArgs& args);

}  // namespace avk2
