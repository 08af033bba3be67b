#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/cuda_sift_pipeline_plan.h"
#include "algorithms/keypoints_detector/sift_row_offsets.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using base::image::Image;
using base::image::PixelFormat;
using base::rassert::RuntimeAssertError;

TEST(CudaSiftPipelinePlan, OctavesStopWhileTheSmallestSideHasSixteenPixels) {
    const struct {
        std::size_t width, height, octaves;
    } cases[] = {{16, 16, 1}, {32, 31, 1}, {32, 32, 2}, {31, 4096, 1}, {3072, 3072, 8}, {1, 1, 1}, {64, 4096, 3}};
    for (const auto& c : cases) {
        EXPECT_EQ(cudaSiftOctaveCount(c.width, c.height), c.octaves) << c.width << "x" << c.height;
    }
}

SiftDetectorConfig withKeypoints(std::int32_t max_keypoints) {
    SiftDetectorConfig config;
    config.max_keypoints = max_keypoints;
    return config;
}

TEST(CudaSiftPipelinePlan, CapacitiesFollowTheExtentAndTheKeypointLimits) {
    const struct {
        std::size_t width, height;
        std::int32_t max_keypoints;
        std::size_t hard_cap, candidates, jobs, selected;
    } cases[] = {
        // Interior pixels x 3 flag levels: 30 x 30 x 3 + 14 x 14 x 3.
        {32, 32, 100000, 3288, 1024, 1024, 1},
        {1000, 1000, 5000, 0, 80000, 100000, 600},
        {1000, 1000, 10000, 0, 160000, 160000, 600},
        // llround(9.437184 x 600) = llround(5662.31).
        {3072, 3072, 100000, 0, 1600000, 1600000, 5662},
        {3072, 3072, 1000, 0, 294912, 100000, 1000},
        {100, 100, 5000, 0, 10000, 10000, 6},
        // The budget rounds to 0; one selected slot still exists.
        {16, 16, 5000, 0, 256, 256, 1},
    };
    for (const auto& c : cases) {
        const CudaSiftCapacities capacities =
            planCudaSiftCapacities(c.width, c.height, withKeypoints(c.max_keypoints));
        const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) + " max " +
                                  std::to_string(c.max_keypoints);
        EXPECT_EQ(capacities.pixel_count, c.width * c.height) << label;
        if (c.hard_cap != 0U) {
            EXPECT_EQ(capacities.hard_cap, c.hard_cap) << label;
        }
        EXPECT_EQ(capacities.candidate_capacity, c.candidates) << label;
        EXPECT_EQ(capacities.job_capacity, c.jobs) << label;
        EXPECT_EQ(capacities.selected_capacity, c.selected) << label;
    }
}

TEST(CudaSiftPipelinePlan, RefusesExtentsKernelsCannotIndexAndEmptyLimits) {
    const struct {
        std::size_t width, height;
        std::int32_t max_keypoints, per_megapixel;
        const char* text;
    } cases[] = {
        {0, 10, 100, 600, "SIFT preallocation size must be positive"},
        {10, 0, 100, 600, "SIFT preallocation size must be positive"},
        {1073741824, 1, 100, 600, "max_width <= kCudaSiftMaximumKernelIndex / 2U"},
        {30000, 20000, 100, 600, "total_pixel_count <= kCudaSiftMaximumKernelIndex / 4U"},
        {64, 64, 0, 600, "config.max_keypoints > 0"},
        {64, 64, 100, 0, "config.keypoints_per_megapixel > 0"},
    };
    for (const auto& c : cases) {
        SiftDetectorConfig config;
        config.max_keypoints = c.max_keypoints;
        config.keypoints_per_megapixel = c.per_megapixel;
        try {
            planCudaSiftCapacities(c.width, c.height, config);
            ADD_FAILURE() << c.text << ": accepted";
        } catch (const RuntimeAssertError& error) {
            EXPECT_NE(std::string(error.what()).find(c.text), std::string::npos) << error.what();
        }
    }
}

TEST(CudaSiftPipelinePlan, RowOffsetsMustAddUpToTheDeviceTotal) {
    std::vector<std::int32_t> offsets(4, -1);
    siftExclusiveRowOffsets(std::vector<std::int32_t>{2, 0, 3, 1}, offsets, 6);
    EXPECT_EQ(offsets, (std::vector<std::int32_t>{0, 2, 2, 5}));
    // A row that claims more than the rest of the total, a short total, a
    // negative count.
    EXPECT_THROW(siftExclusiveRowOffsets(std::vector<std::int32_t>{2, 5}, offsets, 6), RuntimeAssertError);
    EXPECT_THROW(siftExclusiveRowOffsets(std::vector<std::int32_t>{2, 3}, offsets, 6), RuntimeAssertError);
    EXPECT_THROW(siftExclusiveRowOffsets(std::vector<std::int32_t>{-1, 7}, offsets, 6), RuntimeAssertError);
}

