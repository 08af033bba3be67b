#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/gpu/libgpu/vulkan/device/data_type_formats.h"
#include "base/gpu/libgpu/vulkan/device/device_info.h"
#include "base/gpu/libgpu/vulkan/enum.h"
#include "base/gpu/libgpu/vulkan/global_instance_context.h"
#include "base/rassert/rassert.h"
#include "vulkan_test_support.h"

namespace {

using kestrivan::base::DataType;
using kestrivan::base::rassert::RuntimeAssertError;
using vulkan_test::OutputCapture;

template <typename Call>
RuntimeAssertError failedCheck(Call&& call) {
    try {
        call();
    } catch (const RuntimeAssertError& error) {
        return error;
    }
    throw std::logic_error("the call passed its checks");
}

// Format features of an imagined device: everything, minus what a case takes away.
class FormatFeaturesTest : public ::testing::Test {
protected:
    static constexpr VkFormatFeatureFlags kAll =
        VK_FORMAT_FEATURE_TRANSFER_SRC_BIT | VK_FORMAT_FEATURE_TRANSFER_DST_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT |
        VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT |
        VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;

    std::optional<std::pair<VkFormatFeatureFlagBits, VkFormat>> firstMissing() const {
        return avk2::detail::firstMissingFormatFeature(device_, [this](VkFormat format) {
            const auto found = removed_.find(format);
            return found == removed_.end() ? kAll : (kAll & ~found->second);
        });
    }

