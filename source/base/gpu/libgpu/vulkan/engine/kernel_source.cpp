#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"

#include <chrono>
#include <iostream>
#include <utility>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "base/gpu/libgpu/vulkan/data/data_image.h"
#include "base/gpu/libgpu/vulkan/engine/guarded_command_pool.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_kernel.h"
#include "base/gpu/libgpu/vulkan/spirv_reflect/shader_module_info.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/rassert/rassert.h"

namespace avk2 {

KernelSource::KernelSource(const ProgramBinaries& program) : shaders_programs_{&program}, entry_name_("main") {
    RASSERT(isCompute());
}

KernelSource::KernelSource(std::vector<const ProgramBinaries*> programs)
    : shaders_programs_(std::move(programs)), entry_name_("main") {}

const std::string& KernelSource::getProgramName() const {
    RASSERT(!shaders_programs_.empty());
    return shaders_programs_.front()->name();
}

std::vector<KernelArg> parseArg(const KernelArgs& args) {
    std::vector<KernelArg> present;
    for (const KernelArg& arg : args) {
        if (arg.is_null) {
            break;
        }
        if (arg.buffer == nullptr && arg.image == nullptr) {
            // A present argument must refer to something.
            RASSERT(arg.is_null && false);
        }
        present.push_back(arg);
    }
    return present;
}

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

std::shared_ptr<VulkanKernel> KernelSource::getKernel(const std::shared_ptr<VulkanEngine>& engine) const {
    RASSERT(isCompute());
    const std::string entry_key = "entry=" + entry_name_ + "|dispatch_base=1";
    return engine->lookupComputeKernel(getProgramName(), entry_key, [this, &engine] {
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<VulkanKernel> kernel = compileComputeKernel(*this, engine);
        const double seconds = secondsSince(start);
        if (seconds > 0.1) {
            std::cout << "Vulkan kernels compilation done in " << seconds << " seconds for "
                      << engine->device_info_.name << std::endl;
        }
        return kernel;
    });
}

void KernelSource::exec(const PushConstant& push_constant, const gpu::WorkSize& ws, const KernelArg& a0, const KernelArg& a1, const KernelArg& a2, const KernelArg& a3, const KernelArg& a4, const KernelArg& a5, const KernelArg& a6, const KernelArg& a7, const KernelArg& a8, const KernelArg& a9, const KernelArg& a10, const KernelArg& a11, const KernelArg& a12, const KernelArg& a13, const KernelArg& a14, const KernelArg& a15, const KernelArg& a16, const KernelArg& a17, const KernelArg& a18, const KernelArg& a19, const KernelArg& a20, const KernelArg& a21, const KernelArg& a22, const KernelArg& a23, const KernelArg& a24, const KernelArg& a25, const KernelArg& a26, const KernelArg& a27, const KernelArg& a28, const KernelArg& a29, const KernelArg& a30, const KernelArg& a31, const KernelArg& a32, const KernelArg& a33, const KernelArg& a34, const KernelArg& a35, const KernelArg& a36, const KernelArg& a37, const KernelArg& a38, const KernelArg& a39, const KernelArg& a40) {
    RASSERT(isCompute());
    const auto t0 = std::chrono::steady_clock::now();

    gpu::Context context;
    const std::shared_ptr<VulkanEngine> engine = context.vk();
    RASSERT(engine);
    std::shared_ptr<VulkanKernel> kernel = getKernel(engine);
    const std::vector<KernelArg> args = parseArg(KernelArgs{a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13, a14, a15, a16, a17, a18, a19, a20, a21, a22, a23, a24, a25, a26, a27, a28, a29, a30, a31, a32, a33, a34, a35, a36, a37, a38, a39, a40});

    RASSERT(!push_constant.isEmpty());
    const std::uint32_t push_limit = engine->device().max_push_constants_size;
    RASSERT(push_constant.size <= push_limit,
            "Vulkan program " + getProgramName() + " was given " + std::to_string(push_constant.size) +
                " push-constant bytes, above the device limit of " + std::to_string(push_limit) + " bytes");
    if (ws.dimensions() == 1) {
        const std::string message =
            "Vulkan raw 1D dispatch via gpu::WorkSize(groupSizeX, workSizeX) is not supported. Use "
            "gpu::WorkSize1DTo2D(" +
            std::to_string(ws.vkGroupSize()[0]) + ", " + std::to_string(ws.vkGlobalSize()[0]) +
            ") on host side and workSize2DTo1D(gl_GlobalInvocationID) in the kernel instead.";
        RASSERT(false, message);
    }

    std::vector<vk::DescriptorType> descriptor_types;
    descriptor_types.reserve(kernel->descriptor_types_.size());
    for (const std::uint32_t type : kernel->descriptor_types_) {
        descriptor_types.push_back(static_cast<vk::DescriptorType>(type));
    }
    std::shared_ptr<vk::raii::DescriptorSet> descriptor_set =
        allocateLaunchDescriptor(*engine, *kernel->descriptor_set_layout_, descriptor_types);

    const std::vector<std::uint32_t>& descriptor_accesses = kernel->descriptor_accesses_;
    const std::size_t nargs = args.size();
    RASSERT(nargs == descriptor_accesses.size(), nargs, descriptor_accesses.size());

    ComputeLaunchRecord launch;
    launch.accesses.reserve(nargs);
    std::vector<vk::DescriptorBufferInfo> buffer_infos(nargs);
    std::vector<vk::DescriptorImageInfo> image_infos(nargs);
    std::vector<vk::WriteDescriptorSet> writes;
    writes.reserve(nargs);
    for (std::size_t i = 0; i < nargs; ++i) {
        vk::WriteDescriptorSet write(**descriptor_set, static_cast<std::uint32_t>(i), 0, 1, descriptor_types[i]);
        const void* resource = nullptr;
        if (args[i].buffer != nullptr) {
            RASSERT(vk::DescriptorType::eStorageBuffer == descriptor_types[i]);
            const gpu::shared_device_buffer& buffer = *args[i].buffer;
            const std::size_t offset = buffer.vkOffset();
            BufferData* buffer_data = buffer.vkBuffer();
            buffer_infos[i] = vk::DescriptorBufferInfo(buffer_data->getBuffer(), offset, VK_WHOLE_SIZE);
            write.pBufferInfo = &buffer_infos[i];
            launch.buffers.push_back(buffer);
            resource = buffer_data;
        } else {
            RASSERT(vk::DescriptorType::eStorageImage == descriptor_types[i] ||
                    vk::DescriptorType::eSampledImage == descriptor_types[i] ||
                    vk::DescriptorType::eCombinedImageSampler == descriptor_types[i]);
            const gpu::shared_device_image& image = *args[i].image;
            ImageData* image_data = image.vkImageData();
            VkImageView view = VK_NULL_HANDLE;
            if (kernel->isImageArrayed(VK_MAIN_BINDING_SET, static_cast<std::uint32_t>(i))) {
                view = image_data->getImageView();
            } else {
                RASSERT(args[i].image->cn() == 1);
                view = image_data->getLayerImageView(0, false);
            }
            image_infos[i] = vk::DescriptorImageInfo(image_data->getSampler(), view,
                                                     static_cast<vk::ImageLayout>(image_data->getCurrentLayout()));
            write.pImageInfo = &image_infos[i];
            launch.images.push_back(image);
            resource = image_data;
        }
        launch.accesses.push_back(ResourceAccess{resource, toResourceAccessKind(descriptor_accesses[i])});
        writes.push_back(write);
    }
    const vk::raii::Device& device = engine->getDevice();
    device.updateDescriptorSets(writes, nullptr);

    const bool timestamps = engine->async_compute_timestamps_enabled_;
    std::uint32_t q0 = 0;
    std::uint32_t q1 = 0;
    if (timestamps) {
        q0 = engine->allocateTimestampQueries(2);
        q1 = q0 + 1;
    }

    // The assertion slot may have to wait for an earlier launch, which must
    // not happen while the launch pool is locked for recording.
    std::int32_t rassert_slot = -1;
    std::shared_ptr<vk::raii::DescriptorSet> rassert_descriptor_set;
    if (kernel->isRassertUsed()) {
        rassert_slot = engine->acquireRassertSlot(kernel);
        rassert_descriptor_set = allocateLaunchDescriptor(*engine, *kernel->rassert_descriptor_set_layout_,
                                                          {vk::DescriptorType::eStorageBuffer});
        const gpu::shared_device_buffer& slot_buffer =
            kernel->rassert_code_and_line_.at(static_cast<std::size_t>(rassert_slot));
        const vk::DescriptorBufferInfo slot_info(slot_buffer.vkBuffer()->getBuffer(), slot_buffer.vkOffset(),
                                                 slot_buffer.size());
        const vk::WriteDescriptorSet slot_write(**rassert_descriptor_set, 0, 0, vk::DescriptorType::eStorageBuffer,
                                                nullptr, slot_info);
        device.updateDescriptorSets(slot_write, nullptr);
    }

    RASSERT(VKF.vkCmdPushConstants);
    const std::vector<std::uint64_t> spirv_group_size = kernel->shader_module_info_->getGroupSize(entry_name_);
    for (std::size_t d = 0; d < 3; ++d) {
        RASSERT(spirv_group_size[d] == ws.vkGroupSize()[d], spirv_group_size[d], ws.vkGroupSize()[d]);
    }

    const std::shared_ptr<GuardedCommandPool> pool =
        engine->commandPool(VulkanEngine::CommandPoolPurpose::KernelLaunch);
    std::shared_ptr<vk::raii::CommandBuffer> command_buffer = pool->record([&](vk::raii::CommandBuffer& commands) {
        // Launches are separate submissions: order this one after the memory
        // writes of everything submitted before it.
        recordGlobalMemoryBarrier(commands);
        if (timestamps) {
            commands.resetQueryPool(**engine->async_compute_query_pool_, q0, 2);
        }
        commands.bindPipeline(vk::PipelineBindPoint::eCompute, **kernel->pipeline_);
        if (timestamps) {
            commands.writeTimestamp(vk::PipelineStageFlagBits::eTopOfPipe, **engine->async_compute_query_pool_, q0);
        }
        if (rassert_descriptor_set) {
            commands.bindDescriptorSets(vk::PipelineBindPoint::eCompute, **kernel->pipeline_layout_, 0,
                                        {**descriptor_set, **rassert_descriptor_set}, nullptr);
        } else {
            commands.bindDescriptorSets(vk::PipelineBindPoint::eCompute, **kernel->pipeline_layout_, 0,
                                        **descriptor_set, nullptr);
        }

        VKF.vkCmdPushConstants(static_cast<VkCommandBuffer>(*commands),
                               static_cast<VkPipelineLayout>(**kernel->pipeline_layout_), VK_SHADER_STAGE_COMPUTE_BIT,
                               0, static_cast<std::uint32_t>(push_constant.size), push_constant.data);

        dispatchAutoSubdivided(*this, commands, ws);
        if (timestamps) {
            commands.writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, **engine->async_compute_query_pool_,
                                    q1);
        }
    });
    last_record_seconds_ = secondsSince(t0);

    const auto t1 = std::chrono::steady_clock::now();
    launch.kernel = kernel;
    launch.command_buffer = std::move(command_buffer);
    launch.fence = engine->acquireFence();
    launch.descriptor_set = std::move(descriptor_set);
    launch.rassert_descriptor_set = std::move(rassert_descriptor_set);
    launch.begin_query = q0;
    launch.end_query = q1;
    launch.rassert_slot = rassert_slot;
    engine->admitComputeLaunch(std::move(launch));
    last_submit_seconds_ = secondsSince(t1);

    if (context.isMemoryGuardsChecksAfterKernelsEnabled()) {
        engine->flushPendingLaunches();
        using std::to_string;
        for (std::size_t i = 0; i < nargs; ++i) {
            if (args[i].buffer == nullptr) {
                continue;
            }
            const std::size_t binding = i;
            RASSERT(args[i].buffer->checkMagicGuards(getProgramName() + "/binding=" + to_string(binding)));
        }
    }
    last_exec_seconds_ = secondsSince(t0);
}

}  // namespace avk2