TEST(CudaSiftPipelinePlan, CandidateWorkspaceGrowsOnlyWhenTheLargestLevelDoesNotFit) {
    const std::vector<std::int32_t> totals{40, 100, 0, 75};
    const struct {
        std::size_t candidates, refined_float, refined_compact;
        bool growth;
    } cases[] = {
        {1200, 2400, 2400, false},  // exactly the largest level
        {12000, 24000, 24000, false},
        {1188, 2400, 2400, true},  // one candidate short
        {1200, 2376, 2400, true},
        {1200, 2400, 2376, true},
    };
    for (const auto& c : cases) {
        const CudaSiftCandidateWorkspace workspace =
            planCudaSiftCandidateWorkspace(totals, c.candidates, c.refined_float, c.refined_compact);
        EXPECT_EQ(workspace.max_level_candidates, 100U);
        EXPECT_EQ(workspace.candidate_bytes, 1200U);
        EXPECT_EQ(workspace.refined_bytes, 2400U);
        EXPECT_EQ(workspace.growth, c.growth) << c.candidates << " " << c.refined_float << " " << c.refined_compact;
    }
    // No candidates at all never grows anything.
    EXPECT_FALSE(planCudaSiftCandidateWorkspace(std::vector<std::int32_t>{0, 0}, 0, 0, 0).growth);
    EXPECT_THROW(planCudaSiftCandidateWorkspace(std::vector<std::int32_t>{-1}, 0, 0, 0), RuntimeAssertError);
}

TEST(CudaSiftPipelinePlan, BatchesFollowFirstAppearanceWithMembersInListOrder) {
    const std::vector<CudaSiftRefinedKeypoint> refined = {
        {1, 1, 2, 0.5F, 0, 1}, {2, 2, 2, 0.5F, 1, 0}, {3, 3, 2, 0.5F, 0, 1}, {4, 4, 2, 0.5F, 0, 0},
        {5, 5, 2, 0.5F, 1, 0},
    };
    const std::vector<CudaSiftOrientationBatch> batches = planCudaSiftOrientationBatches(refined, 2);
    ASSERT_EQ(batches.size(), 3U);
    EXPECT_EQ(batches[0].octave, 0);
    EXPECT_EQ(batches[0].level, 1);
    EXPECT_EQ(batches[0].members, (std::vector<std::int32_t>{0, 2}));
    EXPECT_EQ(batches[1].octave, 1);
    EXPECT_EQ(batches[1].scale, 2.0F);
    EXPECT_EQ(batches[1].members, (std::vector<std::int32_t>{1, 4}));
    EXPECT_EQ(batches[2].level, 0);
    EXPECT_EQ(batches[2].members, (std::vector<std::int32_t>{3}));

    // An octave the pyramid does not have, a flag level out of range.
    EXPECT_THROW(planCudaSiftOrientationBatches(std::vector<CudaSiftRefinedKeypoint>{{1, 1, 2, 0.5F, 2, 0}}, 2),
                 RuntimeAssertError);
    EXPECT_THROW(planCudaSiftOrientationBatches(std::vector<CudaSiftRefinedKeypoint>{{1, 1, 2, 0.5F, 0, 3}}, 2),
                 RuntimeAssertError);
}

// Writes one batch's device slots (slot 4 i + s) the way the pipeline reads
// them back: position i, sigma 1 + i, angle s, response 0.25 (i + 1).
void writeBatchSlots(CudaSiftHostJobs& jobs, std::size_t first, std::size_t keypoints) {
    ASSERT_GE(jobs.capacity(), first + kCudaSiftJobSlotsPerKeypoint * keypoints)
        << "the batch's slots must fit behind the kept jobs";
    for (std::size_t i = 0; i < keypoints; ++i) {
        for (std::size_t s = 0; s < kCudaSiftJobSlotsPerKeypoint; ++s) {
            const std::size_t slot = first + kCudaSiftJobSlotsPerKeypoint * i + s;
            jobs.x[slot] = static_cast<float>(i);
            jobs.y[slot] = static_cast<float>(i);
            jobs.sigma[slot] = 1.0F + static_cast<float>(i);
            jobs.angle[slot] = static_cast<float>(s);
            jobs.response[slot] = 0.25F * static_cast<float>(i + 1U);
            jobs.bins[slot] = static_cast<std::uint32_t>(10U * i + s);
        }
    }
}

