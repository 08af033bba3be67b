#pragma once

// A device context on lavapipe for tests that need real Vulkan objects. Each
// test runs once plain and once under the validation layer, which must stay
// silent.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/vulkan/device/device_info.h"
#include "base/gpu/libgpu/vulkan/engine/instance_context.h"
#include "base/gpu/libgpu/vulkan/engine/vk_context.h"
#include "base/gpu/libgpu/vulkan/enum.h"
#include "base/gpu/libgpu/vulkan/global_instance_context.h"
#include "vulkan_test_support.h"

namespace vulkan_test {

class LavapipeContextTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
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
        context_ = std::make_shared<avk2::VkContext>(*lavapipe_id, GetParam());
        instance_ = context_->instance_context_;
    }

    void TearDown() override {
        context_.reset();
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
    std::shared_ptr<avk2::VkContext> context_;
    std::shared_ptr<avk2::InstanceContext> instance_;
};

}  // namespace vulkan_test
