#include "base/gpu/libgpu/vulkan/device/data_type_formats.h"

#include <algorithm>
#include <vector>

#include "base/gpu/libgpu/vulkan/device/device_info.h"
#include "base/rassert/rassert.h"

namespace avk2 {

using kestrivan::base::DataType;

std::string dataTypeName(DataType type) {
    switch (type) {
        case DataType::Undefined: return "undefined";
        case DataType::Int8: return "8i";
        case DataType::UInt8: return "8u";
        case DataType::Int16: return "16i";
        case DataType::UInt16: return "16u";
        case DataType::Int32: return "32i";
        case DataType::UInt32: return "32u";
        case DataType::Float16: return "16f";
        case DataType::Float32: return "32f";
        case DataType::Int64: return "64i";
        case DataType::UInt64: return "64u";
        case DataType::Float64: return "64f";
    }
    return "unknown";
}

std::vector<DataType> DeviceInfo::supportedImageTypes() const {
    // The order is the order in which the admission test checks the formats.
    return {DataType::UInt8, DataType::UInt16, DataType::UInt32, DataType::Int32, DataType::Float32};
}

VkFormat DeviceInfo::typeToVkFormat(DataType type) const {
    const std::vector<DataType> types = supportedImageTypes();
    RASSERT(std::find(types.begin(), types.end(), type) != types.end(), "Unsupported image type", dataTypeName(type));
    switch (type) {
        // The narrow unsigned types are sampled as normalised values.
        case DataType::UInt8: return VK_FORMAT_R8_UNORM;
        case DataType::UInt16: return VK_FORMAT_R16_UNORM;
        case DataType::UInt32: return VK_FORMAT_R32_UINT;
        case DataType::Int32: return VK_FORMAT_R32_SINT;
        case DataType::Float32: return VK_FORMAT_R32_SFLOAT;
        default: break;
    }
    RASSERT(false, "Unsupported image type", dataTypeName(type));
    return VK_FORMAT_UNDEFINED;
}

VkFormat DeviceInfo::typeToVkFormat(DataType type, std::uint64_t nchannels) const {
    RASSERT(nchannels >= 1 && nchannels <= 4, type, nchannels);
    if (type == DataType::Float32) {
        static constexpr VkFormat formats[] = {VK_FORMAT_R32_SFLOAT, VK_FORMAT_R32G32_SFLOAT,
                                               VK_FORMAT_R32G32B32_SFLOAT, VK_FORMAT_R32G32B32A32_SFLOAT};
        return formats[nchannels - 1];
    }
    if (type == DataType::UInt32) {
        static constexpr VkFormat formats[] = {VK_FORMAT_R32_UINT, VK_FORMAT_R32G32_UINT, VK_FORMAT_R32G32B32_UINT,
                                               VK_FORMAT_R32G32B32A32_UINT};
        return formats[nchannels - 1];
    }
    RASSERT(false, type, nchannels);
    return VK_FORMAT_UNDEFINED;
}

VkFormat DeviceInfo::typeToVkDepthStencilFormat(DataType type) const {
    const std::vector<DataType> types = supportedImageTypes();
    RASSERT(std::find(types.begin(), types.end(), type) != types.end(),
            "Unsupported depth stencil image type " + dataTypeName(type));
    RASSERT(type == DataType::Float32);
    return VK_FORMAT_D32_SFLOAT;
}

}  // namespace avk2
