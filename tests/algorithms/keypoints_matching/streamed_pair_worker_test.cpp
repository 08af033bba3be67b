#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_context.h"
#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"
#include "algorithms/keypoints_matching/streamed_matching_steps.h"
#include "base/parallel/streamed_worker_pipeline.h"
#include "base/vulkan_engine_fixture.h"
#include "base/vulkan_test_support.h"

namespace {

using namespace kestrivan::algorithms;
using kestrivan::algorithms::streamed::LoadedBatch;
using kestrivan::algorithms::streamed::makePairWorker;
using kestrivan::algorithms::streamed::PairWorkerInputs;
using kestrivan::algorithms::streamed::PairWorkerStep;
using kestrivan::base::gpu::GpuExecutionApi;
using kestrivan::base::rassert::RuntimeAssertError;
using vulkan_test::ScopedEnv;

using RowPairs = std::set<std::pair<std::uint64_t, std::uint64_t>>;

constexpr std::size_t kRows = 24;
constexpr int kImageSize = 64;

// Runs `body` on a fresh thread, as the pipeline runs a worker, so that the
// worker's thread-local workspaces and contexts end with it; rethrows.
template <typename Body>
void onWorkerThread(Body&& body) {
    std::exception_ptr error;
    std::thread thread([&] {
        try {
            body();
        } catch (...) {
            error = std::current_exception();
        }
    });
    thread.join();
    if (error) {
        std::rethrow_exception(error);
    }
}

// Keypoint k of the planted grid: 6 columns by 4 rows inside a 64 x 64 image.
SiftKeypoint gridKeypoint(std::size_t k, float dx, float dy) {
    SiftKeypoint keypoint;
    keypoint.x = 4.0F + static_cast<float>(k % 6U) * 9.0F + dx;
    keypoint.y = 5.0F + static_cast<float>(k / 6U) * 11.0F + dy;
    keypoint.scale = 2.0F;
    keypoint.response = 0.05F;
    return keypoint;
}

std::vector<std::uint8_t> randomCode(int bits, std::mt19937& rng) {
    std::vector<std::uint8_t> code(static_cast<std::size_t>(bits / 8));
    for (std::uint8_t& byte : code) {
        byte = static_cast<std::uint8_t>(rng());
    }
    return code;
}

ImageMatchingData emptyImage(int bits) {
    ImageMatchingData image;
    image.width = kImageSize;
    image.height = kImageSize;
    image.descriptor_bit_count = bits;
    return image;
}

// Three images of 24 rows. Image 1 holds image 0's codes (three bits
// flipped) in another row order, every keypoint moved by (3, 2); image 2 is
// unrelated. So pair (0, 1) has exactly the planted matches, row r of image
// 0 with row kPlanted[r] of image 1, and the pairs with image 2 have none.
struct PlantedImages {
    std::vector<ImageMatchingData> images;
    std::vector<std::size_t> row_in_b;  // by row of image 0
};

PlantedImages plantedImages(int bits) {
    std::mt19937 rng(7);
    PlantedImages planted;
    planted.images = {emptyImage(bits), emptyImage(bits), emptyImage(bits)};
    std::vector<std::size_t> order(kRows);
    for (std::size_t i = 0; i < kRows; ++i) {
        order[i] = (i * 7U + 5U) % kRows;  // row i of image 1 copies row order[i] of image 0
    }
    planted.row_in_b.assign(kRows, 0);
    for (std::size_t k = 0; k < kRows; ++k) {
        planted.images[0].keypoints.push_back(gridKeypoint(k, 0.0F, 0.0F));
        planted.images[0].descriptors_binary_packed.push_back(randomCode(bits, rng));
    }
    for (std::size_t i = 0; i < kRows; ++i) {
        std::vector<std::uint8_t> code = planted.images[0].descriptors_binary_packed[order[i]];
        for (int flip = 0; flip < 3; ++flip) {
            const std::size_t bit = rng() % static_cast<std::size_t>(bits);
            code[bit / 8U] ^= static_cast<std::uint8_t>(1U << (bit % 8U));
        }
        planted.images[1].keypoints.push_back(gridKeypoint(order[i], 3.0F, 2.0F));
        planted.images[1].descriptors_binary_packed.push_back(std::move(code));
        planted.row_in_b[order[i]] = i;
    }
    for (std::size_t k = 0; k < kRows; ++k) {
        planted.images[2].keypoints.push_back(gridKeypoint((k * 5U) % kRows, 1.0F, 1.0F));
        planted.images[2].descriptors_binary_packed.push_back(randomCode(bits, rng));
    }
    return planted;
}

// The batch of images 4, 9 and 12; detector rows of image 4 start at 17.
LoadedBatch plantedBatch(MatchingDataStage stage) {
    const int bits = stage == MatchingDataStage::Basic ? 128 : 256;
    PlantedImages planted = plantedImages(bits);
    LoadedBatch batch;
    batch.ids = {4, 9, 12};
    batch.rows.resize(3);
    for (std::uint64_t k = 0; k < kRows; ++k) {
        batch.rows[0].push_back(17 + k);
        batch.rows[1].push_back(100 + 2 * k);
        batch.rows[2].push_back(300 + k);
    }
    batch.pairs = {{0, 1}, {0, 2}, {1, 2}};
    if (stage == MatchingDataStage::Fine) {
        // Guidance: every third planted match, in the guides' numbering
        // (the guides are the same images here).
        batch.guides = planted.images;
        PairwiseMatches guide;
        guide.image_index_a = 0;
        guide.image_index_b = 1;
        for (std::size_t r = 0; r < kRows; r += 3) {
            KeypointMatch match;
            match.keypoint_index_a = r;
            match.keypoint_index_b = planted.row_in_b[r];
            guide.matches.push_back(match);
        }
        batch.guide_matches = {guide};
    }
    batch.images = std::move(planted.images);
    return batch;
}

// The planted matches of pair (4, 9) in detector rows.
RowPairs plantedDetectorRows() {
    const PlantedImages planted = plantedImages(128);
    RowPairs rows;
    for (std::uint64_t r = 0; r < kRows; ++r) {
        rows.emplace(17 + r, 100 + 2 * planted.row_in_b[r]);
    }
    return rows;
}

RowPairs rowsOf(const PairwiseMatches& pair) {
    RowPairs rows;
    for (const KeypointMatch& match : pair.matches) {
        rows.emplace(match.keypoint_index_a, match.keypoint_index_b);
    }
    return rows;
}

bool hasLine(const std::string& log, const std::string& prefix) {
    return log.find(prefix) != std::string::npos;
}

// The two counts of the worker's buffer line, or nothing without the line.
std::optional<std::pair<std::string, std::string>> wrapperBufferCalls(const std::string& log) {
    const std::string key = "stage=pair_worker_wrapper_buffers physical_allocation_calls=";
    const std::size_t at = log.find(key);
    if (at == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t first = at + key.size();
    const std::size_t first_end = log.find(' ', first);
    const std::string preloop_key = " preloop_allocation_calls=";
    if (log.compare(first_end, preloop_key.size(), preloop_key) != 0) {
        return std::nullopt;
    }
    const std::size_t second = first_end + preloop_key.size();
    return std::make_pair(log.substr(first, first_end - first), log.substr(second, log.find(' ', second) - second));
}

class StreamedPairWorkerTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::optional<std::int64_t> device_id = vulkan_test::lavapipeDeviceId();
        if (!device_id) {
            GTEST_SKIP() << "lavapipe is not installed";
        }
        workers_.devices.push_back({GpuExecutionApi::Vulkan, static_cast<std::uint64_t>(*device_id), "lavapipe", 1});
        specs_ = buildGpuWorkerSpecs(workers_);
        config_.matcher.min_verified_inliers = 8;
        config_.basic_min_matches = 8;
    }

