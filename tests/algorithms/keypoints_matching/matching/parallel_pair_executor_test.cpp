#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <latch>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_context.h"
#include "algorithms/keypoints_matching/lavapipe_worker_fixture.h"
#include "algorithms/keypoints_matching/matching/gpu_matching_dispatch.h"
#include "algorithms/keypoints_matching/matching/parallel_pair_executor.h"
#include "base/gpu/hamming_matcher_cuda.h"
#include "base/gpu/libgpu/vulkan/vulkan_context_registry.h"
#include "base/parallel/exception_dispatcher.h"
#include "base/rassert/rassert.h"
#include "base/vulkan_engine_fixture.h"
#include "base/vulkan_test_support.h"
#include "matching_test_images.h"
#include "runtime_check_condition.h"

namespace {

using kestrivan::algorithms::GpuStageWorkerTelemetry;
using kestrivan::algorithms::gpuWorkerContextCounters;
using kestrivan::algorithms::GpuWorkerDevice;
using kestrivan::algorithms::GpuWorkerExecutionConfig;
using kestrivan::algorithms::GpuWorkerProgressStage;
using kestrivan::algorithms::ImageMatchingData;
using kestrivan::algorithms::KeypointMatch;
using kestrivan::algorithms::threadGpuExecutionApi;
using kestrivan::algorithms::detail::checkedPairWorkUnits;
using kestrivan::algorithms::detail::ParallelPairBatchRange;
using kestrivan::algorithms::detail::planParallelPairBatchRanges;
using kestrivan::algorithms::detail::runParallelGpuPairBatches;
using kestrivan::algorithms::detail::runParallelGpuPairJobs;
using kestrivan::base::gpu::GpuExecutionApi;
using kestrivan::base::rassert::RuntimeAssertError;

using matching_test::runtimeCheckCondition;

std::vector<std::uint64_t> sizesOf(const std::vector<ParallelPairBatchRange>& ranges) {
    std::vector<std::uint64_t> sizes;
    std::uint64_t next = 0;
    for (const ParallelPairBatchRange& range : ranges) {
        EXPECT_EQ(range.begin, next);
        next = range.end;
        sizes.push_back(range.end - range.begin);
    }
    return sizes;
}

TEST(ParallelPairPlanTest, RangesAreContiguousAndLargerFirst) {
    const struct {
        std::size_t pairs;
        std::size_t workers;
        std::vector<std::uint64_t> sizes;
    } cases[] = {
        {0, 4, {}}, {10, 4, {3, 3, 2, 2}}, {3, 8, {1, 1, 1}}, {7, 2, {4, 3}}, {8, 1, {8}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.pairs) + " pairs on " + std::to_string(c.workers) + " workers");
        EXPECT_EQ(sizesOf(planParallelPairBatchRanges(c.pairs, c.workers)), c.sizes);
    }
    EXPECT_EQ(runtimeCheckCondition([] { planParallelPairBatchRanges(5, 0); }), "worker_count > 0U");
}

TEST(ParallelPairPlanTest, WorkUnitsAreExactProductsOrRefused) {
    EXPECT_EQ(checkedPairWorkUnits(0, std::numeric_limits<std::uint64_t>::max()), 0U);
    EXPECT_EQ(checkedPairWorkUnits(1000, 800), 800000U);
    EXPECT_EQ(checkedPairWorkUnits(std::uint64_t{1} << 32, (std::uint64_t{1} << 32) - 1U),
              (std::uint64_t{1} << 32) * ((std::uint64_t{1} << 32) - 1U));
    try {
        checkedPairWorkUnits(std::uint64_t{1} << 32, std::uint64_t{1} << 32);
        ADD_FAILURE() << "2^64 accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.message(), "4294967296 4294967296");
    }
}

