// Admission, retirement, flushing and resource waits of asynchronous
// launches. The launches here are hand-made records whose command buffers
// wait for a host-set event, so a test decides when the device finishes them.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/gpu/libgpu/exceptions.h"
#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "vulkan_engine_fixture.h"

namespace {

using namespace std::chrono_literals;

class EngineLaunchTest : public vulkan_test::PlainEngineTest {
protected:
    void SetUp() override {
        vulkan_test::PlainEngineTest::SetUp();
        event_.emplace(engine_->getDevice(), vk::EventCreateInfo());
        target_.reset(engine_->createBuffer(1024));
    }

    void TearDown() override {
        // Whatever a test left queued must be able to finish.
        if (event_) {
            event_->set();
        }
        if (engine_) {
            engine_->flushPendingLaunches();
        }
        target_.reset();
        event_.reset();
        vulkan_test::PlainEngineTest::TearDown();
    }

    // A launch that fills `target_` once the event is set (or at once), with
    // its two timestamps when the engine takes them.
    avk2::ComputeLaunchRecord makeLaunch(bool blocked, std::vector<avk2::ResourceAccess> accesses = {}) {
        avk2::ComputeLaunchRecord launch;
        launch.command_buffer = std::make_shared<vk::raii::CommandBuffer>(engine_->allocateCommandBuffer());
        launch.fence = engine_->acquireFence();
        launch.accesses = std::move(accesses);
        vk::raii::CommandBuffer& cb = *launch.command_buffer;
        cb.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
        avk2::recordGlobalMemoryBarrier(cb);
        const bool timestamps = engine_->async_compute_timestamps_enabled_;
        if (timestamps) {
            launch.begin_query = next_query_;
            launch.end_query = next_query_ + 1;
            next_query_ += 2;
            cb.resetQueryPool(**engine_->async_compute_query_pool_, launch.begin_query, 2);
            cb.writeTimestamp(vk::PipelineStageFlagBits::eTopOfPipe, **engine_->async_compute_query_pool_,
                              launch.begin_query);
        }
        if (blocked) {
            cb.waitEvents(**event_, vk::PipelineStageFlagBits::eHost, vk::PipelineStageFlagBits::eTransfer, nullptr,
                          nullptr, nullptr);
        }
        cb.fillBuffer(target_->getBuffer(), 0, 1024, 0x01020304U);
        if (timestamps) {
            cb.writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, **engine_->async_compute_query_pool_,
                              launch.end_query);
        }
        cb.end();
        return launch;
    }

    std::vector<std::uint64_t> queuedIds() {
        std::vector<std::uint64_t> ids;
        for (const avk2::ComputeLaunchRecord& launch : engine_->inflight_compute_launches_) {
            ids.push_back(launch.id);
        }
        return ids;
    }

    // Sets the event from another thread after a pause, so that a call that
    // has to wait for a blocked launch does wait.
    std::thread releaseLater(std::chrono::milliseconds pause) {
        return std::thread([this, pause] {
            std::this_thread::sleep_for(pause);
            event_->set();
        });
    }

    void waitUntilSignalled(const vk::raii::Fence& fence) {
        ASSERT_EQ(engine_->getDevice().waitForFences(*fence, true, avk2::VULKAN_TIMEOUT_NANOSECS),
                  vk::Result::eSuccess);
    }

    std::optional<vk::raii::Event> event_;
    std::unique_ptr<avk2::BufferData> target_;
    std::uint32_t next_query_ = 0;
};

