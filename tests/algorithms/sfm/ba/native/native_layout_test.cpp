#include "algorithms/sfm/ba/backends/native/native_layout.h"

#include <cstdint>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "algorithms/sfm/ba/failed_check.h"
#include "algorithms/sfm/ba/native/native_problem_builder.h"

namespace kestrivan::algorithms::sfm::ba {
namespace {

using testing::failedCheck;
using testing::NativeProblemBuilder;

TEST(NativeLayout, OffsetsSkipConstantBlocksAndPointsLeaveTheRetainedOrder) {
    NativeProblemBuilder b;
    const ParameterBlockId pose = b.pose();            // 0 .. 5
    const ParameterBlockId point0 = b.point();         // 6 .. 8
    const ParameterBlockId fixed = b.pose(true);       // none
    const ParameterBlockId camera = b.intrinsics();    // 9 .. 13
    const ParameterBlockId point1 = b.point();         // 14 .. 16
    const ParameterLayout layout = buildParameterBlockLayout(b.problem);

    ASSERT_EQ(layout.blocks.size(), 5U);
    EXPECT_EQ(layout.total_local_size, 17);
    const std::vector<std::pair<std::int32_t, std::int32_t>> expected{{0, 6}, {6, 3}, {-1, 0}, {9, 5}, {14, 3}};
    const std::vector<std::uint32_t> ambient{7, 4, 7, 5, 4};
    for (std::size_t id = 0; id < expected.size(); ++id) {
        EXPECT_EQ(layout.blocks[id].offset, expected[id].first) << id;
        EXPECT_EQ(layout.blocks[id].local_size, expected[id].second) << id;
        EXPECT_EQ(layout.blocks[id].ambient_size, ambient[id]) << id;
    }

    const PointSchurLayout schur = buildPointSchurLayout(b.problem, layout.blocks, layout.total_local_size);
    EXPECT_EQ(schur.retained_dimension, 11);
    EXPECT_EQ(schur.point_blocks, (std::vector<std::uint32_t>{1, 4}));
    ASSERT_EQ(schur.coordinates.size(), 17U);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(schur.coordinates[k].retained_index, k);
        EXPECT_EQ(schur.coordinates[k].point_slot, -1);
    }
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(schur.coordinates[6 + c].retained_index, -1);
        EXPECT_EQ(schur.coordinates[6 + c].point_slot, 0);
        EXPECT_EQ(schur.coordinates[6 + c].point_component, c);
        EXPECT_EQ(schur.coordinates[14 + c].point_slot, 1);
        EXPECT_EQ(schur.coordinates[14 + c].point_component, c);
    }
    for (int k = 9; k < 14; ++k) {
        EXPECT_EQ(schur.coordinates[k].retained_index, k - 3);
        EXPECT_EQ(schur.coordinates[k].point_component, -1);
    }

    EXPECT_EQ(pointSlotForParameterBlock(pose, layout.blocks, schur), -1);
    EXPECT_EQ(pointSlotForParameterBlock(point0, layout.blocks, schur), 0);
    EXPECT_EQ(pointSlotForParameterBlock(fixed, layout.blocks, schur), -1);
    EXPECT_EQ(pointSlotForParameterBlock(camera, layout.blocks, schur), -1);
    EXPECT_EQ(pointSlotForParameterBlock(point1, layout.blocks, schur), 1);
    EXPECT_EQ(failedCheck([&] { pointSlotForParameterBlock(5, layout.blocks, schur); })->condition,
              "static_cast<std::size_t>(block_id) < layout.size()");
}

TEST(NativeLayout, RejectsAPointWhoseTangentIsNotThree) {
    NativeProblemBuilder b;
    b.pose();
    b.pointWithTangent(4);
    const ParameterLayout layout = buildParameterBlockLayout(b.problem);
    const auto failure =
        failedCheck([&] { buildPointSchurLayout(b.problem, layout.blocks, layout.total_local_size); });
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->function, "buildPointSchurLayout");
    EXPECT_NE(failure->condition.find("block_layout.local_size == 3"), std::string::npos);
}

