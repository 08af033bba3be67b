#include "base/gpu/libgpu/vulkan/engine/vulkan_kernel.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/gpu/libgpu/vulkan/vulkan_hpp.h"

#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/rassert/rassert.h"
#include "kestrivan_base_tests_vk_programs.h"
#include "vulkan_kernel_context_fixture.h"

namespace {

using kestrivan::base::rassert::RuntimeAssertError;
using vulkan_test::PlainKernelContextTest;

constexpr std::uint32_t kGuard = 0x0E428047U;
const char* const kCodeCheck = "code == VK_RASSERT_CODE_EMPTY && line == VK_RASSERT_LINE_EMPTY";

TEST(VulkanRassertWordsTest, SlotWords) {
    struct Case {
        std::array<std::uint32_t, 4> words;
        std::string condition;  // empty: the slot passes
        std::string message;
    };
    const std::vector<Case> cases = {
        {{kGuard, 0, 0, kGuard}, "", ""},
        {{kGuard, 7, 123, kGuard}, kCodeCheck, "Vulkan kernel detected error on GPU with code=7 at kernel line=123"},
        {{kGuard, 0, 55, kGuard}, kCodeCheck, "Vulkan kernel detected error on GPU with code=0 at kernel line=55"},
        {{kGuard, 9, 0, kGuard}, kCodeCheck, "Vulkan kernel detected error on GPU with code=9 at kernel line=0"},
        {{kGuard, 0xFFFFFFFFU, 1, kGuard},
         kCodeCheck,
         "Vulkan kernel detected error on GPU with code=4294967295 at kernel line=1"},
        {{0, 7, 123, kGuard}, "data_code_and_line[0] == VK_RASSERT_CODE_MAGIC_GUARDS", ""},
        {{kGuard, 5, 9, 0}, "data_code_and_line[3] == VK_RASSERT_CODE_MAGIC_GUARDS", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[1]);
        if (c.condition.empty()) {
            EXPECT_NO_THROW(avk2::checkVulkanRassertWords(c.words));
            continue;
        }
        try {
            avk2::checkVulkanRassertWords(c.words);
            ADD_FAILURE() << "the slot passed";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), c.condition);
            EXPECT_EQ(error.function(), "checkVulkanRassertWords");
            if (!c.message.empty()) {
                EXPECT_EQ(error.message(), c.message);
            }
        }
    }
}

class RassertSlotTest : public vulkan_test::KernelContextTest {};

struct RassertParams {
    std::uint32_t mode;
    std::uint32_t code;
    std::uint32_t line;
    std::uint32_t value;
};

class RassertLaunch {
public:
    RassertLaunch() : source_(avk2::programs::program_033_test_rassert_comp), output_(1) {}

    void exec(std::uint32_t mode, std::uint32_t code = 0, std::uint32_t line = 0) {
        source_.exec(avk2::PushConstant(RassertParams{mode, code, line, 5}), gpu::WorkSize(1, 1, 1, 1), output_);
    }

    avk2::KernelSource source_;
    gpu::shared_device_buffer_typed<std::uint32_t> output_;
};

TEST_P(RassertSlotTest, ProgramReportsAFailedCheck) {
    RassertLaunch launch;
    launch.exec(1, 7, 120);
    try {
        engine_->flushPendingLaunches();
        FAIL() << "the report was not noticed";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), kCodeCheck);
        EXPECT_EQ(error.message(), "Vulkan kernel detected error on GPU with code=7 at kernel line=120");
    }
    EXPECT_TRUE(engine_->inflight_compute_launches_.empty());

    // The slot is reset when it is taken again.
    launch.exec(0);
    EXPECT_NO_THROW(engine_->flushPendingLaunches());

    launch.exec(2);
    try {
        engine_->flushPendingLaunches();
        FAIL() << "the damaged guard was not noticed";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "data_code_and_line[3] == VK_RASSERT_CODE_MAGIC_GUARDS");
    }
}

TEST_P(RassertSlotTest, SlotOperationsCheckTheirArguments) {
    const avk2::KernelSource with_slots(avk2::programs::program_033_test_rassert_comp);
    const auto kernel = with_slots.getKernel(engine_);
    ASSERT_TRUE(kernel->isRassertUsed());
    try {
        kernel->resetRassertCode(2);
        FAIL() << "slot 2 was accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "slot < rassert_code_and_line_.size()");
        EXPECT_EQ(error.message(), "2 2");
    }

    const avk2::KernelSource without_slots(avk2::programs::program_031_test_push_values_comp);
    const auto plain_kernel = without_slots.getKernel(engine_);
    EXPECT_FALSE(plain_kernel->isRassertUsed());
    for (const auto& check : {+[](avk2::VulkanKernel& k) { k.resetRassertCode(0); },
                              +[](avk2::VulkanKernel& k) { k.checkRassertCode(0); }}) {
        try {
            check(*plain_kernel);
            ADD_FAILURE() << "a kernel without slots accepted a slot operation";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), "isRassertUsed()");
        }
    }
    try {
        engine_->acquireRassertSlot(plain_kernel);
        FAIL() << "a kernel without slots got one";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "kernel && kernel->isRassertUsed()");
        EXPECT_EQ(error.function(), "acquireRassertSlot");
    }
}

