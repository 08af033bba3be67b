#pragma once

// A Vulkan context on lavapipe for tests that need real Vulkan objects. Each
// test runs once plain and once under the validation layer, which must stay
// silent.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/device/device_info.h"
#include "base/gpu/libgpu/vulkan/engine/instance_context.h"
#include "base/gpu/libgpu/vulkan/engine/vk_context.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/vulkan/enum.h"
#include "base/gpu/libgpu/vulkan/global_instance_context.h"
#include "vulkan_test_support.h"

namespace vulkan_test {

// A Vulkan gpu::Context on lavapipe, active on the test thread, with its
// engine's device context at hand.
class LavapipeContextTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        gpu::Context::clearActive();
        avk2::clearGlobalInstanceContext();
        std::optional<std::uint64_t> lavapipe_id;
        for (const avk2::DeviceInfo& device : avk2::enumDevices(true)) {
            if (device.vendor_id == 0x10005) {
                lavapipe_id = device.device_id_vulkan;
            }
        }
        ASSERT_TRUE(lavapipe_id.has_value()) << "lavapipe is not installed";
        layer_path_.emplace("VK_LAYER_PATH", std::string(kValidationLayerFolder));
        if (GetParam()) {
            out_.emplace(1);
        }
        gpu_context_.initVulkan(*lavapipe_id);
        gpu_context_.setVKValidationLayers(GetParam());
        gpu_context_.activate();
        engine_ = gpu_context_.vk();
        context_ = engine_->avk2_context_;
        instance_ = context_->instance_context_;
    }

    void TearDown() override {
        context_.reset();
        engine_.reset();
        // Tears the context down while it is the active one.
        gpu_context_ = gpu::Context();
        gpu::Context::clearActive();
        if (instance_) {
            EXPECT_FALSE(instance_->debugCallbackTriggered()) << (out_ ? out_->text() : std::string());
        }
        instance_.reset();
        out_.reset();
        layer_path_.reset();
        avk2::clearGlobalInstanceContext();
    }

    std::optional<ScopedEnv> layer_path_;
    std::optional<OutputCapture> out_;
    gpu::Context gpu_context_;
    std::shared_ptr<avk2::VulkanEngine> engine_;
    std::shared_ptr<avk2::VkContext> context_;
    std::shared_ptr<avk2::InstanceContext> instance_;
};

}  // namespace vulkan_test