TEST(ParallelPairExecutorTest, AnEmptyDeviceListIsRefusedBeforeAnyThread) {
    const auto before = gpuWorkerContextCounters();
    GpuWorkerExecutionConfig config;
    EXPECT_EQ(runtimeCheckCondition([&] {
                  runParallelGpuPairBatches<int>(
                      "basic_matching", GpuWorkerProgressStage::BasicMatching, 3, config,
                      [](ParallelPairBatchRange) { return 0; }, [](std::size_t) { return std::uint64_t{1}; });
              }),
              "!config.devices.empty()");
    EXPECT_EQ(runtimeCheckCondition([&] {
                  runParallelGpuPairJobs<int>(
                      "fine_matching", GpuWorkerProgressStage::FineMatching, 3, config,
                      [](std::size_t) { return 0; }, [](std::size_t) { return std::uint64_t{1}; });
              }),
              "!config.devices.empty()");
    EXPECT_EQ(gpuWorkerContextCounters().created, before.created);
}

// A work estimate past 2^64 - 1 stops the run on the calling thread.
TEST(ParallelPairExecutorTest, OverflowingRangeWorkFailsBeforeAnyWorker) {
    GpuWorkerExecutionConfig config;
    config.devices.push_back({GpuExecutionApi::Vulkan, 0, "GPU0", 1});
    const auto before = gpuWorkerContextCounters();
    bool called = false;
    EXPECT_EQ(runtimeCheckCondition([&] {
                  runParallelGpuPairBatches<int>(
                      "basic_matching", GpuWorkerProgressStage::BasicMatching, 2, config,
                      [&](ParallelPairBatchRange) {
                          called = true;
                          return 0;
                      },
                      [](std::size_t) { return std::numeric_limits<std::uint64_t>::max(); });
              }),
              "pair_work <= std::numeric_limits<std::uint64_t>::max() - range_work_units.at(range_index)");
    EXPECT_FALSE(called);
    EXPECT_EQ(gpuWorkerContextCounters().created, before.created);
}

// Without a CUDA driver the worker cannot bind its device: the run fails
// with that error and leaves no context behind.
TEST(ParallelPairExecutorTest, ACudaWorkerWithoutADeviceFailsTheRun) {
    std::string reason;
    if (kestrivan::base::gpu::isCudaHammingMatcherAvailable(&reason)) {
        GTEST_SKIP() << "a CUDA device is present";
    }
    GpuWorkerExecutionConfig config;
    config.devices.push_back({GpuExecutionApi::Cuda, 0, "GPU0", 1});
    const auto before = gpuWorkerContextCounters();
    bool called = false;
    EXPECT_THROW(runParallelGpuPairBatches<int>(
                     "basic_matching", GpuWorkerProgressStage::BasicMatching, 2, config,
                     [&](ParallelPairBatchRange) {
                         called = true;
                         return 0;
                     },
                     [](std::size_t) { return std::uint64_t{1}; }),
                 std::runtime_error);
    EXPECT_FALSE(called);
    const auto after = gpuWorkerContextCounters();
    EXPECT_EQ(after.created, before.created);
    EXPECT_EQ(after.live, before.live);

    config.devices[0].backend_device_id = std::uint64_t{1} << 31;
    EXPECT_EQ(runtimeCheckCondition([&] {
                  runParallelGpuPairJobs<int>(
                      "fine_matching", GpuWorkerProgressStage::FineMatching, 1, config,
                      [](std::size_t) { return 0; }, [](std::size_t) { return std::uint64_t{1}; });
              }),
              "device.backend_device_id <= static_cast<std::uint64_t>(std::numeric_limits<int>::max())");
}

// Workers on lavapipe: every "device" of a configuration is the same
// software device, each worker thread with a worker context of its own.
// Every worker context is released on its own thread.
class ParallelPairExecutorVulkanTest : public matching_test::LavapipeWorkerTest {
protected:
    GpuWorkerExecutionConfig config(std::vector<std::uint64_t> weights, std::uint32_t workers_per_device) const {
        GpuWorkerExecutionConfig result;
        for (std::size_t d = 0; d < weights.size(); ++d) {
            result.devices.push_back({GpuExecutionApi::Vulkan, device_id_, "GPU" + std::to_string(d), weights[d]});
        }
        result.gpu_workers_per_device = workers_per_device;
        return result;
    }

    vulkan_test::ScopedEnv allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
};

