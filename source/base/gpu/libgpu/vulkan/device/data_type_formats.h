#pragma once

// Element types of host images and device buffers and images, their short
// names and sizes. The Vulkan formats they map to are operations of the device
// description (device_info.h), so that each engine asks its own device record.

#include <cstdint>
#include <string>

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

namespace avk2 {

// "8u", "32f", ...; "undefined" for Undefined and "unknown" for any other
// value. Never fails, so it is safe inside error messages.
std::string dataTypeName(kestrivan::base::DataType type);

}  // namespace avk2
