#pragma once

// Number-to-text for messages of the GPU layer and the Vulkan engine: a fresh
// default stream each time, so the text follows the process's global locale
// exactly as the rest of the diagnostics do.

#include <sstream>
#include <string>

namespace gpu {

template <typename T>
std::string toString(const T& value) {
    std::ostringstream stream;
    stream << value;
    return stream.str();
}

}  // namespace gpu
