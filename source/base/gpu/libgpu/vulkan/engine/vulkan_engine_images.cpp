#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/vulkan/data/data_image.h"
#include "base/gpu/libgpu/vulkan/engine/vk_context.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/rassert/rassert.h"

namespace avk2 {

using kestrivan::base::DataType;

namespace {

// Default uses: colour images are copied, sampled, written by kernels and
// drawn into; the depth image is copied and used as a depth attachment.
constexpr VkImageUsageFlags kColorImageUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                               VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_STORAGE_BIT |
                                               VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
constexpr VkImageUsageFlags kDepthImageUsage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT |
                                               VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT;
static_assert(kColorImageUsage == 0x1F && kDepthImageUsage == 0x23);

}  // namespace

ImageData* VulkanEngine::createImage2DArray(std::uint32_t width, std::uint32_t height, std::uint64_t cn,
                                            VkFormat format, VkImageUsageFlags usage) {
    RASSERT(width > 0 && height > 0, width, height);
    RASSERT(cn >= 1, cn);
    const VkFormat depth_format = device_info_.typeToVkDepthStencilFormat(DataType::Float32);
    bool image_format_is_supported = false;
    for (const DataType type : device_info_.supportedImageTypes()) {
        image_format_is_supported = image_format_is_supported || device_info_.typeToVkFormat(type) == format;
    }
    const vk::ImageUsageFlags usage_flags(usage);
    RASSERT(image_format_is_supported || format == depth_format || usage_flags != vk::ImageUsageFlags(),
            vk::to_string(static_cast<vk::Format>(format)));

    const auto describe = [&] {
        return "Vulkan device " + device_info_.name + " can't create image2DArray " + std::to_string(cn) + "x" +
               std::to_string(width) + "x" + std::to_string(height) +
               " (format=" + vk::to_string(static_cast<vk::Format>(format)) + ")";
    };
    const std::uint32_t max_dimension = device_info_.max_image_dimension_2d;
    if (std::max(width, height) > max_dimension) {
        throw vk_exception(describe() + " because maximum image dimension is " + std::to_string(max_dimension));
    }
    // Every channel is a layer: more channels than the device has layers
    // would be invalid use of the device.
    const std::uint32_t max_layers = device_info_.max_image_array_layers;
    if (cn > max_layers) {
        throw vk_exception(describe() + " because maximum image array layers is " + std::to_string(max_layers));
    }

    const std::uint32_t queue_family = queueFamilyIndex();
    VkImageCreateInfo image_create_info{};
    image_create_info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    image_create_info.imageType = VK_IMAGE_TYPE_2D;
    image_create_info.format = format;
    image_create_info.extent = {width, height, 1};
    image_create_info.mipLevels = 1;
    image_create_info.arrayLayers = static_cast<std::uint32_t>(cn);
    image_create_info.samples = VK_SAMPLE_COUNT_1_BIT;
    image_create_info.tiling = VK_IMAGE_TILING_OPTIMAL;
    image_create_info.usage = usage;
    image_create_info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    image_create_info.queueFamilyIndexCount = 1;
    image_create_info.pQueueFamilyIndices = &queue_family;
    image_create_info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;

    VmaAllocationCreateInfo allocation_info{};
    allocation_info.usage = VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE;
    allocation_info.flags = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;

    VkImage image = VK_NULL_HANDLE;
    VmaAllocation image_allocation = nullptr;
    checkVkResult(vmaCreateImage(getVma(), &image_create_info, &allocation_info, &image, &image_allocation, nullptr),
                  2026121713200000001ULL, __LINE__,
                  "vmaCreateImage(getVma(), &image_create_info, &allocation_info, &image, &image_allocation, "
                  "nullptr): ");

    // Until the record is constructed the image and its memory are ours to
    // free on failure; the record's constructor frees them itself when it
    // fails, so its storage is obtained before.
    void* storage = nullptr;
    std::optional<vk::raii::Sampler> sampler;
    try {
        const vk::SamplerCreateInfo sampler_info(
            {}, vk::Filter::eLinear, vk::Filter::eLinear, vk::SamplerMipmapMode::eLinear,
            vk::SamplerAddressMode::eClampToEdge, vk::SamplerAddressMode::eClampToEdge,
            vk::SamplerAddressMode::eClampToEdge, 0.0F, VK_FALSE, 0.0F, VK_FALSE, vk::CompareOp::eNever, 0.0F, 0.0F,
            vk::BorderColor::eFloatTransparentBlack, VK_FALSE);
        sampler.emplace(getDevice(), sampler_info);
        storage = ::operator new(sizeof(ImageData));
    } catch (...) {
        vmaDestroyImage(getVma(), image, image_allocation);
        throw;
    }
    try {
        return new (storage) ImageData(image, image_allocation, std::move(*sampler), VK_IMAGE_LAYOUT_UNDEFINED,
                                       format == depth_format ? VK_IMAGE_ASPECT_DEPTH_BIT : VK_IMAGE_ASPECT_COLOR_BIT,
                                       format, width, height, cn);
    } catch (...) {
        ::operator delete(storage);
        throw;
    }
}

ImageData* VulkanEngine::createImage2DArray(std::uint32_t width, std::uint32_t height, std::uint64_t cn,
                                            DataType data_type) {
    const VkFormat format = device_info_.typeToVkFormat(data_type);
    const VkFormat depth_format = device_info_.typeToVkDepthStencilFormat(DataType::Float32);
    return createImage2DArray(width, height, cn, format, format == depth_format ? kDepthImageUsage : kColorImageUsage);
}

ImageData* VulkanEngine::createDepthImage(std::uint32_t width, std::uint32_t height) {
    return createImage2DArray(width, height, 1, device_info_.typeToVkDepthStencilFormat(DataType::Float32),
                              kDepthImageUsage);
}

}  // namespace avk2
