// Command buffers, submission, the launch fence pool and the named fences.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "vulkan_engine_fixture.h"

namespace {

class EngineFenceTest : public vulkan_test::EngineTest {};

std::shared_ptr<vk::raii::CommandBuffer> emptyCommandBuffer(avk2::VulkanEngine& engine) {
    auto command_buffer = std::make_shared<vk::raii::CommandBuffer>(engine.allocateCommandBuffer());
    command_buffer->begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
    command_buffer->end();
    return command_buffer;
}

TEST_P(EngineFenceTest, SubmitAndWaitReturnsWithTheFenceSignalled) {
    auto command_buffer = emptyCommandBuffer(*engine_);
    std::shared_ptr<vk::raii::Fence> fence = engine_->acquireFence();
    EXPECT_EQ(fence->getStatus(), vk::Result::eNotReady);
    engine_->submitAndWait(*command_buffer, fence);
    EXPECT_EQ(fence->getStatus(), vk::Result::eSuccess);
}

TEST_P(EngineFenceTest, FencePoolIsFirstInFirstOutAndResetsOnReuse) {
    std::shared_ptr<vk::raii::Fence> fences[3];
    for (auto& fence : fences) {
        fence = engine_->acquireFence();
        EXPECT_EQ(fence->getStatus(), vk::Result::eNotReady);
    }
    EXPECT_NE(fences[0], fences[1]);
    EXPECT_NE(fences[1], fences[2]);
    // Signal them all, as finished launches would have.
    for (auto& fence : fences) {
        engine_->submitAndWait(*emptyCommandBuffer(*engine_), fence);
    }
    for (auto& fence : fences) {
        engine_->releaseFence(fence);
    }
    engine_->releaseFence(nullptr);
    EXPECT_EQ(engine_->fence_pool_.size(), 3U);
    for (auto& fence : fences) {
        std::shared_ptr<vk::raii::Fence> reused = engine_->acquireFence();
        EXPECT_EQ(reused, fence);
        EXPECT_EQ(reused->getStatus(), vk::Result::eNotReady);
    }
    EXPECT_TRUE(engine_->fence_pool_.empty());
}

TEST_P(EngineFenceTest, NamedFenceIsCreatedOnceAndResetForEveryUse) {
    vk::raii::Fence& first = engine_->getFence("copyBuffer");
    EXPECT_EQ(first.getStatus(), vk::Result::eNotReady);
    auto command_buffer = emptyCommandBuffer(*engine_);
    engine_->submit(*command_buffer, first);
    ASSERT_EQ(engine_->getDevice().waitForFences(*first, true, avk2::VULKAN_TIMEOUT_NANOSECS), vk::Result::eSuccess);
    vk::raii::Fence& second = engine_->getFence("copyBuffer");
    EXPECT_EQ(&second, &first);
    EXPECT_EQ(second.getStatus(), vk::Result::eNotReady);
    vk::raii::Fence& other = engine_->getFence("fillBuffer");
    EXPECT_NE(&other, &first);
    EXPECT_EQ(engine_->named_fences_.size(), 2U);
}

TEST_P(EngineFenceTest, CommandBufferIsPrimaryAndNotBegun) {
    vk::raii::CommandBuffer command_buffer = engine_->allocateCommandBuffer();
    // Recording works only after begin: a fresh buffer is in the initial state.
    command_buffer.begin(vk::CommandBufferBeginInfo());
    command_buffer.end();
    auto fence = engine_->acquireFence();
    engine_->submitAndWait(command_buffer, fence);
}

TEST_P(EngineFenceTest, CleanupWaitIdleWaitsOnce) {
    engine_->cleanupWaitIdle();
    EXPECT_TRUE(engine_->cleanup_waited_idle_);
    engine_->cleanupWaitIdle();
    EXPECT_TRUE(engine_->cleanup_waited_idle_);
}

INSTANTIATE_TEST_SUITE_P(Lavapipe, EngineFenceTest, ::testing::Bool(), vulkan_test::validationName);

}  // namespace
