#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "base/gpu/libgpu/vulkan/device/data_type_formats.h"
#include "base/gpu/libgpu/vulkan/device/device_info.h"
#include "base/rassert/rassert.h"

namespace {

using kestrivan::base::DataType;
using kestrivan::base::rassert::RuntimeAssertError;

template <typename Call>
RuntimeAssertError failedCheck(Call&& call) {
    try {
        call();
    } catch (const RuntimeAssertError& error) {
        return error;
    }
    throw std::logic_error("the call passed its checks");
}

TEST(DataTypeTest, NamesAndSizes) {
    struct Case {
        std::int32_t value;
        const char* name;
        std::uint64_t size;  // 0: no size
    };
    const Case cases[] = {
        {0, "undefined", 0}, {1, "8i", 1},  {2, "8u", 1},  {3, "16i", 2},     {4, "16u", 2},     {5, "32i", 4},
        {6, "32u", 4},       {7, "16f", 2}, {8, "32f", 4}, {9, "64i", 8},     {10, "64u", 8},    {11, "64f", 8},
        {12, "unknown", 0},  {-1, "unknown", 0},           {1000, "unknown", 0},
    };
    for (const Case& c : cases) {
        const auto type = static_cast<DataType>(c.value);
        EXPECT_EQ(avk2::dataTypeName(type), c.name) << c.value;
        if (c.size != 0) {
            EXPECT_EQ(kestrivan::base::dataTypeSizeBytes(type), c.size) << c.value;
        } else {
            const RuntimeAssertError error = failedCheck([&] { kestrivan::base::dataTypeSizeBytes(type); });
            EXPECT_EQ(error.condition(), "false");
            EXPECT_EQ(error.function(), "dataTypeSizeBytes");
            EXPECT_EQ(error.message(), std::to_string(c.value));
        }
    }
}

TEST(DataTypeTest, ImageFormats) {
    const avk2::DeviceInfo device;
    EXPECT_EQ(device.supportedImageTypes(),
              (std::vector<DataType>{DataType::UInt8, DataType::UInt16, DataType::UInt32, DataType::Int32,
                                     DataType::Float32}));
    const std::map<DataType, VkFormat> formats = {
        {DataType::UInt8, VK_FORMAT_R8_UNORM},    {DataType::UInt16, VK_FORMAT_R16_UNORM},
        {DataType::UInt32, VK_FORMAT_R32_UINT},   {DataType::Int32, VK_FORMAT_R32_SINT},
        {DataType::Float32, VK_FORMAT_R32_SFLOAT},
    };
    for (const auto& [type, format] : formats) {
        EXPECT_EQ(device.typeToVkFormat(type), format) << avk2::dataTypeName(type);
    }
    for (const DataType type : {DataType::Undefined, DataType::Int8, DataType::Int16, DataType::Float16,
                                DataType::Int64, DataType::UInt64, DataType::Float64, static_cast<DataType>(12)}) {
        const RuntimeAssertError error = failedCheck([&] { device.typeToVkFormat(type); });
        EXPECT_EQ(error.condition(), "std::find(types.begin(), types.end(), type) != types.end()");
        EXPECT_EQ(error.function(), "typeToVkFormat");
        EXPECT_EQ(error.message(), "Unsupported image type " + avk2::dataTypeName(type));
    }
}

TEST(DataTypeTest, DepthFormat) {
    const avk2::DeviceInfo device;
    EXPECT_EQ(device.typeToVkDepthStencilFormat(DataType::Float32), VK_FORMAT_D32_SFLOAT);

    RuntimeAssertError error = failedCheck([&] { device.typeToVkDepthStencilFormat(DataType::UInt8); });
    EXPECT_EQ(error.condition(), "type == DataType::Float32");
    EXPECT_EQ(error.function(), "typeToVkDepthStencilFormat");

    error = failedCheck([&] { device.typeToVkDepthStencilFormat(DataType::Int16); });
    EXPECT_EQ(error.condition(), "std::find(types.begin(), types.end(), type) != types.end()");
    EXPECT_EQ(error.message(), "Unsupported depth stencil image type 16i");
}

TEST(DataTypeTest, VertexAttributeFormats) {
    const avk2::DeviceInfo device;
    const VkFormat float_formats[] = {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_SFLOAT, VK_FORMAT_R32G32B32_SFLOAT,
                                      VK_FORMAT_R32G32B32A32_SFLOAT};
    const VkFormat uint_formats[] = {VK_FORMAT_R32_UINT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32B32_UINT,
                                     VK_FORMAT_R32G32B32A32_UINT};
    for (std::uint64_t channels = 1; channels <= 4; ++channels) {
        EXPECT_EQ(device.typeToVkFormat(DataType::Float32, channels), float_formats[channels - 1]);
        EXPECT_EQ(device.typeToVkFormat(DataType::UInt32, channels), uint_formats[channels - 1]);
    }

    struct Failure {
        DataType type;
        std::uint64_t channels;
        const char* condition;
        const char* message;
    };
    // The channel count is checked before the type.
    const Failure failures[] = {
        {DataType::Float32, 0, "nchannels >= 1 && nchannels <= 4", "8 0"},
        {DataType::UInt8, 5, "nchannels >= 1 && nchannels <= 4", "2 5"},
        {DataType::UInt8, 2, "false", "2 2"},
        {DataType::Int32, 1, "false", "5 1"},
    };
    for (const Failure& f : failures) {
        const RuntimeAssertError error = failedCheck([&] { device.typeToVkFormat(f.type, f.channels); });
        EXPECT_EQ(error.condition(), f.condition);
        EXPECT_EQ(error.function(), "typeToVkFormat");
        EXPECT_EQ(error.message(), f.message);
    }
}

}  // namespace
