// The host arithmetic of a streamed pair stage: cluster cells per image, the
// workspace bounds of a stage, and the work units of its batches.

#include "algorithms/keypoints_matching/streamed_pair_stages.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "matching/runtime_check_condition.h"

namespace {

using kestrivan::algorithms::ImagePair;
using kestrivan::algorithms::MatchingDataStage;
using kestrivan::algorithms::streamed::clusterCellCount;
using kestrivan::algorithms::streamed::pairBatchWorkUnits;
using kestrivan::algorithms::streamed::PairStageBounds;
using kestrivan::algorithms::streamed::planPairStageBounds;

TEST(StreamedPairStageTest, ClusterCellsFollowTheConfiguredOrDerivedCellSide) {
    struct Case {
        const char* name;
        std::int32_t width;
        std::int32_t height;
        std::int32_t cell_size;
        std::uint64_t maximum_rows;
        std::uint64_t cells;
    };
    const Case cases[] = {
        // v = 12e6 * 20 / 8000 = 30000, side round(173.2) = 173: 24 x 18.
        {"derived side", 4000, 3000, 0, 8000, 432},
        {"no rows anywhere: side 32", 4000, 3000, 0, 0, 125 * 94},
        {"configured side", 4000, 3000, 100, 8000, 40 * 30},
        {"negative size means derived", 4000, 3000, -5, 8000, 432},
        // v = 64 * 20 / 5000 < 1: the smallest side, 8.
        {"tiny area", 8, 8, 0, 5000, 1},
        // v = 256 * 256 * 20 / 10000 = 131.07, side round(11.45) = 11: 24 x 24.
        {"small side above the floor", 256, 256, 0, 10000, 24 * 24},
        // v = 100 * 100 * 20 / 10000 = 20, sqrt 4.47 is below the floor of 8.
        {"side floor", 100, 100, 0, 10000, 13 * 13},
        {"empty image", 0, 0, 0, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(clusterCellCount(c.width, c.height, c.cell_size, c.maximum_rows), c.cells);
    }
}

TEST(StreamedPairStageTest, StageBoundsSizeEveryWorkspaceOfTheStage) {
    // Basic, 10 pairs over 6 images, 4 per batch, 128-bit codes, 50 rows:
    // chunk 4 pairs, endpoints min(8, 6) = 6.
    const PairStageBounds basic = planPairStageBounds(MatchingDataStage::Basic, 10, 4, 6, 128, 50, 7);
    EXPECT_EQ(basic.maximum_unguided_rows, 50U);
    EXPECT_EQ(basic.maximum_guided_rows, 0U);
    EXPECT_EQ(basic.cluster_jobs, 4U);
    EXPECT_EQ(basic.cluster_rows, 200U);
    EXPECT_EQ(basic.cluster_cells, 28U);
    EXPECT_EQ(basic.basic_descriptor_bytes, 16U * (4U + 6U) * 50U);
    EXPECT_EQ(basic.basic_query_rows, 2U * 4U * 50U);

    // Fine: one cluster job whatever the batch size; guided rows only.
    const PairStageBounds fine = planPairStageBounds(MatchingDataStage::Fine, 10, 4, 6, 256, 50, 7);
    EXPECT_EQ(fine.cluster_jobs, 1U);
    EXPECT_EQ(fine.cluster_rows, 50U);
    EXPECT_EQ(fine.cluster_cells, 7U);
    EXPECT_EQ(fine.maximum_unguided_rows, 0U);
    EXPECT_EQ(fine.maximum_guided_rows, 50U);
    EXPECT_EQ(fine.basic_descriptor_bytes, 0U);

    // Coarse without pairs: nothing to allocate for clusters or batches.
    const PairStageBounds empty = planPairStageBounds(MatchingDataStage::Coarse, 0, 4, 6, 256, 50, 7);
    EXPECT_EQ(empty.cluster_jobs, 0U);
    EXPECT_EQ(empty.cluster_rows, 0U);
    EXPECT_EQ(empty.cluster_cells, 0U);
    EXPECT_EQ(empty.maximum_unguided_rows, 50U);
    EXPECT_EQ(empty.maximum_cluster_cells, 7U);
}

TEST(StreamedPairStageTest, StageBoundsRefuseOverflowingWorkspaces) {
    const std::uint64_t rows_over_four_jobs = std::numeric_limits<std::uint32_t>::max() / 4U + 1U;
    EXPECT_EQ(matching_test::runtimeCheckCondition([&] {
                  planPairStageBounds(MatchingDataStage::Coarse, 4, 4, 8, 256, rows_over_four_jobs, 1);
              }),
              "clusterJobs == 0 || (maximumRows <= maxCluster/clusterJobs && maximumCells <= maxCluster/clusterJobs)");
    // The fine stage has one job, so the same rows fit.
    EXPECT_NO_THROW(planPairStageBounds(MatchingDataStage::Fine, 4, 4, 8, 256, rows_over_four_jobs, 1));
    // A batch of more than half the 64-bit range (no rows, so the cluster
    // bounds still hold).
    const std::uint64_t huge = (std::uint64_t{1} << 63) + 1U;
    EXPECT_EQ(matching_test::runtimeCheckCondition(
                  [&] { planPairStageBounds(MatchingDataStage::Basic, huge, huge, 8, 128, 0, 0); }),
              "batchPairs<=maximum/2");
    EXPECT_EQ(matching_test::runtimeCheckCondition([&] {
                  planPairStageBounds(MatchingDataStage::Basic, 1, 1, 2, 0, 10, 1);
              }),
              "endpoints<=maximum-chunkPairs && rowBytes>0 && rows<=maximum/rowBytes/(endpoints+chunkPairs) && "
              "rows<=maximum/(2*chunkPairs)");
}

TEST(StreamedPairStageTest, BatchWorkUnitsSumTheRowProductsOfTheirPairs) {
    const std::vector<std::uint64_t> rows{0, 3, 5, 7};
    // Ten pairs, four per batch: batches of 4, 4 and 2 pairs.
    const std::vector<ImagePair> pairs{{0, 1}, {1, 2}, {1, 3}, {2, 3}, {0, 3},
                                       {1, 2}, {2, 3}, {1, 3}, {0, 2}, {2, 3}};
    EXPECT_EQ(pairBatchWorkUnits(pairs, 4, rows),
              (std::vector<std::uint64_t>{0 + 15 + 21 + 35, 0 + 15 + 35 + 21, 0 + 35}));
    EXPECT_TRUE(pairBatchWorkUnits({}, 4, rows).empty());
    EXPECT_THROW(pairBatchWorkUnits({{1, 4}}, 4, rows), std::out_of_range);

    const std::uint64_t big = std::uint64_t{1} << 40;
    EXPECT_EQ(matching_test::runtimeCheckCondition([&] { pairBatchWorkUnits({{0, 1}}, 4, {big, big}); }),
              "first_bytes <= std::numeric_limits<std::uint64_t>::max() && second_bytes <= "
              "std::numeric_limits<std::uint64_t>::max() && (first_bytes == 0U || second_bytes <= "
              "std::numeric_limits<std::uint64_t>::max() / first_bytes)");
    // Each product fits (2^63 + 2^32), their sum does not.
    const std::vector<std::uint64_t> wide{std::uint64_t{1} << 32, (std::uint64_t{1} << 31) + 1U};
    EXPECT_EQ(matching_test::runtimeCheckCondition([&] { pairBatchWorkUnits({{0, 1}, {0, 1}}, 4, wide); }),
              "units<=std::numeric_limits<std::uint64_t>::max()-work.at(batch)");
}

}  // namespace
