#pragma once

// Short names of the element types of host images and device buffers and
// images. The Vulkan formats they map to are operations of the device
// description (device_info.h), so that each engine asks its own device record.

#include <string>

#include "base/core/data_type.h"

namespace avk2 {

// "8u", "32f", ...; "undefined" for Undefined and "unknown" for any other
// value. Never fails, so it is safe inside error messages.
std::string dataTypeName(kestrivan::base::DataType type);

}  // namespace avk2
