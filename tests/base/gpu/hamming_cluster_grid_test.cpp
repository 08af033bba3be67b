#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/gpu/hamming_cluster_grid.h"
#include "base/gpu/hamming_cluster_k5.h"

namespace {

using namespace kestrivan::base::gpu;
using kestrivan::base::gpu::cuda_detail::ClusterImageView;
using kestrivan::base::gpu::cuda_detail::clusterMatchPasses;

TEST(ClusterCellGrid, CountsOffsetsAndIndicesFollowTheCellsInRowMajorOrder) {
    // 20 x 10 pixels with 8-pixel cells: 3 x 2 cells.
    const std::vector<ClusterMatchPoint> points = {
        {9.0F, 1.0F},    // column 1, row 0
        {1.0F, 1.0F},    // column 0, row 0
        {-5.0F, 30.0F},  // clamped: column 0, row 1
        {19.9F, 9.0F},   // column 2, row 1
        {100.0F, -1.0F}, // clamped: column 2, row 0
        {8.9F, 7.9F},    // column 1, row 0 (truncated 8 / 8 = 1, 7 / 8 = 0)
    };
    ClusterCellGrid grid;
    std::string error;
    ASSERT_TRUE(buildClusterCellGrid(points.data(), points.size(), 20, 10, 8, grid, &error)) << error;
    EXPECT_EQ(grid.grid_width, 3);
    EXPECT_EQ(grid.grid_height, 2);
    EXPECT_EQ(grid.counts, (std::vector<std::uint32_t>{1, 2, 1, 1, 0, 1}));
    EXPECT_EQ(grid.offsets, (std::vector<std::uint32_t>{0, 1, 3, 4, 5, 5}));
    // Within a cell the indices ascend.
    EXPECT_EQ(grid.indices, (std::vector<std::uint32_t>{1, 0, 5, 4, 2, 3}));
}

TEST(ClusterCellGrid, RefusesBadDimensionsAndCellCountsBeyond32Bits) {
    const ClusterMatchPoint point{1.0F, 1.0F};
    struct Case {
        std::int32_t width, height, cell;
        const char* error;
    };
    const Case cases[] = {
        {0, 10, 8, "CUDA cluster grid dimensions are invalid"},
        {10, -1, 8, "CUDA cluster grid dimensions are invalid"},
        {10, 10, 0, "CUDA cluster grid dimensions are invalid"},
        {2147483647, 2147483647, 1, "CUDA cluster grid cell count exceeds uint32"},
        {65536, 65536, 1, "CUDA cluster grid cell count exceeds uint32"},
    };
    for (const Case& c : cases) {
        ClusterCellGrid grid;
        std::string error;
        EXPECT_FALSE(buildClusterCellGrid(&point, 1, c.width, c.height, c.cell, grid, &error)) << c.width;
        EXPECT_EQ(error, c.error);
        EXPECT_TRUE(grid.empty());
    }
    // A single row of cells never overflows the count check.
    ClusterCellGrid grid;
    EXPECT_TRUE(buildClusterCellGrid(&point, 1, 1000, 1, 1, grid, nullptr));
    EXPECT_EQ(grid.cellCount(), 1000U);
}

// Plain reference of one direction: every point inside the window is a
// candidate ranked by (distance, window cell order, index); the first five
// below the start distance are the neighbours.
std::vector<std::uint32_t> referenceNearest(const std::vector<ClusterMatchPoint>& points, std::int32_t width,
                                            std::int32_t height, std::int32_t cell, std::int32_t radius,
                                            std::uint32_t query, bool fused) {
    const std::int32_t grid_w = std::max(1, (width + cell - 1) / cell);
    const std::int32_t grid_h = std::max(1, (height + cell - 1) / cell);
    const auto cellOf = [&](float v, std::int32_t extent) {
        return std::clamp(static_cast<std::int32_t>(v) / cell, 0, extent - 1);
    };
    const auto queryCell = [&](float v, std::int32_t extent) {
        return std::clamp(static_cast<std::int32_t>(v / static_cast<float>(cell)), 0, extent - 1);
    };
    const ClusterMatchPoint q = points[query];
    const std::int32_t qc = queryCell(q.x, grid_w);
    const std::int32_t qr = queryCell(q.y, grid_h);
    std::vector<std::tuple<float, std::int32_t, std::uint32_t>> candidates;
    for (std::uint32_t j = 0; j < points.size(); ++j) {
        const std::int32_t c = cellOf(points[j].x, grid_w);
        const std::int32_t r = cellOf(points[j].y, grid_h);
        if (std::abs(c - qc) > radius || std::abs(r - qr) > radius) {
            continue;
        }
        const float dx = points[j].x - q.x;
        const float dy = points[j].y - q.y;
        const float d = fused ? std::fma(dx, dx, dy * dy) : dx * dx + dy * dy;
        candidates.emplace_back(d, (r - qr) * (2 * radius + 1) + (c - qc), j);
    }
    std::sort(candidates.begin(), candidates.end());
    std::vector<std::uint32_t> nearest;
    for (std::size_t k = 0; k < candidates.size() && nearest.size() < 5; ++k) {
        nearest.push_back(std::get<2>(candidates[k]));
    }
    return nearest;
}

struct Pair {
    std::vector<ClusterMatchPoint> source;
    std::vector<ClusterMatchPoint> target;
};

// Clustered points with shared positions and integer coordinates, so ties
// of equal distance are common; a part of the target moves elsewhere.
Pair makePair(std::uint32_t seed, std::size_t count) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> coordinate(0, 63);
    std::uniform_int_distribution<int> coin(0, 3);
    Pair pair;
    for (std::size_t i = 0; i < count; ++i) {
        const ClusterMatchPoint s{static_cast<float>(coordinate(random)), static_cast<float>(coordinate(random))};
        pair.source.push_back(s);
        if (coin(random) == 0) {
            pair.target.push_back({static_cast<float>(coordinate(random)), static_cast<float>(coordinate(random))});
        } else {
            pair.target.push_back({s.x * 0.5F + 3.25F, s.y * 0.5F + 1.5F});
        }
    }
    return pair;
}