std::vector<std::int32_t> inflightSlots(avk2::VulkanEngine& engine) {
    std::vector<std::int32_t> slots;
    const std::lock_guard<std::mutex> lock(engine.compute_launches_mutex_);
    for (const avk2::ComputeLaunchRecord& launch : engine.inflight_compute_launches_) {
        slots.push_back(launch.rassert_slot);
    }
    return slots;
}

// Slot use is read from the in-flight queue. Launches on lavapipe finish
// before the next slot reset (a transfer on the same queue) completes, so
// the launches that hold slots here are records whose fences signal only
// when the test says so.
class SlotHolderTest : public PlainKernelContextTest {
protected:
    void SetUp() override {
        PlainKernelContextTest::SetUp();
        // The held records write no timestamps.
        engine_->async_compute_timestamps_enabled_ = false;
        launch_.emplace();
        kernel_ = launch_->source_.getKernel(engine_);
    }
    void TearDown() override {
        kernel_.reset();
        launch_.reset();
        PlainKernelContextTest::TearDown();
    }

    // A queued record of the kernel holding `slot`, with its own fence.
    std::uint64_t hold(std::int32_t slot, std::shared_ptr<vk::raii::Fence> fence) {
        avk2::ComputeLaunchRecord record;
        record.kernel = kernel_;
        record.fence = std::move(fence);
        record.rassert_slot = slot;
        record.id = next_held_id_++;
        const std::lock_guard<std::mutex> lock(engine_->compute_launches_mutex_);
        engine_->inflight_compute_launches_.push_back(record);
        return record.id;
    }

    std::optional<RassertLaunch> launch_;
    std::shared_ptr<avk2::VulkanKernel> kernel_;
    std::uint64_t next_held_id_ = 1000;
};

// Takes the held records out of the queue when the test ends, however it
// ends, so that no flush waits for a fence that never signals.
class HeldRecords {
public:
    explicit HeldRecords(avk2::VulkanEngine& engine) : engine_(engine) {}
    ~HeldRecords() {
        for (const std::uint64_t id : ids_) {
            engine_.removeComputeLaunch(id);
        }
    }
    void add(std::uint64_t id) { ids_.push_back(id); }

private:
    avk2::VulkanEngine& engine_;
    std::vector<std::uint64_t> ids_;
};

TEST_F(SlotHolderTest, SecondLaunchTakesTheOtherSlot) {
    {
        HeldRecords held(*engine_);
        // Never submitted, so never signalled.
        held.add(hold(0, engine_->acquireFence()));
        launch_->exec(0);
        EXPECT_EQ(inflightSlots(*engine_).back(), 1);
        EXPECT_EQ(engine_->compute_stats_.waits_due_to_limit, 0U);
    }
    engine_->flushPendingLaunches();
}

TEST_F(SlotHolderTest, ThirdLaunchWaitsForTheOldest) {
    // The oldest holder's fence signals once the queue passes a host event.
    vk::raii::Event event(engine_->getDevice(), vk::EventCreateInfo());
    auto blocker = std::make_shared<vk::raii::CommandBuffer>(engine_->allocateCommandBuffer());
    blocker->begin(vk::CommandBufferBeginInfo(vk::CommandBufferUsageFlagBits::eOneTimeSubmit));
    blocker->waitEvents(*event, vk::PipelineStageFlagBits::eHost, vk::PipelineStageFlagBits::eAllCommands, {}, {},
                        {});
    blocker->end();
    std::shared_ptr<vk::raii::Fence> oldest_fence = engine_->acquireFence();
    engine_->submit(*blocker, *oldest_fence);

    std::thread releaser([&event] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        event.set();
    });
    // Whatever happens below, the queue is let go and the thread joined.
    const std::unique_ptr<std::thread, void (*)(std::thread*)> join(&releaser, [](std::thread* thread) {
        thread->join();
    });
    HeldRecords held(*engine_);
    held.add(hold(0, oldest_fence));
    {
        const std::lock_guard<std::mutex> lock(engine_->compute_launches_mutex_);
        engine_->inflight_compute_launches_.back().command_buffer = blocker;
    }
    held.add(hold(1, engine_->acquireFence()));

    const std::int32_t slot = engine_->acquireRassertSlot(kernel_);
    EXPECT_EQ(slot, 0);
    EXPECT_EQ(engine_->compute_stats_.waits_due_to_limit, 1U);
    EXPECT_GT(engine_->compute_stats_.wait_due_to_limit_total, 0.0);
    EXPECT_EQ(inflightSlots(*engine_), (std::vector<std::int32_t>{1})) << "the oldest holder was retired";
}

TEST_F(PlainKernelContextTest, FinishedLaunchFreesItsSlotWithoutWaiting) {
    RassertLaunch launch;
    launch.exec(0);
    engine_->flushPendingLaunches();
    launch.exec(0);
    EXPECT_EQ(engine_->compute_stats_.waits_due_to_limit, 0U);
    const std::vector<std::int32_t> slots = inflightSlots(*engine_);
    if (!slots.empty()) {
        EXPECT_EQ(slots.back(), 0);
    }
    engine_->flushPendingLaunches();
}

INSTANTIATE_TEST_SUITE_P(Lavapipe, RassertSlotTest, ::testing::Bool(), vulkan_test::validationName);

}  // namespace