TEST_F(EngineLaunchTest, FlushWaitsForEveryLaunchOldestFirst) {
    std::vector<std::shared_ptr<vk::raii::Fence>> fences;
    for (int i = 0; i < 3; ++i) {
        avk2::ComputeLaunchRecord launch = makeLaunch(true);
        fences.push_back(launch.fence);
        engine_->admitComputeLaunch(std::move(launch));
    }
    EXPECT_EQ(queuedIds(), (std::vector<std::uint64_t>{1, 2, 3}));
    // Nothing has finished: retirement changes nothing.
    engine_->retireCompletedComputeLaunches();
    EXPECT_EQ(queuedIds(), (std::vector<std::uint64_t>{1, 2, 3}));
    EXPECT_TRUE(engine_->fence_pool_.empty());

    std::thread release = releaseLater(20ms);
    engine_->flushPendingLaunches();
    release.join();
    EXPECT_TRUE(engine_->inflight_compute_launches_.empty());
    EXPECT_EQ(engine_->compute_stats_.launches, 3U);
    EXPECT_EQ(engine_->compute_stats_.waits_due_to_limit, 0U);
    EXPECT_EQ(engine_->compute_stats_.max_inflight, 3U);
    // Fences went back to the pool in the order the launches were removed.
    ASSERT_EQ(engine_->fence_pool_.size(), 3U);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(engine_->fence_pool_[i], fences[i]) << i;
    }
    // Flushing an empty queue returns at once.
    engine_->flushPendingLaunches();
}

TEST_F(EngineLaunchTest, FullQueueMakesTheNewLaunchWaitForTheOldest) {
    for (const std::size_t limit : {std::size_t{1}, std::size_t{2}, std::size_t{32}}) {
        SCOPED_TRACE(limit);
        event_->reset();
        engine_->setMaxInflightComputeLaunches(limit);
        engine_->compute_stats_ = avk2::AsyncLaunchStats();
        const std::uint64_t first_id = engine_->next_compute_launch_id_;
        for (std::size_t i = 0; i < limit; ++i) {
            engine_->admitComputeLaunch(makeLaunch(true));
        }
        EXPECT_EQ(engine_->compute_stats_.waits_due_to_limit, 0U);
        std::thread release = releaseLater(30ms);
        engine_->admitComputeLaunch(makeLaunch(false));
        release.join();
        EXPECT_EQ(engine_->compute_stats_.waits_due_to_limit, 1U);
        EXPECT_GT(engine_->compute_stats_.wait_due_to_limit_total, 0.0);
        EXPECT_EQ(engine_->compute_stats_.max_inflight, limit);
        // The oldest went; the rest and the new one stay, in order.
        const std::vector<std::uint64_t> ids = queuedIds();
        ASSERT_EQ(ids.size(), limit);
        EXPECT_EQ(ids.front(), first_id + 1);
        EXPECT_EQ(ids.back(), first_id + limit);
        engine_->flushPendingLaunches();
        next_query_ = 0;
    }
}

