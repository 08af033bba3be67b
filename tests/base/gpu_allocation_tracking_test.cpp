#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/gpu/libgpu/allocation_tracking.h"

namespace {

namespace profiling = gpu::profiling;

constexpr std::int32_t kOpenCL = 1;
constexpr std::int32_t kCuda = 2;
constexpr std::int32_t kVulkan = 3;

void expectSnapshot(const profiling::DeviceBufferAllocationSnapshot& snapshot, bool available,
                    std::uint64_t current, std::uint64_t peak, std::uint64_t allocations) {
    EXPECT_EQ(snapshot.available, available);
    EXPECT_EQ(snapshot.current_bytes, current);
    EXPECT_EQ(snapshot.peak_bytes, peak);
    EXPECT_EQ(snapshot.physical_allocations, allocations);
}

TEST(GpuAllocationTrackingTest, WithoutScopeNothingIsTracked) {
    EXPECT_FALSE(profiling::currentDeviceBufferAllocationTracker(kCuda));
    expectSnapshot(profiling::currentDeviceBufferAllocationSnapshot(kCuda), false, 0, 0, 0);
    // Recording against an empty tracker is a no-op.
    profiling::recordDeviceBufferAllocation({}, 100);
    profiling::recordDeviceBufferDeallocation({}, 100);
}

TEST(GpuAllocationTrackingTest, ScopeCountsOnlyItsOwnBackend) {
    profiling::DeviceBufferAllocationTrackingScope scope(kVulkan);
    EXPECT_FALSE(profiling::currentDeviceBufferAllocationTracker(kCuda));
    EXPECT_FALSE(profiling::currentDeviceBufferAllocationTracker(kOpenCL));
    expectSnapshot(profiling::currentDeviceBufferAllocationSnapshot(kCuda), false, 0, 0, 0);
    ASSERT_TRUE(profiling::currentDeviceBufferAllocationTracker(kVulkan));
    EXPECT_EQ(profiling::currentDeviceBufferAllocationTracker(kVulkan)->backend, kVulkan);
    expectSnapshot(scope.snapshot(), true, 0, 0, 0);
}

TEST(GpuAllocationTrackingTest, CountsCurrentPeakAndAllocations) {
    profiling::DeviceBufferAllocationTrackingScope scope(kCuda);
    const auto tracker = profiling::currentDeviceBufferAllocationTracker(kCuda);
    profiling::recordDeviceBufferAllocation(tracker, 100);
    profiling::recordDeviceBufferAllocation(tracker, 50);
    profiling::recordDeviceBufferDeallocation(tracker, 100);
    profiling::recordDeviceBufferAllocation(tracker, 20);
    expectSnapshot(scope.snapshot(), true, 70, 150, 3);
    expectSnapshot(profiling::currentDeviceBufferAllocationSnapshot(kCuda), true, 70, 150, 3);
}

TEST(GpuAllocationTrackingTest, ReleaseAfterScopeEndCountsAgainstTheAllocatingScope) {
    profiling::DeviceBufferAllocationTracker first_state;
    {
        profiling::DeviceBufferAllocationTrackingScope first(kCuda);
        first_state = profiling::currentDeviceBufferAllocationTracker(kCuda);
        profiling::recordDeviceBufferAllocation(first_state, 64);
    }
    profiling::DeviceBufferAllocationTrackingScope second(kCuda);
    profiling::recordDeviceBufferDeallocation(first_state, 64);
    EXPECT_EQ(first_state->current_bytes.load(), 0U);
    EXPECT_EQ(first_state->peak_bytes.load(), 64U);
    EXPECT_TRUE(first_state->valid.load());
    expectSnapshot(second.snapshot(), true, 0, 0, 0);
}

TEST(GpuAllocationTrackingTest, OutOfRangeCountsInvalidateWithoutApplying) {
    {
        profiling::DeviceBufferAllocationTrackingScope scope(kCuda);
        const auto tracker = profiling::currentDeviceBufferAllocationTracker(kCuda);
        profiling::recordDeviceBufferAllocation(tracker, 10);
        profiling::recordDeviceBufferDeallocation(tracker, 11);
        expectSnapshot(scope.snapshot(), false, 10, 10, 1);
        // Later events still count, but the state stays unavailable.
        profiling::recordDeviceBufferAllocation(tracker, 5);
        expectSnapshot(scope.snapshot(), false, 15, 15, 2);
    }
    {
        profiling::DeviceBufferAllocationTrackingScope scope(kCuda);
        const auto tracker = profiling::currentDeviceBufferAllocationTracker(kCuda);
        profiling::recordDeviceBufferAllocation(tracker, 10);
        profiling::recordDeviceBufferAllocation(tracker, std::numeric_limits<std::uint64_t>::max() - 9);
        expectSnapshot(scope.snapshot(), false, 10, 10, 1);
    }
}

TEST(GpuAllocationTrackingTest, NestedScopesRestoreInReverseOrder) {
    profiling::DeviceBufferAllocationTrackingScope base(kCuda);
    const auto base_state = profiling::currentDeviceBufferAllocationTracker(kCuda);
    {
        profiling::DeviceBufferAllocationTrackingScope outer(kCuda);
        {
            profiling::DeviceBufferAllocationTrackingScope inner(kVulkan);
            EXPECT_FALSE(profiling::currentDeviceBufferAllocationTracker(kCuda));
        }
        EXPECT_NE(profiling::currentDeviceBufferAllocationTracker(kCuda), base_state);
        expectSnapshot(outer.snapshot(), true, 0, 0, 0);
    }
    EXPECT_EQ(profiling::currentDeviceBufferAllocationTracker(kCuda), base_state);
    expectSnapshot(base.snapshot(), true, 0, 0, 0);
}

TEST(GpuAllocationTrackingTest, OuterScopeEndingFirstIsInvalidatedAndComesBack) {
    // Runs on its own thread: the invalid outer state stays current until the
    // thread ends, and must not leak into the other tests.
    std::thread([] {
        profiling::DeviceBufferAllocationTracker outer_state;
        {
            auto outer = std::make_unique<profiling::DeviceBufferAllocationTrackingScope>(kCuda);
            outer_state = profiling::currentDeviceBufferAllocationTracker(kCuda);
            auto inner = std::make_unique<profiling::DeviceBufferAllocationTrackingScope>(kCuda);
            const auto inner_state = profiling::currentDeviceBufferAllocationTracker(kCuda);
            outer.reset();
            EXPECT_FALSE(outer_state->valid.load());
            // The inner scope stays current.
            EXPECT_EQ(profiling::currentDeviceBufferAllocationTracker(kCuda), inner_state);
            inner.reset();
        }
        EXPECT_EQ(profiling::currentDeviceBufferAllocationTracker(kCuda), outer_state);
        profiling::recordDeviceBufferAllocation(outer_state, 8);
        expectSnapshot(profiling::currentDeviceBufferAllocationSnapshot(kCuda), false, 8, 8, 1);
    }).join();
    EXPECT_FALSE(profiling::currentDeviceBufferAllocationTracker(kCuda));
}

TEST(GpuAllocationTrackingTest, ConcurrentAllocationsAndReleasesBalance) {
    profiling::DeviceBufferAllocationTrackingScope scope(kCuda);
    const auto tracker = profiling::currentDeviceBufferAllocationTracker(kCuda);
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < kRounds; ++i) {
                profiling::recordDeviceBufferAllocation(tracker, 3);
                profiling::recordDeviceBufferDeallocation(tracker, 3);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    const auto snapshot = scope.snapshot();
    EXPECT_TRUE(snapshot.available);
    EXPECT_EQ(snapshot.current_bytes, 0U);
    EXPECT_GE(snapshot.peak_bytes, 3U);
    EXPECT_LE(snapshot.peak_bytes, 3U * kThreads);
    EXPECT_EQ(snapshot.physical_allocations, static_cast<std::uint64_t>(kThreads) * kRounds);
}

// The trace switch is read once per process, so each setting runs in a fresh
// copy of this test program.
constexpr const char* kTraceChildVariable = "KESTRIVAN_TEST_ALLOCATION_TRACE_CHILD";

TEST(GpuAllocationTrackingTest, TraceChildBody) {
    if (std::getenv(kTraceChildVariable) == nullptr) {
        GTEST_SKIP() << "runs only as the child of the trace switch test";
    }
    {
        profiling::DeviceBufferAllocationTrackingScope scope(kVulkan);
        const auto tracker = profiling::currentDeviceBufferAllocationTracker(kVulkan);
        profiling::recordDeviceBufferAllocation(tracker, 100);
        profiling::recordDeviceBufferAllocation(tracker, 50);
        profiling::recordDeviceBufferDeallocation(tracker, 100);
        // Not applied, so not traced.
        profiling::recordDeviceBufferDeallocation(tracker, 1000);
    }
    profiling::DeviceBufferAllocationTrackingScope second(kCuda);
    profiling::recordDeviceBufferAllocation(profiling::currentDeviceBufferAllocationTracker(kCuda), 7);
}

std::string runTraceChild(const char* trace_value) {
    char exe[4096] = {};
    const ssize_t length = readlink("/proc/self/exe", exe, sizeof(exe) - 1);
    if (length <= 0) {
        ADD_FAILURE() << "cannot find the test program";
        return {};
    }
    char output_path[] = "/tmp/kestrivan_trace_child_XXXXXX";
    const int fd = mkstemp(output_path);
    if (fd < 0) {
        ADD_FAILURE() << "cannot create a temporary file";
        return {};
    }
    close(fd);
    std::string command = "env -u KESTRIVAN_DEVICE_BUFFER_ALLOCATION_TRACE ";
    command += kTraceChildVariable;
    command += "=1 ";
    if (trace_value != nullptr) {
        command += std::string("KESTRIVAN_DEVICE_BUFFER_ALLOCATION_TRACE='") + trace_value + "' ";
    }
    command += std::string("'") + exe + "' --gtest_filter=GpuAllocationTrackingTest.TraceChildBody >/dev/null 2>'" +
               output_path + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    std::ifstream input(output_path);
    std::string text((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
    std::remove(output_path);
    return text;
}

TEST(GpuAllocationTrackingTest, TraceLinesOnlyWhenSwitchIsExactlyOne) {
    const std::string expected_trace =
        "device_buffer_allocation event=1 operation=allocate bytes=100 current_bytes=100 peak_bytes=100 backend=3\n"
        "device_buffer_allocation event=2 operation=allocate bytes=50 current_bytes=150 peak_bytes=150 backend=3\n"
        "device_buffer_allocation event=3 operation=deallocate bytes=100 current_bytes=50 peak_bytes=150 "
        "backend=3\n"
        "device_buffer_allocation event=1 operation=allocate bytes=7 current_bytes=7 peak_bytes=7 backend=2\n";
    const struct {
        const char* value;
        bool traced;
    } cases[] = {{"1", true}, {nullptr, false}, {"01", false}, {"1 ", false}, {"true", false}, {"0", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value == nullptr ? "<unset>" : c.value);
        EXPECT_EQ(runTraceChild(c.value), c.traced ? expected_trace : std::string());
    }
}

}  // namespace