TEST(NativeLayout, WorkerRangesSplitFactorsContiguously) {
    struct Case {
        int factors;
        int maximum_workers;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
    };
    const std::vector<Case> cases{
        {10, 4, {{0, 2}, {2, 5}, {5, 7}, {7, 10}}},
        {3, 8, {{0, 1}, {1, 2}, {2, 3}}},
        {0, 3, {{0, 0}}},
        {5, 1, {{0, 5}}},
    };
    for (const Case& c : cases) {
        NativeProblemBuilder b;
        const ParameterBlockId pose = b.pose();
        const ParameterBlockId point = b.point();
        for (int f = 0; f < c.factors; ++f) {
            b.factor({pose, point});
        }
        const ParameterLayout layout = buildParameterBlockLayout(b.problem);
        const PointSchurLayout schur = buildPointSchurLayout(b.problem, layout.blocks, layout.total_local_size);
        const StructuredPointSchurPattern pattern =
            buildStructuredPointSchurPattern(b.problem, layout.blocks, schur, c.maximum_workers);
        ASSERT_EQ(pattern.workers.size(), c.ranges.size()) << c.factors << " on " << c.maximum_workers;
        for (std::size_t k = 0; k < c.ranges.size(); ++k) {
            EXPECT_EQ(pattern.workers[k].factor_begin, c.ranges[k].first) << c.factors << " worker " << k;
            EXPECT_EQ(pattern.workers[k].factor_end, c.ranges[k].second) << c.factors << " worker " << k;
        }
        if (c.factors == 0) {
            EXPECT_TRUE(pattern.workers[0].blocks.empty());
            EXPECT_EQ(pattern.workers[0].value_count, 0U);
        }
    }
}

// Pose p (6), camera k (5, retained), points x0 and x1, constant pose c.
// Factors: (p, x0, k), (c, x0, k), (p, x1, k). Retained rows: p 0..5,
// k 6..10.
struct HandPattern {
    NativeProblemBuilder b;
    ParameterBlockId p, x0, k, c, x1;
    ParameterLayout layout;
    PointSchurLayout schur;

    HandPattern() {
        p = b.pose();
        x0 = b.point();
        k = b.intrinsics();
        c = b.pose(true);
        x1 = b.point();
        b.factor({p, x0, k});
        b.factor({c, x0, k});
        b.factor({p, x1, k});
        layout = buildParameterBlockLayout(b.problem);
        schur = buildPointSchurLayout(b.problem, layout.blocks, layout.total_local_size);
    }
};

