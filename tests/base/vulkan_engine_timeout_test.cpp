// What happens when the device does not finish a submission within the
// engine's 30 s time-out. Slow by nature: each case waits the full time-out.

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "vulkan_engine_fixture.h"

namespace {

class EngineTimeoutTest : public vulkan_test::PlainEngineTest {
protected:
    void SetUp() override {
        vulkan_test::PlainEngineTest::SetUp();
        event_.emplace(engine_->getDevice(), vk::EventCreateInfo());
    }

    void TearDown() override {
        event_->set();
        engine_->flushPendingLaunches();
        event_.reset();
        vulkan_test::PlainEngineTest::TearDown();
    }

    // A launch the device cannot finish until the event is set; transfers
    // submitted after it wait behind it.
    void admitBlockedLaunch() {
        avk2::ComputeLaunchRecord launch;
        launch.command_buffer = std::make_shared<vk::raii::CommandBuffer>(engine_->allocateCommandBuffer());
        launch.fence = engine_->acquireFence();
        launch.command_buffer->begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        launch.command_buffer->waitEvents(**event_, vk::PipelineStageFlagBits::eHost,
                                          vk::PipelineStageFlagBits::eAllCommands, nullptr, nullptr, nullptr);
        launch.command_buffer->end();
        engine_->async_compute_timestamps_enabled_ = false;
        engine_->admitComputeLaunch(std::move(launch));
    }

    std::optional<vk::raii::Event> event_;
};

TEST_F(EngineTimeoutTest, TimedOutUploadKeepsItsObjectsAwayFromReuse) {
    std::unique_ptr<avk2::BufferData> buffer(engine_->createBuffer(4096));
    const std::vector<unsigned char> data(4096, 0x3C);
    admitBlockedLaunch();
    const avk2::BufferData* const staging = engine_->upload_staging_buffers_[0].get();
    try {
        engine_->writeBuffer(*buffer, 0, data.size(), data.data());
        ADD_FAILURE() << "the upload finished";
    } catch (const avk2::vk_exception& error) {
        EXPECT_EQ(std::string(error.what())
                      .rfind("getDevice().waitForFences(vk::Fence(*fence), true, VULKAN_TIMEOUT_NANOSECS): "
                             "Timeout (2) with code ",
                             0),
                  0U)
            << error.what();
    }
    // The pending copy still owns its fence and staging buffer: neither may
    // be reset or written by the next transfer.
    EXPECT_EQ(engine_->named_fences_.count("writeBuffer"), 0U);
    EXPECT_FALSE(engine_->upload_staging_buffers_[0]);
    EXPECT_TRUE(engine_->upload_mutex_.try_lock());
    engine_->upload_mutex_.unlock();

    event_->set();
    engine_->flushPendingLaunches();
    const std::vector<unsigned char> other(4096, 0x7E);
    engine_->writeBuffer(*buffer, 0, other.size(), other.data());
    ASSERT_TRUE(engine_->upload_staging_buffers_[0]);
    EXPECT_NE(engine_->upload_staging_buffers_[0].get(), staging);
    std::vector<unsigned char> back(4096);
    engine_->readBuffer(*buffer, 0, back.size(), back.data());
    EXPECT_TRUE(back == other);
}

TEST_F(EngineTimeoutTest, TimedOutLaunchLeavesTheQueueWithoutReusingItsFence) {
    admitBlockedLaunch();
    const std::shared_ptr<vk::raii::Fence> fence = engine_->inflight_compute_launches_.front().fence;
    try {
        engine_->flushPendingLaunches();
        ADD_FAILURE() << "the flush finished";
    } catch (const avk2::vk_exception& error) {
        EXPECT_EQ(std::string(error.what())
                      .rfind("getDevice().waitForFences(vk::Fence(*launch.fence), true, VULKAN_TIMEOUT_NANOSECS): "
                             "Timeout (2) with code ",
                             0),
                  0U)
            << error.what();
    }
    EXPECT_TRUE(engine_->inflight_compute_launches_.empty());
    // The fence may still be signalled by the device: it is not in the pool.
    for (const auto& pooled : engine_->fence_pool_) {
        EXPECT_NE(pooled, fence);
    }
    event_->set();
    // A later launch and flush work as usual.
    admitBlockedLaunch();
    engine_->flushPendingLaunches();
    EXPECT_TRUE(engine_->inflight_compute_launches_.empty());
}

}  // namespace