TEST(ClusterK5Test, MatchesThePlainReferenceOverWindowsRadiiAndSupports) {
    for (const std::uint32_t seed : {1U, 2U, 3U}) {
        const Pair pair = makePair(seed, 300);
        for (const std::int32_t radius : {0, 1, 2}) {
            for (const std::int32_t cell : {8, 16}) {
                ClusterCellGrid source;
                ClusterCellGrid target;
                ASSERT_TRUE(buildClusterCellGrid(pair.source.data(), pair.source.size(), 64, 64, cell, source, nullptr));
                ASSERT_TRUE(buildClusterCellGrid(pair.target.data(), pair.target.size(), 40, 36, cell, target, nullptr));
                const ClusterImageView a{pair.source.data(), source.offsets.data(), source.counts.data(),
                                         source.indices.data(), source.grid_width, source.grid_height,
                                         static_cast<float>(cell)};
                const ClusterImageView b{pair.target.data(), target.offsets.data(), target.counts.data(),
                                         target.indices.data(), target.grid_width, target.grid_height,
                                         static_cast<float>(cell)};
                for (std::uint32_t i = 0; i < pair.source.size(); ++i) {
                    const auto near_a = referenceNearest(pair.source, 64, 64, cell, radius, i, true);
                    const auto near_b = referenceNearest(pair.target, 40, 36, cell, radius, i, true);
                    std::uint32_t support = 0;
                    for (const std::uint32_t j : near_a) {
                        support += std::count(near_b.begin(), near_b.end(), j) > 0 ? 1U : 0U;
                    }
                    for (std::uint32_t min_support = 1; min_support <= 5; ++min_support) {
                        for (const bool fused : {true, false}) {
                            ASSERT_EQ(clusterMatchPasses(a, b, i, radius, min_support,
                                                         cuda_detail::kCudaClusterSlotStart, fused),
                                      support >= min_support)
                                << "seed " << seed << " radius " << radius << " cell " << cell << " match " << i;
                        }
                        // Forward and reverse count the same common entries.
                        ASSERT_EQ(clusterMatchPasses(b, a, i, radius, min_support,
                                                     cuda_detail::kCudaClusterSlotStart, true),
                                  support >= min_support);
                    }
                }
            }
        }
    }
}