    PairWorkerInputs inputsFor(MatchingDataStage stage) const {
        PairWorkerInputs inputs;
        inputs.workers = &workers_;
        inputs.specs = &specs_;
        inputs.config = &config_;
        inputs.stage = stage;
        inputs.stage_bits = stage == MatchingDataStage::Basic ? 128 : 256;
        if (stage == MatchingDataStage::Basic) {
            inputs.basic_descriptor_bytes = 3 * kRows * 16;
            inputs.basic_query_rows = 2 * kRows;
        }
        if (stage == MatchingDataStage::Fine) {
            inputs.maximum_guided_rows = 32;
        } else {
            inputs.maximum_unguided_rows = 32;
        }
        inputs.cluster_rows = 3 * kRows;
        inputs.cluster_cells = 256;
        inputs.cluster_jobs = 3;
        return inputs;
    }

    // Builds a worker on its own thread, runs the batches through it and
    // destroys it there; returns the results and everything printed.
    std::vector<std::vector<PairwiseMatches>> runWorker(const PairWorkerInputs& inputs,
                                                        std::vector<LoadedBatch> batches, std::string* log) {
        std::vector<std::vector<PairwiseMatches>> results;
        testing::internal::CaptureStdout();
        try {
            onWorkerThread([&] {
                PairWorkerStep step = makePairWorker(inputs, 0);
                for (LoadedBatch& batch : batches) {
                    results.push_back(step(std::move(batch)));
                }
            });
        } catch (...) {
            *log = testing::internal::GetCapturedStdout();
            throw;
        }
        *log = testing::internal::GetCapturedStdout();
        return results;
    }