    avk2::DeviceInfo device_;
    std::map<VkFormat, VkFormatFeatureFlags> removed_;
};

TEST_F(FormatFeaturesTest, FullSupportPasses) {
    EXPECT_EQ(firstMissing(), std::nullopt);
}

TEST_F(FormatFeaturesTest, FirstMissingFeatureIsNamedInListOrder) {
    // Colour formats do not need depth attachments, the depth format needs no storage.
    removed_[VK_FORMAT_R8_UNORM] = VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
    removed_[VK_FORMAT_D32_SFLOAT] = VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
    EXPECT_EQ(firstMissing(), std::nullopt);

    removed_[VK_FORMAT_D32_SFLOAT] |= VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT;
    EXPECT_EQ(firstMissing(), std::make_pair(VK_FORMAT_FEATURE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_FORMAT_D32_SFLOAT));

    // Colour formats are checked before the depth format, and in type order.
    removed_[VK_FORMAT_R32_SFLOAT] = VK_FORMAT_FEATURE_TRANSFER_SRC_BIT;
    EXPECT_EQ(firstMissing(), std::make_pair(VK_FORMAT_FEATURE_TRANSFER_SRC_BIT, VK_FORMAT_R32_SFLOAT));
    removed_[VK_FORMAT_R16_UNORM] = VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT | VK_FORMAT_FEATURE_COLOR_ATTACHMENT_BIT;
    EXPECT_EQ(firstMissing(), std::make_pair(VK_FORMAT_FEATURE_STORAGE_IMAGE_BIT, VK_FORMAT_R16_UNORM));
    removed_[VK_FORMAT_R16_UNORM] |= VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT;
    EXPECT_EQ(firstMissing(), std::make_pair(VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT, VK_FORMAT_R16_UNORM));
}

TEST(CooperativeMatrixSizeTest, EntriesBecomeSizesOnlyWhenTheTypesFit) {
    // Vulkan's component types and scopes by number.
    constexpr std::uint32_t f16 = 0, f32 = 1, f64 = 2, s8 = 3, s32 = 5, u8 = 7, u16 = 8, u32 = 9, u64 = 10;
    constexpr std::uint32_t subgroup = 3, workgroup = 2;
    using Size = avk2::CooperativeMatrixSize;
    struct Case {
        std::uint32_t a, b, c, result, scope;
        std::optional<Size> expected;
    };
    const Case cases[] = {
        {f16, f16, f32, f32, subgroup, Size(DataType::Float16, DataType::Float32, 16, 8, 4)},
        {u8, u8, u32, u32, subgroup, Size(DataType::UInt8, DataType::UInt32, 16, 8, 4)},
        {u16, u16, s32, s32, subgroup, Size(DataType::UInt16, DataType::Int32, 16, 8, 4)},
        {f16, f16, f16, f16, workgroup, std::nullopt},  // other scope
        {f16, u8, f32, f32, subgroup, std::nullopt},    // A and B differ
        {f16, f16, f16, f32, subgroup, std::nullopt},   // C and result differ
        {s8, s8, s32, s32, subgroup, std::nullopt},     // no data type for SINT8
        {f64, f64, f64, f64, subgroup, std::nullopt},
        {u64, u64, u64, u64, subgroup, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(avk2::detail::cooperativeMatrixSize(c.a, c.b, c.c, c.result, c.scope, 16, 8, 4), c.expected)
            << c.a << " " << c.b << " " << c.c << " " << c.result << " " << c.scope;
    }
}

class VulkanDeviceInfoTest : public ::testing::Test {
protected:
    void SetUp() override {
        avk2::clearGlobalInstanceContext();
        const std::vector<avk2::DeviceInfo> devices = avk2::enumDevices(true);
        for (const avk2::DeviceInfo& device : devices) {
            if (device.vendor_id == 0x10005) {
                lavapipe_id_ = device.device_id_vulkan;
            }
        }
        ASSERT_TRUE(lavapipe_id_.has_value()) << "lavapipe is not installed";
    }
    void TearDown() override { avk2::clearGlobalInstanceContext(); }

    std::optional<std::uint64_t> lavapipe_id_;
};

TEST_F(VulkanDeviceInfoTest, LavapipeHasEveryRequiredFormatFeature) {
    avk2::DeviceInfo device(*lavapipe_id_);
    OutputCapture out(1);
    OutputCapture err(2);
    EXPECT_TRUE(device.init(false));
    EXPECT_EQ(out.text().find("skipped"), std::string::npos);
    EXPECT_EQ(err.text().find("skipped"), std::string::npos);
}

TEST_F(VulkanDeviceInfoTest, PrintInfoWithoutMemoryBudget) {
    avk2::DeviceInfo device(*lavapipe_id_);
    ASSERT_TRUE(device.init(true));
    ASSERT_FALSE(device.supportsFreeMemoryRequest());

    OutputCapture out(1);
    device.printInfo();
    EXPECT_EQ(out.text(), "Using device: " + device.name + ", " + std::to_string(device.global_memory_size >> 20) +
                              " MB global memory, Vulkan API " + device.vulkan_api_version +
                              "\n  driver version: " + device.driver_version + "\n  max work group size " +
                              std::to_string(device.max_work_group_size) + "\n  max storage buffer range " +
                              std::to_string(device.max_storage_buffer_range) + "\n");

    // The budget can only be asked of devices that report it.
    const RuntimeAssertError error = failedCheck([&] { device.freeMemory(); });
    EXPECT_EQ(error.condition(), "supportsFreeMemoryRequest()");
    EXPECT_EQ(error.function(), "freeMemory");
}

TEST_F(VulkanDeviceInfoTest, PrintInfoOfARefusedRecordPrintsWhatWasFilled) {
    const avk2::DeviceInfo device(*lavapipe_id_);
    OutputCapture out(1);
    device.printInfo();
    EXPECT_EQ(out.text(),
              "Using device: , 0 MB global memory, Vulkan API \n  driver version: \n  max work group size 0\n"
              "  max storage buffer range 0\n");
}

TEST_F(VulkanDeviceInfoTest, LavapipeHasNoCooperativeMatrices) {
    avk2::DeviceInfo device(*lavapipe_id_);
    ASSERT_TRUE(device.init(true));
    EXPECT_TRUE(device.supportedCooperativeMatrixSizes().empty());
    EXPECT_FALSE(device.isCooperativeMatrixSizeSupported(DataType::Float16, DataType::Float32, 16, 16, 16));

    const RuntimeAssertError error =
        failedCheck([] { avk2::DeviceInfo(1000).supportedCooperativeMatrixSizes(); });
    EXPECT_EQ(error.condition(), "device_id_vulkan < all_vk_devices.size()");
    EXPECT_EQ(error.function(), "supportedCooperativeMatrixSizes");
}

}  // namespace
