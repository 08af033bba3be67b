#include "algorithms/keypoints_matching/gpu_worker_execution.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms {
namespace {

using base::gpu::GpuExecutionApi;
using base::parallel::IndexedWorkerTelemetry;
using base::rassert::RuntimeAssertError;

GpuWorkerExecutionConfig twoDevices(std::uint32_t workers_per_device) {
    GpuWorkerExecutionConfig config;
    config.devices = {{GpuExecutionApi::Vulkan, 4, "A", 0}, {GpuExecutionApi::Cuda, 1, "B", 3}};
    config.gpu_workers_per_device = workers_per_device;
    return config;
}

using test_support::failedCondition;

TEST(GpuWorkerExecutionTest, SpecsAndWeightsPerDevice) {
    const auto specs = buildGpuWorkerSpecs(twoDevices(2));
    ASSERT_EQ(specs.size(), 4U);
    const char* names[] = {"A-worker0", "A-worker1", "B-worker0", "B-worker1"};
    const std::uint64_t groups[] = {0, 0, 1, 1};
    for (std::size_t i = 0; i < specs.size(); ++i) {
        EXPECT_EQ(specs[i].name, names[i]);
        EXPECT_EQ(specs[i].group_index, groups[i]);
    }
    EXPECT_EQ(buildGpuWorkerWeights(twoDevices(2)), (std::vector<std::uint64_t>{1, 1, 3, 3}));
    GpuWorkerExecutionConfig one = twoDevices(1);
    one.devices[0].weight = 1;
    EXPECT_EQ(buildGpuWorkerWeights(one), (std::vector<std::uint64_t>{1, 3}));
    EXPECT_TRUE(buildGpuWorkerSpecs(GpuWorkerExecutionConfig{}).empty());
}

TEST(GpuWorkerExecutionTest, SpecRefusals) {
    for (const std::uint32_t workers : {0U, 3U}) {
        EXPECT_EQ(failedCondition([&] { buildGpuWorkerSpecs(twoDevices(workers)); }),
                  "config.gpu_workers_per_device == 1 || config.gpu_workers_per_device == 2");
    }
    GpuWorkerExecutionConfig config = twoDevices(1);
    config.devices[1].gpu_api = static_cast<GpuExecutionApi>(2);
    EXPECT_EQ(failedCondition([&] { buildGpuWorkerWeights(config); }),
              "config.devices[device].gpu_api == base::gpu::GpuExecutionApi::Cuda || "
              "config.devices[device].gpu_api == base::gpu::GpuExecutionApi::Vulkan");
}

TEST(GpuWorkerExecutionTest, StageNames) {
    const char* names[] = {"detection",       "basic_matching", "basic_first_matching", "basic_supplemental_matching",
                           "coarse_matching", "fine_matching",  "quantization"};
    for (std::int32_t value = 0; value < 7; ++value) {
        EXPECT_EQ(gpuWorkerProgressStageName(static_cast<GpuWorkerProgressStage>(value)), names[value]);
    }
    EXPECT_EQ(gpuWorkerProgressStageName(static_cast<GpuWorkerProgressStage>(7)), "invalid");
    EXPECT_EQ(gpuWorkerProgressStageName(static_cast<GpuWorkerProgressStage>(-1)), "invalid");
}

IndexedWorkerTelemetry worker(std::uint64_t index, std::uint64_t group, std::uint64_t items, std::uint64_t units,
                              double active) {
    IndexedWorkerTelemetry telemetry;
    telemetry.name = "w" + std::to_string(index);
    telemetry.worker = index;
    telemetry.group_index = group;
    telemetry.completed_items = items;
    telemetry.completed_work_units = units;
    telemetry.active_seconds = active;
    telemetry.pop_wait_seconds = 0.25;
    telemetry.push_wait_seconds = 0.125;
    return telemetry;
}

TEST(GpuWorkerExecutionTest, StageTelemetryRowsAndSummaryLines) {
    GpuWorkerExecutionConfig config;
    // Two Vulkan devices listed with the higher number first, then CUDA.
    config.devices = {{GpuExecutionApi::Vulkan, 7, "V7", 1}, {GpuExecutionApi::Vulkan, 2, "V2", 1},
                      {GpuExecutionApi::Cuda, 0, "C0", 1}};
    auto rows = makeGpuStageTelemetry("streamed_pairs", config,
                                      {worker(0, 0, 3, 300, 1.5), worker(1, 0, 1, 100, 0.5), worker(2, 1, 2, 400, 2.0),
                                       worker(3, 2, 4, 200, 1.0)});
    ASSERT_EQ(rows.size(), 4U);
    EXPECT_EQ(rows[2].stage, "streamed_pairs");
    EXPECT_EQ(rows[2].device_name, "V2");
    EXPECT_EQ(rows[2].gpu_api, GpuExecutionApi::Vulkan);
    EXPECT_EQ(rows[2].backend_device_id, 2U);
    EXPECT_EQ(rows[2].worker_index, 2U);
    EXPECT_EQ(rows[2].completed_work_units, 400U);
    // A row of another stage is left out of the summary.
    rows.push_back(rows[0]);
    rows.back().stage = "quantization_apply";
    rows.back().completed_work_units = 1000000;

    const std::vector<std::string> expected = {
        "stage=gpu_worker_summary name=streamed_pairs gpu_api=cuda backend_device_id=0 device_name=C0 workers=1 "
        "completed_items=4 completed_work_units=200 work_share_percent=20.000000 active_seconds=1.000000 "
        "pop_wait_seconds=0.250000 push_wait_seconds=0.125000",
        "stage=gpu_worker_summary name=streamed_pairs gpu_api=vulkan backend_device_id=2 device_name=V2 workers=1 "
        "completed_items=2 completed_work_units=400 work_share_percent=40.000000 active_seconds=2.000000 "
        "pop_wait_seconds=0.250000 push_wait_seconds=0.125000",
        "stage=gpu_worker_summary name=streamed_pairs gpu_api=vulkan backend_device_id=7 device_name=V7 workers=2 "
        "completed_items=4 completed_work_units=400 work_share_percent=40.000000 active_seconds=2.000000 "
        "pop_wait_seconds=0.500000 push_wait_seconds=0.250000",
    };
    EXPECT_EQ(gpuStageTelemetryLogLines("streamed_pairs", rows), expected);
    EXPECT_TRUE(gpuStageTelemetryLogLines("detection", rows).empty());

    for (auto& row : rows) {
        row.completed_work_units = 0;
    }
    for (const std::string& line : gpuStageTelemetryLogLines("streamed_pairs", rows)) {
        EXPECT_NE(line.find(" work_share_percent=0.000000 "), std::string::npos) << line;
    }
}

TEST(GpuWorkerExecutionTest, TelemetryRefusals) {
    const GpuWorkerExecutionConfig config = twoDevices(1);
    EXPECT_EQ(failedCondition([&] { makeGpuStageTelemetry("s", config, {worker(0, 2, 1, 1, 0.0)}); }),
              "worker.group_index < config.devices.size()");
    const auto rows = makeGpuStageTelemetry(
        "s", config, {worker(0, 0, 1, std::numeric_limits<std::uint64_t>::max(), 0.0), worker(1, 0, 1, 1, 0.0)});
    EXPECT_EQ(failedCondition([&] { gpuStageTelemetryLogLines("s", rows); }),
              "worker.completed_work_units <= std::numeric_limits<std::uint64_t>::max() - aggregate.work_units");
}

}  // namespace
}  // namespace kestrivan::algorithms
