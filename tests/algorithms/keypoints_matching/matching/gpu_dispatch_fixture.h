#pragma once

// The thread's GPU back end for a scope, and the fixture of dispatch tests
// that run on Vulkan.

#include <gtest/gtest.h>

#include "algorithms/keypoints_matching/matching/hamming_matcher_vulkan.h"
#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"
#include "base/gpu/gpu_execution_api.h"
#include "base/vulkan_test_support.h"

namespace matching_test {

// Selects the thread's GPU execution API for the scope's lifetime.
class ScopedApi {
public:
    explicit ScopedApi(kestrivan::base::gpu::GpuExecutionApi api)
        : saved_(kestrivan::algorithms::setThreadGpuExecutionApi(api)) {}
    ~ScopedApi() { kestrivan::algorithms::restoreThreadGpuExecutionApi(saved_); }
    ScopedApi(const ScopedApi&) = delete;
    ScopedApi& operator=(const ScopedApi&) = delete;

private:
    kestrivan::base::gpu::GpuExecutionApi saved_;
};

// Dispatch on Vulkan, with the processor driver allowed; skipped without a
// usable device.
class VulkanDispatchFixture : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kestrivan::algorithms::vulkanHammingMatcherContext().ok) {
            GTEST_SKIP() << "no usable Vulkan device: " << kestrivan::algorithms::vulkanHammingMatcherContext().error;
        }
    }

    vulkan_test::ScopedEnv allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
    ScopedApi vulkan_{kestrivan::base::gpu::GpuExecutionApi::Vulkan};
};

}  // namespace matching_test
