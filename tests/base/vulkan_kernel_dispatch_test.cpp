#include "base/gpu/libgpu/vulkan/engine/vulkan_kernel.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/gpu/libgpu/work_size.h"
#include "base/rassert/rassert.h"

namespace {

using kestrivan::base::rassert::RuntimeAssertError;
using Axes = std::array<std::uint64_t, 3>;

TEST(DispatchSubdivisionTest, PiecesStayWithinTheLimitAndCoverTheLaunch) {
    struct Case {
        Axes groups;
        std::vector<avk2::DispatchPiece> pieces;
    };
    const std::vector<Case> cases = {
        {{65535, 1, 1}, {{{0, 0, 0}, {65535, 1, 1}}}},
        {{65536, 1, 1}, {{{0, 0, 0}, {32768, 1, 1}}, {{32768, 0, 0}, {32768, 1, 1}}}},
        {{131071, 1, 1},
         {{{0, 0, 0}, {43691, 1, 1}}, {{43691, 0, 0}, {43691, 1, 1}}, {{87382, 0, 0}, {43689, 1, 1}}}},
        {{140000, 1, 1},
         {{{0, 0, 0}, {46667, 1, 1}}, {{46667, 0, 0}, {46667, 1, 1}}, {{93334, 0, 0}, {46666, 1, 1}}}},
        {{200000, 1, 1},
         {{{0, 0, 0}, {50000, 1, 1}},
          {{50000, 0, 0}, {50000, 1, 1}},
          {{100000, 0, 0}, {50000, 1, 1}},
          {{150000, 0, 0}, {50000, 1, 1}}}},
        // x varies fastest.
        {{70000, 70000, 1},
         {{{0, 0, 0}, {35000, 35000, 1}},
          {{35000, 0, 0}, {35000, 35000, 1}},
          {{0, 35000, 0}, {35000, 35000, 1}},
          {{35000, 35000, 0}, {35000, 35000, 1}}}},
        {{1, 1, 65536}, {{{0, 0, 0}, {1, 1, 32768}}, {{0, 0, 32768}, {1, 1, 32768}}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.groups[0]) + "x" + std::to_string(c.groups[1]) + "x" +
                     std::to_string(c.groups[2]));
        const std::vector<avk2::DispatchPiece> pieces = avk2::subdivideDispatch(c.groups);
        ASSERT_EQ(pieces.size(), c.pieces.size());
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].base, c.pieces[i].base) << "piece " << i;
            EXPECT_EQ(pieces[i].count, c.pieces[i].count) << "piece " << i;
        }
    }
}

TEST(DispatchSubdivisionTest, ZeroGroupsAreRefused) {
    for (const Axes& groups : {Axes{0, 1, 1}, Axes{1, 0, 1}, Axes{1, 1, 0}}) {
        try {
            avk2::subdivideDispatch(groups);
            ADD_FAILURE() << "a launch without groups was split";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), "divisor > 0");
            EXPECT_EQ(error.function(), "divideRoundUp");
        }
    }
}

TEST(WorkSizeTest, OneDimensionalWorkFoldedIntoRows) {
    struct Case {
        std::size_t group_size;
        std::size_t work_size;
        std::size_t max_groups_x;
        Axes groups;
        Axes global;
    };
    const std::vector<Case> cases = {
        {256, 1000000, 65535, {3907, 1, 1}, {3907 * 256, 1, 1}},
        {256, 16776960, 65535, {65535, 1, 1}, {65535 * 256, 1, 1}},
        {256, 16776961, 65535, {65535, 2, 1}, {65535 * 256, 2, 1}},
        {8, 1000, 7, {7, 18, 1}, {56, 18, 1}},
        {64, 1, 65535, {1, 1, 1}, {64, 1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.work_size);
        const gpu::WorkSize ws = gpu::WorkSize1DTo2D(c.group_size, c.work_size, c.max_groups_x);
        EXPECT_EQ(ws.dimensions(), 2);
        EXPECT_EQ(ws.vkGroupSize(), (Axes{c.group_size, 1, 1}));
        EXPECT_EQ(ws.vkGroupCount(), c.groups);
        EXPECT_EQ(ws.vkGlobalSize(), c.global);
    }
    for (const auto& [group_size, max_groups, condition] :
         std::vector<std::tuple<std::size_t, std::size_t, std::string>>{{0, 10, "groupSizeX > 0"},
                                                                         {8, 0, "maxGroupCountX > 0"}}) {
        try {
            gpu::WorkSize1DTo2D(group_size, 100, max_groups);
            ADD_FAILURE() << condition << " was not checked";
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), condition);
            EXPECT_EQ(error.function(), "WorkSize1DTo2D");
        }
    }
    const gpu::WorkSize raw(256, 1000);
    EXPECT_EQ(raw.dimensions(), 1);
    EXPECT_EQ(raw.vkGlobalSize()[0], 1024U);
}

TEST(ResourceAccessTest, KindsAndConflicts) {
    EXPECT_EQ(avk2::toResourceAccessKind(0), avk2::ResourceAccessRead);
    EXPECT_EQ(avk2::toResourceAccessKind(1), avk2::ResourceAccessWrite);
    EXPECT_EQ(avk2::toResourceAccessKind(2), avk2::ResourceAccessReadWrite);
    EXPECT_EQ(avk2::toResourceAccessKind(3), avk2::ResourceAccessReadWrite);
    try {
        avk2::toResourceAccessKind(4);
        ADD_FAILURE() << "access 4 was mapped";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "false");
        EXPECT_EQ(error.function(), "toResourceAccessKind");
    }

    int a = 0;
    int b = 0;
    const avk2::ResourceAccess read_a{&a, avk2::ResourceAccessRead};
    const avk2::ResourceAccess write_a{&a, avk2::ResourceAccessWrite};
    const avk2::ResourceAccess read_b{&b, avk2::ResourceAccessRead};
    EXPECT_TRUE(avk2::resourceAccessesConflict({read_a}, {read_a})) << "two readers of one buffer";
    EXPECT_TRUE(avk2::resourceAccessesConflict({read_b, write_a}, {read_a}));
    EXPECT_FALSE(avk2::resourceAccessesConflict({read_a}, {read_b}));
    EXPECT_FALSE(avk2::resourceAccessesConflict({}, {read_a}));
}

}  // namespace