    ScopedEnv allow_software_{"KESTRIVAN_VK_ALLOW_SOFTWARE", "1"};
    ScopedEnv no_override_{"KESTRIVAN_FINE_PARALLEL_PAIRS", std::nullopt};
    GpuWorkerExecutionConfig workers_;
    std::vector<kestrivan::base::parallel::IndexedWorkerSpec> specs_;
    MatchingPipelineConfig config_;
};

TEST_F(StreamedPairWorkerTest, EveryStageMatchesInItsOwnWorkspacesAndRenumbers) {
    struct Case {
        MatchingDataStage stage;
        const char* dense_line;  // nullptr: the stage has no dense pair workspace
    };
    const std::vector<Case> cases = {
        {MatchingDataStage::Basic,
         "stage=dense_pair_workspace gpu_api=1 maximum_rows=32 maximum_bits=128 reuse=both_directions_and_all_pairs\n"},
        {MatchingDataStage::Coarse,
         "stage=dense_pair_workspace gpu_api=1 maximum_rows=32 maximum_bits=256 reuse=both_directions_and_all_pairs\n"},
        {MatchingDataStage::Fine, nullptr},
    };
    const RowPairs planted = plantedDetectorRows();
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.stage));
        // The second batch holds the same images in the other order, so the
        // planted pair comes out as (9, 4) in the same detector rows.
        LoadedBatch swapped = plantedBatch(c.stage);
        std::swap(swapped.ids[0], swapped.ids[1]);
        std::swap(swapped.rows[0], swapped.rows[1]);
        std::swap(swapped.images[0], swapped.images[1]);
        if (c.stage == MatchingDataStage::Fine) {
            std::swap(swapped.guides[0], swapped.guides[1]);
            for (KeypointMatch& match : swapped.guide_matches[0].matches) {
                std::swap(match.keypoint_index_a, match.keypoint_index_b);
            }
        }
        std::vector<LoadedBatch> batches;
        batches.push_back(plantedBatch(c.stage));
        batches.push_back(std::move(swapped));

        std::string log;
        const auto results = runWorker(inputsFor(c.stage), std::move(batches), &log);
        ASSERT_EQ(results.size(), 2U);

        // The planted pair comes out in global images and detector rows:
        // local image 1 is image 9, stage row 0 of image 4 is detector row
        // 17. The pairs with the unrelated image 12 keep no accepted matches.
        for (std::size_t b = 0; b < results.size(); ++b) {
            SCOPED_TRACE(b);
            std::size_t planted_pairs = 0;
            for (const PairwiseMatches& pair : results[b]) {
                const std::set<std::size_t> images = {pair.image_index_a, pair.image_index_b};
                if (images != std::set<std::size_t>({4, 9})) {
                    EXPECT_TRUE(images == std::set<std::size_t>({4, 12}) || images == std::set<std::size_t>({9, 12}));
                    EXPECT_FALSE(pair.accepted && !pair.matches.empty()) << pair.matches.size();
                    continue;
                }
                planted_pairs += 1;
                // Batch 0 lists image 4 first, batch 1 image 9.
                EXPECT_EQ(pair.image_index_a, b == 0 ? 4U : 9U);
                EXPECT_TRUE(pair.accepted);
                RowPairs rows = rowsOf(pair);
                if (b == 1) {
                    RowPairs flipped;
                    for (const auto& [a, other] : rows) {
                        flipped.emplace(other, a);
                    }
                    rows = flipped;
                }
                if (c.stage == MatchingDataStage::Fine) {
                    // Guided matching finds part of the planted matches
                    // from a third of them as guidance, and nothing else.
                    EXPECT_GE(rows.size(), 12U);
                    EXPECT_TRUE(std::includes(planted.begin(), planted.end(), rows.begin(), rows.end()));
                } else {
                    EXPECT_EQ(rows, planted);
                }
            }
            EXPECT_EQ(planted_pairs, 1U) << log;
        }

        // Workspace lines: the basic batch workspace is CUDA's alone, and a
        // Vulkan worker has no CUDA scratch to report.
        EXPECT_FALSE(hasLine(log, "stage=basic_dense_workspace")) << log;
        EXPECT_FALSE(hasLine(log, "stage=pair_worker_cuda_scratch")) << log;
        if (c.dense_line != nullptr) {
            EXPECT_TRUE(hasLine(log, c.dense_line)) << log;
        } else {
            EXPECT_FALSE(hasLine(log, "stage=dense_pair_workspace")) << log;
        }
        const auto calls = wrapperBufferCalls(log);
        ASSERT_TRUE(calls.has_value()) << log;
        EXPECT_EQ(calls->first, calls->second) << log;
        EXPECT_NE(calls->first, "0") << log;
        EXPECT_TRUE(hasLine(log, "scope=libgpu_shared_device_buffer_excludes_cuda_internal_scratch\n")) << log;
    }
}

