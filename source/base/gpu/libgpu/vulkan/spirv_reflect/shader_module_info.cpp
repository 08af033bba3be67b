#include "base/gpu/libgpu/vulkan/spirv_reflect/shader_module_info.h"

#include "base/rassert/rassert.h"

#include <algorithm>
#include <cstdint>

namespace avk2 {

ShaderModuleInfo::ShaderModuleInfo(std::span<const unsigned char> program_data, std::string program_name) {
    SpvReflectShaderModule shader_module;
    RASSERT_SITE(653627099007097ULL,
                 spvReflectCreateShaderModule(program_data.size(), (const uint32_t*) program_data.data(), &shader_module) == SPV_REFLECT_RESULT_SUCCESS);
    shader_module_ = std::make_shared<SpvReflectShaderModuleRAII>(std::move(shader_module));
    program_name_ = std::move(program_name);
}

std::uint64_t ShaderModuleInfo::getPushConstantSize() const {
    uint32_t push_constants_count = 0;
    RASSERT_SITE(35132421321312ULL,
                 spvReflectEnumeratePushConstantBlocks(shader_module_->get(), &push_constants_count, nullptr) == SPV_REFLECT_RESULT_SUCCESS);
    RASSERT_SITE(898610934351210ULL, push_constants_count <= 1);
    if (push_constants_count == 0) {
        return 0;
    }
    std::vector<const SpvReflectBlockVariable*> push_constants(push_constants_count);
    RASSERT_SITE(35132421321312ULL,
                 spvReflectEnumeratePushConstantBlocks(shader_module_->get(), &push_constants_count, push_constants.data()) == SPV_REFLECT_RESULT_SUCCESS);
    return push_constants[0]->size;
}

std::set<std::uint32_t> ShaderModuleInfo::getDescriptorsSets() const {
    uint32_t bindings_count = 0;
    RASSERT_SITE(456621351241234ULL,
                 spvReflectEnumerateDescriptorBindings(shader_module_->get(), &bindings_count, nullptr) == SPV_REFLECT_RESULT_SUCCESS);
    std::vector<const SpvReflectDescriptorBinding*> descriptor_bindings(bindings_count);
    RASSERT_SITE(7621351241234ULL,
                 spvReflectEnumerateDescriptorBindings(shader_module_->get(), &bindings_count, descriptor_bindings.data()) == SPV_REFLECT_RESULT_SUCCESS);
    std::set<std::uint32_t> sets;
    for (const SpvReflectDescriptorBinding* binding : descriptor_bindings) {
        sets.insert(binding->set);
    }
    return sets;
}

std::vector<std::optional<vk::DescriptorType>> ShaderModuleInfo::getDescriptorsTypes(std::uint32_t set) const {
    uint32_t bindings_count = 0;
    RASSERT_SITE(4566213512416234ULL,
                 spvReflectEnumerateDescriptorBindings(shader_module_->get(), &bindings_count, nullptr) == SPV_REFLECT_RESULT_SUCCESS);
    std::vector<const SpvReflectDescriptorBinding*> descriptor_bindings(bindings_count);
    RASSERT_SITE(76213571241234ULL,
                 spvReflectEnumerateDescriptorBindings(shader_module_->get(), &bindings_count, descriptor_bindings.data()) == SPV_REFLECT_RESULT_SUCCESS);

    // Two variables on one slot would make the layout ambiguous, whichever
    // set is asked for.
    for (std::size_t i = 0; i < descriptor_bindings.size(); ++i) {
        for (std::size_t j = i + 1; j < descriptor_bindings.size(); ++j) {
            RASSERT_SITE(202605231616000001ULL,
                         descriptor_bindings[i]->binding != descriptor_bindings[j]->binding || descriptor_bindings[i]->set != descriptor_bindings[j]->set,
                         "Two descriptors with the same binding=" + std::to_string(descriptor_bindings[i]->binding) +
                             " and set=" + std::to_string(descriptor_bindings[i]->set) +
                             " found, kernel=" + program_name_);
        }
    }

    std::size_t size = 0;
    for (const SpvReflectDescriptorBinding* binding : descriptor_bindings) {
        if (binding->set == set) {
            size = std::max<std::size_t>(size, std::size_t(binding->binding) + 1);
        }
    }
    std::vector<std::optional<vk::DescriptorType>> descriptor_types(size);
    for (const SpvReflectDescriptorBinding* binding : descriptor_bindings) {
        if (binding->set != set) {
            continue;
        }
        switch (binding->descriptor_type) {
        case SPV_REFLECT_DESCRIPTOR_TYPE_STORAGE_BUFFER:
            descriptor_types[binding->binding] = vk::DescriptorType::eStorageBuffer;
            break;
        case SPV_REFLECT_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER:
            descriptor_types[binding->binding] = vk::DescriptorType::eCombinedImageSampler;
            break;
        case SPV_REFLECT_DESCRIPTOR_TYPE_STORAGE_IMAGE:
            descriptor_types[binding->binding] = vk::DescriptorType::eStorageImage;
            break;
        default:
            RASSERT_SITE(202605231551000001ULL, false,
                         "unsupported descriptor type " +
                             std::to_string(static_cast<std::uint32_t>(binding->descriptor_type)));
        }
    }
    return descriptor_types;
}

std::vector<std::optional<DescriptorAccess>> ShaderModuleInfo::getDescriptorsAccesses(std::uint32_t set) const {
    uint32_t bindings_count = 0;
    RASSERT_SITE(2026031517112900001ULL,
                 spvReflectEnumerateDescriptorBindings(shader_module_->get(), &bindings_count, nullptr) == SPV_REFLECT_RESULT_SUCCESS);
    std::vector<const SpvReflectDescriptorBinding*> descriptor_bindings(bindings_count);
    RASSERT_SITE(2026031517112900002ULL,
                 spvReflectEnumerateDescriptorBindings(shader_module_->get(), &bindings_count, descriptor_bindings.data()) == SPV_REFLECT_RESULT_SUCCESS);

    std::size_t size = 0;
    for (const SpvReflectDescriptorBinding* binding : descriptor_bindings) {
        if (binding->set == set) {
            size = std::max<std::size_t>(size, std::size_t(binding->binding) + 1);
        }
    }
    std::vector<std::optional<DescriptorAccess>> descriptor_accesses(size);
    for (const SpvReflectDescriptorBinding* binding : descriptor_bindings) {
        if (binding->set != set) {
            continue;
        }
        const bool non_writable = (binding->decoration_flags & SPV_REFLECT_DECORATION_NON_WRITABLE) != 0;
        const bool non_readable = (binding->decoration_flags & SPV_REFLECT_DECORATION_NON_READABLE) != 0;
        DescriptorAccess access;
        if (binding->resource_type == SPV_REFLECT_RESOURCE_FLAG_SRV) {
            access = DescriptorAccess::ReadOnly;  // sampled: cannot be written at all
        } else if (non_writable && !non_readable) {
            access = DescriptorAccess::ReadOnly;
        } else if (non_readable && !non_writable) {
            access = DescriptorAccess::WriteOnly;
        } else if (!non_readable && !non_writable) {
            access = DescriptorAccess::ReadWrite;
        } else {
            access = DescriptorAccess::Unspecified;
        }
        descriptor_accesses[binding->binding] = access;
    }
    return descriptor_accesses;
}

bool ShaderModuleInfo::isDescriptorUsed(std::uint32_t set, std::uint32_t binding) const {
    uint32_t bindings_count = 0;
    RASSERT_SITE(4566213512241234ULL,
                 spvReflectEnumerateDescriptorBindings(shader_module_->get(), &bindings_count, nullptr) == SPV_REFLECT_RESULT_SUCCESS);
    std::vector<const SpvReflectDescriptorBinding*> descriptor_bindings(bindings_count);
    RASSERT_SITE(76213512541234ULL,
                 spvReflectEnumerateDescriptorBindings(shader_module_->get(), &bindings_count, descriptor_bindings.data()) == SPV_REFLECT_RESULT_SUCCESS);
    bool binding_found = false;
    bool used = false;
    for (const SpvReflectDescriptorBinding* b : descriptor_bindings) {
        if (b->set == set && b->binding == binding) {
            RASSERT_SITE(114893068ULL, !binding_found);
            binding_found = true;
            used = b->accessed != 0;
        }
    }
    return used;
}

bool ShaderModuleInfo::isImageArrayed(std::uint32_t set, std::uint32_t binding) const {
    uint32_t bindings_count = 0;
    RASSERT_SITE(4566213512241234ULL,
                 spvReflectEnumerateDescriptorBindings(shader_module_->get(), &bindings_count, nullptr) == SPV_REFLECT_RESULT_SUCCESS);
    std::vector<const SpvReflectDescriptorBinding*> descriptor_bindings(bindings_count);
    RASSERT_SITE(76213512541234ULL,
                 spvReflectEnumerateDescriptorBindings(shader_module_->get(), &bindings_count, descriptor_bindings.data()) == SPV_REFLECT_RESULT_SUCCESS);
    bool binding_found = false;
    bool arrayed = false;
    for (const SpvReflectDescriptorBinding* b : descriptor_bindings) {
        if (b->set == set && b->binding == binding) {
            RASSERT_SITE(114893062ULL, !binding_found);
            binding_found = true;
            arrayed = b->image.arrayed != 0;
        }
    }
    RASSERT_SITE(134934522ULL, binding_found);
    return arrayed;
}

std::vector<std::uint64_t> ShaderModuleInfo::getGroupSize(const std::string& entry_point_name) const {
    const SpvReflectEntryPoint* entry_point = spvReflectGetEntryPoint(shader_module_->get(), entry_point_name.c_str());
    RASSERT_SITE(987708471186706ULL, entry_point != nullptr);
    return {entry_point->local_size.x, entry_point->local_size.y, entry_point->local_size.z};
}

SpvReflectBlockVariable ShaderModuleInfo::getBindingStructInfo(std::uint32_t set, std::uint32_t binding) const {
    SpvReflectResult result_code = SPV_REFLECT_RESULT_SUCCESS;
    const SpvReflectDescriptorBinding* descriptor_binding =
        spvReflectGetDescriptorBinding(shader_module_->get(), binding, set, &result_code);
    RASSERT_SITE(353734049ULL, result_code == SPV_REFLECT_RESULT_SUCCESS);
    RASSERT_SITE(937169278ULL, descriptor_binding);
    return descriptor_binding->block;
}

std::uint64_t getMergedPushConstantSize(const std::vector<ShaderModuleInfo>& shaders_module_info) {
    RASSERT_SITE(4561536324ULL, shaders_module_info.size() >= 1);
    std::uint64_t merged_size = 0;
    for (const ShaderModuleInfo& info : shaders_module_info) {
        const std::uint64_t size = info.getPushConstantSize();
        if (size == 0) {
            continue;
        }
        if (merged_size == 0) {
            merged_size = size;
        }
        RASSERT_SITE(492551747ULL, merged_size == size);
    }
    return merged_size;
}

std::set<std::uint32_t> getMergedDescriptorsSets(const std::vector<ShaderModuleInfo>& shaders_module_info) {
    RASSERT_SITE(992635631ULL, shaders_module_info.size() >= 1);
    std::set<std::uint32_t> sets;
    for (const ShaderModuleInfo& info : shaders_module_info) {
        const std::set<std::uint32_t> module_sets = info.getDescriptorsSets();
        sets.insert(module_sets.begin(), module_sets.end());
    }
    return sets;
}

std::vector<std::optional<vk::DescriptorType>> mergeDescriptorsTypes(
    const std::vector<std::vector<std::optional<vk::DescriptorType>>>& sets) {
    std::size_t size = 0;
    for (const auto& table : sets) {
        size = std::max(size, table.size());
    }
    std::vector<std::optional<vk::DescriptorType>> descriptor_types(size);
    for (std::size_t k = 0; k < sets.size(); ++k) {
        for (std::size_t binding = 0; binding < sets[k].size(); ++binding) {
            if (!sets[k][binding]) {
                continue;
            }
            if (!descriptor_types[binding]) {
                descriptor_types[binding] = sets[k][binding];
            }
            RASSERT_SITE(317745798ULL, *descriptor_types[binding] == *sets[k][binding]);
        }
    }
    return descriptor_types;
}

std::vector<std::optional<DescriptorAccess>> mergeDescriptorsAccesses(
    const std::vector<std::vector<std::optional<DescriptorAccess>>>& sets) {
    std::size_t size = 0;
    for (const auto& table : sets) {
        size = std::max(size, table.size());
    }
    std::vector<std::optional<DescriptorAccess>> descriptor_accesses(size);
    for (const auto& table : sets) {
        for (std::size_t binding = 0; binding < table.size(); ++binding) {
            if (!table[binding]) {
                continue;
            }
            std::optional<DescriptorAccess>& slot = descriptor_accesses[binding];
            const DescriptorAccess value = *table[binding];
            if (!slot) {
                slot = value;
            } else if (*slot != value) {
                slot = (*slot == DescriptorAccess::Unspecified || value == DescriptorAccess::Unspecified)
                           ? DescriptorAccess::Unspecified
                           : DescriptorAccess::ReadWrite;
            }
        }
    }
    return descriptor_accesses;
}

std::vector<vk::DescriptorType> ensureNoEmptyDescriptorTypes(
    const std::vector<std::optional<vk::DescriptorType>>& descriptor_types) {
    std::vector<vk::DescriptorType> result;
    result.reserve(descriptor_types.size());
    for (std::size_t i = 0; i < descriptor_types.size(); ++i) {
        RASSERT_SITE(637730197ULL, descriptor_types[i].has_value());
        result.push_back(*descriptor_types[i]);
    }
    return result;
}

std::vector<DescriptorAccess> ensureNoEmptyDescriptorAccesses(
    const std::vector<std::optional<DescriptorAccess>>& descriptor_accesses) {
    std::vector<DescriptorAccess> result;
    result.reserve(descriptor_accesses.size());
    for (std::size_t i = 0; i < descriptor_accesses.size(); ++i) {
        RASSERT_SITE(2026031517112900006ULL, descriptor_accesses[i].has_value());
        result.push_back(*descriptor_accesses[i]);
    }
    return result;
}

std::vector<vk::DescriptorType> getMergedDescriptorsTypes(const std::vector<ShaderModuleInfo>& shaders_module_info,
                                                          std::uint32_t set) {
    RASSERT_SITE(456555054ULL, shaders_module_info.size() >= 1);
    std::vector<std::vector<std::optional<vk::DescriptorType>>> tables;
    for (const ShaderModuleInfo& info : shaders_module_info) {
        tables.push_back(info.getDescriptorsTypes(set));
    }
    return ensureNoEmptyDescriptorTypes(mergeDescriptorsTypes(tables));
}

std::vector<DescriptorAccess> getMergedDescriptorsAccesses(const std::vector<ShaderModuleInfo>& shaders_module_info,
                                                           std::uint32_t set) {
    RASSERT_SITE(2026031517112900005ULL, shaders_module_info.size() >= 1);
    std::vector<std::vector<std::optional<DescriptorAccess>>> tables;
    for (const ShaderModuleInfo& info : shaders_module_info) {
        tables.push_back(info.getDescriptorsAccesses(set));
    }
    return ensureNoEmptyDescriptorAccesses(mergeDescriptorsAccesses(tables));
}

bool isMergedDescriptorUsed(const std::vector<ShaderModuleInfo>& shaders_module_info, std::uint32_t set,
                            std::uint32_t binding) {
    for (const ShaderModuleInfo& info : shaders_module_info) {
        if (info.isDescriptorUsed(set, binding)) {
            return true;
        }
    }
    return false;
}

}  // namespace avk2
