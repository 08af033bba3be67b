#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/vulkan/engine/to_string.h"
#include "base/gpu/libgpu/vulkan/utils.h"
#include "base/rassert/rassert.h"
#include "vulkan_test_support.h"

namespace {

using vulkan_test::OutputCapture;

TEST(VulkanCheckResultTest, SuccessPassesSilently) {
    EXPECT_NO_THROW(avk2::checkVkResult(0, 1, 2, "never built: "));
}

TEST(VulkanCheckResultTest, FailedResultsBecomeTheLayersExceptions) {
    struct Case {
        std::int64_t result;
        std::uint64_t code;
        int line;
        bool bad_alloc;
        const char* expected;
    };
    const Case cases[] = {
        {2, 11, 40, false, "vkWaitForFences(f): Timeout (2) with code 11 at line 40"},
        {5, 12, 41, false, "vkWaitForFences(f): Incomplete (5) with code 12 at line 41"},
        {-1, 13, 42, false, "vkWaitForFences(f): ErrorOutOfHostMemory (-1) with code 13 at line 42"},
        {-2, 14, 43, true, "vkWaitForFences(f): ErrorOutOfDeviceMemory (-2) with code 14 at line 43"},
        {-1000069000, 15, 44, false, "vkWaitForFences(f): ErrorOutOfPoolMemory (-1000069000) with code 15 at line 44"},
        {1000001003, 16, 45, false, "vkWaitForFences(f): SuboptimalKHR (1000001003) with code 16 at line 45"},
        {7, 17, 46, false, "vkWaitForFences(f): invalid ( 7 ) (7) with code 17 at line 46"},
        {-77, 18, 47, false, "vkWaitForFences(f): invalid ( ffffffb3 ) (-77) with code 18 at line 47"},
        {-1, 18446744073709551615ULL, -3, false,
         "vkWaitForFences(f): ErrorOutOfHostMemory (-1) with code 18446744073709551615 at line -3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        try {
            avk2::checkVkResult(c.result, c.code, c.line, "vkWaitForFences(f): ");
            ADD_FAILURE() << "no exception";
        } catch (const avk2::vk_bad_alloc& error) {
            EXPECT_TRUE(c.bad_alloc);
            EXPECT_EQ(std::string(error.what()), c.expected);
        } catch (const avk2::vk_exception& error) {
            EXPECT_FALSE(c.bad_alloc);
            EXPECT_EQ(std::string(error.what()), c.expected);
        }
    }
}

TEST(VulkanExceptionTest, MessageIsKeptUnchanged) {
    const avk2::vk_exception error("exactly this text");
    EXPECT_STREQ(error.what(), "exactly this text");
}

TEST(VulkanTextsTest, VendorNames) {
    const std::pair<std::uint32_t, const char*> cases[] = {
        {0x1002, "Advanced Micro Devices Inc."}, {0x10DE, "Nvidia Corporation"}, {0x8086, "Intel Corporation"},
        {0x106B, "Apple Inc."},  {0x10001, "VIV"},     {0x10002, "VSI"},      {0x10003, "Kazan"},
        {0x10004, "Codeplay"},   {0x10005, "Mesa"},    {0x10006, "Pocl"},     {0x10007, "Mobileye"},
        {0x10000, "invalid ( 10000 )"}, {0x10008, "invalid ( 10008 )"}, {0xFFFFFFFF, "invalid ( ffffffff )"},
        {0x13B5, "VendorID#5045"}, {0xFFFF, "VendorID#65535"}, {0, "VendorID#0"},
    };
    for (const auto& [vendor, text] : cases) {
        EXPECT_EQ(avk2::vendorIdToString(vendor), text) << vendor;
    }
}

TEST(VulkanTextsTest, VersionTexts) {
    const std::uint32_t api = (1U << 22) | (3U << 12) | 275U;
    EXPECT_EQ(avk2::apiVersionToString(api), "1.3.275");
    EXPECT_EQ(avk2::vulkanVersionToString(api), "1.3.275");
    // Variant bits are not masked off.
    EXPECT_EQ(avk2::apiVersionToString((1U << 29) | (1U << 22) | (2U << 12)), "129.2.0");
    const std::uint32_t nvidia = (535U << 22) | (104U << 14) | (5U << 6) | 0U;
    EXPECT_EQ(avk2::driverVersionToString(nvidia, 0x10DE), "535.104.5.0");
    EXPECT_EQ(avk2::driverVersionToString((101U << 14) | 4953U, 0x8086), "101.4953");
    EXPECT_EQ(avk2::driverVersionToString(api, 0x10005), "1.3.275");
}

TEST(GpuToStringTest, FormatsEachNumberTypeInPlainDecimal) {
    EXPECT_EQ(gpu::toString(static_cast<std::int32_t>(-7)), "-7");
    EXPECT_EQ(gpu::toString(std::numeric_limits<std::uint32_t>::max()), "4294967295");
    EXPECT_EQ(gpu::toString(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
    EXPECT_EQ(gpu::toString(static_cast<std::int32_t>(0)), "0");
    EXPECT_EQ(gpu::toString(static_cast<std::uint32_t>(0)), "0");
    EXPECT_EQ(gpu::toString(static_cast<std::uint64_t>(0)), "0");
}

VkPhysicalDeviceMemoryProperties memoryProperties(const std::vector<std::pair<VkMemoryPropertyFlags, std::uint32_t>>& types,
                                                  const std::vector<VkMemoryHeapFlags>& heaps) {
    VkPhysicalDeviceMemoryProperties properties{};
    properties.memoryTypeCount = static_cast<std::uint32_t>(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        properties.memoryTypes[i].propertyFlags = types[i].first;
        properties.memoryTypes[i].heapIndex = types[i].second;
    }
    properties.memoryHeapCount = static_cast<std::uint32_t>(heaps.size());
    for (std::size_t i = 0; i < heaps.size(); ++i) {
        properties.memoryHeaps[i].flags = heaps[i];
        properties.memoryHeaps[i].size = 1024;
    }
    return properties;
}

TEST(VulkanLookupTest, DeviceLocalHeapIsTheFirstDeviceLocalTypeOnADeviceLocalHeap) {
    constexpr VkMemoryPropertyFlags local = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
    constexpr VkMemoryPropertyFlags host = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT;
    constexpr VkMemoryHeapFlags local_heap = VK_MEMORY_HEAP_DEVICE_LOCAL_BIT;
    EXPECT_EQ(avk2::getIndexOfDeviceLocalHeap(memoryProperties({}, {})), std::nullopt);
    EXPECT_EQ(avk2::getIndexOfDeviceLocalHeap(memoryProperties({{host, 0}}, {0})), std::nullopt);
    // A device-local type on a heap without the flag does not count.
    EXPECT_EQ(avk2::getIndexOfDeviceLocalHeap(memoryProperties({{local, 0}, {local, 1}}, {0, local_heap})), 1U);
    // Types after the first match are not visited, even broken ones.
    EXPECT_EQ(avk2::getIndexOfDeviceLocalHeap(memoryProperties({{local, 0}, {host, 9}}, {local_heap})), 0U);
    try {
        avk2::getIndexOfDeviceLocalHeap(memoryProperties({{host, 1}, {local, 0}}, {local_heap}));
        ADD_FAILURE() << "no exception";
    } catch (const kestrivan::base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "heap_index < device_memory_properties.memoryHeapCount");
        EXPECT_EQ(error.function(), "getIndexOfDeviceLocalHeap");
        EXPECT_EQ(error.code(), 3247182937219312ULL);
    }
}

TEST(VulkanLookupTest, QueueFamilies) {
    const auto family = [](VkQueueFlags flags) {
        VkQueueFamilyProperties properties{};
        properties.queueFlags = flags;
        properties.queueCount = 1;
        return properties;
    };
    const VkQueueFlags graphics = VK_QUEUE_GRAPHICS_BIT;
    const VkQueueFlags compute = VK_QUEUE_COMPUTE_BIT;
    const VkQueueFlags transfer = VK_QUEUE_TRANSFER_BIT;
    struct Case {
        std::vector<VkQueueFamilyProperties> families;
        std::optional<std::uint32_t> either;
        std::optional<std::uint32_t> both;
    };
    const Case cases[] = {
        {{}, std::nullopt, std::nullopt},
        {{family(transfer), family(compute)}, 1U, std::nullopt},
        {{family(graphics), family(compute), family(graphics | compute)}, 0U, 2U},
        {{family(transfer), family(graphics | compute | transfer)}, 1U, 1U},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(avk2::getIndexOfGraphicsOrComputeQueueFamily(cases[i].families), cases[i].either);
        EXPECT_EQ(avk2::getIndexOfComputeGraphicsQueueFamily(cases[i].families), cases[i].both);
    }
}

TEST(VulkanLookupTest, AllocatorAssertionHandlerReportsAndGoesOn) {
    OutputCapture err(2);
    avk2::vmaAssertHandler(true, 10);
    avk2::vmaAssertHandler(false, 1234);
    EXPECT_EQ(err.text(), "assertion in VMA failed at line 1234\n");
}

}  // namespace
