// The quantisation worker of the streamed matching driver on lavapipe: one
// image in, its three stage images out, codes equal to the CPU apply at the
// selected rows, the people-first quota line, and the worker's checks.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "algorithms/keypoints_matching/gpu_worker_context.h"
#include "algorithms/keypoints_matching/lavapipe_worker_fixture.h"
#include "algorithms/keypoints_matching/matching/matching.h"
#include "algorithms/keypoints_matching/matching/runtime_check_condition.h"
#include "algorithms/keypoints_matching/matching/thread_gpu_execution_api.h"
#include "algorithms/keypoints_matching/quantization_environment.h"
#include "algorithms/keypoints_matching/quantization_fixtures.h"
#include "algorithms/keypoints_matching/streamed_matching_steps.h"
#include "base/vulkan_engine_fixture.h"

namespace {

using kestrivan::algorithms::applyDescriptorQuantizationModel;
using kestrivan::algorithms::buildGpuWorkerSpecs;
using kestrivan::algorithms::DescriptorQuantizationModel;
using kestrivan::algorithms::GpuWorkerContextCounters;
using kestrivan::algorithms::gpuWorkerContextCounters;
using kestrivan::algorithms::GpuWorkerExecutionConfig;
using kestrivan::algorithms::MatchingPipelineConfig;
using kestrivan::algorithms::MatchingSourceImage;
using kestrivan::algorithms::MatchingStageImages;
using kestrivan::algorithms::QuantizedDescriptorSet;
using kestrivan::algorithms::selectMatchingStageKeypointIndices;
using kestrivan::algorithms::SiftKeypoint;
using kestrivan::algorithms::threadGpuExecutionApi;
using kestrivan::base::gpu::GpuExecutionApi;
using matching_test::runtimeCheckCondition;
namespace streamed = kestrivan::algorithms::streamed;

const std::string kPasses = "(no runtime check failed)";

std::vector<SiftKeypoint> spreadKeypoints(std::size_t count, std::int32_t width, std::int32_t height, std::uint32_t seed) {
    std::vector<SiftKeypoint> keypoints(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t mixed = (i * 7919U + seed * 104729U) % 1000003U;
        keypoints[i].x = static_cast<float>(mixed % static_cast<std::size_t>(width)) + 0.5F;
        keypoints[i].y = static_cast<float>((mixed / static_cast<std::size_t>(width)) % static_cast<std::size_t>(height)) + 0.5F;
        keypoints[i].scale = 1.0F + static_cast<float>(i % 29U) * 0.1F;
        keypoints[i].response = 0.02F;
        keypoints[i].orientation = static_cast<float>(i);
    }
    return keypoints;
}

MatchingSourceImage rawImage(std::size_t rows, std::int32_t width, std::int32_t height, std::uint32_t seed) {
    MatchingSourceImage image;
    image.keypoints = spreadKeypoints(rows, width, height, seed);
    image.descriptors = quantization_test::integerDescriptors(rows, seed);
    return image;
}

// The run's tables for images 0 .. n-1, owned by the test and pointed to
// by the worker inputs.
struct WorkerRun {
    GpuWorkerExecutionConfig workers;
    std::vector<kestrivan::base::parallel::IndexedWorkerSpec> specs;
    std::optional<DescriptorQuantizationModel> model;
    std::vector<std::uint64_t> ids;
    std::vector<std::uint64_t> counts;
    std::vector<std::pair<std::int32_t, std::int32_t>> sizes;
    MatchingPipelineConfig config;