TEST_F(StreamedPairWorkerTest, ServesEveryBatchOfAStreamedPipelineFromOneSetOfWorkspaces) {
    // Three batches of the planted images under different global ids, all
    // on one worker that the pipeline builds and ends on its own thread.
    const PairWorkerInputs inputs = inputsFor(MatchingDataStage::Coarse);
    const std::vector<std::vector<std::uint64_t>> ids = {{4, 9, 12}, {1, 2, 3}, {20, 30, 40}};
    std::vector<std::vector<PairwiseMatches>> delivered;
    testing::internal::CaptureStdout();
    try {
        kestrivan::base::parallel::StreamedWorkerPipelineOptions options;
        options.maximum_in_flight = 2;
        kestrivan::base::parallel::runStreamedWorkerPipeline(
            ids.size(), specs_, std::vector<std::uint64_t>(ids.size(), 0), options,
            [&](std::uint64_t item) {
                LoadedBatch batch = plantedBatch(MatchingDataStage::Coarse);
                batch.ids = ids[item];
                return batch;
            },
            [&](std::uint64_t worker) { return makePairWorker(inputs, worker); },
            [&](std::uint64_t, std::vector<PairwiseMatches>&& result) { delivered.push_back(std::move(result)); },
            [](const LoadedBatch&) { return std::uint64_t{0}; }, [](const LoadedBatch&) { return std::uint64_t{0}; },
            [](const std::vector<PairwiseMatches>&) { return std::uint64_t{0}; });
    } catch (...) {
        std::cout << testing::internal::GetCapturedStdout();
        throw;
    }
    const std::string log = testing::internal::GetCapturedStdout();
    ASSERT_EQ(delivered.size(), ids.size());
    const RowPairs planted = plantedDetectorRows();
    for (std::size_t item = 0; item < ids.size(); ++item) {
        SCOPED_TRACE(item);
        ASSERT_EQ(delivered[item].size(), 1U);
        EXPECT_EQ(delivered[item][0].image_index_a, ids[item][0]);
        EXPECT_EQ(delivered[item][0].image_index_b, ids[item][1]);
        EXPECT_EQ(rowsOf(delivered[item][0]), planted);
    }
    // One set of workspaces for the three batches, released when the
    // worker ended, with no allocation after the first batch began.
    const std::size_t dense = log.find("stage=dense_pair_workspace ");
    ASSERT_NE(dense, std::string::npos) << log;
    EXPECT_EQ(log.find("stage=dense_pair_workspace ", dense + 1), std::string::npos) << log;
    const auto calls = wrapperBufferCalls(log);
    ASSERT_TRUE(calls.has_value()) << log;
    EXPECT_EQ(calls->first, calls->second) << log;
}

