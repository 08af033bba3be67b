#pragma once

// An engine on lavapipe for the engine's own tests, made by a Vulkan
// gpu::Context that stays active for the whole test (buffer records free
// their memory through the active context). With validation the layer must
// stay silent.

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

inline std::optional<std::int64_t> lavapipeDeviceId() {
    for (const avk2::DeviceInfo& device : avk2::enumDevices(true)) {
        if (device.vendor_id == 0x10005) {
            return static_cast<std::int64_t>(device.device_id_vulkan);
        }
    }
    return std::nullopt;
}

class EngineTestBase {
protected:
    void startEngine(bool validation) {
        avk2::clearGlobalInstanceContext();
        device_id_ = lavapipeDeviceId();
        ASSERT_TRUE(device_id_.has_value()) << "lavapipe is not installed";
        layer_path_.emplace("VK_LAYER_PATH", std::string(kValidationLayerFolder));
        if (validation) {
            out_.emplace(1);
        }
        context_.initVulkan(static_cast<std::uint64_t>(*device_id_));
        context_.setVKValidationLayers(validation);
        context_.activate();
        engine_ = context_.vk();
        ASSERT_TRUE(engine_);
        instance_ = engine_->avk2_context_->instance_context_;
    }

    void stopEngine() {
        engine_.reset();
        // The context is torn down while it is still the active one.
        context_ = gpu::Context();
        gpu::Context::clearActive();
        if (instance_) {
            EXPECT_FALSE(instance_->debugCallbackTriggered()) << (out_ ? out_->text() : std::string());
        }
        instance_.reset();
        out_.reset();
        layer_path_.reset();
        avk2::clearGlobalInstanceContext();
    }

    std::optional<std::int64_t> device_id_;
    gpu::Context context_;
    std::optional<ScopedEnv> layer_path_;
    std::optional<OutputCapture> out_;
    std::shared_ptr<avk2::VulkanEngine> engine_;
    std::shared_ptr<avk2::InstanceContext> instance_;
};

// Runs each test once plain and once under the validation layer.
class EngineTest : public ::testing::TestWithParam<bool>, protected EngineTestBase {
protected:
    void SetUp() override { startEngine(GetParam()); }
    void TearDown() override { stopEngine(); }
};

// Plain engine only, for the heavier tests.
class PlainEngineTest : public ::testing::Test, protected EngineTestBase {
protected:
    void SetUp() override { startEngine(false); }
    void TearDown() override { stopEngine(); }
};

inline std::string validationName(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "Validation" : "Plain";
}

}  // namespace vulkan_test
