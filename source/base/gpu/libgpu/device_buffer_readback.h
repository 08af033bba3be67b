#pragma once

// A float device buffer read back into a new host vector: the first `count`
// values, or the whole buffer for a count of 0. Like every read of a device
// buffer, it waits for the launches that write the buffer.

#include <cstddef>
#include <vector>

#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/rassert/rassert.h"

namespace gpu {

inline std::vector<float> readDeviceBufferToVector(const shared_device_buffer_typed<float>& buffer,
                                                   std::size_t count) {
    const std::size_t values = count == 0U ? buffer.number() : count;
    RASSERT(values <= buffer.number(), "read past the end of a device buffer", values, buffer.number());
    std::vector<float> host(values);
    if (values > 0U) {
        buffer.readN(host.data(), values);
    }
    return host;
}

}  // namespace gpu
