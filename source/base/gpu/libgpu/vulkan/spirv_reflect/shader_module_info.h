#pragma once

// Reflection of the engine's SPIR-V programs: descriptor layout, push-constant
// size and workgroup size are read from the program itself, never described
// by hand. The free functions merge the answers of the modules of one
// program (vertex, fragment, ...).

#include "base/gpu/libgpu/vulkan/spirv/spirv_reader.h"
#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace avk2 {

enum class DescriptorAccess : std::uint32_t {
    ReadOnly = 0,
    WriteOnly = 1,
    ReadWrite = 2,
    Unspecified = 3,
};

// Owns one reflected module; always held through a shared pointer.
class SpvReflectShaderModuleRAII {
public:
    explicit SpvReflectShaderModuleRAII(SpvReflectShaderModule module) : module_(std::move(module)) {}
    virtual ~SpvReflectShaderModuleRAII() { spvReflectDestroyShaderModule(&module_); }

    SpvReflectShaderModuleRAII(const SpvReflectShaderModuleRAII&) = delete;
    SpvReflectShaderModuleRAII& operator=(const SpvReflectShaderModuleRAII&) = delete;

    const SpvReflectShaderModule* get() const { return &module_; }

private:
    SpvReflectShaderModule module_;
};

class ShaderModuleInfo {
public:
    // program_data holds the SPIR-V bytes; program_name is the registered
    // name of the program, shown in messages.
    ShaderModuleInfo(std::span<const unsigned char> program_data, std::string program_name);

    std::uint64_t getPushConstantSize() const;
    std::set<std::uint32_t> getDescriptorsSets() const;
    std::vector<std::optional<vk::DescriptorType>> getDescriptorsTypes(std::uint32_t set) const;
    std::vector<std::optional<DescriptorAccess>> getDescriptorsAccesses(std::uint32_t set) const;
    bool isDescriptorUsed(std::uint32_t set, std::uint32_t binding) const;
    bool isImageArrayed(std::uint32_t set, std::uint32_t binding) const;
    std::vector<std::uint64_t> getGroupSize(const std::string& entry_point_name) const;
    SpvReflectBlockVariable getBindingStructInfo(std::uint32_t set, std::uint32_t binding) const;

    const std::string& programName() const { return program_name_; }

private:

    std::shared_ptr<SpvReflectShaderModuleRAII> shader_module_;
    std::string program_name_;
};

std::uint64_t getMergedPushConstantSize(const std::vector<ShaderModuleInfo>& shaders_module_info);
std::set<std::uint32_t> getMergedDescriptorsSets(const std::vector<ShaderModuleInfo>& shaders_module_info);
std::vector<vk::DescriptorType> getMergedDescriptorsTypes(const std::vector<ShaderModuleInfo>& shaders_module_info,
                                                          std::uint32_t set);
std::vector<DescriptorAccess> getMergedDescriptorsAccesses(const std::vector<ShaderModuleInfo>& shaders_module_info,
                                                           std::uint32_t set);
bool isMergedDescriptorUsed(const std::vector<ShaderModuleInfo>& shaders_module_info, std::uint32_t set,
                            std::uint32_t binding);

std::vector<std::optional<vk::DescriptorType>> mergeDescriptorsTypes(
    const std::vector<std::vector<std::optional<vk::DescriptorType>>>& sets);
std::vector<std::optional<DescriptorAccess>> mergeDescriptorsAccesses(
    const std::vector<std::vector<std::optional<DescriptorAccess>>>& sets);
std::vector<vk::DescriptorType> ensureNoEmptyDescriptorTypes(
    const std::vector<std::optional<vk::DescriptorType>>& descriptor_types);
std::vector<DescriptorAccess> ensureNoEmptyDescriptorAccesses(
    const std::vector<std::optional<DescriptorAccess>>& descriptor_accesses);

}  // namespace avk2