TEST(CudaSiftHostJobs, KeepsTheFirstOrientationsOfEachKeypointContiguously) {
    CudaSiftHostJobs jobs;
    jobs.resize(100);
    std::size_t first = jobs.prepareBatchSlots(12);
    writeBatchSlots(jobs, first, 3);
    // Two dominant orientations give two jobs at one position with one
    // scale and response; more than four counts as four.
    EXPECT_EQ(jobs.keepBatch(std::vector<std::uint32_t>{2, 0, 7}, 1 * 256 + 2), 6U);
    ASSERT_EQ(jobs.count, 6U);
    const std::vector<float> x(jobs.x.begin(), jobs.x.begin() + 6);
    const std::vector<float> angle(jobs.angle.begin(), jobs.angle.begin() + 6);
    EXPECT_EQ(x, (std::vector<float>{0, 0, 2, 2, 2, 2}));
    EXPECT_EQ(angle, (std::vector<float>{0, 1, 0, 1, 2, 3}));
    EXPECT_EQ(jobs.sigma[0], jobs.sigma[1]);
    EXPECT_EQ(jobs.response[0], jobs.response[1]);
    EXPECT_EQ(jobs.bins[3], 21U);
    for (std::size_t j = 0; j < 6; ++j) {
        EXPECT_EQ(jobs.batch[j], 258);
    }

    // The next batch lands behind the kept jobs, not behind the slots.
    first = jobs.prepareBatchSlots(4);
    EXPECT_EQ(first, 6U);
    writeBatchSlots(jobs, first, 1);
    EXPECT_EQ(jobs.keepBatch(std::vector<std::uint32_t>{1}, 0), 1U);
    EXPECT_EQ(jobs.count, 7U);
    EXPECT_EQ(jobs.batch[6], 0);
    EXPECT_EQ(jobs.batch[5], 258);
}

// Every batch's four slots per keypoint are read behind the jobs already
// kept, so the kept jobs plus one batch's slots, not one batch alone, must
// fit the host arrays: a dense image overran them.
TEST(CudaSiftHostJobs, BatchSlotsBehindKeptJobsGrowTheArraysInsteadOfOverrunning) {
    CudaSiftHostJobs jobs;
    jobs.resize(8);  // the job capacity J of the device buffers
    std::size_t first = jobs.prepareBatchSlots(8);
    writeBatchSlots(jobs, first, 2);
    ASSERT_EQ(jobs.keepBatch(std::vector<std::uint32_t>{3, 4}, 0), 7U);

    // 7 kept + 8 slots > 8: each batch alone fits J, the sum does not.
    first = jobs.prepareBatchSlots(8);
    EXPECT_EQ(first, 7U);
    EXPECT_GE(jobs.capacity(), 15U);
    EXPECT_GE(jobs.priority.size(), 15U);
    EXPECT_GE(jobs.bins.size(), 15U);
    writeBatchSlots(jobs, first, 2);
    ASSERT_EQ(jobs.keepBatch(std::vector<std::uint32_t>{1, 2}, 256), 3U);
    ASSERT_EQ(jobs.count, 10U);
    // The first batch's jobs survived the growth.
    const std::vector<float> angle(jobs.angle.begin(), jobs.angle.begin() + 10);
    EXPECT_EQ(angle, (std::vector<float>{0, 1, 2, 0, 1, 2, 3, 0, 0, 1}));
    EXPECT_EQ(jobs.batch[6], 0);
    EXPECT_EQ(jobs.batch[7], 256);

    // Keeping a batch whose slots were never made room for is refused.
    CudaSiftHostJobs small;
    small.resize(8);
    small.count = 6;
    EXPECT_THROW(small.keepBatch(std::vector<std::uint32_t>{1}, 0), RuntimeAssertError);
}

