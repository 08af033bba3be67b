#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/gpu/libgpu/vulkan/vma/vma_allocator.h"

namespace {

// An imagined device with the memory types that make the choice matter.
class VmaMemoryTypeChoiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const VkMemoryPropertyFlags types[] = {
            VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT,
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT,  // mappable but not coherent
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
            VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT |
                VK_MEMORY_PROPERTY_HOST_CACHED_BIT,
            VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT | VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT |
                VK_MEMORY_PROPERTY_HOST_COHERENT_BIT,
        };
        memory_.memoryHeapCount = 2;
        memory_.memoryHeaps[0] = {1ULL << 30, VK_MEMORY_HEAP_DEVICE_LOCAL_BIT};
        memory_.memoryHeaps[1] = {4ULL << 30, 0};
        for (const VkMemoryPropertyFlags flags : types) {
            const std::uint32_t heap = (flags & VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT) != 0 ? 0 : 1;
            memory_.memoryTypes[memory_.memoryTypeCount++] = {flags, heap};
        }
    }

    std::vector<std::uint32_t> candidates(VmaMemoryUsage usage, VmaAllocationCreateFlags flags,
                                          std::uint32_t allowed = 0x1F, VkMemoryPropertyFlags required = 0) const {
        VmaAllocationCreateInfo create_info;
        create_info.usage = usage;
        create_info.flags = flags;
        create_info.requiredFlags = required;
        return vma_detail::candidateMemoryTypes(memory_, allowed, create_info);
    }

    VkPhysicalDeviceMemoryProperties memory_{};
};

TEST_F(VmaMemoryTypeChoiceTest, ChoosesByUsageAndHostAccess) {
    using Types = std::vector<std::uint32_t>;
    const VmaAllocationCreateFlags within = VMA_ALLOCATION_CREATE_WITHIN_BUDGET_BIT;
    const VmaAllocationCreateFlags upload = VMA_ALLOCATION_CREATE_MAPPED_BIT | within |
                                            VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    const VmaAllocationCreateFlags readback =
        VMA_ALLOCATION_CREATE_MAPPED_BIT | within | VMA_ALLOCATION_CREATE_HOST_ACCESS_RANDOM_BIT;

    // Device buffers and images: device-local first, anything else after.
    EXPECT_EQ(candidates(VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, within), (Types{0, 4, 1, 2, 3}));
    EXPECT_EQ(candidates(VMA_MEMORY_USAGE_AUTO, within), (Types{0, 4, 1, 2, 3}));
    // Mapped memory is always coherent: type 1 is never offered for it.
    EXPECT_EQ(candidates(VMA_MEMORY_USAGE_AUTO, upload), (Types{2, 3, 4}));
    EXPECT_EQ(candidates(VMA_MEMORY_USAGE_UNKNOWN, VMA_ALLOCATION_CREATE_MAPPED_BIT), (Types{2, 3, 4}));
    // Reading back at random prefers cached memory.
    EXPECT_EQ(candidates(VMA_MEMORY_USAGE_AUTO, readback), (Types{3, 2, 4}));
    EXPECT_EQ(candidates(VMA_MEMORY_USAGE_AUTO_PREFER_DEVICE, upload), (Types{4, 2, 3}));
}

TEST_F(VmaMemoryTypeChoiceTest, RestrictionsNarrowTheChoice) {
    using Types = std::vector<std::uint32_t>;
    const VmaAllocationCreateFlags upload =
        VMA_ALLOCATION_CREATE_MAPPED_BIT | VMA_ALLOCATION_CREATE_HOST_ACCESS_SEQUENTIAL_WRITE_BIT;
    // The resource's own allowed types.
    EXPECT_EQ(candidates(VMA_MEMORY_USAGE_AUTO, upload, 0b10011), (Types{4}));
    EXPECT_EQ(candidates(VMA_MEMORY_USAGE_AUTO, upload, 0b00011), Types{});
    // Flags the caller requires.
    EXPECT_EQ(candidates(VMA_MEMORY_USAGE_UNKNOWN, 0, 0x1F, VK_MEMORY_PROPERTY_HOST_CACHED_BIT), (Types{3}));
}

}  // namespace
