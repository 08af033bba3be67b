#include "base/core/data_type.h"

#include "base/rassert/rassert.h"

namespace kestrivan::base {

std::uint64_t dataTypeSizeBytes(DataType type) {
    switch (type) {
        case DataType::Int8:
        case DataType::UInt8:
            return 1;
        case DataType::Int16:
        case DataType::UInt16:
        case DataType::Float16:
            return 2;
        case DataType::Int32:
        case DataType::UInt32:
        case DataType::Float32:
            return 4;
        case DataType::Int64:
        case DataType::UInt64:
        case DataType::Float64:
            return 8;
        case DataType::Undefined:
            break;
    }
    RASSERT(false, static_cast<std::int32_t>(type));
    return 0;
}

}  // namespace kestrivan::base
