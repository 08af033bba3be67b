#pragma once

// A compute program compiled for one engine: its descriptor set layouts, the
// pipeline layout (with the push-constant range), the compute pipeline and
// the reflection the launch path binds arguments by. Kernels are made only by
// compileComputeKernel, cached per engine, and live as long as the cache or
// an in-flight launch holds them.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"

namespace vk {
enum class DescriptorType;
}  // namespace vk

namespace vk::raii {
class DescriptorSetLayout;
class PipelineLayout;
class Pipeline;
class DescriptorSet;
class CommandBuffer;
}  // namespace vk::raii

namespace gpu {
class WorkSize;
}

namespace avk2 {

class KernelSource;
class ShaderModuleInfo;
class VulkanEngine;

// Set 0 holds the launch arguments, binding i = argument i.
inline constexpr std::uint32_t VK_MAIN_BINDING_SET = 0;
// Set 1, binding 0: the in-shader assertion slot of the launch.
inline constexpr std::uint32_t VK_RASSERT_BINDING_SET = 1;

// Words of an assertion slot: guard, code, line, guard.
inline constexpr std::uint32_t VK_RASSERT_CODE_MAGIC_GUARDS = 0x0E428047U;
inline constexpr std::uint32_t VK_RASSERT_CODE_EMPTY = 0;
inline constexpr std::uint32_t VK_RASSERT_LINE_EMPTY = 0;
inline constexpr std::uint64_t VK_RASSERT_SLOT_BYTES = 16;
inline constexpr std::size_t VK_RASSERT_SLOTS = 2;

// Every device takes at least this many work groups per axis in one dispatch.
inline constexpr std::array<std::uint64_t, 3> WORK_GROUP_COUNT_LIMITS = {0xFFFF, 0xFFFF, 0xFFFF};

class VulkanKernel {
public:
    VulkanKernel();
    // Releases the Vulkan objects first (in field order), then the rest.
    ~VulkanKernel();

    VulkanKernel(const VulkanKernel&) = delete;
    VulkanKernel& operator=(const VulkanKernel&) = delete;

    // Takes over the compiled objects and the reflection, reads the set-0
    // types and accesses and, for programs with the assertion binding,
    // creates the two slot buffers written empty. Needs an active Vulkan
    // context on the calling thread for those buffers.
    void create(std::shared_ptr<vk::raii::DescriptorSetLayout> descriptor_set_layout,
                std::shared_ptr<vk::raii::DescriptorSetLayout> rassert_descriptor_set_layout,
                std::shared_ptr<vk::raii::PipelineLayout> pipeline_layout,
                std::shared_ptr<vk::raii::Pipeline> pipeline, std::shared_ptr<ShaderModuleInfo> shader_module_info);

    bool isImageArrayed(std::uint32_t set, std::uint32_t binding) const;
    bool isRassertUsed() const { return rassert_used_; }

    // Writes the empty slot words into the slot buffer (host to device).
    void resetRassertCode(std::uint64_t slot);
    // Reads the slot back and fails when the program reported an error or a
    // guard word was overwritten.
    void checkRassertCode(std::uint64_t slot);

    std::shared_ptr<vk::raii::DescriptorSetLayout> descriptor_set_layout_;
    std::shared_ptr<vk::raii::DescriptorSetLayout> rassert_descriptor_set_layout_;
    std::shared_ptr<vk::raii::PipelineLayout> pipeline_layout_;
    std::shared_ptr<vk::raii::Pipeline> pipeline_;
    std::shared_ptr<ShaderModuleInfo> shader_module_info_;
    std::string program_name_;
    bool rassert_used_ = false;
    std::array<gpu::shared_device_buffer, VK_RASSERT_SLOTS> rassert_code_and_line_;
    // Set 0, binding 0 first, no gaps: Vulkan descriptor types and reflected
    // accesses (0 read, 1 write, 2 read-write, 3 neither).
    std::vector<std::uint32_t> descriptor_types_;
    std::vector<std::uint32_t> descriptor_accesses_;
};

// Compiles the single program of `source` for `engine`. Slow compilations
// are reported by the caller (the cache's factory).
std::shared_ptr<VulkanKernel> compileComputeKernel(const KernelSource& source,
                                                   const std::shared_ptr<VulkanEngine>& engine);

// Cache keys of a compute source: the program name, and the compiled form.
std::string getComputeCacheFamilyKey(const KernelSource& source);
std::string getComputeCacheVariantKey(const KernelSource& source);

// One descriptor set of `layout` from the engine's descriptor pool; only
// storage buffers, storage images, sampled images and combined image
// samplers are accepted.
// The allocation holds the engine's descriptor-pool lock; freeing the set
// must hold it too.
vk::raii::DescriptorSet allocateDescriptor(VulkanEngine& engine, const vk::raii::DescriptorSetLayout& layout,
                                           const std::vector<vk::DescriptorType>& descriptor_types);
// allocateDescriptor for a launch record: the set is freed under the pool's
// lock on whichever thread drops the last reference.
std::shared_ptr<vk::raii::DescriptorSet> allocateLaunchDescriptor(
    VulkanEngine& engine, const vk::raii::DescriptorSetLayout& layout,
    const std::vector<vk::DescriptorType>& descriptor_types);

// Whether two launches name a common resource.
bool resourceAccessesConflict(const std::vector<ResourceAccess>& first, const std::vector<ResourceAccess>& second);

// Reflected access (0 read, 1 write, 2 read-write, 3 neither) to launch access.
ResourceAccessKind toResourceAccessKind(std::uint32_t reflected_access);

// Fails unless the four words of a slot are an intact, empty slot.
void checkVulkanRassertWords(const std::array<std::uint32_t, 4>& data_code_and_line);

// One dispatch of a subdivided launch: base group and group count per axis.
struct DispatchPiece {
    std::array<std::uint64_t, 3> base;
    std::array<std::uint64_t, 3> count;
};

// Splits the group counts into dispatches of at most WORK_GROUP_COUNT_LIMITS
// groups per axis, evened out per axis; x varies fastest, z slowest.
std::vector<DispatchPiece> subdivideDispatch(const std::array<std::uint64_t, 3>& group_counts);

// Records the pieces of `work_size` into `command_buffer` with base offsets,
// so the program sees the ids of one undivided dispatch.
void dispatchAutoSubdivided(const KernelSource& source, const vk::raii::CommandBuffer& command_buffer,
                            const gpu::WorkSize& work_size);

}  // namespace avk2
