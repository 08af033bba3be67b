#include "base/gpu/libgpu/vulkan/engine/launch_stats.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/gpu/libgpu/shared_device_buffer.h"
#include "base/gpu/libgpu/shared_device_image.h"
#include "base/gpu/libgpu/vulkan/engine/kernel_source.h"
#include "base/gpu/libgpu/vulkan/engine/vulkan_engine.h"
#include "base/gpu/libgpu/work_size.h"
#include "base/rassert/rassert.h"
#include "kestrivan_base_tests_vk_programs.h"
#include "vulkan_engine_fixture.h"
#include "vulkan_kernel_context_fixture.h"
#include "vulkan_test_support.h"

namespace {

using kestrivan::base::rassert::RuntimeAssertError;
using Intervals = std::vector<avk2::TimestampInterval>;

TEST(AsyncLaunchStatsTest, IntervalsMergeIntoBusyIdleAndGaps) {
    struct Case {
        const char* name;
        Intervals intervals;
        std::uint64_t total_ticks;
        std::uint64_t busy_ticks;
        std::uint64_t gaps;
        std::uint64_t median_gap_ticks;
        std::uint64_t max_gap_ticks;
    };
    const std::vector<Case> cases = {
        {"no launch", {}, 0, 0, 0, 0, 0},
        {"one launch", {{0, 1000}}, 1000, 1000, 0, 0, 0},
        {"overlapping", {{0, 100}, {50, 120}}, 120, 120, 0, 0, 0},
        {"touching", {{0, 100}, {100, 150}}, 150, 150, 0, 0, 0},
        {"nested, later start ends earlier", {{0, 300}, {100, 200}}, 300, 300, 0, 0, 0},
        {"one gap, out of order", {{1500, 2000}, {0, 1000}}, 2000, 1500, 1, 500, 500},
        // Gaps 10, 30, 20, 40: the upper middle one is the median.
        {"four gaps", {{0, 10}, {20, 30}, {60, 70}, {90, 100}, {140, 150}}, 150, 50, 4, 30, 40},
        {"three gaps", {{0, 10}, {20, 30}, {60, 70}, {90, 100}}, 100, 40, 3, 20, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        avk2::AsyncLaunchStats counters;
        counters.launches = 9;
        counters.max_inflight = 3;
        counters.waits_due_to_limit = 2;
        counters.wait_due_to_limit_total = 0.25;
        // A period of 2 ns per tick.
        const avk2::AsyncLaunchStats stats = avk2::computeAsyncLaunchStats(counters, c.intervals, 2.0F);
        EXPECT_DOUBLE_EQ(stats.total, static_cast<double>(c.total_ticks) * 2e-9);
        EXPECT_DOUBLE_EQ(stats.busy, static_cast<double>(c.busy_ticks) * 2e-9);
        EXPECT_DOUBLE_EQ(stats.idle, static_cast<double>(c.total_ticks - c.busy_ticks) * 2e-9);
        EXPECT_EQ(stats.gaps, c.gaps);
        EXPECT_DOUBLE_EQ(stats.median_gap, static_cast<double>(c.median_gap_ticks) * 2e-9);
        EXPECT_DOUBLE_EQ(stats.max_gap, static_cast<double>(c.max_gap_ticks) * 2e-9);
        if (c.total_ticks > 0) {
            EXPECT_DOUBLE_EQ(stats.busy_percent, 100.0 * static_cast<double>(c.busy_ticks) / c.total_ticks);
            EXPECT_DOUBLE_EQ(stats.busy_percent + stats.idle_percent, 100.0);
        } else {
            EXPECT_EQ(stats.busy_percent, 0.0);
            EXPECT_EQ(stats.idle_percent, 0.0);
        }
        EXPECT_EQ(stats.launches, 9U);
        EXPECT_EQ(stats.max_inflight, 3U);
        EXPECT_EQ(stats.waits_due_to_limit, 2U);
        EXPECT_EQ(stats.wait_due_to_limit_total, 0.25);
    }
}

TEST(AsyncLaunchStatsTest, StatisticsLine) {
    avk2::AsyncLaunchStats counters;
    counters.launches = 2;
    counters.max_inflight = 2;
    const avk2::AsyncLaunchStats stats = avk2::computeAsyncLaunchStats(counters, {{0, 1000}, {1500, 2000}}, 1.0F);
    EXPECT_EQ(avk2::formatAsyncLaunchStats("compute", "", stats),
              "Vulkan async compute stats: total=2e-06 s, busy=1.5e-06 s (75%), idle=5e-07 s (25%), launches=2, "
              "gaps=1, max_inflight=2, median_gap=5e-07 s, max_gap=5e-07 s, waits_due_to_limit=0, "
              "wait_due_to_limit_total=0 s\n");
    EXPECT_EQ(avk2::formatAsyncLaunchStats("render", "batch 3", avk2::AsyncLaunchStats()),
              "Vulkan async render stats [batch 3]: total=0 s, busy=0 s (0%), idle=0 s (0%), launches=0, gaps=0, "
              "max_inflight=0, median_gap=0 s, max_gap=0 s, waits_due_to_limit=0, wait_due_to_limit_total=0 s\n");
}

class KernelTimeProfileTest : public ::testing::Test {
protected:
    void add(const avk2::ProgramBinaries& program, double exec, double record, double submit) {
        avk2::KernelSource source(program);
        source.last_exec_seconds_ = exec;
        source.last_record_seconds_ = record;
        source.last_submit_seconds_ = submit;
        profile_.addKernelTimes(source);
    }

    std::string report() {
        vulkan_test::OutputCapture out(1);
        profile_.printSlowestKernels();
        return out.text();
    }

    avk2::KernelTimeProfile profile_;
};

TEST_F(KernelTimeProfileTest, TotalsAlwaysAndPerKernelOnlyWhenAccumulating) {
    add(avk2::programs::program_010_test_fill_comp, 1.0, 0.5, 0.25);
    EXPECT_TRUE(profile_.per_kernel_seconds_.empty());
    profile_.accumulate_per_kernel_times_ = true;
    add(avk2::programs::program_010_test_fill_comp, 2.0, 1.0, 0.5);
    add(avk2::programs::program_010_test_fill_comp, 3.0, 1.0, 0.5);
    EXPECT_EQ(profile_.per_kernel_seconds_.at("010_test_fill_comp"), 5.0);
    EXPECT_EQ(profile_.total_exec_seconds_, 6.0);
    EXPECT_EQ(profile_.total_record_seconds_, 2.5);
    EXPECT_EQ(profile_.total_submit_seconds_, 1.25);
}

TEST_F(KernelTimeProfileTest, SlowestKernelReport) {
    try {
        profile_.printSlowestKernels();
        FAIL() << "the report ran without accumulated times";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "accumulate_per_kernel_times_");
        EXPECT_EQ(error.function(), "printSlowestKernels");
    }
    profile_.accumulate_per_kernel_times_ = true;
    EXPECT_EQ(report(), "slowest kernels:\n");

    profile_.per_kernel_seconds_ = {{"a", 1.5}, {"b", 1.5}, {"c", 3.0}};
    EXPECT_EQ(report(), "slowest kernels:\n - 3 sec - c\n - 1.5 sec - b\n - 1.5 sec - a\n");

    profile_.per_kernel_seconds_ = {{"k1", 1}, {"k2", 2}, {"k3", 3}, {"k4", 4},
                                    {"k5", 5}, {"k6", 6}, {"k7", 7}, {"k", 7}};
    EXPECT_EQ(report(),
              "slowest kernels:\n - 7 sec - k7\n - 7 sec - k\n - 6 sec - k6\n - 5 sec - k5\n - 4 sec - k4\n");
}

using TimestampQueryTest = vulkan_test::PlainEngineTest;

TEST_F(TimestampQueryTest, QueriesAreHandedOutInOrderAndWrapAfterAFlush) {
    EXPECT_EQ(engine_->allocateTimestampQueries(2), 0U);
    EXPECT_EQ(engine_->allocateTimestampQueries(2), 2U);

    engine_->next_async_compute_query_ = 262142;
    EXPECT_EQ(engine_->allocateTimestampQueries(2), 262142U);
    EXPECT_EQ(engine_->next_async_compute_query_, 262144U);

    engine_->next_async_compute_query_ = 262143;
    EXPECT_EQ(engine_->allocateTimestampQueries(2), 0U);
    EXPECT_EQ(engine_->next_async_compute_query_, 2U);

    engine_->next_async_render_query_ = 0;
    EXPECT_EQ(engine_->allocateRenderTimestampQueries(avk2::kAsyncTimestampQueryPoolCapacity), 0U);
    EXPECT_EQ(engine_->allocateRenderTimestampQueries(2), 0U) << "a full pool wraps";

    try {
        engine_->allocateTimestampQueries(262145);
        FAIL() << "more queries than the pool holds were handed out";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "count <= kAsyncTimestampQueryPoolCapacity");
        EXPECT_EQ(error.message(), "262145 262144");
    }

