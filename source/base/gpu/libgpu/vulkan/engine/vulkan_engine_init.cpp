#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/program_registry.h"
#include "base/gpu/libgpu/vulkan/engine/vk_context.h"
#include "base/gpu/libgpu/vulkan/spirv_reflect/shader_module_info.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/rassert/rassert.h"

namespace avk2 {

void VulkanEngine::init(std::int64_t device_id, bool validation) {
    device_id_ = device_id;
    avk2_context_ = std::make_shared<VkContext>(static_cast<std::uint64_t>(device_id), validation);
    device_info_ = DeviceInfo(static_cast<std::uint64_t>(device_id));
    // The description is read on the process-wide instance without
    // validation; silent, since the device context exists by now.
    const bool silent = static_cast<bool>(avk2_context_->instance_context_);
    const bool inited_ok = device_info_.init(silent);
    RASSERT(inited_ok);

    timestamp_period_ = getPhysicalDevice().getProperties().limits.timestampPeriod;

    const bool timestamps = isEnvEnabled("GPGPU_ENABLE_VULKAN_TIMESTAMP_QUERIES", true);
    async_compute_timestamps_enabled_ = timestamps;
    async_render_timestamps_enabled_ = timestamps;
    async_render_enabled_ = isEnvEnabled("GPGPU_ENABLE_VULKAN_ASYNC_RENDER", true);

    if (timestamps) {
        const vk::QueryPoolCreateInfo pool_info(vk::QueryPoolCreateFlags(), vk::QueryType::eTimestamp,
                                                kAsyncTimestampQueryPoolCapacity);
        async_compute_query_pool_ = std::make_shared<vk::raii::QueryPool>(getDevice(), pool_info);
        async_render_query_pool_ = std::make_shared<vk::raii::QueryPool>(getDevice(), pool_info);
    } else {
        async_compute_query_pool_.reset();
        async_render_query_pool_.reset();
    }

    next_async_compute_query_ = 0;
    next_async_render_query_ = 0;
    next_compute_launch_id_ = 1;
    next_render_launch_id_ = 1;

    flushPendingLaunches();
    compute_stats_ = AsyncLaunchStats();
    compute_timestamp_intervals_.clear();
    next_async_compute_query_ = 0;

    flushPendingRenderLaunches();
    render_stats_ = AsyncLaunchStats();
    render_timestamp_intervals_.clear();
    next_async_render_query_ = 0;

    createUploadStagingBuffers();
    createReadbackStagingBuffers();
}

BufferData* VulkanEngine::createBuffer(std::uint64_t size) {
    RASSERT(size > 0);
    const std::uint32_t queue_family = avk2_context_ ? avk2_context_->queue_family_index_ : 0;
    VkBufferCreateInfo buffer_create_info{};
    buffer_create_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_create_info.size = size;
    buffer_create_info.usage = VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT |
                               VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_INDEX_BUFFER_BIT |
                               VK_BUFFER_USAGE_VERTEX_BUFFER_BIT;
    buffer_create_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    buffer_create_info.queueFamilyIndexCount = 1;
    buffer_create_info.pQueueFamilyIndices = &queue_family;

    VmaAllocationCreateInfo allocation_info;
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    allocation_info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;

    VkBuffer buffer = VK_NULL_HANDLE;
    VmaAllocation buffer_allocation = nullptr;
    checkVkResult(vmaCreateBuffer(getVma(), &buffer_create_info, &allocation_info, &buffer, &buffer_allocation, nullptr),
                  2026031609150000001ULL, __LINE__,
                  "vmaCreateBuffer(getVma(), &buffer_create_info, &allocation_info, &buffer, &buffer_allocation, "
                  "nullptr): ");
    try {
        return new BufferData(buffer, buffer_allocation);
    } catch (...) {
        vmaDestroyBuffer(getVma(), buffer, buffer_allocation);
        throw;
    }
}

namespace {

// Staging memory is written and read through its mapping with plain copies,
// so it must be coherent whatever the device offers first.
void createStagingBuffers(VulkanEngine& engine, std::array<std::unique_ptr<BufferData>, 2>& slots,
                          VkBufferUsageFlags usage, VmaAllocationCreateFlags flags, std::uint64_t code,
                          bool only_missing) {
    VkBufferCreateInfo buffer_create_info{};
    buffer_create_info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    buffer_create_info.size = STAGING_BUFFER_SIZE;
    buffer_create_info.usage = usage;
    buffer_create_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;

    VmaAllocationCreateInfo allocation_info;
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO;
    allocation_info.flags = flags;
    allocation_info.requiredFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;

    for (std::unique_ptr<BufferData>& slot : slots) {
        if (only_missing && slot) {
            continue;
        }
        VkBuffer staging_buffer = VK_NULL_HANDLE;
        VmaAllocation staging_buffer_allocation = nullptr;
        VmaAllocationInfo staging_alloc_info;
        checkVkResult(vmaCreateBuffer(engine.getVma(), &buffer_create_info, &allocation_info, &staging_buffer,
                                      &staging_buffer_allocation, &staging_alloc_info),
                      code, __LINE__,
                      "vmaCreateBuffer(getVma(), &buffer_create_info, &allocation_info, &staging_buffer, "
                      "&staging_buffer_allocation, &staging_alloc_info): ");
        std::unique_ptr<BufferData> created;
        try {
            created = std::make_unique<BufferData>(staging_buffer, staging_buffer_allocation,
                                                   staging_alloc_info);
        } catch (...) {
            vmaDestroyBuffer(engine.getVma(), staging_buffer, staging_buffer_allocation);
            throw;
        }
        slot = std::move(created);
    }
}

constexpr VmaAllocationCreateFlags kUploadStagingFlags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                                        VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT |
                                                        VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
constexpr VmaAllocationCreateFlags kReadbackStagingFlags = VMA_ALLOCATION_CREATE_MAPPED_BIT |
                                                          VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT |
                                                          VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;

}  // namespace

void VulkanEngine::createUploadStagingBuffers() {
    createStagingBuffers(*this, upload_staging_buffers_, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kUploadStagingFlags,
                         2026031609150000002ULL, false);
}

void VulkanEngine::createReadbackStagingBuffers() {
    createStagingBuffers(*this, readback_staging_buffers_, VK_BUFFER_USAGE_TRANSFER_DST_BIT, kReadbackStagingFlags,
                         2026031609150000003ULL, false);
}

void VulkanEngine::ensureStagingBuffers(bool upload) {
    if (upload) {
        createStagingBuffers(*this, upload_staging_buffers_, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kUploadStagingFlags,
                             2026031609150000002ULL, true);
    } else {
        createStagingBuffers(*this, readback_staging_buffers_, VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                             kReadbackStagingFlags, 2026031609150000003ULL, true);
    }
}

vk::raii::ShaderModule createShaderModule(const std::shared_ptr<VulkanEngine>& engine, const ProgramBinaries& program,
                                          ShaderModuleInfo* info) {
    const std::string program_name = program.name();
    const ProgramBinary& binary = program.getBinary();
    const auto* const bytes = static_cast<const unsigned char*>(binary.data());
    const std::vector<unsigned char> program_data(bytes, bytes + binary.size());
    RASSERT(program_data.size() % 4 == 0);

    VkShaderModuleCreateInfo create_info{};
    create_info.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    create_info.flags = 0;
    create_info.codeSize = program_data.size();
    create_info.pCode = reinterpret_cast<const std::uint32_t*>(program_data.data());

    vk::raii::Device& device = engine->getDevice();
    vk::raii::ShaderModule module(device, vk::ShaderModuleCreateInfo(create_info));
    if (info != nullptr) {
        *info = ShaderModuleInfo(std::span<const unsigned char>(program_data.data(), program_data.size()),
                                 program_name);
    }
    return module;
}

}  // namespace avk2