    streamed::QuantizationWorkerInputs inputs(std::array<std::int32_t, 3> budgets) const {
        streamed::QuantizationWorkerInputs result;
        result.workers = &workers;
        result.specs = &specs;
        result.model = model ? &*model : nullptr;
        result.maximum_rows = counts.empty() ? 0U : *std::max_element(counts.begin(), counts.end());
        result.ids = &ids;
        result.counts = &counts;
        result.config = &config;
        result.quantizer_bit_count = 256;
        result.sizes = &sizes;
        result.bits = {128, 256, 256};
        result.budgets = budgets;
        return result;
    }
};

// The exact-arithmetic model of the quantisation tests: 256-bit codes with
// a 128-bit additional code.
DescriptorQuantizationModel integerModel(bool on_cpu) {
    DescriptorQuantizationModel model = quantization_test::integerModel({256, 128}, 2, 31);
    model.config.gpu_api = GpuExecutionApi::Vulkan;
    model.cpu_apply = on_cpu;
    return model;
}

// Every worker context is released with its step.
class StreamedQuantizationWorker : public matching_test::LavapipeWorkerTest {
protected:
    WorkerRun run(std::vector<std::size_t> rows, std::optional<DescriptorQuantizationModel> model) const {
        WorkerRun result;
        result.workers.devices.push_back({GpuExecutionApi::Vulkan, device_id_, "lavapipe", 1});
        result.specs = buildGpuWorkerSpecs(result.workers);
        result.model = std::move(model);
        for (std::size_t id = 0; id < rows.size(); ++id) {
            result.ids.push_back(id);
            result.counts.push_back(rows[id]);
            result.sizes.emplace_back(200 + static_cast<std::int32_t>(id) * 8, 160);
        }
        return result;
    }