TEST(ClusterK5Test, TiesFewNeighboursAndTheStartDistance) {
    using cuda_detail::NearestFive;
    using cuda_detail::offerNearestFive;
    using cuda_detail::resetNearestFive;
    NearestFive slots;
    resetNearestFive(slots, 10.0F);
    offerNearestFive(slots, 10.0F, 7);  // not below the start: never enters
    EXPECT_EQ(slots.index[0], cuda_detail::kNoClusterNeighbour);
    for (std::uint32_t j = 0; j < 5; ++j) {
        offerNearestFive(slots, 4.0F, j);
    }
    offerNearestFive(slots, 4.0F, 9);  // equal to the fifth: not taken
    offerNearestFive(slots, 1.0F, 8);  // nearer: first, the last 4.0 drops
    EXPECT_EQ(std::vector<std::uint32_t>(slots.index, slots.index + 5), (std::vector<std::uint32_t>{8, 0, 1, 2, 3}));

    // A match alone in its cell, radius 0: only itself in both lists.
    const std::vector<ClusterMatchPoint> points = {{1.0F, 1.0F}, {20.0F, 20.0F}, {21.0F, 20.0F}};
    ClusterCellGrid grid;
    ASSERT_TRUE(buildClusterCellGrid(points.data(), points.size(), 32, 32, 8, grid, nullptr));
    const ClusterImageView view{points.data(), grid.offsets.data(), grid.counts.data(), grid.indices.data(),
                                grid.grid_width, grid.grid_height, 8.0F};
    EXPECT_TRUE(clusterMatchPasses(view, view, 0, 0, 1, cuda_detail::kVulkanClusterSlotStart, false));
    EXPECT_FALSE(clusterMatchPasses(view, view, 0, 0, 2, cuda_detail::kVulkanClusterSlotStart, false));
    // With radius 1 the other two are in reach; unfilled slots never count.
    EXPECT_TRUE(clusterMatchPasses(view, view, 1, 1, 2, cuda_detail::kVulkanClusterSlotStart, false));
    EXPECT_FALSE(clusterMatchPasses(view, view, 1, 1, 3, cuda_detail::kVulkanClusterSlotStart, false));
    // Points beyond the start distance never enter the Vulkan-style lists.
    const std::vector<ClusterMatchPoint> far = {{0.0F, 0.0F}, {3.0e15F, 0.0F}};
    ClusterCellGrid one_cell;
    ASSERT_TRUE(buildClusterCellGrid(far.data(), far.size(), 1, 1, 1, one_cell, nullptr));
    const ClusterImageView far_view{far.data(), one_cell.offsets.data(), one_cell.counts.data(),
                                    one_cell.indices.data(), 1, 1, 1.0F};
    EXPECT_FALSE(clusterMatchPasses(far_view, far_view, 0, 0, 2, cuda_detail::kVulkanClusterSlotStart, false));
    EXPECT_TRUE(clusterMatchPasses(far_view, far_view, 0, 0, 2, cuda_detail::kCudaClusterSlotStart, true));
}

ApproximateGridClusterJob jobOf(const Pair& pair, std::int32_t radius) {
    ApproximateGridClusterJob job;
    job.source_match_points = pair.source.data();
    job.target_match_points = pair.target.data();
    job.match_count = pair.source.size();
    job.config = {64, 64, 40, 36, 8, 16, radius, 5, 2};
    return job;
}

