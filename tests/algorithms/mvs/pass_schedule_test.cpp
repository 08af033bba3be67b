// Pass schedules: the chunks of the split schedules, the neighbour pass
// sequence and the kernel variant selection.

#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "algorithms/mvs/cumvs/internal/kernel_specialization.h"
#include "algorithms/mvs/cumvs/internal/neighbor_schedule.h"
#include "algorithms/mvs/cumvs/internal/split_schedule.h"
#include "support/runtime_check_condition.h"

namespace {

namespace internal = kestrivan::algorithms::mvs::cumvs::internal;
using kestrivan::algorithms::mvs::cumvs::DepthKernelSchedule;
using kestrivan::algorithms::mvs::cumvs::DepthMemoryPlan;
using kestrivan::test_support::failedCondition;

DepthMemoryPlan planOf(std::uint64_t width, std::uint64_t height, std::uint64_t chunk_rows, std::uint64_t stride) {
    DepthMemoryPlan plan;
    plan.maximum_width = width;
    plan.maximum_height = height;
    plan.maximum_pixels = width * height;
    plan.split_chunk_rows = chunk_rows;
    plan.split_stride = stride;
    plan.split_offset = (width * height + 15) / 16 * 16;
    return plan;
}

std::vector<std::tuple<std::uint32_t, std::uint32_t>> chunks(const DepthMemoryPlan& plan, std::int32_t width,
                                                             std::int32_t height, std::uint32_t color = 0) {
    std::vector<std::tuple<std::uint32_t, std::uint32_t>> out;
    const internal::KernelParams p{width, height, 2, 0, 1.0F, 2.0F, 0};
    internal::forEachSplitChunk(plan, p, color, [&](const internal::SplitDispatch& q) {
        EXPECT_EQ(q.color, color);
        EXPECT_EQ(q.offset, plan.split_offset);
        EXPECT_EQ(q.stride, plan.split_stride);
        out.emplace_back(q.first_row, q.rows);
    });
    return out;
}

TEST(SplitSchedule, ChunksCoverEveryRowOnce) {
    using Chunks = std::vector<std::tuple<std::uint32_t, std::uint32_t>>;
    EXPECT_EQ(chunks(planOf(40, 100, 64, 1280), 40, 100), (Chunks{{0, 64}, {64, 36}}));
    EXPECT_EQ(chunks(planOf(40, 64, 64, 1280), 40, 64, 1), (Chunks{{0, 64}}));
    EXPECT_EQ(chunks(planOf(1, 3, 1, 16), 1, 3), (Chunks{{0, 1}, {1, 1}, {2, 1}}));
    // Width 101 and 64 rows need 51 x 64 = 3264 slots.
    EXPECT_EQ(chunks(planOf(101, 64, 64, 3264), 101, 64).size(), 1U);
    EXPECT_EQ(failedCondition([] { chunks(planOf(101, 64, 64, 3248), 101, 64); }),
              "std::size_t((p.width + 1) / 2) * rows <= plan.split_stride");
    const std::string first =
        "color <= 1 && p.width > 0 && p.height > 0 && plan.split_chunk_rows > 0 && plan.split_chunk_rows <= "
        "plan.maximum_height && std::size_t(p.width) <= plan.maximum_width && std::size_t(p.height) <= "
        "plan.maximum_height";
    EXPECT_EQ(failedCondition([] { chunks(planOf(40, 100, 64, 1280), 40, 100, 2); }), first);
    EXPECT_EQ(failedCondition([] { chunks(planOf(40, 100, 0, 1280), 40, 100); }), first);
    EXPECT_EQ(failedCondition([] { chunks(planOf(40, 100, 64, 1280), 41, 100); }), first);
    EXPECT_EQ(failedCondition([] { chunks(planOf(40, 100, 64, 1280), 40, 101); }), first);
    EXPECT_STREQ(internal::kernelScheduleName(DepthKernelSchedule::SplitSingleSource), "split_single_source");
    EXPECT_STREQ(internal::kernelScheduleName(DepthKernelSchedule::Monolithic), "monolithic");
    EXPECT_STREQ(internal::kernelScheduleName(DepthKernelSchedule::SplitPhotoGeometry), "split_photo_geometry");
}

std::string neighborPasses(std::int32_t views, std::int32_t geometric, internal::NeighborMode mode) {
    const internal::KernelParams p{8, 8, views, geometric, 1.0F, 2.0F, 0};
    const internal::SplitDispatch q{16, 8, 1, 64, 32};
    std::string out;
    const auto record = [&](char kind) {
        return [&out, kind, q](const internal::NeighborDispatch& d) {
            EXPECT_EQ(d.first_row, q.first_row);
            EXPECT_EQ(d.rows, q.rows);
            EXPECT_EQ(d.color, q.color);
            EXPECT_EQ(d.offset, q.offset);
            EXPECT_EQ(d.stride, q.stride);
            out += kind + std::to_string(d.source) + std::to_string(d.phase) + " ";
        };
    };
    internal::forEachNeighborPass(q, p, mode, record('P'), record('h'), record('g'), record('F'));
    return out;
}

TEST(NeighborSchedule, PassesRunSourceBySourceInPhaseOrder) {
    // kind, source, phase.
    EXPECT_EQ(neighborPasses(4, 0, internal::NeighborMode::Initial), "P00 h00 h10 h20 F00 ");
    EXPECT_EQ(neighborPasses(4, 1, internal::NeighborMode::Propagation),
              "P01 h01 h11 h21 g01 g11 g21 F01 h02 h12 h22 g02 g12 g22 F02 ");
    EXPECT_EQ(neighborPasses(2, 1, internal::NeighborMode::Initial), "P00 h00 g00 F00 ");
    for (const std::int32_t views : {1, 22}) {
        EXPECT_EQ(failedCondition([&] { neighborPasses(views, 0, internal::NeighborMode::Initial); }),
                  "p.views >= 2 && p.views <= kKernelMaximumViews");
    }
}

TEST(KernelVariants, IndexNamesAndVisits) {
    EXPECT_EQ(internal::selectKernelVariant(0U, 0U), 0);
    EXPECT_EQ(internal::selectKernelVariant(0U, 1U), 1);
    EXPECT_EQ(internal::selectKernelVariant(1U, 0U), 2);
    EXPECT_EQ(internal::selectKernelVariant(1U, 1U), 3);
    EXPECT_STREQ(internal::kKernelVariantNames[3], "native_geometry");
    EXPECT_EQ(failedCondition([] { internal::selectKernelVariant(2U, 0U); }),
              "native<=1 && (geometric==0 || geometric==1)");
    EXPECT_EQ(failedCondition([] { internal::selectKernelVariant(0U, 2U); }),
              "native<=1 && (geometric==0 || geometric==1)");
    for (int index = 0; index < 4; ++index) {
        const int seen = internal::visitKernelVariant(
            index, [](auto native, auto geometric) { return 2 * int(decltype(native)::value) + int(decltype(geometric)::value); });
        EXPECT_EQ(seen, index);
    }
    try {
        internal::visitKernelVariant(4, [](auto, auto) { return 0; });
        ADD_FAILURE() << "index 4 was visited";
    } catch (const kestrivan::base::rassert::RuntimeAssertError& error) {
        EXPECT_EQ(std::string(error.condition()), "false");
        EXPECT_EQ(error.line(), 46);
        EXPECT_EQ(error.function(), "visitKernelVariant");
        EXPECT_EQ(error.message(), "invalid CUMVS kernel specialization");
    }
}

}  // namespace
