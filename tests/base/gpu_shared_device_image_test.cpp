#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/device/device_info.h"
#include "base/gpu/libgpu/vulkan/enum.h"
#include "base/rassert/rassert.h"
#include "vulkan_test_support.h"

#if KESTRIVAN_HAVE_CUDA
#include <cuda_runtime_api.h>

#include "base/gpu/libgpu/cuda/driver_api.h"
#endif

namespace {

using kestrivan::base::DataType;
using kestrivan::base::rassert::RuntimeAssertError;

std::string failedCondition(const std::function<void()>& body) {
    try {
        body();
    } catch (const RuntimeAssertError& e) {
        return e.condition();
    } catch (const std::exception& e) {
        return std::string("<other exception: ") + e.what() + ">";
    }
    return "<no exception>";
}

std::string errorText(const std::function<void()>& body) {
    try {
        body();
    } catch (const RuntimeAssertError& e) {
        return std::string("<runtime check: ") + e.what() + ">";
    } catch (const std::exception& e) {
        return e.what();
    }
    return "<no exception>";
}

class GpuSharedDeviceImageTest : public testing::Test {
protected:
    void SetUp() override { gpu::Context::clearActive(); }
    void TearDown() override { gpu::Context::clearActive(); }
};

TEST_F(GpuSharedDeviceImageTest, EmptyHandlesNeedNoContext) {
    gpu::shared_device_image empty;
    EXPECT_TRUE(empty.isNull());
    EXPECT_EQ(empty.width(), 0U);
    EXPECT_EQ(empty.height(), 0U);
    EXPECT_EQ(empty.cn(), 0U);
    EXPECT_EQ(empty.dataType(), DataType::Undefined);
    EXPECT_EQ(empty.sizeBytes(), 0U);
    EXPECT_EQ(empty.incref(), 0U);
    EXPECT_EQ(empty.vkImageData(), nullptr);
    EXPECT_EQ(empty.clImage(), nullptr);
    EXPECT_EQ(empty.cuTexture(), 0U);
    EXPECT_EQ(empty.cuSurface(), 0U);

    gpu::shared_device_image copy(empty);
    copy = empty;
    copy.swap(empty);
    copy.reset();
    gpu::shared_device_image_typed<float> typed;
    gpu::shared_device_depth_image depth;
    gpu::shared_device_image base_copy(depth);
    EXPECT_TRUE(base_copy.isNull());
    EXPECT_TRUE(typed.isNull());
}

TEST_F(GpuSharedDeviceImageTest, AllocationNeedsAChannelAndAContext) {
    gpu::shared_device_image image;
    EXPECT_EQ(failedCondition([&] { image.resize(4, 4, 0, DataType::UInt8); }), "cn >= 1");

    const std::string text = errorText([] { gpu::shared_device_image fresh(4, 4, 1, DataType::Float32); });
    EXPECT_NE(text.find("Failure at source/base/gpu/libgpu/shared_device_image.cpp:"), std::string::npos) << text;
    EXPECT_NE(text.find(": No GPU context"), std::string::npos) << text;
    EXPECT_THROW(image.resize(4, 4, DataType::UInt8), gpu::gpu_exception);
    EXPECT_TRUE(image.isNull());
    EXPECT_EQ(image.width(), 0U);
    EXPECT_THROW(gpu::shared_device_image_typed<unsigned char>(8, 8, 3), gpu::gpu_exception);
}

#if KESTRIVAN_HAVE_CUDA
TEST_F(GpuSharedDeviceImageTest, CudaImagesOnARealDevice) {
    int count = 0;
    if (!cuda::loadDriverApi() || cudaGetDeviceCount(&count) != cudaSuccess || count == 0) {
        GTEST_SKIP() << "no CUDA device on this machine";
    }
    gpu::Context context;
    context.initCuda(0);
    context.activate();

    const struct {
        DataType type;
        const char* name;
    } refused[] = {{DataType::Float16, "16f"}, {DataType::Int64, "64i"}, {DataType::UInt64, "64u"},
                   {DataType::Float64, "64f"}};
    for (const auto& r : refused) {
        gpu::shared_device_image image;
        EXPECT_EQ(errorText([&] { image.resize(4, 4, 1, r.type); }), std::string("Unsupported data type: ") + r.name);
        EXPECT_TRUE(image.isNull());
    }

    gpu::shared_device_image image(16, 8, 2, DataType::UInt16);
    EXPECT_EQ(image.sizeBytes(), 16U * 8U * 2U * 2U);
    EXPECT_NE(image.cuTexture(), 0U);
    EXPECT_EQ(errorText([&] { (void)image.clImage(); }), "GPU buffer type mismatch");
    const std::uint64_t surface = image.cuSurface();
    image.resize(16, 8, 2, DataType::UInt16);
    EXPECT_EQ(image.cuSurface(), surface);

    // A buffer-to-image copy of the whole image.
    gpu::shared_device_buffer buffer(image.sizeBytes());
    image.write(buffer, 16, 8, 0, 0, 0, false);
}
#endif

// A Vulkan context on lavapipe, the software device of the test machines.
class VulkanDeviceImageTest : public GpuSharedDeviceImageTest {
protected:
    void SetUp() override {
        GpuSharedDeviceImageTest::SetUp();
        allow_software_.emplace("KESTRIVAN_VK_ALLOW_SOFTWARE", std::string("1"));
        std::optional<std::uint64_t> lavapipe_id;
        for (const avk2::DeviceInfo& device : avk2::enumDevices(true)) {
            if (device.vendor_id == 0x10005) {
                lavapipe_id = device.device_id_vulkan;
            }
        }
        ASSERT_TRUE(lavapipe_id.has_value()) << "lavapipe is not installed";
        context_.initVulkan(*lavapipe_id);
        context_.activate();
    }

    void TearDown() override {
        gpu::Context::clearActive();
        context_ = gpu::Context();
        allow_software_.reset();
        GpuSharedDeviceImageTest::TearDown();
    }

    std::optional<vulkan_test::ScopedEnv> allow_software_;
    gpu::Context context_;
};

TEST_F(VulkanDeviceImageTest, DepthImagesAreOneFloatChannel) {
    gpu::shared_device_depth_image depth;
    gpu::shared_device_image& as_image = depth;
    EXPECT_EQ(failedCondition([&] { as_image.resize(8, 8, 2, DataType::Float32); }), "cn == 1");
    EXPECT_EQ(failedCondition([&] { as_image.resize(8, 8, 1, DataType::UInt8); }),
              "data_type == DataType::Float32");
    EXPECT_TRUE(depth.isNull());
}

TEST_F(VulkanDeviceImageTest, TransfersOfAnotherBackEndAreRefused) {
    gpu::shared_device_image empty;
    gpu::shared_device_buffer buffer(64);
    const std::string text = errorText([&] { empty.write(buffer, 4, 4, 0, 0, 0, false); });
    EXPECT_NE(text.find(": Incompatible GPU context"), std::string::npos) << text;
}

}  // namespace
