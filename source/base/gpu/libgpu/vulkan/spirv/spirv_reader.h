#pragma once

// A small SPIR-V reader that answers what the engine asks of its compute
// programs: descriptor bindings (set, binding, kind, access decorations,
// arrayed images, static use by the entry point), the push-constant block
// with its member layout and the entry points with their workgroup sizes.
// The whole module is parsed once at creation; the queries only read it.
//
// The interface follows the C style of the reflection library the engine was
// first written against, so the engine's checks read the same either way.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace avk2 {

enum SpvReflectResult : std::int32_t {
    SPV_REFLECT_RESULT_SUCCESS = 0,
    SPV_REFLECT_RESULT_ERROR_PARSE_FAILED = 1,
    SPV_REFLECT_RESULT_ERROR_NULL_POINTER = 2,
    SPV_REFLECT_RESULT_ERROR_ELEMENT_NOT_FOUND = 3,
    SPV_REFLECT_RESULT_ERROR_COUNT_MISMATCH = 4,
};

// Numbered like VkDescriptorType.
enum SpvReflectDescriptorType : std::uint32_t {
    SPV_REFLECT_DESCRIPTOR_TYPE_SAMPLER = 0,
    SPV_REFLECT_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER = 1,
    SPV_REFLECT_DESCRIPTOR_TYPE_SAMPLED_IMAGE = 2,
    SPV_REFLECT_DESCRIPTOR_TYPE_STORAGE_IMAGE = 3,
    SPV_REFLECT_DESCRIPTOR_TYPE_UNIFORM_TEXEL_BUFFER = 4,
    SPV_REFLECT_DESCRIPTOR_TYPE_STORAGE_TEXEL_BUFFER = 5,
    SPV_REFLECT_DESCRIPTOR_TYPE_UNIFORM_BUFFER = 6,
    SPV_REFLECT_DESCRIPTOR_TYPE_STORAGE_BUFFER = 7,
    SPV_REFLECT_DESCRIPTOR_TYPE_INPUT_ATTACHMENT = 10,
    SPV_REFLECT_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR = 1000150000,
};

// Resource kind flags: a combined image sampler is SAMPLER | SRV.
enum SpvReflectResourceType : std::uint32_t {
    SPV_REFLECT_RESOURCE_FLAG_UNDEFINED = 0,
    SPV_REFLECT_RESOURCE_FLAG_SAMPLER = 1,
    SPV_REFLECT_RESOURCE_FLAG_CBV = 2,
    SPV_REFLECT_RESOURCE_FLAG_SRV = 4,
    SPV_REFLECT_RESOURCE_FLAG_UAV = 8,
};

enum SpvReflectDecorationFlagBits : std::uint32_t {
    SPV_REFLECT_DECORATION_NONE = 0,
    SPV_REFLECT_DECORATION_BLOCK = 1,
    SPV_REFLECT_DECORATION_BUFFER_BLOCK = 2,
    SPV_REFLECT_DECORATION_NON_WRITABLE = 4,
    SPV_REFLECT_DECORATION_NON_READABLE = 8,
};

// Layout of a block or of one of its members. Sizes of runtime arrays count
// as 0; a block's size ends at its last member's end.
struct SpvReflectBlockVariable {
    std::string name;
    std::uint32_t offset = 0;
    std::uint32_t size = 0;
    std::uint32_t decoration_flags = 0;
    std::vector<SpvReflectBlockVariable> members;
};

struct SpvReflectImageTraits {
    std::uint32_t dim = 0;
    std::uint32_t depth = 0;
    std::uint32_t arrayed = 0;
    std::uint32_t ms = 0;
    std::uint32_t sampled = 0;
    std::uint32_t image_format = 0;
};

struct SpvReflectDescriptorBinding {
    std::uint32_t spirv_id = 0;
    std::string name;
    std::uint32_t binding = 0;
    std::uint32_t set = 0;
    SpvReflectDescriptorType descriptor_type = SPV_REFLECT_DESCRIPTOR_TYPE_SAMPLER;
    std::uint32_t resource_type = SPV_REFLECT_RESOURCE_FLAG_UNDEFINED;
    SpvReflectImageTraits image;
    SpvReflectBlockVariable block;
    // Elements of a descriptor array (1 for a single descriptor, 0 for a
    // runtime-sized array).
    std::uint32_t count = 1;
    // Whether code reachable from an entry point touches the variable.
    std::uint32_t accessed = 0;
    std::uint32_t decoration_flags = 0;
};

struct SpvReflectEntryPoint {
    std::string name;
    std::uint32_t id = 0;
    std::uint32_t execution_model = 0;
    struct LocalSize {
        std::uint32_t x = 0;
        std::uint32_t y = 0;
        std::uint32_t z = 0;
    } local_size;
};

struct SpvReflectShaderModule {
    std::vector<SpvReflectEntryPoint> entry_points;
    std::vector<SpvReflectDescriptorBinding> descriptor_bindings;
    std::vector<SpvReflectBlockVariable> push_constant_blocks;
};

// size is in bytes and must be a positive multiple of 4. On failure the
// module is left empty.
SpvReflectResult spvReflectCreateShaderModule(std::size_t size, const std::uint32_t* code,
                                              SpvReflectShaderModule* module);
void spvReflectDestroyShaderModule(SpvReflectShaderModule* module);

// Two-call enumeration: with a null array only the count is written; with an
// array, count must equal the number of elements and the array receives
// pointers into the module.
SpvReflectResult spvReflectEnumerateDescriptorBindings(const SpvReflectShaderModule* module, std::uint32_t* count,
                                                       const SpvReflectDescriptorBinding** bindings);
SpvReflectResult spvReflectEnumeratePushConstantBlocks(const SpvReflectShaderModule* module, std::uint32_t* count,
                                                       const SpvReflectBlockVariable** blocks);

// Null when the module has no entry point of that name.
const SpvReflectEntryPoint* spvReflectGetEntryPoint(const SpvReflectShaderModule* module, const char* name);

// Null, with result set to ELEMENT_NOT_FOUND, when no binding matches.
const SpvReflectDescriptorBinding* spvReflectGetDescriptorBinding(const SpvReflectShaderModule* module,
                                                                  std::uint32_t binding, std::uint32_t set,
                                                                  SpvReflectResult* result);

}  // namespace avk2
