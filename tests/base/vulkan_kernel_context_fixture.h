#pragma once

// A Vulkan gpu::Context on lavapipe made active on the test thread, for tests
// that launch kernels the way algorithms do: through the thread's active
// context. Parameterised tests run once plain and once under the validation
// layer, which must stay silent.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/engine/vk_context.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "vulkan_engine_fixture.h"
#include "vulkan_test_support.h"

namespace vulkan_test {

class KernelContextBase {
protected:
    // `guards`: buffers carry guard bytes, checked after every launch.
    void startContext(bool validation, bool guards = false) {
        gpu::Context::clearActive();
        avk2::clearGlobalInstanceContext();
        const std::optional<std::int64_t> device_id = lavapipeDeviceId();
        ASSERT_TRUE(device_id.has_value()) << "lavapipe is not installed";
        layer_path_.emplace("VK_LAYER_PATH", std::string(kValidationLayerFolder));
        if (validation) {
            out_.emplace(1);
        }
        context_.emplace();
        context_->initVulkan(static_cast<std::uint64_t>(*device_id));
        context_->setVKValidationLayers(validation);
        context_->setMemoryGuards(guards);
        context_->setMemoryGuardsChecksAfterKernels(guards);
        context_->activate();
        engine_ = context_->vk();
        ASSERT_TRUE(engine_);
        instance_ = engine_->avk2_context_->instance_context_;
    }

    void stopContext() {
        engine_.reset();
        gpu::Context::clearActive();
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
    std::optional<gpu::Context> context_;
    std::shared_ptr<avk2::VulkanEngine> engine_;
    std::shared_ptr<avk2::InstanceContext> instance_;
};

class KernelContextTest : public ::testing::TestWithParam<bool>, protected KernelContextBase {
protected:
    void SetUp() override { startContext(GetParam()); }
    void TearDown() override { stopContext(); }
};

class PlainKernelContextTest : public ::testing::Test, protected KernelContextBase {
protected:
    void SetUp() override { startContext(false); }
    void TearDown() override { stopContext(); }
};

}  // namespace vulkan_test