    engine_->async_compute_timestamps_enabled_ = false;
    try {
        engine_->allocateTimestampQueries(2);
        FAIL() << "queries were handed out with timestamps off";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "async_compute_timestamps_enabled_");
        EXPECT_EQ(error.function(), "allocateTimestampQueries");
    }
}

struct FillParams {
    std::uint32_t count;
    std::uint32_t value;
};

class LaunchStatsTest : public ::testing::TestWithParam<bool>, protected vulkan_test::KernelContextBase {
protected:
    void SetUp() override {
        switch_.emplace("GPGPU_ENABLE_VULKAN_TIMESTAMP_QUERIES", GetParam() ? "1" : "0");
        startContext(false);
    }
    void TearDown() override {
        stopContext();
        switch_.reset();
    }

    std::optional<vulkan_test::ScopedEnv> switch_;
};

// A measured batch: launches counted with or without timestamps; with them
// the device busy time is measured.
TEST_P(LaunchStatsTest, BatchOfLaunches) {
    const bool timestamps = GetParam();
    ASSERT_EQ(engine_->async_compute_timestamps_enabled_, timestamps);
    avk2::KernelSource fill(avk2::programs::program_010_test_fill_comp);
    gpu::shared_device_buffer_typed<std::uint32_t> values(4096);
    const gpu::WorkSize ws(64, 1, 4096, 1);

    fill.exec(avk2::PushConstant(FillParams{4096, 1}), ws, values);
    engine_->resetAsyncComputeStats();
    EXPECT_EQ(engine_->next_async_compute_query_, 0U);
    for (std::uint32_t i = 0; i < 3; ++i) {
        fill.exec(avk2::PushConstant(FillParams{4096, i}), ws, values);
    }
    const avk2::AsyncLaunchStats stats = engine_->asyncComputeStats(true);
    EXPECT_EQ(stats.launches, 3U);
    EXPECT_GE(stats.max_inflight, 1U);
    EXPECT_LE(stats.max_inflight, 3U);
    if (timestamps) {
        EXPECT_EQ(engine_->compute_timestamp_intervals_.size(), 3U);
        EXPECT_GT(stats.busy, 0.0);
        EXPECT_LE(stats.busy, stats.total);
        EXPECT_EQ(engine_->next_async_compute_query_, 6U);
    } else {
        EXPECT_TRUE(engine_->compute_timestamp_intervals_.empty());
        EXPECT_EQ(stats.total, 0.0);
        EXPECT_EQ(stats.busy, 0.0);
    }

    vulkan_test::OutputCapture out(1);
    engine_->printAsyncComputeStats("fill", false);
    const std::string line = out.text();
    EXPECT_EQ(line.rfind("Vulkan async compute stats [fill]: total=", 0), 0U) << line;
    EXPECT_NE(line.find(", launches=3, "), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Lavapipe, LaunchStatsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "TimestampsOn" : "TimestampsOff";
                         });

}  // namespace
