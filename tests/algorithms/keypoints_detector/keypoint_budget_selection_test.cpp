#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/gpu/keypoint_selection.h"
#include "base/rassert/rassert.h"

namespace kestrivan::base::gpu {
namespace {

using rassert::RuntimeAssertError;

// Job arrays that own their storage.
struct Jobs {
    std::vector<float> x, y, sigma, response;
    std::vector<std::int32_t> batch;

    void add(float jx, float jy, float jsigma, float jresponse, std::int32_t jbatch = 0) {
        x.push_back(jx);
        y.push_back(jy);
        sigma.push_back(jsigma);
        response.push_back(jresponse);
        batch.push_back(jbatch);
    }
    KeypointJobArrays arrays() const {
        return {x, y, sigma, response, batch, static_cast<std::int32_t>(x.size())};
    }
    std::vector<std::size_t> all() const {
        std::vector<std::size_t> rows(x.size());
        for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i] = i;
        }
        return rows;
    }
};

TEST(KeypointBudgetSelection, GridFollowsTheRunImage) {
    Jobs jobs;
    jobs.add(1, 1, 1, 1);
    const struct {
        std::int32_t width, height, columns, rows;
    } cases[] = {{640, 640, 23, 23}, {4000, 1000, 45, 12}, {1, 2000, 1, 512}};
    for (const auto& c : cases) {
        const KeypointBinPlan plan = host_dynamic_bin_prepare(jobs.arrays(), c.width, c.height, jobs.all(), 1);
        EXPECT_EQ(plan.columns, c.columns);
        EXPECT_EQ(plan.rows, c.rows);
        EXPECT_EQ(plan.jobs.size(), static_cast<std::size_t>(c.columns * c.rows));
    }
}

TEST(KeypointBudgetSelection, BudgetBoundsTheSelection) {
    Jobs jobs;
    for (int i = 0; i < 6; ++i) {
        jobs.add(10.0F + 100.0F * static_cast<float>(i), 50.0F, 1.0F, 1.0F);
    }
    EXPECT_TRUE(selectKeypointBudget(jobs.arrays(), 640, 640, 0, {}).empty());
    std::vector<std::size_t> everything = selectKeypointBudget(jobs.arrays(), 640, 640, 100, {});
    std::sort(everything.begin(), everything.end());
    EXPECT_EQ(everything, jobs.all());
    EXPECT_EQ(selectKeypointBudget(jobs.arrays(), 640, 640, 4, {}).size(), 4U);
}

TEST(KeypointBudgetSelection, QuotasAreDealtRoundRobin) {
    // Bin 0 holds three jobs, bin 1 one job; three picks give quotas 2 and 1.
    Jobs jobs;
    jobs.add(1, 1, 1.0F, 1.0F);
    jobs.add(2, 1, 3.0F, 1.0F);
    jobs.add(3, 1, 2.0F, 1.0F);
    jobs.add(40, 1, 1.0F, 1.0F);
    const KeypointBinPlan plan = host_dynamic_bin_prepare(jobs.arrays(), 640, 640, jobs.all(), 3);
    EXPECT_EQ(plan.take[0], 2);
    EXPECT_EQ(plan.take[1], 1);
    EXPECT_EQ(selectedIndices(plan), (std::vector<std::size_t>{1, 2, 3}));
}

TEST(KeypointBudgetSelection, BinsRankByFullScaleThenAbsoluteResponse) {
    Jobs jobs;
    jobs.add(1, 1, 1.0F, 0.2F);           // scale 6
    jobs.add(2, 1, 1.0F, -0.7F);          // scale 6, stronger
    jobs.add(0.5F, 0.5F, 0.6F, 0.1F, 256);  // octave 1: scale 7.2, in the same bin
    jobs.add(3, 1, 1.0F, 0.7F);           // ties with job 1 on |response|: smaller x first
    EXPECT_EQ(selectKeypointBudget(jobs.arrays(), 640, 640, 4, {}), (std::vector<std::size_t>{2, 1, 3, 0}));
}

TEST(KeypointBudgetSelection, OctaveCoordinatesBinAgainstTheOctaveExtent) {
    // At octave 2 a 640 x 640 image is 160 x 160: x = 159 lies in the last
    // column, so it is emitted after the job in the first column.
    Jobs jobs;
    jobs.add(159.0F, 1.0F, 5.0F, 1.0F, 2 * 256);
    jobs.add(1.0F, 1.0F, 1.0F, 1.0F);
    const KeypointBinPlan plan = host_dynamic_bin_prepare(jobs.arrays(), 640, 640, jobs.all(), 2);
    EXPECT_EQ(plan.jobs[22].size(), 1U);
    EXPECT_EQ(selectedIndices(plan), (std::vector<std::size_t>{1, 0}));
}

TEST(KeypointBudgetSelection, StrayJobsFallIntoEdgeBinsAndBadKeysFail) {
    // Negative, NaN and far-out positions are binned, not cast blindly.
    Jobs jobs;
    jobs.add(-5.0F, -5.0F, 1.0F, 1.0F);
    jobs.add(std::nanf(""), std::nanf(""), 1.0F, 1.0F);
    jobs.add(1e30F, 1e30F, 1.0F, 1.0F);
    const KeypointBinPlan plan = host_dynamic_bin_prepare(jobs.arrays(), 640, 640, jobs.all(), 3);
    EXPECT_EQ(plan.jobs[0].size(), 2U);
    EXPECT_EQ(plan.jobs[23U * 23U - 1U].size(), 1U);
    jobs.add(1.0F, 1.0F, 1.0F, 1.0F, -1);
    EXPECT_THROW(host_dynamic_bin_prepare(jobs.arrays(), 640, 640, jobs.all(), 4), RuntimeAssertError);
}

TEST(KeypointBudgetSelection, PersonJobsAreNeverDroppedForBackgroundJobs) {
    Jobs jobs;
    for (int i = 0; i < 20; ++i) {
        jobs.add(10.0F + 30.0F * static_cast<float>(i), 300.0F, 10.0F - 0.1F * static_cast<float>(i), 1.0F);
    }
    std::vector<std::uint8_t> membership(20, 0);
    membership[3] = membership[7] = membership[19] = 1;
    const std::vector<std::size_t> selected = selectKeypointBudget(jobs.arrays(), 640, 640, 5, membership);
    ASSERT_EQ(selected.size(), 5U);
    EXPECT_EQ(membership[selected[0]] + membership[selected[1]] + membership[selected[2]], 3);
    EXPECT_EQ(membership[selected[3]] + membership[selected[4]], 0);

    const std::vector<std::uint8_t> wrong(19, 0);
    EXPECT_THROW(selectKeypointBudget(jobs.arrays(), 640, 640, 5, wrong), RuntimeAssertError);
    EXPECT_THROW(host_dynamic_bin_prepare(jobs.arrays(), 640, 640, std::vector<std::size_t>{20}, 1),
                 RuntimeAssertError);
}

}  // namespace
}  // namespace kestrivan::base::gpu
