// The engine before `init` and its environment switch parser: neither needs
// a device.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/rassert/rassert.h"
#include "vulkan_test_support.h"

namespace {

using kestrivan::base::rassert::RuntimeAssertError;

struct AccessorCase {
    const char* function;
    const char* condition;
    std::uint64_t code;
    std::function<void(avk2::VulkanEngine&)> call;
};

TEST(VulkanEngineStateTest, EveryContextAccessorFailsOnAFreshEngine) {
    const AccessorCase cases[] = {
        {"getContext", "avk2_context_ && avk2_context_->instance_context_", 352524414255702ULL,
         [](avk2::VulkanEngine& e) { e.getContext(); }},
        {"getInstance", "avk2_context_ && avk2_context_->instance_context_", 352524414257502ULL,
         [](avk2::VulkanEngine& e) { e.getInstance(); }},
        {"getPhysicalDevice", "avk2_context_ && avk2_context_->physical_device_", 3464324414255702ULL,
         [](avk2::VulkanEngine& e) { e.getPhysicalDevice(); }},
        {"getDevice", "avk2_context_ && avk2_context_->device_", 823104721289038ULL,
         [](avk2::VulkanEngine& e) { e.getDevice(); }},
        {"getVma", "avk2_context_ && avk2_context_->vma_", 823104721289036ULL,
         [](avk2::VulkanEngine& e) { e.getVma(); }},
        {"getQueue", "avk2_context_ && avk2_context_->queue_", 769450975410122ULL,
         [](avk2::VulkanEngine& e) { e.getQueue(); }},
        {"getCommandPool", "avk2_context_ && avk2_context_->command_pool_", 935441028376960ULL,
         [](avk2::VulkanEngine& e) { e.getCommandPool(); }},
        {"getDescriptorPool", "avk2_context_ && avk2_context_->descriptor_pool_", 26077712935129ULL,
         [](avk2::VulkanEngine& e) { e.getDescriptorPool(); }},
        // Operations that need the context fail through their accessor.
        {"getDevice", "avk2_context_ && avk2_context_->device_", 823104721289038ULL,
         [](avk2::VulkanEngine& e) { e.acquireFence(); }},
        {"getCommandPool", "avk2_context_ && avk2_context_->command_pool_", 935441028376960ULL,
         [](avk2::VulkanEngine& e) { e.allocateCommandBuffer(); }},
        {"getVma", "avk2_context_ && avk2_context_->vma_", 823104721289036ULL,
         [](avk2::VulkanEngine& e) { delete e.createBuffer(16); }},
        {"getDevice", "avk2_context_ && avk2_context_->device_", 823104721289038ULL,
         [](avk2::VulkanEngine& e) { e.getFence("writeBuffer"); }},
    };
    for (const AccessorCase& c : cases) {
        SCOPED_TRACE(c.function);
        auto engine = std::make_shared<avk2::VulkanEngine>();
        try {
            c.call(*engine);
            ADD_FAILURE() << "no failure";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), c.condition);
            EXPECT_EQ(error.function(), c.function);
            EXPECT_EQ(error.code(), c.code);
            EXPECT_EQ(error.message(), "");
        }
    }
}

TEST(VulkanEngineStateTest, ZeroInflightLimitIsRefusedAndKeepsTheLimit) {
    auto engine = std::make_shared<avk2::VulkanEngine>();
    engine->setMaxInflightRenderLaunches(5);
    try {
        engine->setMaxInflightComputeLaunches(0);
        ADD_FAILURE() << "no failure";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "max_inflight > 0");
        EXPECT_EQ(error.code(), 2026031517255500001ULL);
    }
    try {
        engine->setMaxInflightRenderLaunches(0);
        ADD_FAILURE() << "no failure";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "max_inflight > 0");
        EXPECT_EQ(error.code(), 2026031517415800001ULL);
    }
    EXPECT_EQ(engine->max_inflight_compute_launches_, 32U);
    EXPECT_EQ(engine->max_inflight_render_launches_, 5U);
}

TEST(VulkanEngineStateTest, CleanupWaitIdleWithoutContextOnlySetsItsFlag) {
    auto engine = std::make_shared<avk2::VulkanEngine>();
    vulkan_test::OutputCapture err(2);
    engine->cleanupWaitIdle();
    EXPECT_TRUE(engine->cleanup_waited_idle_);
    engine->cleanupWaitIdle();
    EXPECT_TRUE(engine->cleanup_waited_idle_);
    EXPECT_EQ(err.text(), "");
}

TEST(VulkanEngineStateTest, RetirementOfAFreshEngineIsQuietAndRunsOnce) {
    auto engine = std::make_shared<avk2::VulkanEngine>();
    vulkan_test::OutputCapture err(2);
    engine->vulkan_retirement();
    EXPECT_TRUE(engine->retired_);
    engine->vulkan_retirement();
    engine.reset();
    EXPECT_EQ(err.text(), "");
}

struct SwitchCase {
    std::optional<std::string> value;
    bool default_value;
    // Empty: the value must be refused.
    std::optional<bool> expected;
};

TEST(VulkanEngineStateTest, EnvironmentSwitchValues) {
    const SwitchCase cases[] = {
        {std::nullopt, true, true},
        {std::nullopt, false, false},
        {" Yes ", false, true},
        {"TRUE", false, true},
        {"On", false, true},
        {"1", false, true},
        {"off", true, false},
        {"0", true, false},
        {"  No", true, false},
        {"FALSE  ", true, false},
        {"", true, std::nullopt},
        {"   ", true, std::nullopt},
        {"\ttrue", true, std::nullopt},
        {"true\n", true, std::nullopt},
        {"2", true, std::nullopt},
        {"enable", true, std::nullopt},
        {"y", true, std::nullopt},
    };
    const char* const name = "KESTRIVAN_ENGINE_TEST_SWITCH";
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.value ? "value [" + *c.value + "]" : std::string("unset"));
        vulkan_test::ScopedEnv env(name, c.value);
        if (c.expected) {
            EXPECT_EQ(avk2::isEnvEnabled(name, c.default_value), *c.expected);
            continue;
        }
        try {
            avk2::isEnvEnabled(name, c.default_value);
            ADD_FAILURE() << "accepted";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), "false");
            EXPECT_EQ(error.function(), "isEnvEnabled");
            EXPECT_EQ(error.code(), 2026031516312500001ULL);
            EXPECT_EQ(error.message(), std::string(name) + " " + *c.value);
        }
    }
}

TEST(VulkanEngineStateTest, EnvironmentSwitchIsReadAtEveryCall) {
    const char* const name = "KESTRIVAN_ENGINE_TEST_SWITCH";
    vulkan_test::ScopedEnv env(name, std::string("no"));
    EXPECT_FALSE(avk2::isEnvEnabled(name, true));
    ::setenv(name, "yes", 1);
    EXPECT_TRUE(avk2::isEnvEnabled(name, false));
}

}  // namespace