TEST_F(StreamedPairWorkerTest, MissingOrTooSmallWorkspacesFailTheBatch) {
    struct Case {
        const char* name;
        MatchingDataStage stage;
        std::uint64_t unguided_rows;
        std::uint64_t cluster_rows;
        std::string expected;  // the message, or the runtime check's condition
    };
    const std::string proof = "Pair worker allocated libgpu buffers inside the outer processing loop";
    const std::vector<Case> cases = {
        // Without a dense workspace the matcher makes its own buffers.
        {"no dense workspace", MatchingDataStage::Coarse, 0, 3 * kRows, proof},
        // Without a cluster workspace the filter makes its own buffers.
        {"no cluster workspace", MatchingDataStage::Coarse, 32, 0, proof},
        // A dense workspace smaller than the batch's images: the matcher
        // refuses to run rather than allocate.
        {"dense workspace too small", MatchingDataStage::Basic, 16, 3 * kRows, "gpu_result.executed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairWorkerInputs inputs = inputsFor(c.stage);
        inputs.maximum_unguided_rows = c.unguided_rows;
        inputs.cluster_rows = c.cluster_rows;
        std::vector<LoadedBatch> batches;
        batches.push_back(plantedBatch(c.stage));
        std::string log;
        std::string what;
        try {
            runWorker(inputs, std::move(batches), &log);
            what = "(no failure)";
        } catch (const RuntimeAssertError& error) {
            what = error.condition();
        } catch (const std::runtime_error& error) {
            what = error.what();
        }
        EXPECT_EQ(what, c.expected) << log;
        // The resources are released, with their lines, as the worker unwinds.
        EXPECT_TRUE(wrapperBufferCalls(log).has_value()) << log;
    }
}

TEST_F(StreamedPairWorkerTest, RenumberingChecksEveryIndex) {
    struct Case {
        const char* name;
        void (*spoil)(LoadedBatch&);
    };
    const std::vector<Case> cases = {
        {"detector rows shorter than the stage rows", [](LoadedBatch& b) { b.rows[1].resize(5); }},
        {"rows missing for an image", [](LoadedBatch& b) { b.rows.resize(1); }},
        {"ids missing for an image", [](LoadedBatch& b) { b.ids.resize(1); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LoadedBatch batch = plantedBatch(MatchingDataStage::Coarse);
        c.spoil(batch);
        std::vector<LoadedBatch> batches;
        batches.push_back(std::move(batch));
        std::string log;
        EXPECT_THROW(runWorker(inputsFor(MatchingDataStage::Coarse), std::move(batches), &log), std::out_of_range);
    }
}

TEST_F(StreamedPairWorkerTest, WorkspaceFailuresStopTheWorkerBeforeAnyBatch) {
    struct Case {
        const char* name;
        MatchingDataStage stage;
        int bits;
        std::uint64_t cluster_cells;
        const char* condition;  // nullptr: a plain std::runtime_error with the workspace's text
    };
    const std::vector<Case> cases = {
        {"cluster workspace without cells", MatchingDataStage::Coarse, 256, 0, nullptr},
        {"guided workspace of an unsupported width", MatchingDataStage::Fine, 96, 256, nullptr},
        {"dense workspace of an unsupported width", MatchingDataStage::Coarse, 96, 256, "vulkan_dense->available()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairWorkerInputs inputs = inputsFor(c.stage);
        inputs.stage_bits = c.bits;
        inputs.cluster_cells = c.cluster_cells;
        const std::uint64_t live_before = gpuWorkerContextCounters().live;
        std::string outcome;
        bool api_restored = false;
        std::string log;
        testing::internal::CaptureStdout();
        onWorkerThread([&] {
            try {
                makePairWorker(inputs, 0);
                outcome = "(constructed)";
            } catch (const RuntimeAssertError& error) {
                outcome = error.condition() + " in " + error.function();
            } catch (const std::runtime_error& error) {
                outcome = std::string(error.what()).empty() ? "(empty message)" : "runtime_error";
            }
            // Threads start on CUDA; the failed worker had switched to Vulkan.
            api_restored = threadGpuExecutionApi() == GpuExecutionApi::Cuda;
        });
        log = testing::internal::GetCapturedStdout();
        EXPECT_EQ(outcome, c.condition != nullptr ? std::string(c.condition) + " in Resources" : "runtime_error");
        EXPECT_TRUE(api_restored);
        EXPECT_EQ(gpuWorkerContextCounters().live, live_before);
        EXPECT_FALSE(hasLine(log, "stage=dense_pair_workspace")) << log;
    }
}

TEST(StreamedPairWorkerSetup, WorkerAndDeviceIndicesAreChecked) {
    GpuWorkerExecutionConfig workers;
    workers.devices.push_back({GpuExecutionApi::Vulkan, 0, "only", 1});
    const MatchingPipelineConfig config;
    struct Case {
        const char* name;
        std::vector<kestrivan::base::parallel::IndexedWorkerSpec> specs;
        std::size_t worker;
    };
    const std::vector<Case> cases = {
        {"worker beyond the specs", {{"GPU0-worker0", 0}}, 1},
        {"spec naming a device beyond the list", {{"GPU0-worker0", 0}, {"GPU3-worker0", 3}}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairWorkerInputs inputs;
        inputs.workers = &workers;
        inputs.specs = &c.specs;
        inputs.config = &config;
        EXPECT_THROW(makePairWorker(inputs, c.worker), std::out_of_range);
    }
}

TEST(StreamedPairWorkerSetup, CudaWorkerOpensItsDeviceOrFailsCleanly) {
    GpuWorkerExecutionConfig workers;
    workers.devices.push_back({GpuExecutionApi::Cuda, 0, "GPU0", 1});
    const std::vector<kestrivan::base::parallel::IndexedWorkerSpec> specs = buildGpuWorkerSpecs(workers);
    const MatchingPipelineConfig config;
    PairWorkerInputs inputs;
    inputs.workers = &workers;
    inputs.specs = &specs;
    inputs.config = &config;
    inputs.stage = MatchingDataStage::Basic;
    inputs.stage_bits = 128;
    inputs.basic_descriptor_bytes = 1024;
    inputs.basic_query_rows = 64;
    inputs.maximum_unguided_rows = 64;
    inputs.cluster_rows = 64;
    inputs.cluster_cells = 64;
    inputs.cluster_jobs = 4;

    const std::uint64_t live_before = gpuWorkerContextCounters().live;
    std::optional<std::string> failure;
    bool api_kept = false;
    testing::internal::CaptureStdout();
    onWorkerThread([&] {
        const GpuExecutionApi saved = setThreadGpuExecutionApi(GpuExecutionApi::Vulkan);
        try {
            const PairWorkerStep step = makePairWorker(inputs, 0);
        } catch (const std::exception& error) {
            failure = error.what();
        }
        api_kept = threadGpuExecutionApi() == GpuExecutionApi::Vulkan;
        restoreThreadGpuExecutionApi(saved);
    });
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(api_kept);
    EXPECT_EQ(gpuWorkerContextCounters().live, live_before);
    if (failure) {
        // No CUDA device (or no CUDA back end): opening the worker context
        // fails before any workspace exists or any line is written.
        EXPECT_FALSE(failure->empty());
        EXPECT_FALSE(hasLine(log, "stage=")) << log;
        return;
    }
    // A CUDA device: the basic batch workspace's line comes before the dense
    // pair line, and the worker reports its CUDA scratch when it ends.
    const std::size_t basic = log.find(
        "stage=basic_dense_workspace owner=persistent_gpu_worker descriptor_bytes=1024 query_rows=64 "
        "reuse=all_outer_batches\n");
    const std::size_t dense = log.find(
        "stage=dense_pair_workspace gpu_api=0 maximum_rows=64 maximum_bits=128 reuse=both_directions_and_all_pairs\n");
    ASSERT_NE(basic, std::string::npos) << log;
    ASSERT_NE(dense, std::string::npos) << log;
    EXPECT_LT(basic, dense);
    EXPECT_TRUE(hasLine(log, "stage=pair_worker_cuda_scratch physical_allocation_calls=")) << log;
}

}  // namespace
