#pragma once

// A fixture for tests whose GPU workers run on lavapipe: the test is skipped
// where lavapipe is not installed, and at its end every worker context made
// during it must have been released again.

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>

#include "algorithms/keypoints_matching/gpu_worker_context.h"
#include "base/vulkan_engine_fixture.h"

namespace matching_test {

class LavapipeWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::optional<std::int64_t> id = vulkan_test::lavapipeDeviceId();
        if (!id) {
            GTEST_SKIP() << "lavapipe is not installed";
        }
        device_id_ = static_cast<std::uint64_t>(*id);
        before_ = kestrivan::algorithms::gpuWorkerContextCounters();
    }

    void TearDown() override {
        EXPECT_EQ(kestrivan::algorithms::gpuWorkerContextCounters().live, before_.live);
    }

    std::uint64_t device_id_ = 0;
    kestrivan::algorithms::GpuWorkerContextCounters before_;
};

}  // namespace matching_test