TEST(CudaSiftHostJobs, IgnoredMaskDropsJobsAtTheirFullImagePosition) {
    Image ignored(64, 64, PixelFormat::Gray8);
    // Columns 32 and right of the passed image (offset 16) are ignored.
    for (std::size_t y = 0; y < 64; ++y) {
        for (std::size_t x = 48; x < 64; ++x) {
            ignored.data()[y * 64 + x] = 255U;
        }
    }
    CudaSiftHostJobs jobs;
    jobs.resize(8);
    const struct {
        float x;
        std::int32_t batch;
    } entries[] = {{10.0F, 0}, {40.0F, 0}, {10.0F, 256}, {17.0F, 256}, {8.0F, 512}};
    for (const auto& e : entries) {
        jobs.x[jobs.count] = e.x;
        jobs.y[jobs.count] = 1.0F;
        jobs.angle[jobs.count] = static_cast<float>(jobs.count);
        jobs.batch[jobs.count] = e.batch;
        ++jobs.count;
    }
    const SiftDetectionRegion region{&ignored, 16U, 0U, nullptr};
    jobs.dropIgnored(region);
    // Kept: x 10 (octave 0), x 10 (octave 1 -> 20). Dropped: 40, 17 x 2 = 34, 8 x 4 = 32.
    ASSERT_EQ(jobs.count, 2U);
    EXPECT_EQ(jobs.angle[0], 0.0F);
    EXPECT_EQ(jobs.angle[1], 2.0F);
    EXPECT_EQ(jobs.batch[1], 256);

    // Without a mask nothing changes.
    jobs.dropIgnored(SiftDetectionRegion{});
    EXPECT_EQ(jobs.count, 2U);
}

CudaSiftHostJobs gridOfJobs(std::size_t side, float step) {
    CudaSiftHostJobs jobs;
    jobs.resize(side * side);
    for (std::size_t r = 0; r < side; ++r) {
        for (std::size_t c = 0; c < side; ++c) {
            const std::size_t j = jobs.count++;
            jobs.x[j] = step * (static_cast<float>(c) + 0.5F);
            jobs.y[j] = step * (static_cast<float>(r) + 0.5F);
            jobs.sigma[j] = 1.0F;
            jobs.response[j] = 0.5F;
            jobs.batch[j] = 0;
        }
    }
    return jobs;
}

TEST(CudaSiftPipelinePlan, SelectionTakesTheImageBudgetAndServesPriorityJobsFirst) {
    SiftDetectorConfig config;
    config.keypoints_per_megapixel = 600;
    // 100 x 100: budget llround(6) = 6 of 16 jobs.
    CudaSiftHostJobs jobs = gridOfJobs(4, 25.0F);
    CudaSiftPeopleQuota quota;
    EXPECT_EQ(selectCudaSiftJobs(jobs, config, 100, 100, SiftDetectionRegion{}, quota).size(), 6U);
    EXPECT_EQ(quota.budget, 6U);
    EXPECT_EQ(quota.person_candidates, 0U);

    // 20 x 20: the budget rounds to 0, nothing is selected.
    CudaSiftHostJobs tiny = gridOfJobs(2, 10.0F);
    EXPECT_TRUE(selectCudaSiftJobs(tiny, config, 20, 20, SiftDetectionRegion{}, quota).empty());
    EXPECT_EQ(quota.budget, 0U);

    // The right half of the image is a priority area: 8 person jobs, all
    // of which go before any background job.
    Image priority(100, 100, PixelFormat::Gray8);
    for (std::size_t y = 0; y < 100; ++y) {
        for (std::size_t x = 50; x < 100; ++x) {
            priority.data()[y * 100 + x] = 255U;
        }
    }
    config.keypoints_per_megapixel = 1000;  // budget 10
    const std::vector<std::size_t> selected =
        selectCudaSiftJobs(jobs, config, 100, 100, SiftDetectionRegion{nullptr, 0U, 0U, &priority}, quota);
    ASSERT_EQ(selected.size(), 10U);
    for (std::size_t i = 0; i < 8; ++i) {
        EXPECT_GE(jobs.x[selected[i]], 50.0F) << i;
    }
    EXPECT_EQ(quota.person_candidates, 8U);
    EXPECT_EQ(quota.person_selected, 8U);
    EXPECT_EQ(quota.background_candidates, 8U);
    EXPECT_EQ(quota.background_selected, 2U);
    EXPECT_EQ(cudaSiftPeopleFirstQuotaLine(100, 100, SiftDetectionRegion{nullptr, 3U, 4U, &priority}, quota),
              "stage=sift_people_first_quota backend=cuda width=100 height=100 offset_x=3 offset_y=4 budget=10 "
              "person_candidates=8 person_selected=8 background_candidates=8 background_selected=2 "
              "remaining_after_person=2 policy=person_then_background_same_spatial_selector seed=2391\n");
}

