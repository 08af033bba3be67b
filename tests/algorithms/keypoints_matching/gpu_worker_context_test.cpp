#include "algorithms/keypoints_matching/gpu_worker_context.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/vulkan_engine_fixture.h"
#include "base/vulkan_test_support.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms {
namespace {

using base::gpu::GpuExecutionApi;
using test_support::failedCondition;

// A refused device binds nothing and counts nothing.
TEST(GpuWorkerContextTest, RefusedDevicesLeaveTheCountersAlone) {
    const struct {
        const char* name;
        GpuWorkerDevice device;
        const char* condition;
    } cases[] = {
        {"CUDA ordinal past int", {GpuExecutionApi::Cuda, 2147483648ULL, "C", 1},
         "device.backend_device_id <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())"},
        {"unknown API", {static_cast<GpuExecutionApi>(2), 0, "X", 1}, "false"},
    };
    for (const auto& c : cases) {
        const GpuWorkerContextCounters before = gpuWorkerContextCounters();
        EXPECT_EQ(failedCondition([&] { (void)makeGpuWorkerContext(c.device); }), c.condition) << c.name;
        const GpuWorkerContextCounters after = gpuWorkerContextCounters();
        EXPECT_EQ(after.created, before.created) << c.name;
        EXPECT_EQ(after.destroyed, before.destroyed) << c.name;
        EXPECT_EQ(after.live, before.live) << c.name;
    }
}

// The context is counted while it lives and released with its owner, also
// after being moved to another owner on the same thread.
TEST(GpuWorkerContextTest, AVulkanContextIsCountedUntilItsOwnerEnds) {
    const std::optional<std::int64_t> id = vulkan_test::lavapipeDeviceId();
    if (!id) {
        GTEST_SKIP() << "lavapipe is not installed";
    }
    const vulkan_test::ScopedEnv allow_software("KESTRIVAN_VK_ALLOW_SOFTWARE", "1");
    // A thread of its own, so the test thread's Vulkan state stays untouched.
    std::thread([&] {
        const GpuWorkerContextCounters before = gpuWorkerContextCounters();
        {
            GpuWorkerContext first = makeGpuWorkerContext({GpuExecutionApi::Vulkan, static_cast<std::uint64_t>(*id),
                                                           "lavapipe", 1});
            EXPECT_EQ(gpuWorkerContextCounters().live, before.live + 1U);
            GpuWorkerContext second = std::move(first);
            EXPECT_EQ(gpuWorkerContextCounters().created, before.created + 1U);
        }
        const GpuWorkerContextCounters after = gpuWorkerContextCounters();
        EXPECT_EQ(after.created, before.created + 1U);
        EXPECT_EQ(after.destroyed, before.destroyed + 1U);
        EXPECT_EQ(after.live, before.live);
    }).join();
}

}  // namespace
}  // namespace kestrivan::algorithms