    quantization_test::QuantizationEnvironment environment_;
};

// On its own thread, as a pipeline worker: the step works under the
// device's API and puts the thread's API back when it is dropped.
TEST_F(StreamedQuantizationWorker, VulkanCodesAreTheCpuCodesAtTheSelectedRows) {
    const WorkerRun r = run({24, 0, 32}, integerModel(false));
    const DescriptorQuantizationModel cpu = integerModel(true);
    const std::array<std::int32_t, 3> budgets{8, 16, 32};
    std::vector<MatchingSourceImage> images{rawImage(24, r.sizes[0].first, 160, 1), rawImage(0, r.sizes[1].first, 160, 2),
                                            rawImage(32, r.sizes[2].first, 160, 3)};
    images[2].semantic_flags.assign(32, 1U);
    images[2].semantic_flags[5] = 3U;

    std::vector<MatchingStageImages> results;
    GpuExecutionApi during = GpuExecutionApi::Cuda;
    GpuExecutionApi after = GpuExecutionApi::Vulkan;
    testing::internal::CaptureStdout();
    std::thread worker([&] {
        streamed::QuantizationWorkerStep step = streamed::makeQuantizationWorker(r.inputs(budgets), 0);
        during = threadGpuExecutionApi();
        for (std::uint64_t item = 0; item < images.size(); ++item) {
            MatchingSourceImage copy = images[item];
            results.push_back(step(item, std::move(copy)));
        }
        step = nullptr;
        after = threadGpuExecutionApi();
    });
    worker.join();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(during, GpuExecutionApi::Vulkan);
    EXPECT_EQ(after, GpuExecutionApi::Cuda);
    EXPECT_EQ(out.find("matching_people_first_quota"), std::string::npos);  // no priority rule, no quota line

    ASSERT_EQ(results.size(), images.size());
    for (std::size_t id = 0; id < images.size(); ++id) {
        const QuantizedDescriptorSet expected = applyDescriptorQuantizationModel(images[id].descriptors, cpu);
        for (std::size_t stage = 0; stage < 3; ++stage) {
            const auto& out_image = results[id][stage];
            const std::vector<std::uint64_t> rows =
                selectMatchingStageKeypointIndices(images[id].keypoints, r.sizes[id].first, 160, budgets[stage], 0U, {});
            EXPECT_EQ(out_image.detector_rows, rows) << id << " " << stage;
            EXPECT_EQ(out_image.features.image_index, id);
            EXPECT_EQ(out_image.features.width, r.sizes[id].first);
            EXPECT_EQ(out_image.features.height, 160);
            EXPECT_EQ(out_image.features.descriptor_bit_count, stage == 0 ? 128 : 256);
            EXPECT_EQ(out_image.features.additional_descriptor_bit_count, 0);
            EXPECT_TRUE(out_image.features.basic_bucket_membership_masks.empty());
            ASSERT_EQ(out_image.features.keypoints.size(), rows.size());
            ASSERT_EQ(out_image.features.descriptors_binary_packed.size(), rows.size());
            ASSERT_EQ(out_image.features.semantic_flags.size(), images[id].semantic_flags.empty() ? 0U : rows.size());
            for (std::size_t k = 0; k < rows.size(); ++k) {
                EXPECT_EQ(out_image.features.keypoints[k].orientation, images[id].keypoints[rows[k]].orientation);
                // The basic stage takes the 128-bit additional code.
                const auto& code = stage == 0 ? expected.additional_codes[rows[k]] : expected.primary_codes[rows[k]];
                EXPECT_EQ(out_image.features.descriptors_binary_packed[k], code) << id << " " << stage << " " << k;
                if (!images[id].semantic_flags.empty()) {
                    EXPECT_EQ(out_image.features.semantic_flags[k], images[id].semantic_flags[rows[k]]);
                }
            }
        }
    }
    EXPECT_EQ(results[0][0].detector_rows.size(), 8U);
    EXPECT_EQ(results[2][2].detector_rows.size(), 32U);
    EXPECT_TRUE(results[1][1].features.keypoints.empty());
}

std::string quotaLine(std::uint64_t image, std::size_t stage, std::int32_t budget, std::size_t person,
                      std::size_t background) {
    return "stage=matching_people_first_quota image=" + std::to_string(image) +
           " matching_stage=" + std::to_string(stage) + " budget=" + std::to_string(budget) +
           " person_selected=" + std::to_string(person) + " background_selected=" + std::to_string(background) +
           " policy=person_then_background_same_spatial_selector seed=2391\n";
}

// 50 person rows (flag 3) among 150 background rows (flag 1) under budgets
// of 30, 100 and 500 (the stage selection tests hold the full-size table);
// an image without keypoints still reports.
TEST_F(StreamedQuantizationWorker, PeopleFirstQuotaLines) {
    WorkerRun r = run({200, 0}, integerModel(true));
    r.config.priority_required_flags = 3U;
    r.sizes = {{400, 300}, {400, 300}};
    MatchingSourceImage image = rawImage(200, 400, 300, 9);
    image.semantic_flags.assign(200, 1U);
    for (std::size_t row = 0; row < 200; row += 4) {
        image.semantic_flags[row] = 3U;
    }
    const std::array<std::int32_t, 3> budgets{30, 100, 500};

    struct Case {
        bool coarse_only;
        std::string lines;
    };
    const std::vector<Case> cases{
        {false, quotaLine(0, 0, 30, 30, 0) + quotaLine(0, 1, 100, 50, 50) + quotaLine(0, 2, 500, 50, 150) +
                    quotaLine(1, 0, 30, 0, 0) + quotaLine(1, 1, 100, 0, 0) + quotaLine(1, 2, 500, 0, 0)},
        {true, quotaLine(0, 1, 100, 50, 50) + quotaLine(1, 1, 100, 0, 0)},
    };
    for (const Case& c : cases) {
        streamed::QuantizationWorkerInputs inputs = r.inputs(budgets);
        inputs.coarse_stage_only = c.coarse_only;
        std::vector<MatchingStageImages> results;
        testing::internal::CaptureStdout();
        {
            streamed::QuantizationWorkerStep step = streamed::makeQuantizationWorker(inputs, 0);
            MatchingSourceImage copy = image;
            results.push_back(step(0, std::move(copy)));
            results.push_back(step(1, MatchingSourceImage{}));
        }
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find(c.lines), std::string::npos) << c.coarse_only << "\n" << out;
        if (!c.coarse_only) {
            // A budget above the row count keeps every row in row order.
            std::vector<std::uint64_t> all(200);
            std::iota(all.begin(), all.end(), 0U);
            EXPECT_EQ(results[0][2].detector_rows, all);
            EXPECT_EQ(results[1][0].features.image_index, 1U);
            EXPECT_EQ(results[1][0].features.width, 400);
        } else {
            // Only the coarse stage is built; the others stay default.
            for (const std::size_t stage : {0U, 2U}) {
                EXPECT_EQ(results[0][stage].features.image_index, 0U);
                EXPECT_EQ(results[0][stage].features.width, 0);
                EXPECT_EQ(results[0][stage].features.descriptor_bit_count, 0);
                EXPECT_TRUE(results[0][stage].detector_rows.empty());
            }
            EXPECT_EQ(results[0][1].detector_rows.size(), 100U);
            EXPECT_EQ(results[1][1].features.image_index, 1U);
        }
    }
}