TEST(NativeLayout, PatternNumbersPairsByFirstOccurrenceAndMapsCouplings) {
    HandPattern h;
    const StructuredPointSchurPattern pattern = buildStructuredPointSchurPattern(h.b.problem, h.layout.blocks, h.schur, 1);
    ASSERT_EQ(pattern.workers.size(), 1U);
    const StructuredWorkerPattern& w = pattern.workers[0];

    // Offsets: p 0, x0 6, k 9, x1 14. Factor 0 (p, x0, k): (p,p) (x0,p)
    // (x0,x0) (k,p) (k,x0) (k,k); factor 1 (c, x0, k): (x0,x0) (k,x0)
    // (k,k); factor 2 (p, x1, k): (p,p) (x1,p) (x1,x1) (x1,k) (k,p) (k,k).
    const std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs{
        {0, 0}, {1, 0}, {1, 1}, {2, 0}, {2, 1}, {2, 2}, {4, 0}, {4, 4}, {4, 2}};
    ASSERT_EQ(w.blocks.size(), pairs.size());
    std::uint64_t offset = 0;
    for (std::size_t s = 0; s < pairs.size(); ++s) {
        EXPECT_EQ(w.blocks[s].lhs_id, pairs[s].first) << s;
        EXPECT_EQ(w.blocks[s].rhs_id, pairs[s].second) << s;
        EXPECT_EQ(w.blocks[s].value_offset, offset) << s;
        offset += static_cast<std::uint64_t>(h.layout.blocks[pairs[s].first].local_size *
                                             h.layout.blocks[pairs[s].second].local_size);
    }
    EXPECT_EQ(w.value_count, offset);
    EXPECT_EQ(w.factor_pair_block_slots, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 2, 4, 5, 0, 6, 7, 8, 3, 5}));

    // Both points couple with p and k: rows 0..10, no repeats although x0
    // meets k in two factors.
    EXPECT_EQ(pattern.point_coupling_offsets, (std::vector<std::uint64_t>{0, 11, 22}));
    std::vector<std::int32_t> rows;
    for (int pass = 0; pass < 2; ++pass) {
        for (std::int32_t r = 0; r < 11; ++r) {
            rows.push_back(r);
        }
    }
    EXPECT_EQ(pattern.point_coupling_retained_rows, rows);

    // Point-to-retained blocks in slot order: (x0,p) (k,x0) (x1,p) (x1,k),
    // slots 1, 4, 6 and 8.
    const std::vector<std::pair<std::size_t, std::uint64_t>> coupling_offsets{{1, 0}, {4, 6}, {6, 11}, {8, 17}};
    for (const auto& [slot, destination] : coupling_offsets) {
        EXPECT_EQ(w.blocks[slot].coupling_destination_offset, destination) << slot;
    }
    std::vector<std::uint32_t> destinations;
    for (std::uint32_t r = 0; r < 11; ++r) destinations.push_back(r);
    for (std::uint32_t r = 11; r < 17; ++r) destinations.push_back(r);
    for (std::uint32_t r = 17; r < 22; ++r) destinations.push_back(r);
    EXPECT_EQ(pattern.coupling_destination_slots, destinations);

    EXPECT_EQ(pattern.point_clique_pair_product_count, 2U * 66U);
    EXPECT_EQ(pattern.point_coupling_rows_p50, 11U);
    EXPECT_EQ(pattern.point_coupling_rows_p95, 11U);
    EXPECT_EQ(pattern.point_coupling_rows_maximum, 11U);
    EXPECT_EQ(pattern.structured_pattern_bytes,
              sizeof(StructuredWorkerPattern) + 3 * 8 + 22 * 4 + 22 * 4 + 15 * 4 + 9 * 24);
    EXPECT_EQ(pattern.structured_worker_value_bytes, w.value_count * 8U);
}

TEST(NativeLayout, CouplingRowsAreTheUnionOverWorkers) {
    HandPattern h;
    const StructuredPointSchurPattern one = buildStructuredPointSchurPattern(h.b.problem, h.layout.blocks, h.schur, 1);
    const StructuredPointSchurPattern three = buildStructuredPointSchurPattern(h.b.problem, h.layout.blocks, h.schur, 3);
    ASSERT_EQ(three.workers.size(), 3U);
    EXPECT_EQ(three.point_coupling_offsets, one.point_coupling_offsets);
    EXPECT_EQ(three.point_coupling_retained_rows, one.point_coupling_retained_rows);
    // Worker 1 holds factor (c, x0, k): slots (x0,x0) (k,x0) (k,k); its
    // coupling block maps k's coordinates to x0's rows 6..10.
    const StructuredWorkerPattern& w1 = three.workers[1];
    ASSERT_EQ(w1.blocks.size(), 3U);
    EXPECT_EQ(w1.blocks[1].lhs_id, 2U);
    EXPECT_EQ(w1.blocks[1].rhs_id, 1U);
    const std::uint64_t at = w1.blocks[1].coupling_destination_offset;
    for (std::uint32_t c = 0; c < 5; ++c) {
        EXPECT_EQ(three.coupling_destination_slots[at + c], 6U + c);
    }
}