// Weights 1 and 3, two workers each; range work 50, 80, 80, 10: the two
// heaviest ranges go to the two strong workers, in range order.
TEST_F(ParallelPairExecutorVulkanTest, HeaviestRangesGoToTheStrongestWorkers) {
    const std::vector<std::uint64_t> pair_work = {20, 20, 10, 30, 30, 20, 40, 40, 5, 5};
    std::mutex mutex;
    std::vector<std::tuple<std::uint64_t, std::uint64_t, std::thread::id>> calls;
    const auto result = runParallelGpuPairBatches<std::uint64_t>(
        "basic_matching", GpuWorkerProgressStage::BasicMatching, pair_work.size(), config({1, 3}, 2),
        [&](ParallelPairBatchRange range) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.emplace_back(range.begin, range.end, std::this_thread::get_id());
            return range.begin;
        },
        [&](std::size_t pair) { return pair_work.at(pair); });
    ASSERT_EQ(result.ordered_results.size(), 4U);
    for (std::size_t r = 0; r < 4; ++r) {
        ASSERT_TRUE(result.ordered_results[r].has_value());
    }
    EXPECT_EQ(*result.ordered_results[1], 3U);
    EXPECT_EQ(*result.ordered_results[3], 8U);

    ASSERT_EQ(result.worker_telemetry.size(), 4U);
    // Worker: range, pairs, work. 0: range 0 (3, 50); 1: range 3 (2, 10);
    // 2: range 1 (3, 80); 3: range 2 (2, 80).
    const std::uint64_t pairs[] = {3, 2, 3, 2};
    const std::uint64_t work[] = {50, 10, 80, 80};
    const char* names[] = {"GPU0", "GPU0", "GPU1", "GPU1"};
    for (std::size_t w = 0; w < 4; ++w) {
        const GpuStageWorkerTelemetry& row = result.worker_telemetry[w];
        EXPECT_EQ(row.worker_index, w);
        EXPECT_EQ(row.stage, "basic_matching");
        EXPECT_EQ(row.device_name, names[w]);
        EXPECT_EQ(row.gpu_api, GpuExecutionApi::Vulkan);
        EXPECT_EQ(row.completed_items, pairs[w]) << "worker " << w;
        EXPECT_EQ(row.completed_work_units, work[w]) << "worker " << w;
    }
    EXPECT_EQ(gpuWorkerContextCounters().created, before_.created + 4U);
}

// Equal weights (0 counts as 1) and equal work: range r on worker r. Idle
// workers still bind and report zero counts.
TEST_F(ParallelPairExecutorVulkanTest, EqualRangesFollowWorkerOrderAndIdleWorkersReport) {
    for (const std::size_t pair_count : {std::size_t{3}, std::size_t{0}}) {
        SCOPED_TRACE(std::to_string(pair_count) + " pairs");
        const auto created = gpuWorkerContextCounters().created;
        const auto result = runParallelGpuPairBatches<std::uint64_t>(
            "coarse_matching", GpuWorkerProgressStage::CoarseMatching, pair_count, config({0, 1}, 2),
            [](ParallelPairBatchRange range) { return range.begin; },
            [](std::size_t) { return std::uint64_t{7}; });
        EXPECT_EQ(result.ordered_results.size(), pair_count);
        ASSERT_EQ(result.worker_telemetry.size(), 4U);
        for (std::size_t w = 0; w < 4; ++w) {
            const bool busy = w < pair_count;
            EXPECT_EQ(result.worker_telemetry[w].completed_items, busy ? 1U : 0U) << w;
            EXPECT_EQ(result.worker_telemetry[w].completed_work_units, busy ? 7U : 0U) << w;
        }
        EXPECT_EQ(gpuWorkerContextCounters().created, created + 4U);
    }
}