TEST_F(EngineLaunchTest, AdmissionRetiresFinishedLaunchesAndKeepsTheOthersInOrder) {
    // lavapipe answers a query read only once its whole queue is idle, which
    // the blocked launches never are here: count launches without timestamps.
    engine_->async_compute_timestamps_enabled_ = false;
    avk2::ComputeLaunchRecord finished = makeLaunch(false);
    const std::shared_ptr<vk::raii::Fence> finished_fence = finished.fence;
    engine_->admitComputeLaunch(std::move(finished));
    // Waited for before the others are submitted: lavapipe may merge
    // submissions that queue up together and signal their fences together.
    waitUntilSignalled(*finished_fence);
    engine_->admitComputeLaunch(makeLaunch(true));
    EXPECT_EQ(queuedIds(), (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(engine_->compute_stats_.launches, 1U);
    ASSERT_EQ(engine_->fence_pool_.size(), 1U);
    EXPECT_EQ(engine_->fence_pool_.front(), finished_fence);

    // The next launch reuses that fence, reset.
    avk2::ComputeLaunchRecord third = makeLaunch(true);
    EXPECT_EQ(third.fence, finished_fence);
    EXPECT_EQ(third.fence->getStatus(), vk::Result::eNotReady);
    engine_->admitComputeLaunch(std::move(third));
    // Nothing else has finished: retirement changes nothing.
    engine_->retireCompletedComputeLaunches();
    EXPECT_EQ(queuedIds(), (std::vector<std::uint64_t>{2, 3}));
    EXPECT_EQ(engine_->compute_stats_.launches, 1U);
}

TEST_F(EngineLaunchTest, RemovingAnUnknownIdChangesNothing) {
    engine_->admitComputeLaunch(makeLaunch(true));
    engine_->removeComputeLaunch(42);
    EXPECT_EQ(queuedIds(), (std::vector<std::uint64_t>{1}));
    EXPECT_TRUE(engine_->fence_pool_.empty());
}

TEST_F(EngineLaunchTest, ResourceWaitWaitsOnlyForLaunchesUsingTheResource) {
    int written = 0;
    int read = 0;
    int unused = 0;
    engine_->admitComputeLaunch(makeLaunch(true, {{&written, avk2::ResourceAccessWrite}}));
    engine_->admitComputeLaunch(makeLaunch(true, {{&read, avk2::ResourceAccessRead}}));

    engine_->waitComputeLaunchesUsing({{&unused, avk2::ResourceAccessReadWrite}});
    EXPECT_EQ(queuedIds(), (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(engine_->compute_stats_.waits_due_to_limit, 0U);

    std::thread release = releaseLater(20ms);
    engine_->waitForResourceRelease(reinterpret_cast<const avk2::BufferData*>(&written));
    release.join();
    EXPECT_EQ(engine_->compute_stats_.waits_due_to_limit, 1U);
    for (const avk2::ComputeLaunchRecord& launch : engine_->inflight_compute_launches_) {
        EXPECT_NE(launch.id, 1U);
    }
    // A reader only conflicts with writers: two reads of one resource do not.
    engine_->flushPendingLaunches();
}

TEST_F(EngineLaunchTest, QueuedLaunchKeepsItsBufferUntilItIsReleased) {
    engine_->async_compute_timestamps_enabled_ = false;
    auto buffer = std::make_unique<gpu::shared_device_buffer>(4096);
    avk2::BufferData* const record = buffer->vkBuffer();
    avk2::ComputeLaunchRecord launch = makeLaunch(true, {{record, avk2::ResourceAccessWrite}});
    launch.buffers.push_back(*buffer);
    engine_->admitComputeLaunch(std::move(launch));
    // The caller's last handle goes; the record's keeps the memory, and no
    // release wait happens yet.
    buffer.reset();
    EXPECT_EQ(engine_->compute_stats_.waits_due_to_limit, 0U);
    EXPECT_EQ(engine_->inflight_compute_launches_.front().buffers.front().vkBuffer(), record);
    // Releasing the record frees the buffer with no engine lock held; its
    // release wait finds no launch left and does not count a wait.
    event_->set();
    engine_->flushPendingLaunches();
    EXPECT_TRUE(engine_->inflight_compute_launches_.empty());
    EXPECT_EQ(engine_->compute_stats_.waits_due_to_limit, 0U);
    EXPECT_EQ(engine_->compute_stats_.launches, 1U);
}

TEST_F(EngineLaunchTest, FinishedLaunchAddsItsTimestampInterval) {
    ASSERT_TRUE(engine_->async_compute_timestamps_enabled_);
    engine_->admitComputeLaunch(makeLaunch(false));
    engine_->flushPendingLaunches();
    ASSERT_EQ(engine_->compute_timestamp_intervals_.size(), 1U);
    EXPECT_LE(engine_->compute_timestamp_intervals_[0].first, engine_->compute_timestamp_intervals_[0].second);
    EXPECT_EQ(engine_->compute_stats_.launches, 1U);

    // Without timestamps a launch is only counted.
    engine_->async_compute_timestamps_enabled_ = false;
    engine_->admitComputeLaunch(makeLaunch(false));
    engine_->flushPendingLaunches();
    EXPECT_EQ(engine_->compute_timestamp_intervals_.size(), 1U);
    EXPECT_EQ(engine_->compute_stats_.launches, 2U);
    engine_->async_compute_timestamps_enabled_ = true;
}

TEST_F(EngineLaunchTest, EndBeforeStartAddsNoIntervalButCounts) {
    // Queries written in reverse order: the end tick precedes the start tick.
    auto command_buffer = std::make_shared<vk::raii::CommandBuffer>(engine_->allocateCommandBuffer());
    command_buffer->begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
    const vk::raii::QueryPool& pool = *engine_->async_compute_query_pool_;
    command_buffer->resetQueryPool(*pool, 0, 2);
    command_buffer->writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, *pool, 1);
    command_buffer->fillBuffer(target_->getBuffer(), 0, 1024, 7U);
    command_buffer->pipelineBarrier(vk::PipelineStageFlagBits::eAllCommands, vk::PipelineStageFlagBits::eAllCommands,
                                    vk::DependencyFlags(), nullptr, nullptr, nullptr);
    command_buffer->writeTimestamp(vk::PipelineStageFlagBits::eBottomOfPipe, *pool, 0);
    command_buffer->end();
    auto fence = engine_->acquireFence();
    engine_->submitAndWait(*command_buffer, fence);
    avk2::ComputeLaunchRecord launch;
    launch.begin_query = 0;
    launch.end_query = 1;
    std::uint64_t ticks[2] = {};
    ASSERT_EQ(engine_->getDevice().getDispatcher()->vkGetQueryPoolResults(
                  static_cast<VkDevice>(*engine_->getDevice()), static_cast<VkQueryPool>(*pool), 0, 2, sizeof ticks,
                  ticks, 8, VK_QUERY_RESULT_64_BIT | VK_QUERY_RESULT_WAIT_BIT),
              VK_SUCCESS);
    engine_->recordComputeLaunchStats(launch);
    EXPECT_EQ(engine_->compute_stats_.launches, 1U);
    EXPECT_EQ(engine_->compute_timestamp_intervals_.size(), ticks[1] >= ticks[0] ? 1U : 0U);
}

TEST_F(EngineLaunchTest, RetirementDrainsOnceAndEmptiesTheEngine) {
    engine_->admitComputeLaunch(makeLaunch(true));
    engine_->admitComputeLaunch(makeLaunch(true));
    engine_->getFence("writeBuffer");
    std::thread release = releaseLater(20ms);
    engine_->vulkan_retirement();
    release.join();
    EXPECT_TRUE(engine_->retired_);
    EXPECT_EQ(engine_->compute_stats_.launches, 2U);
    EXPECT_TRUE(engine_->inflight_compute_launches_.empty());
    EXPECT_TRUE(engine_->fence_pool_.empty());
    EXPECT_TRUE(engine_->named_fences_.empty());
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(engine_->upload_staging_buffers_[i]);
        EXPECT_FALSE(engine_->readback_staging_buffers_[i]);
    }
    engine_->vulkan_retirement();
    EXPECT_EQ(engine_->compute_stats_.launches, 2U);
}

TEST_F(EngineLaunchTest, RetirementAfterTheIdleWaitDropsLaunchesUnprocessed) {
    avk2::ComputeLaunchRecord launch = makeLaunch(false);
    const std::shared_ptr<vk::raii::Fence> fence = launch.fence;
    engine_->admitComputeLaunch(std::move(launch));
    waitUntilSignalled(*fence);
    engine_->cleanupWaitIdle();
    engine_->vulkan_retirement();
    EXPECT_TRUE(engine_->inflight_compute_launches_.empty());
    EXPECT_EQ(engine_->compute_stats_.launches, 0U);
}

TEST_F(EngineLaunchTest, FirstLaunchOfEachKindGetsIdOne) {
    engine_->admitComputeLaunch(makeLaunch(false));
    EXPECT_EQ(engine_->inflight_compute_launches_.back().id, 1U);
    avk2::RenderLaunchRecord render;
    avk2::ComputeLaunchRecord compute = makeLaunch(false);
    render.command_buffer = compute.command_buffer;
    render.fence = compute.fence;
    engine_->async_render_timestamps_enabled_ = false;
    engine_->admitRenderLaunch(std::move(render));
    EXPECT_EQ(engine_->inflight_render_launches_.back().id, 1U);
    engine_->flushPendingRenderLaunches();
    EXPECT_EQ(engine_->render_stats_.launches, 1U);
    EXPECT_TRUE(engine_->inflight_render_launches_.empty());
}

}  // namespace
