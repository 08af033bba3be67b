#pragma once

// Helpers shared by the CUDA Hamming matcher tests; included only in builds
// with the CUDA back end.

#include <functional>
#include <string>

#include "base/gpu/hamming_matcher_cuda.h"
#include "base/rassert/rassert.h"

namespace kestrivan::base::gpu::cuda_test {

// The text of the check `body` fails, or a marker when no check fails.
inline std::string checkFailure(const std::function<void()>& body) {
    try {
        body();
    } catch (const kestrivan::base::rassert::RuntimeAssertError& error) {
        return error.what();
    }
    return "(no check failed)";
}

// Why no CUDA device can be used; empty when one can.
inline std::string noDeviceReason() {
    std::string error;
    return isCudaHammingMatcherAvailable(&error) ? std::string() : error;
}

inline bool hasDevice() {
    std::string error;
    return isCudaHammingMatcherAvailable(&error);
}

// Whether an error text is one of those reported for a missing device.
inline bool isNoDeviceText(const std::string& text) {
    return text == "no CUDA device is available" || text.rfind("cudaGetDeviceCount failed: ", 0) == 0;
}

}  // namespace kestrivan::base::gpu::cuda_test