// Each worker runs on its device's API and its own Vulkan worker context,
// and leaves the thread as it found it.
TEST_F(ParallelPairExecutorVulkanTest, WorkersRunOnTheirDevicesApiAndContext) {
    std::atomic<int> wrong{0};
    const auto result = runParallelGpuPairJobs<int>(
        "fine_matching", GpuWorkerProgressStage::FineMatching, 4, config({1}, 2),
        [&](std::size_t item) {
            if (threadGpuExecutionApi() != GpuExecutionApi::Vulkan ||
                &avk2::vulkanContextMutex() == &avk2::sharedVulkanContextMutex()) {
                ++wrong;
            }
            return static_cast<int>(item) * 10;
        },
        [](std::size_t) { return std::uint64_t{1}; });
    EXPECT_EQ(wrong.load(), 0);
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(result.ordered_results[static_cast<std::size_t>(i)].has_value());
        EXPECT_EQ(*result.ordered_results[static_cast<std::size_t>(i)], i * 10);
    }
    EXPECT_EQ(threadGpuExecutionApi(), GpuExecutionApi::Cuda);
}

// Item functions that return an optional leave the slot empty for nothing;
// results keep item order whoever finishes first.
TEST_F(ParallelPairExecutorVulkanTest, OptionalResultsAndItemOrderSurviveFinishingOrder) {
    std::vector<std::size_t> owners = {0, 1, 0, 1, 1};
    std::mutex mutex;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
    GpuWorkerExecutionConfig cfg = config({1, 1}, 1);
    cfg.progress = [&](GpuWorkerProgressStage stage, std::uint64_t done, std::uint64_t total) {
        EXPECT_EQ(stage, GpuWorkerProgressStage::FineMatching);
        std::lock_guard<std::mutex> lock(mutex);
        progress.emplace_back(done, total);
    };
    const auto result = runParallelGpuPairJobs<int>(
        "fine_matching", GpuWorkerProgressStage::FineMatching, owners.size(), cfg,
        [](std::size_t item) -> std::optional<int> {
            if (item == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            if (item == 3) {
                return std::nullopt;
            }
            return static_cast<int>(item);
        },
        [](std::size_t) { return std::uint64_t{1}; }, &owners);
    ASSERT_EQ(result.ordered_results.size(), 5U);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(result.ordered_results[i].has_value(), i != 3) << i;
        if (i != 3) {
            EXPECT_EQ(*result.ordered_results[i], static_cast<int>(i));
        }
    }
    ASSERT_EQ(progress.size(), 5U);
    EXPECT_EQ(progress.back(), std::make_pair(std::uint64_t{5}, std::uint64_t{5}));
    EXPECT_EQ(result.worker_telemetry[0].completed_items, 2U);
    EXPECT_EQ(result.worker_telemetry[1].completed_items, 3U);

    owners[2] = 2;
    EXPECT_EQ(runtimeCheckCondition([&] {
                  runParallelGpuPairJobs<int>(
                      "fine_matching", GpuWorkerProgressStage::FineMatching, owners.size(), cfg,
                      [](std::size_t) { return 0; }, [](std::size_t) { return std::uint64_t{1}; }, &owners);
              }),
              "owners.at(item) < worker_specs.size()");
}