TEST(CudaSiftPipelinePlan, SelectedJobsAreOrderedByOctaveThenLevelIntoRuns) {
    CudaSiftHostJobs jobs;
    jobs.resize(6);
    const std::int32_t keys[] = {257, 0, 256, 0, 257, 2};
    for (const std::int32_t key : keys) {
        jobs.x[jobs.count] = static_cast<float>(jobs.count);
        jobs.batch[jobs.count] = key;
        ++jobs.count;
    }
    CudaSiftSelectedJobs selected;
    for (std::size_t j = 0; j < jobs.count; ++j) {
        selected.append(jobs, j);
    }
    const std::vector<CudaSiftDescriptorRun> runs = sortCudaSiftSelectedJobs(selected, 2);
    // Inside one key the selection order stays.
    EXPECT_EQ(selected.x, (std::vector<float>{1, 3, 5, 2, 0, 4}));
    ASSERT_EQ(runs.size(), 4U);
    const struct {
        std::int32_t octave, level;
        std::size_t first, count;
    } expected[] = {{0, 0, 0, 2}, {0, 2, 2, 1}, {1, 0, 3, 1}, {1, 1, 4, 2}};
    for (std::size_t i = 0; i < runs.size(); ++i) {
        EXPECT_EQ(runs[i].octave, expected[i].octave) << i;
        EXPECT_EQ(runs[i].level, expected[i].level) << i;
        EXPECT_EQ(runs[i].first, expected[i].first) << i;
        EXPECT_EQ(runs[i].count, expected[i].count) << i;
    }
    // A key of an octave the pyramid lacks.
    EXPECT_THROW(sortCudaSiftSelectedJobs(selected, 1), RuntimeAssertError);
}

TEST(CudaSiftPipelinePlan, JobsBecomeKeypointsInImagePixelsAndDegrees) {
    const SiftKeypoint keypoint = cudaSiftKeypointOfJob(3.0F, 5.0F, 1.5F, 3.1415927F / 2.0F, -0.25F, 2 * 256 + 1);
    EXPECT_EQ(keypoint.x, 12.0F);
    EXPECT_EQ(keypoint.y, 20.0F);
    EXPECT_EQ(keypoint.scale, 6.0F);
    EXPECT_FLOAT_EQ(keypoint.orientation, 90.0F);
    EXPECT_EQ(keypoint.response, -0.25F);
    EXPECT_EQ(keypoint.octave, 2);
    EXPECT_EQ(keypoint.robust_color_rgb[0], 0.0F);
    for (const float response : {0.0F, std::numeric_limits<float>::quiet_NaN(),
                                 std::numeric_limits<float>::infinity()}) {
        EXPECT_THROW(cudaSiftKeypointOfJob(1.0F, 1.0F, 1.0F, 0.0F, response, 0), RuntimeAssertError) << response;
    }
}

TEST(CudaSiftPipelinePlan, DiagnosticLines) {
    EXPECT_EQ(cudaSiftCandidateWorkspaceLine(120, 50, true, 4096),
              "[cuda-sift] candidate_level_workspace candidates_total=120 max_level_candidates=50 "
              "workspace_growth=true released_dog_bytes=4096 dog_retention_policy=release_only_before_growth\n");
    EXPECT_EQ(cudaSiftCandidateWorkspaceLine(0, 0, false, 0),
              "[cuda-sift] candidate_level_workspace candidates_total=0 max_level_candidates=0 "
              "workspace_growth=false released_dog_bytes=0 dog_retention_policy=release_only_before_growth\n");

    CudaSiftHighwater highwater;
    highwater.candidates_total = 1234;
    highwater.candidate_level_capacity = 80000;
    highwater.refined = 300;
    highwater.refined_capacity = 80000;
    highwater.oriented_jobs = 450;
    highwater.job_capacity = 100000;
    highwater.selected_jobs = 0;
    highwater.final_keypoints = 0;
    EXPECT_EQ(cudaSiftHighwaterLine(highwater),
              "[detector_highwater] candidates_total=1234 candidate_level_capacity=80000 refined: 300/80000 (0%), "
              "oriented_jobs: 450/100000 (0%), selected_jobs: 0, final_kp: 0\n");
    highwater.refined = 40000;
    highwater.job_capacity = 0;
    EXPECT_EQ(cudaSiftHighwaterLine(highwater),
              "[detector_highwater] candidates_total=1234 candidate_level_capacity=80000 refined: 40000/80000 "
              "(50%), oriented_jobs: 450/0 (0%), selected_jobs: 0, final_kp: 0\n");
}

}  // namespace
}  // namespace kestrivan::algorithms
