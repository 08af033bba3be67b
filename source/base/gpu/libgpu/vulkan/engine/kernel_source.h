#pragma once

// A launchable program: one registered compute program, or the stage
// programs of a raster pipeline in pipeline order. The source is
// engine-independent; compiled kernels and pipelines live in each engine's
// caches.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/gpu/libgpu/vulkan/engine/program_registry.h"

namespace gpu {
class shared_device_buffer;
class shared_device_image;
class WorkSize;
}  // namespace gpu

namespace avk2 {

class VulkanEngine;
class VulkanKernel;

// The push-constant block of one launch: the packed values the program's
// push-constant block declares, copied into the object.
struct PushConstant {
    PushConstant() = default;
    PushConstant(const void* block, std::size_t block_size)
        : bytes(static_cast<const unsigned char*>(block), static_cast<const unsigned char*>(block) + block_size),
          data(bytes.data()),
          size(block_size) {}
    template <typename T>
        requires(std::is_trivially_copyable_v<T> && !std::is_pointer_v<T>)
    explicit PushConstant(const T& block) : PushConstant(&block, sizeof(T)) {}

    PushConstant(const PushConstant& other) : bytes(other.bytes), data(bytes.data()), size(other.size) {}
    PushConstant& operator=(const PushConstant& other) {
        bytes = other.bytes;
        data = bytes.data();
        size = other.size;
        return *this;
    }

    bool isEmpty() const { return size == 0; }

    std::vector<unsigned char> bytes;
    const void* data = nullptr;
    std::uint64_t size = 0;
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

class KernelSource {
public:
    // A compute program; fails unless the source then holds one program.
    explicit KernelSource(const ProgramBinaries& program);
    // Raster stages in pipeline order; the raster pipeline checks them.
    explicit KernelSource(std::vector<const ProgramBinaries*> programs);

    bool isCompute() const { return shaders_programs_.size() == 1; }
    bool isRasterization() const { return shaders_programs_.size() >= 2; }

    const std::string& getProgramName() const;

    // The kernel of this compute source on `engine`: cached per engine,
    // compiled on first use.
    std::shared_ptr<VulkanKernel> getKernel(const std::shared_ptr<VulkanEngine>& engine) const;

    // Records and submits one launch on the engine of the calling thread's
    // active context and returns without waiting for the device. Argument i
    // binds binding i of set 0; the first absent argument ends the list. The
    // work size must be 2D or 3D (fold 1D work with gpu::WorkSize1DTo2D).
    void exec(const PushConstant& push_constant, const gpu::WorkSize& ws,
              const KernelArg& a0 = KernelArg(),
              const KernelArg& a1 = KernelArg(),
              const KernelArg& a2 = KernelArg(),
              const KernelArg& a3 = KernelArg(),
              const KernelArg& a4 = KernelArg(),
              const KernelArg& a5 = KernelArg(),
              const KernelArg& a6 = KernelArg(),
              const KernelArg& a7 = KernelArg(),
              const KernelArg& a8 = KernelArg(),
              const KernelArg& a9 = KernelArg(),
              const KernelArg& a10 = KernelArg(),
              const KernelArg& a11 = KernelArg(),
              const KernelArg& a12 = KernelArg(),
              const KernelArg& a13 = KernelArg(),
              const KernelArg& a14 = KernelArg(),
              const KernelArg& a15 = KernelArg(),
              const KernelArg& a16 = KernelArg(),
              const KernelArg& a17 = KernelArg(),
              const KernelArg& a18 = KernelArg(),
              const KernelArg& a19 = KernelArg(),
              const KernelArg& a20 = KernelArg(),
              const KernelArg& a21 = KernelArg(),
              const KernelArg& a22 = KernelArg(),
              const KernelArg& a23 = KernelArg(),
              const KernelArg& a24 = KernelArg(),
              const KernelArg& a25 = KernelArg(),
              const KernelArg& a26 = KernelArg(),
              const KernelArg& a27 = KernelArg(),
              const KernelArg& a28 = KernelArg(),
              const KernelArg& a29 = KernelArg(),
              const KernelArg& a30 = KernelArg(),
              const KernelArg& a31 = KernelArg(),
              const KernelArg& a32 = KernelArg(),
              const KernelArg& a33 = KernelArg(),
              const KernelArg& a34 = KernelArg(),
              const KernelArg& a35 = KernelArg(),
              const KernelArg& a36 = KernelArg(),
              const KernelArg& a37 = KernelArg(),
              const KernelArg& a38 = KernelArg(),
              const KernelArg& a39 = KernelArg(),
              const KernelArg& a40 = KernelArg());

    std::vector<const ProgramBinaries*> shaders_programs_;
    std::string entry_name_;
    // Phases of the most recent launch through this source, in seconds;
    // written by the launch path only.
    double last_exec_seconds_ = 0.0;
    double last_record_seconds_ = 0.0;
    double last_submit_seconds_ = 0.0;
};

// Launch operations take this many positional arguments; positions not
// given are null arguments.
inline constexpr std::size_t KERNEL_ARGS_MAX = 41;

using KernelArgs = std::array<std::reference_wrapper<const KernelArg>, KERNEL_ARGS_MAX>;

// The leading run of present arguments: collection stops at the first null
// argument, and every later position is ignored.
std::vector<KernelArg> parseArg(const KernelArgs& args);

}  // namespace avk2
