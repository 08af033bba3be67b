#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/data/data_image.h"
#include "base/gpu/libgpu/vulkan/device/device_info.h"
#include "base/gpu/libgpu/vulkan/engine/instance_context.h"
#include "base/gpu/libgpu/vulkan/engine/vk_context.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/enum.h"
#include "base/image/generic_image.h"
#include "base/rassert/rassert.h"
#include "vulkan_test_support.h"

#if KESTRIVAN_HAVE_CUDA
#include <cuda_runtime_api.h>

#include "base/gpu/libgpu/cuda/driver_api.h"
#endif

namespace {

using kestrivan::base::DataType;
using kestrivan::base::image::GenericImage;
using kestrivan::base::rassert::RuntimeAssertError;

// A host image whose every byte differs from its neighbours' and from those
// of an image made with another seed.
GenericImage patternImage(std::size_t width, std::size_t height, std::size_t channels, DataType type,
                          std::uint32_t seed) {
    GenericImage image(width, height, channels, type);
    std::uint32_t state = seed * 2654435761U + 1U;
    for (std::size_t i = 0; i < image.sizeBytes(); ++i) {
        state = state * 1664525U + 1013904223U;
        image.data()[i] = static_cast<std::uint8_t>(state >> 24);
    }
    return image;
}

bool sameImage(const GenericImage& a, const GenericImage& b) {
    return a.width() == b.width() && a.height() == b.height() && a.channels() == b.channels() &&
           a.dataType() == b.dataType() && a.sizeBytes() == b.sizeBytes() &&
           std::memcmp(a.data(), b.data(), a.sizeBytes()) == 0;
}

// The CPU reference of a rectangle read reduced to one channel.
GenericImage channelOf(const GenericImage& image, std::size_t c) {
    GenericImage result(image.width(), image.height(), 1, image.dataType());
    const std::size_t size = image.elementSize();
    for (std::size_t row = 0; row < image.height(); ++row) {
        for (std::size_t column = 0; column < image.width(); ++column) {
            std::memcpy(result.data() + (row * image.width() + column) * size,
                        image.data() + ((row * image.width() + column) * image.channels() + c) * size, size);
        }
    }
    return result;
}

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