TEST(NativeLayout, RowCountStatisticsComeFromTheHistogram) {
    // Row counts 0 (seen only by a constant pose), 6, 6 and 11 (pose and
    // camera).
    NativeProblemBuilder b;
    const ParameterBlockId fixed = b.pose(true);
    const ParameterBlockId p = b.pose();
    const ParameterBlockId k = b.intrinsics();
    const ParameterBlockId x0 = b.point();
    const ParameterBlockId x1 = b.point();
    const ParameterBlockId x2 = b.point();
    const ParameterBlockId x3 = b.point();
    b.factor({fixed, x0});
    b.factor({p, x1});
    b.factor({p, x2});
    b.factor({p, x3, k});
    const ParameterLayout layout = buildParameterBlockLayout(b.problem);
    const PointSchurLayout schur = buildPointSchurLayout(b.problem, layout.blocks, layout.total_local_size);
    const StructuredPointSchurPattern pattern = buildStructuredPointSchurPattern(b.problem, layout.blocks, schur, 2);
    // Counts 0, 6, 6, 11: p50 at rank 1 -> 6, p95 at rank floor(57/20) = 2 -> 6.
    EXPECT_EQ(pattern.point_coupling_offsets, (std::vector<std::uint64_t>{0, 0, 6, 12, 23}));
    EXPECT_EQ(pattern.point_coupling_rows_p50, 6U);
    EXPECT_EQ(pattern.point_coupling_rows_p95, 6U);
    EXPECT_EQ(pattern.point_coupling_rows_maximum, 11U);
    EXPECT_EQ(pattern.point_clique_pair_product_count, 0U + 21U + 21U + 66U);
}

TEST(NativeLayout, PatternChecksRefuseBadInput) {
    {
        NativeProblemBuilder b;
        const ParameterBlockId p = b.pose();
        const ParameterBlockId x0 = b.point();
        const ParameterBlockId x1 = b.point();
        b.factor({p, x0, x1});
        const ParameterLayout layout = buildParameterBlockLayout(b.problem);
        const PointSchurLayout schur = buildPointSchurLayout(b.problem, layout.blocks, layout.total_local_size);
        const auto failure = failedCheck([&] { buildStructuredPointSchurPattern(b.problem, layout.blocks, schur, 1); });
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->condition, "!(lhs_is_point && rhs_is_point) || block.lhs_id == block.rhs_id");
    }
    {
        HandPattern h;
        const auto failure = failedCheck([&] { buildStructuredPointSchurPattern(h.b.problem, h.layout.blocks, h.schur, 0); });
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->function, "buildStructuredPointSchurPattern");
    }
    {
        std::size_t total = 0;
        EXPECT_FALSE(failedCheck([&] { addCheckedBytes(3, 8, "values", total); }).has_value());
        EXPECT_EQ(total, 24U);
        total = SIZE_MAX - 4;
        EXPECT_TRUE(failedCheck([&] { addCheckedBytes(1, 8, "values", total); }).has_value());
        EXPECT_EQ(total, SIZE_MAX - 4);
        EXPECT_TRUE(failedCheck([&] { addCheckedBytes(1, 8, nullptr, total); }).has_value());
    }
}

TEST(NativeLayout, ConstantBlocksTakePartInNoPair) {
    NativeProblemBuilder b;
    const ParameterBlockId fixed = b.pose(true);
    const ParameterBlockId p = b.pose();
    const ParameterBlockId x = b.point(true);
    b.factor({fixed, x});
    b.factor({p});
    const ParameterLayout layout = buildParameterBlockLayout(b.problem);
    const PointSchurLayout schur = buildPointSchurLayout(b.problem, layout.blocks, layout.total_local_size);
    EXPECT_TRUE(schur.point_blocks.empty());
    const StructuredPointSchurPattern pattern = buildStructuredPointSchurPattern(b.problem, layout.blocks, schur, 2);
    EXPECT_TRUE(pattern.workers[0].factor_pair_block_slots.empty());
    EXPECT_TRUE(pattern.workers[0].blocks.empty());
    EXPECT_EQ(pattern.workers[1].factor_pair_block_slots, (std::vector<std::uint32_t>{0}));
    EXPECT_EQ(pattern.point_coupling_offsets, (std::vector<std::uint64_t>{0}));
    EXPECT_EQ(pattern.point_coupling_rows_p50, 0U);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm::ba
