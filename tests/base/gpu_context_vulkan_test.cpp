#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/context_data.h"
#include "base/gpu/libgpu/device.h"
#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/instance_context.h"
#include "base/gpu/libgpu/vulkan/engine/vk_context.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/rassert/rassert.h"
#include "vulkan_test_support.h"

namespace {

using kestrivan::base::rassert::RuntimeAssertError;
using vulkan_test::OutputCapture;
using vulkan_test::ScopedEnv;

// Vulkan contexts on lavapipe; the test thread has no active context before
// and after each test.
class GpuContextVulkanTest : public ::testing::Test {
protected:
    void SetUp() override {
        gpu::Context::clearActive();
        if (std::getenv("VK_LAYER_PATH") == nullptr) {
            layer_path_.emplace("VK_LAYER_PATH", std::string(vulkan_test::kValidationLayerFolder));
        }
        for (const gpu::Device& device : gpu::enumVulkanDevices(-1, true)) {
            if (device.isSoftwareVulkanDevice()) {
                lavapipe_ = device;
            }
        }
        ASSERT_TRUE(lavapipe_.has_value()) << "lavapipe is not installed";
    }
    void TearDown() override { gpu::Context::clearActive(); }

    gpu::Context lavapipeContext(bool validation) const {
        gpu::Context context;
        context.initVulkan(lavapipe_->vulkan_device_index);
        context.setVKValidationLayers(validation);
        return context;
    }

    std::optional<ScopedEnv> layer_path_;
    std::optional<gpu::Device> lavapipe_;
};

TEST_F(GpuContextVulkanTest, FirstActivationBuildsTheEngineOnTheAskedInstance) {
    for (const bool validation : {false, true}) {
        SCOPED_TRACE(validation);
        gpu::Context context = lavapipeContext(validation);
        try {
            context.vk();
            ADD_FAILURE() << "an unactivated handle has no data to ask";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), "data_");
        }
        {
            OutputCapture out(1);
            context.activate();
        }
        const std::shared_ptr<avk2::VulkanEngine> engine = context.vk();
        ASSERT_NE(engine, nullptr);
        EXPECT_TRUE(context.data()->initialized);
        EXPECT_EQ(engine->deviceId(), static_cast<std::int64_t>(lavapipe_->vulkan_device_index));
        EXPECT_EQ(engine->device().name, lavapipe_->name);
        ASSERT_NE(engine->avk2_context_, nullptr);
        EXPECT_EQ(engine->avk2_context_->instance_context_->hasDebugMessenger(), validation);

        // Later activations, and every handle of the thread, reach the same engine.
        context.activate();
        EXPECT_EQ(context.vk(), engine);
        EXPECT_EQ(gpu::Context().vk(), engine);
        gpu::Context copy = context;
        gpu::Context::clearActive();
        copy.activate();
        EXPECT_EQ(copy.vk(), engine);
        gpu::Context::clearActive();
    }
}

TEST_F(GpuContextVulkanTest, FailedEngineCreationLeavesTheContextUninitialised) {
    gpu::Context working = lavapipeContext(false);
    working.activate();
    gpu::Context broken;
    broken.initVulkan(lavapipe_->vulkan_device_index + 1000);

    for (int attempt = 0; attempt < 2; ++attempt) {
        SCOPED_TRACE(attempt);
        // Each attempt starts over and leaves the previous context active.
        EXPECT_ANY_THROW(broken.switchTo());
        EXPECT_EQ(gpu::Context().data(), working.data());
        gpu::Context probe = broken;
        gpu::Context::clearActive();
        EXPECT_ANY_THROW(probe.activate());
        EXPECT_FALSE(gpu::Context().isActive());
        working.activate();
    }
}

TEST_F(GpuContextVulkanTest, TeardownRetiresTheEngineWhileTheContextIsActive) {
    std::shared_ptr<avk2::VulkanEngine> engine;
    {
        gpu::Context context = lavapipeContext(false);
        context.activate();
        engine = context.vk();
        ASSERT_NE(engine->upload_staging_buffers_[0], nullptr);
    }
    // The dying context was the active one: the thread has none now, and the
    // engine finished its work and released its buffers on the way out.
    EXPECT_FALSE(gpu::Context().isActive());
    EXPECT_TRUE(engine->retired_);
    EXPECT_EQ(engine->upload_staging_buffers_[0], nullptr);
    EXPECT_EQ(engine->readback_staging_buffers_[1], nullptr);
    engine.reset();

    // Tearing down a context that is not active leaves the active one alone.
    gpu::Context kept = lavapipeContext(false);
    kept.activate();
    {
        gpu::Context other = lavapipeContext(false);
        other.switchTo();
        kept.switchTo();
    }
    EXPECT_EQ(gpu::Context().data(), kept.data());
}

}  // namespace