    // Host transfers against the host image itself.
    const GenericImage host = patternImage(16, 8, 2, DataType::UInt16, 5);
    image.write(host);
    EXPECT_TRUE(sameImage(image.read(), host));
    EXPECT_TRUE(sameImage(image.read(4, 3, 2, 1, 1), channelOf(GenericImage(host, 2, 1, 4, 3), 1)));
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

TEST_F(GpuSharedDeviceImageTest, EmptyHandlesHaveNothingToTransfer) {
    gpu::shared_device_image empty;
    const GenericImage host(1, 1, 1, DataType::UInt8);
    // An empty handle has no channels to make the result of a read with.
    EXPECT_EQ(failedCondition([&] { (void)empty.read(); }), "channels >= 1");
    EXPECT_EQ(failedCondition([&] { empty.write(host); }), "image.dataType() == data_type_");
}

TEST_F(VulkanDeviceImageTest, DepthImagesAreOneFloatChannel) {
    gpu::shared_device_depth_image depth;
    gpu::shared_device_image& as_image = depth;
    EXPECT_EQ(failedCondition([&] { as_image.resize(8, 8, 2, DataType::Float32); }), "cn == 1");
    EXPECT_EQ(failedCondition([&] { as_image.resize(8, 8, 1, DataType::UInt8); }),
              "data_type == DataType::Float32");
    EXPECT_TRUE(depth.isNull());

    depth.resize(8, 6);
    ASSERT_FALSE(depth.isNull());
    const avk2::ImageData* record = depth.vkImageData();
    EXPECT_EQ(record->format(), VK_FORMAT_D32_SFLOAT);
    EXPECT_EQ(record->getAspect(), static_cast<VkImageAspectFlags>(VK_IMAGE_ASPECT_DEPTH_BIT));
    EXPECT_EQ(record->getCurrentLayout(), VK_IMAGE_LAYOUT_GENERAL);
    EXPECT_EQ(depth.cn(), 1U);
    EXPECT_EQ(depth.dataType(), DataType::Float32);
}

TEST_F(VulkanDeviceImageTest, TransfersOfAnotherBackEndAreRefused) {
    gpu::shared_device_image empty;
    gpu::shared_device_buffer buffer(64);
    const std::string text = errorText([&] { empty.write(buffer, 4, 4, 0, 0, 0, false); });
    EXPECT_NE(text.find(": Incompatible GPU context"), std::string::npos) << text;
}

// Vulkan device images on lavapipe, each test once plain and once under the
// validation layer, which must stay silent.
class VulkanDeviceImageTransferTest : public testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        gpu::Context::clearActive();
        allow_software_.emplace("KESTRIVAN_VK_ALLOW_SOFTWARE", std::string("1"));
        layer_path_.emplace("VK_LAYER_PATH", std::string(vulkan_test::kValidationLayerFolder));
        std::optional<std::uint64_t> lavapipe_id;
        for (const avk2::DeviceInfo& device : avk2::enumDevices(true)) {
            if (device.vendor_id == 0x10005) {
                lavapipe_id = device.device_id_vulkan;
            }
        }
        ASSERT_TRUE(lavapipe_id.has_value()) << "lavapipe is not installed";
        context_.initVulkan(*lavapipe_id);
        context_.setVKValidationLayers(GetParam());
        context_.activate();
        instance_ = context_.vk()->avk2_context_->instance_context_;
    }

    void TearDown() override {
        gpu::Context::clearActive();
        context_ = gpu::Context();
        if (instance_) {
            EXPECT_FALSE(instance_->debugCallbackTriggered());
        }
        instance_.reset();
        layer_path_.reset();
        allow_software_.reset();
    }

    std::optional<vulkan_test::ScopedEnv> allow_software_;
    std::optional<vulkan_test::ScopedEnv> layer_path_;
    std::shared_ptr<avk2::InstanceContext> instance_;
    gpu::Context context_;
};

INSTANTIATE_TEST_SUITE_P(Lavapipe, VulkanDeviceImageTransferTest, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("Validation") : std::string("Plain");
                         });

TEST_P(VulkanDeviceImageTransferTest, HostImagesRoundTripForEveryImageType) {
    struct Case {
        DataType type;
        std::size_t channels;
        std::size_t width;
        std::size_t height;
    };
    const Case cases[] = {
        {DataType::UInt8, 1, 1, 1},     {DataType::UInt8, 3, 37, 23},   {DataType::UInt8, 4, 16, 9},
        {DataType::UInt16, 1, 129, 5},  {DataType::UInt16, 2, 7, 31},   {DataType::UInt32, 3, 13, 11},
        {DataType::Int32, 1, 61, 3},    {DataType::Float32, 1, 33, 17}, {DataType::Float32, 4, 5, 45},
    };
    std::uint32_t seed = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(avk2::dataTypeName(c.type) + " x" + std::to_string(c.channels) + " " + std::to_string(c.width) +
                     "x" + std::to_string(c.height));
        gpu::shared_device_image image(c.width, c.height, c.channels, c.type);
        EXPECT_EQ(image.vkImageData()->channels(), c.channels);
        const GenericImage host = patternImage(c.width, c.height, c.channels, c.type, seed++);
        image.write(host);
        const GenericImage back = image.read();
        EXPECT_TRUE(sameImage(back, host));

        // A rectangle with all channels, and with each channel alone.
        const std::size_t x = c.width / 3;
        const std::size_t y = c.height / 2;
        const std::size_t w = c.width - x;
        const std::size_t h = (c.height - y + 1) / 2;
        const GenericImage reference(host, x, y, w, h);
        EXPECT_TRUE(sameImage(image.read(w, h, x, y, -1), reference));
        for (std::size_t channel = 0; channel < c.channels; ++channel) {
            EXPECT_TRUE(sameImage(image.read(w, h, x, y, static_cast<int>(channel)), channelOf(reference, channel)))
                << "channel " << channel;
        }
        // The last pixel alone.
        EXPECT_TRUE(sameImage(image.read(1, 1, c.width - 1, c.height - 1, -1),
                              GenericImage(host, c.width - 1, c.height - 1, 1, 1)));
    }
}

