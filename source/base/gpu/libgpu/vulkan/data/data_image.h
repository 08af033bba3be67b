#pragma once

// One Vulkan image of the engine with its allocator memory, its sampler and
// its views. Every image is a 2D-array image with one layer per channel; the
// object owns the view of all layers and, per layer, a one-layer 2D-array view
// and a plain 2D view, and tracks the layout the image is in.
//
// The object holds no reference to the engine that made it: views,
// transitions and destruction use the engine of the calling thread's active
// Vulkan context, so the last owner must keep that context active.

#include <vulkan/vulkan_core.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/gpu/libgpu/vulkan/vma/vma_allocator.h"
#include "base/rassert/rassert.h"

namespace vk {
class Image;
namespace raii {
class Sampler;
class ImageView;
}  // namespace raii
}  // namespace vk

namespace avk2 {

class ImageData {
public:
    // Takes ownership of the image, its memory and the sampler, then creates
    // all views. On failure the image and its memory are released again.
    ImageData(VkImage image, VmaAllocation allocation, vk::raii::Sampler&& sampler, VkImageLayout layout,
              VkImageAspectFlags aspect, VkFormat format, std::uint64_t width, std::uint64_t height,
              std::uint64_t cn);
    // Views and sampler, then the image with its memory; never throws.
    // Without an active Vulkan context the failure is reported and the image
    // and its memory are left alone.
    ~ImageData();

    ImageData(const ImageData&) = delete;
    ImageData& operator=(const ImageData&) = delete;

    // Layer `c` alone, or all layers when `c` equals the channel count; a 2D
    // array view when `arrayed`, else a plain 2D view.
    std::unique_ptr<vk::raii::ImageView> createImageView(std::uint64_t c, bool arrayed) const;

    // Moves the image on the device and waits for it. `old_layout` must be the
    // recorded layout; moving to the same layout does no device work.
    void transitionLayout(VkImageLayout old_layout, VkImageLayout new_layout);
    // Records a layout the caller has already moved the image to.
    void updateLayout(VkImageLayout old_layout, VkImageLayout new_layout);
    VkImageLayout getCurrentLayout() const { return current_layout_; }

    std::uint64_t channels() const { return cn_; }
    std::uint64_t nlayers() const {
        RASSERT_SITE(720718172, channels() >= 1);
        return cn_;
    }
    std::uint64_t width() const { return width_; }
    std::uint64_t height() const { return height_; }
    VkFormat format() const { return format_; }

    vk::Image& getImageHandle() const;
    VkSampler getSampler() const;
    VkImageView getImageView() const;
    VkImageView getLayerImageView(std::uint64_t layer, bool arrayed) const;
    VkImageAspectFlags getAspect() const { return aspect_; }

private:
    void releaseImage();

    std::unique_ptr<vk::Image> image_;
    VmaAllocation allocation_ = nullptr;
    std::unique_ptr<vk::raii::Sampler> sampler_;
    std::unique_ptr<vk::raii::ImageView> view_;
    std::vector<std::unique_ptr<vk::raii::ImageView>> layer_array_views_;
    std::vector<std::unique_ptr<vk::raii::ImageView>> layer_views_;
    std::uint64_t width_ = 0;
    std::uint64_t height_ = 0;
    std::uint64_t cn_ = 0;
    VkImageLayout current_layout_ = VK_IMAGE_LAYOUT_UNDEFINED;
    VkImageAspectFlags aspect_ = 0;
    VkFormat format_ = VK_FORMAT_UNDEFINED;
};

}  // namespace avk2
