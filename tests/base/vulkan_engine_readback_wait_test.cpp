// The explicit read-back wait is read once per process, so each case runs
// in a fresh process of its own (a re-executed death-test child).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/context.h"
#include "base/gpu/libgpu/vulkan/data/data_buffer.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/rassert/rassert.h"
#include "vulkan_engine_fixture.h"

namespace {

using namespace std::chrono_literals;

// Reads, twice, a buffer that an unfinished launch writes, and exits with 0
// when the read saw the launch's result and left the launch queued.
// (lavapipe runs submissions in order, so a read queued behind a launch
// waits for it either way; what the switch changes here is the launch's
// state and the diagnostic line.)
[[noreturn]] void readWhileAProducerRuns(const char* value) {
    ::setenv("GPGPU_VULKAN_EXPLICIT_READBACK_WAIT", value, 1);
    gpu::Context context;
    context.initVulkan(static_cast<std::uint64_t>(*vulkan_test::lavapipeDeviceId()));
    context.activate();
    std::shared_ptr<avk2::VulkanEngine> engine = context.vk();
    engine->async_compute_timestamps_enabled_ = false;
    std::unique_ptr<avk2::BufferData> written(engine->createBuffer(1024));
    vk::raii::Event event(engine->getDevice(), vk::EventCreateInfo());

    avk2::ComputeLaunchRecord launch;
    launch.command_buffer = std::make_shared<vk::raii::CommandBuffer>(engine->allocateCommandBuffer());
    launch.fence = engine->acquireFence();
    launch.accesses = {{written.get(), avk2::ResourceAccessWrite}};
    vk::raii::CommandBuffer& cb = *launch.command_buffer;
    cb.begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
    cb.waitEvents(*event, vk::PipelineStageFlagBits::eHost, vk::PipelineStageFlagBits::eTransfer, nullptr, nullptr,
                  nullptr);
    cb.fillBuffer(written->getBuffer(), 0, 1024, 0x11111111U);
    cb.end();
    const std::shared_ptr<vk::raii::Fence> fence = launch.fence;
    engine->admitComputeLaunch(std::move(launch));

    std::thread release([&event] {
        std::this_thread::sleep_for(200ms);
        event.set();
    });
    int status = 0;
    std::vector<unsigned char> back(1024, 0xFF);
    for (int i = 0; i < 2; ++i) {
        engine->readBuffer(*written, 0, back.size(), back.data());
        if (fence->getStatus() != vk::Result::eSuccess || back != std::vector<unsigned char>(1024, 0x11)) {
            status |= 1;
        }
    }
    release.join();
    // Retirement stays with the engine's own retiring paths.
    if (engine->inflight_compute_launches_.size() != 1) {
        status |= 2;
    }
    engine->flushPendingLaunches();
    written.reset();
    engine.reset();
    context = gpu::Context();
    gpu::Context::clearActive();
    std::fflush(stderr);
    std::_Exit(status);
}

class EngineReadbackWaitTest : public ::testing::Test {
protected:
    void SetUp() override {
        GTEST_FLAG_SET(death_test_style, "threadsafe");
        ASSERT_TRUE(vulkan_test::lavapipeDeviceId().has_value());
    }
};

TEST_F(EngineReadbackWaitTest, OnWaitsForTheWritersAndSaysSoOnce) {
    const std::string line =
        "stage=vulkan_readback policy=producer_fence_and_transfer_barrier diagnostic=1 retirement=deferred "
        "global_idle=0\n";
    EXPECT_EXIT(readWhileAProducerRuns(" Yes "), ::testing::ExitedWithCode(0),
                ::testing::AllOf(::testing::HasSubstr(line),
                                 ::testing::Not(::testing::HasSubstr(line + line))));
}

TEST_F(EngineReadbackWaitTest, OffSaysNothing) {
    EXPECT_EXIT(readWhileAProducerRuns("0"), ::testing::ExitedWithCode(0),
                ::testing::Not(::testing::HasSubstr("stage=vulkan_readback")));
}

TEST_F(EngineReadbackWaitTest, UnreadableValueFailsEveryReadback) {
    EXPECT_EXIT(
        {
            ::setenv("GPGPU_VULKAN_EXPLICIT_READBACK_WAIT", "2", 1);
            gpu::Context context;
            context.initVulkan(static_cast<std::uint64_t>(*vulkan_test::lavapipeDeviceId()));
            context.activate();
            std::unique_ptr<avk2::BufferData> buffer(context.vk()->createBuffer(16));
            int failures = 0;
            unsigned char back[16];
            for (int i = 0; i < 2; ++i) {
                try {
                    context.vk()->readBuffer(*buffer, 0, sizeof back, back);
                } catch (const kestrivan::base::rassert::RuntimeAssertError& error) {
                    failures += error.message() == "GPGPU_VULKAN_EXPLICIT_READBACK_WAIT 2" ? 1 : 0;
                }
            }
            buffer.reset();
            context = gpu::Context();
            gpu::Context::clearActive();
            std::_Exit(failures == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