TEST_P(VulkanDeviceImageTransferTest, ASmallerHostImageFillsTheTopLeftCorner) {
    gpu::shared_device_image image(20, 10, 2, DataType::Float32);
    const GenericImage first = patternImage(20, 10, 2, DataType::Float32, 7);
    image.write(first);
    const GenericImage corner = patternImage(6, 4, 2, DataType::Float32, 8);
    image.write(corner);

    GenericImage expected = first;
    for (std::size_t row = 0; row < 4; ++row) {
        std::memcpy(expected.pixel<float>(row, 0), corner.pixel<float>(row, 0), corner.rowBytes());
    }
    EXPECT_TRUE(sameImage(image.read(), expected));
}

// Rows of a wide image fill several staging buffers: the chunks of each
// channel and the channels one after another land where they belong.
TEST_P(VulkanDeviceImageTransferTest, ImagesLargerThanAStagingBufferRoundTrip) {
    const std::size_t width = 3001;
    const std::size_t rows_per_chunk = avk2::STAGING_BUFFER_SIZE / (width * sizeof(float));
    const std::size_t height = 2 * rows_per_chunk + 5;
    gpu::shared_device_image image(width, height, 2, DataType::Float32);
    const GenericImage host = patternImage(width, height, 2, DataType::Float32, 3);
    image.write(host);
    EXPECT_TRUE(sameImage(image.read(), host));
    const GenericImage band(host, 1000, rows_per_chunk - 2, 50, 4);
    EXPECT_TRUE(sameImage(image.read(50, 4, 1000, rows_per_chunk - 2, 1), channelOf(band, 1)));
}

TEST_P(VulkanDeviceImageTransferTest, TransfersCheckTheirArguments) {
    gpu::shared_device_image image(8, 6, 3, DataType::UInt8);
    const struct {
        const char* name;
        std::function<void()> body;
        const char* condition;
    } cases[] = {
        {"host image of another type", [&] { image.write(GenericImage(8, 6, 3, DataType::UInt16)); },
         "image.dataType() == data_type_"},
        {"host image with fewer channels", [&] { image.write(GenericImage(8, 6, 1, DataType::UInt8)); },
         "image.channels() == cn_"},
        {"host image larger than the image", [&] { image.write(GenericImage(9, 6, 3, DataType::UInt8)); },
         "image.width() <= width_ && image.height() <= height_"},
        {"rectangle one column too far", [&] { (void)image.read(1, 1, 8, 0, -1); }, "offset_x + width <= width_"},
        {"rectangle one row too far", [&] { (void)image.read(2, 2, 0, 5, -1); }, "offset_y + height <= height_"},
        {"channel past the last", [&] { (void)image.read(1, 1, 0, 0, 3); }, "c >= 0 && c < cropped_image.channels()"},
        {"negative channel", [&] { (void)image.read(1, 1, 0, 0, -2); }, "c >= 0 && c < cropped_image.channels()"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failedCondition(c.body), c.condition) << c.name;
    }

    // Host data types without an image transfer are refused by the engine.
    avk2::VulkanEngine& engine = *context_.vk();
    const struct {
        GenericImage host;
        const char* message;
    } refused[] = {
        {GenericImage(8, 6, 3, DataType::Float16), "Unsupported data type: 16f"},
        {GenericImage(), "Unsupported data type: undefined"},
    };
    for (const auto& r : refused) {
        EXPECT_EQ(errorText([&] { engine.writeImage(*image.vkImageData(), r.host); }), r.message);
        GenericImage target = r.host;
        EXPECT_EQ(errorText([&] { engine.readImage(*image.vkImageData(), target); }), r.message);
    }

    // Another back end's thread: no Vulkan context is active.
    gpu::Context::clearActive();
    const std::string text = errorText([&] { (void)image.read(); });
    EXPECT_NE(text.find(": Incompatible GPU context"), std::string::npos) << text;
    context_.activate();
}

