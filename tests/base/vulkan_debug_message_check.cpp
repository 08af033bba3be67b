#include "vulkan_debug_message_check.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>

#include "base/gpu/libgpu/vulkan/engine/instance_context.h"

namespace vulkan_test {

namespace {

std::atomic<bool> messages_expected{false};

class DebugMessageCheck : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo& /*test_info*/) override {
        messages_expected.store(false);
        count_at_start_ = avk2::reportedDebugMessageCount();
    }

    void OnTestEnd(const ::testing::TestInfo& /*test_info*/) override {
        const std::uint64_t reported = avk2::reportedDebugMessageCount() - count_at_start_;
        if (!messages_expected.load()) {
            EXPECT_EQ(reported, 0U) << "the Vulkan debug callback reported messages during this test (see the "
                                       "\"Vulkan debug callback triggered with\" lines on standard error)";
        }
    }

private:
    std::uint64_t count_at_start_ = 0;
};

// Registered before main runs, so that it sees every test.
[[maybe_unused]] const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new DebugMessageCheck);
    return true;
}();

}  // namespace

void expectDebugMessagesInThisTest() {
    messages_expected.store(true);
}

}  // namespace vulkan_test