// Four ranges that finish at the same moment: the caller's callback is
// entered by one worker at a time and sees a count that never goes down,
// ending at the pair count.
TEST_F(ParallelPairExecutorVulkanTest, ProgressIsSerialisedAndNeverGoesBack) {
    std::latch together(4);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::mutex mutex;
    std::vector<std::uint64_t> reported;
    GpuWorkerExecutionConfig cfg = config({1, 1}, 2);
    cfg.progress = [&](GpuWorkerProgressStage stage, std::uint64_t done, std::uint64_t total) {
        if (inside.fetch_add(1) != 0) {
            ++overlaps;
        }
        EXPECT_EQ(stage, GpuWorkerProgressStage::BasicMatching);
        EXPECT_EQ(total, 10U);
        {
            std::lock_guard<std::mutex> lock(mutex);
            reported.push_back(done);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        inside.fetch_sub(1);
    };
    const auto result = runParallelGpuPairBatches<int>(
        "basic_matching", GpuWorkerProgressStage::BasicMatching, 10, cfg,
        [&](ParallelPairBatchRange range) {
            together.arrive_and_wait();
            return static_cast<int>(range.end - range.begin);
        },
        [](std::size_t) { return std::uint64_t{1}; });
    EXPECT_EQ(overlaps.load(), 0);
    ASSERT_EQ(reported.size(), 4U);
    EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
    EXPECT_EQ(reported.back(), 10U);
    EXPECT_EQ(result.ordered_results.size(), 4U);
}

TEST_F(ParallelPairExecutorVulkanTest, AStopBeforeTheCallRunsNothing) {
    std::stop_source stop;
    stop.request_stop();
    GpuWorkerExecutionConfig cfg = config({1}, 1);
    cfg.cancellation = stop.get_token();
    bool called = false;
    try {
        runParallelGpuPairBatches<int>(
            "basic_matching", GpuWorkerProgressStage::BasicMatching, 4, cfg,
            [&](ParallelPairBatchRange) {
                called = true;
                return 0;
            },
            [](std::size_t) { return std::uint64_t{1}; });
        ADD_FAILURE() << "a stopped run returned";
    } catch (const kestrivan::base::parallel::CooperativeCancellationError& error) {
        EXPECT_STREQ(error.what(), "processing canceled");
    }
    EXPECT_FALSE(called);
}

// One batch fails while another runs: the other completes, then the caller
// sees the first failure.
TEST_F(ParallelPairExecutorVulkanTest, TheFirstFailureReachesTheCallerAfterTheOthersFinish) {
    std::atomic<bool> slow_finished{false};
    std::latch started(2);
    try {
        runParallelGpuPairBatches<int>(
            "coarse_matching", GpuWorkerProgressStage::CoarseMatching, 2, config({1}, 2),
            [&](ParallelPairBatchRange range) {
                started.arrive_and_wait();
                if (range.begin == 0) {
                    throw std::runtime_error("batch 0 failed");
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                slow_finished = true;
                return 1;
            },
            [](std::size_t) { return std::uint64_t{1}; });
        ADD_FAILURE() << "a failed run returned";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "batch 0 failed");
    }
    EXPECT_TRUE(slow_finished.load());
}

// Dense matching inside the workers gives the results of the calling
// thread, in pair order.
TEST_F(ParallelPairExecutorVulkanTest, DenseMatchingOnWorkersEqualsTheReference) {
    std::mt19937 rng(21);
    std::vector<ImageMatchingData> images;
    images.push_back(matching_test::randomImage(90, 256, rng));
    for (int i = 0; i < 3; ++i) {
        images.push_back(matching_test::perturbedImage(images[0], 60 + 10 * static_cast<std::size_t>(i), rng));
    }
    const std::vector<std::pair<std::size_t, std::size_t>> pairs = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {2, 3}};
    const auto result = runParallelGpuPairBatches<std::vector<std::vector<KeypointMatch>>>(
        "coarse_matching", GpuWorkerProgressStage::CoarseMatching, pairs.size(), config({1}, 2),
        [&](ParallelPairBatchRange range) {
            std::vector<std::vector<KeypointMatch>> out;
            for (std::uint64_t p = range.begin; p < range.end; ++p) {
                out.push_back(kestrivan::algorithms::matchUnguidedHamming(images[pairs[p].first],
                                                                          images[pairs[p].second], true, 0.8));
            }
            return out;
        },
        [&](std::size_t p) {
            return checkedPairWorkUnits(images.at(pairs.at(p).first).descriptors_binary_packed.size(),
                                        images.at(pairs.at(p).second).descriptors_binary_packed.size());
        });
    std::vector<std::vector<KeypointMatch>> joined;
    for (const auto& batch : result.ordered_results) {
        ASSERT_TRUE(batch.has_value());
        joined.insert(joined.end(), batch->begin(), batch->end());
    }
    ASSERT_EQ(joined.size(), pairs.size());
    for (std::size_t p = 0; p < pairs.size(); ++p) {
        EXPECT_EQ(matching_test::asTuples(joined[p]),
                  matching_test::referenceMatches(images[pairs[p].first], images[pairs[p].second], 0.8).mutual)
            << "pair " << p;
    }
}

}  // namespace