TEST_P(VulkanDeviceImageTransferTest, BufferRegionsCopyIntoOneChannelImages) {
    gpu::shared_device_image image(64, 32, 1, DataType::UInt32);
    const GenericImage background = patternImage(64, 32, 1, DataType::UInt32, 11);
    image.write(background);

    // A 10 x 4 region from byte 16 of the buffer, placed at (50, 27).
    const GenericImage region = patternImage(10, 4, 1, DataType::UInt32, 12);
    std::vector<std::uint8_t> bytes(16 + region.sizeBytes(), 0xAA);
    std::memcpy(bytes.data() + 16, region.data(), region.sizeBytes());
    gpu::shared_device_buffer buffer(bytes.size());
    buffer.write(bytes.data(), bytes.size());
    image.write(buffer, 10, 4, 16, 50, 27, false);
    GenericImage expected = background;
    for (std::size_t row = 0; row < 4; ++row) {
        std::memcpy(expected.pixel<std::uint32_t>(27 + row, 50), region.pixel<std::uint32_t>(row, 0),
                    region.rowBytes());
    }
    EXPECT_TRUE(sameImage(image.read(), expected));

    gpu::shared_device_buffer whole(64 * 32 * 4);
    image.write(whole, 64, 32, 0, 0, 0, false);
    gpu::shared_device_image three(4, 4, 3, DataType::UInt8);
    const struct {
        const char* name;
        std::function<void()> body;
        const char* condition;
    } cases[] = {
        {"asynchronous", [&] { image.write(whole, 1, 1, 0, 0, 0, true); }, "!async"},
        {"one pixel past the right edge", [&] { image.write(whole, 1, 1, 0, 64, 0, false); },
         "dst_x_offset + width <= image_dst.width()"},
        {"one row past the bottom", [&] { image.write(whole, 1, 1, 0, 0, 32, false); },
         "dst_y_offset + height <= image_dst.height()"},
        {"empty region", [&] { image.write(whole, 0, 1, 0, 0, 0, false); }, "width > 0 && height > 0"},
        {"region past the buffer", [&] { image.write(buffer, 10, 4, 20, 0, 0, false); },
         "buffer_offset <= buffer.size() && width * height * pixel_bytes <= buffer.size() - buffer_offset"},
        {"several channels", [&] { three.write(whole, 1, 1, 0, 0, 0, false); }, "image_dst.channels() == 1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failedCondition(c.body), c.condition) << c.name;
    }
}

TEST_P(VulkanDeviceImageTransferTest, ImagesBeyondTheDeviceLimitAreRefusedBeforeAllocation) {
    const std::uint32_t limit = context_.vk()->device().max_image_dimension_2d;
    gpu::shared_device_image image;
    std::string message;
    try {
        image.resize(limit + std::size_t{1}, 1, 1, DataType::UInt8);
        ADD_FAILURE() << "no exception";
    } catch (const avk2::vk_exception& error) {
        message = error.what();
    }
    EXPECT_NE(message.find("can't create image2DArray 1x" + std::to_string(limit + std::size_t{1}) +
                           "x1 (format=R8Unorm) because maximum image dimension is " + std::to_string(limit)),
              std::string::npos)
        << message;
    EXPECT_TRUE(image.isNull());
    // Every image type has a format; others have none.
    EXPECT_EQ(failedCondition([&] { image.resize(4, 4, 1, DataType::Float64); }),
              "std::find(types.begin(), types.end(), type) != types.end()");
}

}  // namespace