TEST_F(StreamedQuantizationWorker, RefusedImages) {
    const std::string priority_count =
        "flags.size() == row_count && (required_flags & ~kKnownKeypointSemanticFlags) == 0U";
    const std::string valid_flag = "validKeypointSemanticFlags(value)";
    struct Case {
        const char* name;
        std::uint32_t required;
        bool same_class;
        std::size_t rows;
        std::vector<std::uint32_t> flags;
        std::array<std::int32_t, 3> bits;
        std::int32_t width;
        std::size_t stored_rows;
        std::string condition;
    };
    std::vector<std::uint32_t> with_two(12, 1U);
    with_two[4] = 2U;
    std::vector<std::uint32_t> with_zero(12, 1U);
    with_zero[7] = 0U;
    const std::array<std::int32_t, 3> bits{128, 256, 256};
    const std::vector<Case> cases{
        {"a flag of 2 under a priority rule", 3U, false, 12, with_two, bits, 200, 12, valid_flag},
        {"a flag of 2 with class separation", 0U, true, 12, with_two, bits, 200, 12, valid_flag},
        {"a flag of 2 with no flag check", 0U, false, 12, with_two, bits, 200, 12, kPasses},
        {"an unclassified flag with class separation", 0U, true, 12, with_zero, bits, 200, 12,
         "(value & kKeypointPersonClassified) != 0U"},
        {"no flags under a priority rule", 1U, false, 12, {}, bits, 200, 12, priority_count},
        {"no flags and no keypoints under a priority rule", 1U, false, 0, {}, bits, 200, 0, kPasses},
        {"fewer rows than stored", 0U, false, 11, {}, bits, 200, 12,
         "image.keypoints.size()==counts.at(id) && image.descriptors.size()==counts.at(id)"},
        {"a stage width neither code has", 0U, false, 12, {}, {64, 256, 256}, 200, 12,
         "!additional || bits.at(stage)==packed.additional_bits"},
        {"no width, no keypoints", 0U, false, 0, {}, bits, 0, 0, "image_width > 0 && image_height > 0"},
    };
    for (const Case& c : cases) {
        WorkerRun r = run({c.stored_rows}, integerModel(true));
        r.config.priority_required_flags = c.required;
        r.config.matcher.same_class = c.same_class;
        r.sizes[0].first = c.width;
        streamed::QuantizationWorkerInputs inputs = r.inputs({4, 8, 100});
        inputs.bits = c.bits;
        MatchingSourceImage image = rawImage(c.rows, 200, 160, 4);
        image.semantic_flags = c.flags;
        MatchingStageImages result;
        testing::internal::CaptureStdout();
        {
            streamed::QuantizationWorkerStep step = streamed::makeQuantizationWorker(inputs, 0);
            EXPECT_EQ(runtimeCheckCondition([&] { result = step(0, std::move(image)); }), c.condition) << c.name;
        }
        testing::internal::GetCapturedStdout();
        if (c.condition == kPasses && !c.flags.empty()) {
            // Unchecked flags are still carried, the invalid one included.
            ASSERT_EQ(result[2].features.semantic_flags.size(), c.rows) << c.name;
            EXPECT_EQ(result[2].features.semantic_flags[4], 2U) << c.name;
        }
    }
}

// Without descriptors anywhere there is no model: images without rows
// still get their stage images; any stored row stops the worker at start,
// and what it had taken is released.
TEST_F(StreamedQuantizationWorker, NoModel) {
    const WorkerRun empty = run({0, 0}, std::nullopt);
    {
        streamed::QuantizationWorkerStep step = streamed::makeQuantizationWorker(empty.inputs({10, 10, 10}), 0);
        const MatchingStageImages images = step(1, MatchingSourceImage{});
        for (std::size_t stage = 0; stage < 3; ++stage) {
            EXPECT_EQ(images[stage].features.image_index, 1U);
            EXPECT_EQ(images[stage].features.width, 208);
            EXPECT_EQ(images[stage].features.descriptor_bit_count, stage == 0 ? 128 : 256);
            EXPECT_TRUE(images[stage].features.descriptors_binary_packed.empty());
        }
    }

    const WorkerRun rows = run({0, 3}, std::nullopt);
    const GpuExecutionApi before = threadGpuExecutionApi();
    EXPECT_EQ(runtimeCheckCondition([&] { streamed::makeQuantizationWorker(rows.inputs({10, 10, 10}), 0); }),
              "model!=nullptr || rows==0U");
    EXPECT_EQ(threadGpuExecutionApi(), before);
    EXPECT_THROW(streamed::makeQuantizationWorker(rows.inputs({10, 10, 10}), 1), std::out_of_range);
}

}  // namespace
