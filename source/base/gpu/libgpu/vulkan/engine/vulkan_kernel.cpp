#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/vulkan/engine/vulkan_kernel.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <mutex>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/spirv_reflect/shader_module_info.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/math/numeric.h"
#include "base/rassert/rassert.h"

namespace avk2 {

namespace {

constexpr std::array<std::uint32_t, 4> kEmptyRassertSlot = {VK_RASSERT_CODE_MAGIC_GUARDS, VK_RASSERT_CODE_EMPTY,
                                                            VK_RASSERT_LINE_EMPTY, VK_RASSERT_CODE_MAGIC_GUARDS};

// Subgroups of exactly 32 with full subgroups, only where the device lets
// the pipeline ask for it.
bool requestsSubgroupSize32(std::uint64_t group_size_x, const VulkanEngine& engine) {
    constexpr std::uint32_t kSubgroupSize = 32;
    if (group_size_x % kSubgroupSize != 0 || !engine.device_info_.hasExtension("VK_EXT_subgroup_size_control")) {
        return false;
    }
    const vk::raii::PhysicalDevice& physical_device = engine.getPhysicalDevice();
    const auto features = physical_device.getFeatures2<vk::PhysicalDeviceFeatures2,
                                                       vk::PhysicalDeviceSubgroupSizeControlFeaturesEXT>();
    const auto& control_features = features.get<vk::PhysicalDeviceSubgroupSizeControlFeaturesEXT>();
    if (!control_features.subgroupSizeControl || !control_features.computeFullSubgroups) {
        return false;
    }
    const auto properties = physical_device.getProperties2<vk::PhysicalDeviceProperties2,
                                                           vk::PhysicalDeviceSubgroupSizeControlPropertiesEXT>();
    const auto& control_properties = properties.get<vk::PhysicalDeviceSubgroupSizeControlPropertiesEXT>();
    return (control_properties.requiredSubgroupSizeStages & vk::ShaderStageFlagBits::eCompute) &&
           control_properties.minSubgroupSize <= kSubgroupSize && control_properties.maxSubgroupSize >= kSubgroupSize;
}

std::shared_ptr<vk::raii::DescriptorSetLayout> createSetLayout(
    const vk::raii::Device& device, const std::vector<vk::DescriptorSetLayoutBinding>& bindings) {
    const vk::DescriptorSetLayout layout = vk::Device(*device).createDescriptorSetLayout(
        vk::DescriptorSetLayoutCreateInfo({}, bindings), nullptr, *device.getDispatcher());
    return std::make_shared<vk::raii::DescriptorSetLayout>(device, static_cast<VkDescriptorSetLayout>(layout));
}

}  // namespace

VulkanKernel::VulkanKernel() = default;

VulkanKernel::~VulkanKernel() {
    descriptor_set_layout_.reset();
    rassert_descriptor_set_layout_.reset();
    pipeline_layout_.reset();
    pipeline_.reset();
    shader_module_info_.reset();
}

void VulkanKernel::create(std::shared_ptr<vk::raii::DescriptorSetLayout> descriptor_set_layout,
                          std::shared_ptr<vk::raii::DescriptorSetLayout> rassert_descriptor_set_layout,
                          std::shared_ptr<vk::raii::PipelineLayout> pipeline_layout,
                          std::shared_ptr<vk::raii::Pipeline> pipeline,
                          std::shared_ptr<ShaderModuleInfo> shader_module_info) {
    descriptor_set_layout_ = std::move(descriptor_set_layout);
    rassert_descriptor_set_layout_ = std::move(rassert_descriptor_set_layout);
    pipeline_layout_ = std::move(pipeline_layout);
    pipeline_ = std::move(pipeline);
    shader_module_info_ = std::move(shader_module_info);

    descriptor_types_.clear();
    for (const vk::DescriptorType type :
         ensureNoEmptyDescriptorTypes(shader_module_info_->getDescriptorsTypes(VK_MAIN_BINDING_SET))) {
        descriptor_types_.push_back(static_cast<std::uint32_t>(type));
    }
    descriptor_accesses_.clear();
    for (const DescriptorAccess access :
         ensureNoEmptyDescriptorAccesses(shader_module_info_->getDescriptorsAccesses(VK_MAIN_BINDING_SET))) {
        descriptor_accesses_.push_back(static_cast<std::uint32_t>(access));
    }

    rassert_used_ = shader_module_info_->isDescriptorUsed(VK_RASSERT_BINDING_SET, 0);
    if (rassert_used_) {
        gpu::Context context;
        RASSERT(context.type() == gpu::Context::TypeVulkan);
        for (std::size_t slot = 0; slot < rassert_code_and_line_.size(); ++slot) {
            rassert_code_and_line_[slot].resize(VK_RASSERT_SLOT_BYTES);
            rassert_code_and_line_[slot].write(kEmptyRassertSlot.data(), VK_RASSERT_SLOT_BYTES);
        }
    }
}

bool VulkanKernel::isImageArrayed(std::uint32_t set, std::uint32_t binding) const {
    return shader_module_info_->isImageArrayed(set, binding);
}

void VulkanKernel::resetRassertCode(std::uint64_t slot) {
    RASSERT(isRassertUsed());
    RASSERT(slot < rassert_code_and_line_.size(), slot, rassert_code_and_line_.size());
    rassert_code_and_line_[slot].write(kEmptyRassertSlot.data(), VK_RASSERT_SLOT_BYTES);
}

void VulkanKernel::checkRassertCode(std::uint64_t slot) {
    RASSERT(isRassertUsed());
    RASSERT(slot < rassert_code_and_line_.size(), slot, rassert_code_and_line_.size());
    // Prefilled with words that fail the guard check, should the read leave
    // them untouched.
    std::array<std::uint32_t, 4> data_code_and_line = {0, 0xef, 17, 0};
    rassert_code_and_line_[slot].read(data_code_and_line.data(), VK_RASSERT_SLOT_BYTES);
    checkVulkanRassertWords(data_code_and_line);
}

void checkVulkanRassertWords(const std::array<std::uint32_t, 4>& data_code_and_line) {
    RASSERT(data_code_and_line[0] == VK_RASSERT_CODE_MAGIC_GUARDS);
    RASSERT(data_code_and_line[3] == VK_RASSERT_CODE_MAGIC_GUARDS);
    const std::uint32_t code = data_code_and_line[1];
    const std::uint32_t line = data_code_and_line[2];
    if (code != VK_RASSERT_CODE_EMPTY || line != VK_RASSERT_LINE_EMPTY) {
        const std::string message = "Vulkan kernel detected error on GPU with code=" + std::to_string(code) +
                                    " at kernel line=" + std::to_string(line);
        RASSERT(code == VK_RASSERT_CODE_EMPTY && line == VK_RASSERT_LINE_EMPTY, message);
    }
}

std::shared_ptr<VulkanKernel> compileComputeKernel(const KernelSource& source,
                                                   const std::shared_ptr<VulkanEngine>& engine) {
    RASSERT(source.isCompute());
    const ProgramBinaries* compute_program = source.shaders_programs_.front();
    RASSERT(compute_program->isProgramNameEndsWith("_comp"));

    const ProgramBinary& binary = compute_program->getBinary();
    auto shader_module_info = std::make_shared<ShaderModuleInfo>(
        std::span<const unsigned char>(static_cast<const unsigned char*>(binary.data()), binary.size()),
        compute_program->name());
    vk::raii::ShaderModule shader_module = createShaderModule(engine, *compute_program, nullptr);

    const std::vector<std::uint64_t> group_size = shader_module_info->getGroupSize(source.entry_name_);
    const bool subgroup_size_32 = requestsSubgroupSize32(group_size.at(0), *engine);

    const std::set<std::uint32_t> descriptors_sets = shader_module_info->getDescriptorsSets();
    if (descriptors_sets.count(VK_MAIN_BINDING_SET) == 0) {
        const std::string message =
            "No main descriptors set=" + std::to_string(VK_MAIN_BINDING_SET) + " for kernel layout found";
        RASSERT(descriptors_sets.count(VK_MAIN_BINDING_SET) > 0, message);
    }
    const std::vector<vk::DescriptorType> descriptor_types =
        ensureNoEmptyDescriptorTypes(shader_module_info->getDescriptorsTypes(VK_MAIN_BINDING_SET));

    const vk::raii::Device& device = engine->getDevice();
    std::vector<vk::DescriptorSetLayoutBinding> main_bindings;
    main_bindings.reserve(descriptor_types.size());
    for (std::uint32_t binding = 0; binding < descriptor_types.size(); ++binding) {
        main_bindings.emplace_back(binding, descriptor_types[binding], 1, vk::ShaderStageFlagBits::eCompute);
    }
    auto main_layout = createSetLayout(device, main_bindings);
    auto rassert_layout = createSetLayout(
        device, {vk::DescriptorSetLayoutBinding(0, vk::DescriptorType::eStorageBuffer, 1,
                                                vk::ShaderStageFlagBits::eCompute)});

    const std::array<vk::DescriptorSetLayout, 2> set_layouts = {**main_layout, **rassert_layout};
    const std::uint64_t push_constant_size = shader_module_info->getPushConstantSize();
    // A layout above the device limit is invalid Vulkan that some drivers
    // accept silently; refuse it here with the sizes instead.
    const std::uint32_t push_limit = engine->device().max_push_constants_size;
    RASSERT(push_constant_size <= push_limit,
            "Vulkan program " + compute_program->name() + " declares a push-constant block of " +
                std::to_string(push_constant_size) + " bytes, above the device limit of " +
                std::to_string(push_limit) + " bytes");
    const vk::PushConstantRange push_constant_range(vk::ShaderStageFlagBits::eCompute, 0,
                                                    narrowCast<std::uint32_t>(push_constant_size));
    vk::PipelineLayoutCreateInfo pipeline_layout_info({}, set_layouts);
    if (push_constant_size > 0) {
        pipeline_layout_info.setPushConstantRanges(push_constant_range);
    }
    const vk::PipelineLayout plain_pipeline_layout =
        vk::Device(*device).createPipelineLayout(pipeline_layout_info, nullptr, *device.getDispatcher());
    auto pipeline_layout =
        std::make_shared<vk::raii::PipelineLayout>(device, static_cast<VkPipelineLayout>(plain_pipeline_layout));

    auto kernel = std::make_shared<VulkanKernel>();
    kernel->program_name_ = compute_program->name();

    vk::PipelineShaderStageRequiredSubgroupSizeCreateInfoEXT required_subgroup_size(32);
    vk::PipelineShaderStageCreateInfo stage_info({}, vk::ShaderStageFlagBits::eCompute, *shader_module,
                                                 source.entry_name_.c_str(), nullptr);
    if (subgroup_size_32) {
        stage_info.flags = vk::PipelineShaderStageCreateFlagBits::eRequireFullSubgroups;
        stage_info.pNext = &required_subgroup_size;
    }
    const vk::ComputePipelineCreateInfo pipeline_info(vk::PipelineCreateFlagBits::eDispatchBase, stage_info,
                                                      **pipeline_layout);
    const vk::Pipeline plain_pipeline =
        vk::Device(*device).createComputePipeline(nullptr, pipeline_info, nullptr, *device.getDispatcher()).value;
    auto pipeline = std::make_shared<vk::raii::Pipeline>(device, static_cast<VkPipeline>(plain_pipeline));

    kernel->create(std::move(main_layout), std::move(rassert_layout), std::move(pipeline_layout),
                   std::move(pipeline), std::move(shader_module_info));
    return kernel;
}

std::string getComputeCacheFamilyKey(const KernelSource& source) {
    // Reported as the check "isCompute()", the same text as the kernel
    // lookup's own check of the source.
    const auto isCompute = [&source] { return source.isCompute(); };
    RASSERT(isCompute());
    return source.getProgramName();
}

std::string getComputeCacheVariantKey(const KernelSource& source) {
    return "entry=" + source.entry_name_ + "|dispatch_base=1";
}

vk::raii::DescriptorSet allocateDescriptor(VulkanEngine& engine, const vk::raii::DescriptorSetLayout& layout,
                                           const std::vector<vk::DescriptorType>& descriptor_types) {
    static const std::vector<vk::DescriptorType> supported_types = {
        vk::DescriptorType::eStorageBuffer, vk::DescriptorType::eStorageImage, vk::DescriptorType::eSampledImage,
        vk::DescriptorType::eCombinedImageSampler};
    for (const vk::DescriptorType type : descriptor_types) {
        RASSERT(std::find(supported_types.begin(), supported_types.end(), type) != supported_types.end(),
                vk::to_string(type));
    }
    const vk::raii::DescriptorPool& pool = engine.getDescriptorPool();
    const vk::raii::Device& device = engine.getDevice();
    const vk::DescriptorSetLayout plain_layout = *layout;
    const std::lock_guard<std::mutex> lock(*engine.descriptor_pool_mutex_);
    const std::vector<vk::DescriptorSet> sets = vk::Device(*device).allocateDescriptorSets(
        vk::DescriptorSetAllocateInfo(*pool, plain_layout), *device.getDispatcher());
    return vk::raii::DescriptorSet(device, static_cast<VkDescriptorSet>(sets.front()),
                                   static_cast<VkDescriptorPool>(*pool));
}

std::shared_ptr<vk::raii::DescriptorSet> allocateLaunchDescriptor(
    VulkanEngine& engine, const vk::raii::DescriptorSetLayout& layout,
    const std::vector<vk::DescriptorType>& descriptor_types) {
    auto set = std::make_unique<vk::raii::DescriptorSet>(allocateDescriptor(engine, layout, descriptor_types));
    // A descriptor pool needs external synchronisation, and launch records
    // are released on any thread: the free takes the lock that allocations
    // take, which outlives the engine if need be.
    return std::shared_ptr<vk::raii::DescriptorSet>(
        set.release(), [pool_lock = engine.descriptor_pool_mutex_](vk::raii::DescriptorSet* released) {
            const std::lock_guard<std::mutex> lock(*pool_lock);
            delete released;
        });
}

bool resourceAccessesConflict(const std::vector<ResourceAccess>& first, const std::vector<ResourceAccess>& second) {
    for (const ResourceAccess& a : first) {
        for (const ResourceAccess& b : second) {
            if (a.resource != b.resource) {
                continue;
            }
            // Reads of one resource conflict as well: a launch that reads a
            // buffer must finish before the buffer may be released.
            return true;
        }
    }
    return false;
}

ResourceAccessKind toResourceAccessKind(std::uint32_t reflected_access) {
    switch (reflected_access) {
        case 0:
            return ResourceAccessRead;
        case 1:
            return ResourceAccessWrite;
        case 2:
        case 3:
            return ResourceAccessReadWrite;
        default:
            RASSERT(false, reflected_access);
    }
    return ResourceAccessReadWrite;
}

std::vector<DispatchPiece> subdivideDispatch(const std::array<std::uint64_t, 3>& group_counts) {
    std::array<std::uint64_t, 3> chunks{};
    std::array<std::uint64_t, 3> length{};
    for (std::size_t d = 0; d < 3; ++d) {
        chunks[d] = divideRoundUp(group_counts[d], WORK_GROUP_COUNT_LIMITS[d]);
        length[d] = divideRoundUp(group_counts[d], chunks[d]);
    }
    std::vector<DispatchPiece> pieces;
    pieces.reserve(chunks[0] * chunks[1] * chunks[2]);
    for (std::uint64_t k = 0; k < chunks[2]; ++k) {
        for (std::uint64_t j = 0; j < chunks[1]; ++j) {
            for (std::uint64_t i = 0; i < chunks[0]; ++i) {
                const std::array<std::uint64_t, 3> index = {i, j, k};
                DispatchPiece piece{};
                for (std::size_t d = 0; d < 3; ++d) {
                    const std::uint64_t base = index[d] * length[d];
                    piece.base[d] = base;
                    piece.count[d] = std::min(length[d], group_counts[d] - base);
                }
                pieces.push_back(piece);
            }
        }
    }
    return pieces;
}

void dispatchAutoSubdivided(const KernelSource& /*source*/, const vk::raii::CommandBuffer& command_buffer,
                            const gpu::WorkSize& work_size) {
    for (const DispatchPiece& piece : subdivideDispatch(work_size.vkGroupCount())) {
        const std::array<std::uint64_t, 3>& group_count = piece.count;
        for (std::size_t d = 0; d < 3; ++d) {
            RASSERT(group_count[d] <= WORK_GROUP_COUNT_LIMITS[d], group_count[d], WORK_GROUP_COUNT_LIMITS[d]);
        }
        command_buffer.dispatchBase(
            narrowCast<std::uint32_t>(piece.base[0]), narrowCast<std::uint32_t>(piece.base[1]),
            narrowCast<std::uint32_t>(piece.base[2]), narrowCast<std::uint32_t>(group_count[0]),
            narrowCast<std::uint32_t>(group_count[1]), narrowCast<std::uint32_t>(group_count[2]));
    }
}

}  // namespace avk2
