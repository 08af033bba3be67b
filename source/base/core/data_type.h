#pragma once

// Element types of host images and of device buffers and images, with their
// sizes. Their short names and the Vulkan formats they map to belong to the
// GPU layer (base/gpu/libgpu/vulkan/device/data_type_formats.h).

#include <cstdint>

namespace kestrivan::base {

enum class DataType : std::int32_t {
    Undefined = 0,
    Int8 = 1,
    UInt8 = 2,
    Int16 = 3,
    UInt16 = 4,
    Int32 = 5,
    UInt32 = 6,
    Float16 = 7,
    Float32 = 8,
    Int64 = 9,
    UInt64 = 10,
    Float64 = 11,
};

// Element size in bytes; Undefined and values outside the enumeration fail a
// runtime check.
std::uint64_t dataTypeSizeBytes(DataType type);

}  // namespace kestrivan::base
