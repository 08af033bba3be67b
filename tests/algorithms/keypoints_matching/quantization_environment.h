#pragma once

// The environment variables that training-row planning, training and apply
// read, unset for the life of the object unless a test sets them itself, so
// that a caller's shell never steers a test's route. Vulkan is allowed on a
// software device so that lavapipe serves the GPU paths.

#include <optional>

#include "base/vulkan_test_support.h"

namespace quantization_test {

class QuantizationEnvironment {
public:
    QuantizationEnvironment()
        : stride_("KESTRIVAN_ITQ_TRAINING_STRIDE", std::nullopt),
          cap_("KESTRIVAN_ITQ_TRAINING_PER_IMAGE_CAP", std::nullopt),
          disable_("KESTRIVAN_DISABLE_CUDA_ITQ", std::nullopt),
          enable_("KESTRIVAN_ENABLE_CUDA_ITQ", std::nullopt),
          identity_("KESTRIVAN_MATCHING_IDENTITY_DIAGNOSTICS", std::nullopt),
          allow_software_("KESTRIVAN_VK_ALLOW_SOFTWARE", "1") {}

private:
    vulkan_test::ScopedEnv stride_;
    vulkan_test::ScopedEnv cap_;
    vulkan_test::ScopedEnv disable_;
    vulkan_test::ScopedEnv enable_;
    vulkan_test::ScopedEnv identity_;
    vulkan_test::ScopedEnv allow_software_;
};

}  // namespace quantization_test