TEST(ClusterBatchUpload, PlacesEachJobInTheConcatenatedArrays) {
    const Pair first = makePair(4, 10);
    const Pair second = makePair(5, 7);
    const ApproximateGridClusterJob jobs[] = {jobOf(first, 1), jobOf(second, 2)};
    ClusterBatchUpload upload;
    ASSERT_EQ(buildClusterBatchUpload(jobs, 2, upload, nullptr), ClusterBatchStatus::Ok);
    ASSERT_EQ(upload.jobs.size(), 2U);
    EXPECT_EQ(upload.largest_match_count, 10U);
    const auto& j1 = upload.jobs[1];
    EXPECT_EQ(j1.point_offset, 10U);
    EXPECT_EQ(j1.match_count, 7U);
    // 64 x 64 with 8-pixel cells is 64 source cells; 40 x 36 with 16-pixel
    // cells is 9 target cells.
    EXPECT_EQ(j1.source_cell_offset, 64U);
    EXPECT_EQ(j1.source_index_offset, 10U);
    EXPECT_EQ(j1.target_cell_offset, 9U);
    EXPECT_EQ(j1.target_index_offset, 10U);
    EXPECT_EQ(j1.cell_radius, 2);
    EXPECT_EQ(j1.min_support, 2U);
    EXPECT_EQ(j1.target_cell_size, 16.0F);
    EXPECT_EQ(upload.source_offsets.size(), 128U);
    // Job-relative offsets and indices are stored unchanged.
    EXPECT_EQ(upload.source_offsets[64], 0U);
    EXPECT_LT(*std::max_element(upload.source_indices.begin() + 10, upload.source_indices.end()), 7U);

    std::vector<std::uint32_t> mask(17);
    for (std::size_t i = 0; i < mask.size(); ++i) {
        mask[i] = static_cast<std::uint32_t>(i);
    }
    const auto kept = splitClusterBatchMask(upload, mask);
    ASSERT_EQ(kept.size(), 2U);
    EXPECT_EQ(kept[1], (std::vector<std::uint32_t>{10, 11, 12, 13, 14, 15, 16}));
}

TEST(ClusterBatchUpload, OneBadJobRejectsTheWholeBatch) {
    const Pair pair = makePair(6, 5);
    const auto bad = [&](auto change) {
        ApproximateGridClusterJob jobs[] = {jobOf(pair, 1), jobOf(pair, 1)};
        change(jobs[1]);
        ClusterBatchUpload upload;
        return buildClusterBatchUpload(jobs, 2, upload, nullptr);
    };
    EXPECT_EQ(bad([](auto& j) { j.match_count = 0; }), ClusterBatchStatus::InvalidJob);
    EXPECT_EQ(bad([](auto& j) { j.target_match_points = nullptr; }), ClusterBatchStatus::InvalidJob);
    EXPECT_EQ(bad([](auto& j) { j.config.neighbor_count = 4; }), ClusterBatchStatus::InvalidJob);
    EXPECT_EQ(bad([](auto& j) { j.config.min_support = 6; }), ClusterBatchStatus::InvalidJob);
    EXPECT_EQ(bad([](auto& j) { j.config.cell_radius = -1; }), ClusterBatchStatus::InvalidJob);
    EXPECT_EQ(bad([](auto& j) { j.config.target_cell_size = 0; }), ClusterBatchStatus::InvalidJob);
    EXPECT_EQ(bad([](auto& j) { j.config.source_image_height = 0; }), ClusterBatchStatus::InvalidJob);
    EXPECT_EQ(bad([](auto& j) { j.match_count = 4294967295ULL; }), ClusterBatchStatus::InvalidJob);
    std::string error;
    ApproximateGridClusterJob huge = jobOf(pair, 1);
    huge.config.source_image_width = 65536 * 4;
    huge.config.source_image_height = 65536 * 4;
    huge.config.source_cell_size = 2;
    ClusterBatchUpload upload;
    EXPECT_EQ(buildClusterBatchUpload(&huge, 1, upload, &error), ClusterBatchStatus::InvalidGrid);
    EXPECT_EQ(error, "CUDA cluster grid cell count exceeds uint32");
}

}  // namespace
