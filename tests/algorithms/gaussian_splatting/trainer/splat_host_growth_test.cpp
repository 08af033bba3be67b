// Host growth of selected splats: split, clone and needle split offsets and
// scales, the composite-preserving opacity, degenerate quaternions, the
// seeded normal draws, damped moment inheritance (float and bfloat16 halves),
// list checks and the bounded headroom of reallocated moment buffers.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "algorithms/gaussian_splatting/trainer/packed_directional_sh_storage.h"
#include "algorithms/gaussian_splatting/trainer/splat_host_growth.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

// One row: mean (1, 2, 3), quaternion q, log scales l, logit, SH (0.1, 0.2, 0.3).
HostGrowthRows oneRow(std::vector<float> q, std::vector<float> l, float logit) {
    HostGrowthRows rows;
    rows.transforms = {1.0F, 2.0F, 3.0F, q[0], q[1], q[2], q[3], l[0], l[1], l[2]};
    rows.opacities = {logit};
    rows.sh = {0.1F, 0.2F, 0.3F};
    return rows;
}

TEST(SplatHostGrowth, SplitCloneAndNeedleSplitRows) {
    const float e2 = std::exp(2.0F);
    struct Case {
        const char* name;
        std::vector<float> l;
        float threshold;
        bool needle;
        std::vector<float> scales;  // new log scales for both rows
        HostGrowthCounts counts;
    };
    const Case cases[] = {
        {"threshold 0 never clones", {-3.0F, -3.0F, -3.0F}, 0.0F, false,
         {-3.3465736F, -3.3465736F, -3.3465736F}, {1U, 0U, 0U}},
        {"small splat clones", {-3.0F, -3.0F, -3.0F}, 0.1F, false, {-3.0F, -3.0F, -3.0F}, {0U, 1U, 0U}},
        {"large splat splits", {-1.0F, -3.0F, -3.0F}, 0.1F, false,
         {-1.3465736F, -3.3465736F, -3.3465736F}, {1U, 0U, 0U}},
        {"needle splits along its axis", {2.0F, 0.0F, 0.0F}, 100.0F, true, {1.6534264F, 0.0F, 0.0F}, {1U, 0U, 1U}},
        {"needle switch off clones", {2.0F, 0.0F, 0.0F}, 100.0F, false, {2.0F, 0.0F, 0.0F}, {0U, 1U, 0U}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HostGrowthRows rows = oneRow({1.0F, 0.0F, 0.0F, 0.0F}, c.l, 0.0F);
        HostGrowthSettings settings;
        settings.iteration = 500;
        settings.split_scale_threshold = c.threshold;
        settings.needle_split_enabled = c.needle;
        settings.needle_split_ratio_threshold = 5.0F;
        const std::uint32_t list[] = {0U};
        const HostGrowthCounts counts = growSplatRowsOnHost(rows, 1U, list, settings);
        EXPECT_EQ(counts.split, c.counts.split);
        EXPECT_EQ(counts.clone, c.counts.clone);
        EXPECT_EQ(counts.needle_split, c.counts.needle_split);
        ASSERT_EQ(rows.transforms.size(), 20U);
        for (int i = 0; i < 3; ++i) {
            EXPECT_FLOAT_EQ(rows.transforms[7 + i], c.scales[i]);
            EXPECT_FLOAT_EQ(rows.transforms[17 + i], c.scales[i]);
            // Parent and child sit symmetrically about the old mean.
            EXPECT_NEAR(rows.transforms[i] + rows.transforms[10 + i], 2.0F * (1.0F + i), 1e-5F);
        }
        if (c.counts.clone == 1U) {
            EXPECT_FLOAT_EQ(rows.transforms[10], 1.0F);
        }
        if (c.counts.needle_split == 1U) {
            EXPECT_NEAR(rows.transforms[10] - 1.0F, 0.70710677F * e2, 1e-5F);
            EXPECT_FLOAT_EQ(rows.transforms[11], 2.0F);
            EXPECT_FLOAT_EQ(rows.transforms[12], 3.0F);
        }
        EXPECT_EQ(std::vector<float>(rows.sh.begin() + 3, rows.sh.end()), (std::vector<float>{0.1F, 0.2F, 0.3F}));
    }
}

TEST(SplatHostGrowth, OpacityKeepsTheComposite) {
    struct Case {
        float logit;
        float expected;
    };
    const Case cases[] = {
        {0.0F, -0.8813736F},                          // alpha' = 1 - sqrt(0.5)
        {90.0F, std::log(254.00001525878906F)},       // alpha 1: clamped odds
        {-90.0F, std::log(0.003937008325010538F)},    // alpha 0: clamped odds
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logit);
        HostGrowthRows rows = oneRow({1.0F, 0.0F, 0.0F, 0.0F}, {-3.0F, -3.0F, -3.0F}, c.logit);
        const std::uint32_t list[] = {0U};
        growSplatRowsOnHost(rows, 1U, list, HostGrowthSettings{});
        EXPECT_NEAR(rows.opacities[0], c.expected, 1e-5F);
        EXPECT_EQ(rows.opacities[1], rows.opacities[0]);
    }
}

TEST(SplatHostGrowth, RotationNormalisedAndZeroQuaternionGivesNoOffset) {
    // Parent rotation stays as stored; the child gets the normalised one.
    HostGrowthRows rows = oneRow({2.0F, 0.0F, 0.0F, 0.0F}, {0.0F, 0.0F, 0.0F}, 0.0F);
    const std::uint32_t list[] = {0U};
    growSplatRowsOnHost(rows, 1U, list, HostGrowthSettings{});
    EXPECT_FLOAT_EQ(rows.transforms[3], 2.0F);
    EXPECT_FLOAT_EQ(rows.transforms[13], 1.0F);

    HostGrowthRows zero = oneRow({0.0F, 0.0F, 0.0F, 0.0F}, {0.0F, 0.0F, 0.0F}, 0.0F);
    growSplatRowsOnHost(zero, 1U, list, HostGrowthSettings{});
    for (int i = 0; i < 4; ++i) EXPECT_EQ(zero.transforms[13 + i], 0.0F);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(zero.transforms[i], 1.0F + i);
        EXPECT_EQ(zero.transforms[10 + i], 1.0F + i);
    }
}

TEST(SplatHostGrowth, SplitOffsetsFollowSeededNormalsAndRotation) {
    // Two identical parents rotated 90 degrees about z: x offsets become y.
    const float h = 0.70710677F;
    HostGrowthRows rows;
    rows.transforms = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, h, 0, 0, h, 0, 0, 0};
    rows.opacities = {0.0F, 0.0F};
    rows.sh = {0, 0, 0, 0, 0, 0};
    HostGrowthSettings settings;
    settings.iteration = 7;
    const std::uint32_t list[] = {0U, 1U};
    growSplatRowsOnHost(rows, 2U, list, settings);

    HostGrowthNormalSampler sampler(static_cast<std::uint32_t>(needleSeedForIteration(7)));
    float z[6];
    for (float& v : z) v = sampler.normal();
    for (int j = 0; j < 3; ++j) {
        EXPECT_NEAR(rows.transforms[20 + j], h * z[j], 1e-5F);  // first child, identity rotation
    }
    EXPECT_NEAR(rows.transforms[30], -h * z[4], 1e-5F);  // R_z(90): (x, y) -> (-y, x)
    EXPECT_NEAR(rows.transforms[31], h * z[3], 1e-5F);
    EXPECT_NEAR(rows.transforms[32], h * z[5], 1e-5F);
    EXPECT_EQ(needleSeedForIteration(3U), (3ULL * 2654435761ULL) ^ 42ULL);
}

TEST(SplatHostGrowth, NormalSamplerIsStandard) {
    HostGrowthNormalSampler sampler(1234U);
    double sum = 0.0, sum2 = 0.0;
    constexpr int n = 20000;
    for (int i = 0; i < n; ++i) {
        const double v = sampler.normal();
        sum += v;
        sum2 += v * v;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.03);
    EXPECT_NEAR(sum2 / n, 1.0, 0.05);
    HostGrowthNormalSampler a(5U), b(5U);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(a.normal(), b.normal());
}

TEST(SplatHostGrowth, ChildMomentsAreDampedCopies) {
    for (const float damping : {0.0F, 0.5F, 1.0F}) {
        SCOPED_TRACE(damping);
        HostGrowthMoments m;
        for (int i = 0; i < 20; ++i) {
            m.m1_transforms.push_back(static_cast<float>(i + 1));
            m.m2_transforms.push_back(static_cast<float>(2 * i + 1));
        }
        m.m1_sh = {1, 2, 3, 4, 5, 6};
        m.m2_sh = {6, 5, 4, 3, 2, 1};
        m.m1_opacity = {3.0F, 7.0F};
        m.m2_opacity = {4.0F, 8.0F};
        HostGrowthSettings settings;
        settings.child_momentum_inheritance_damping = damping;
        const std::uint32_t list[] = {1U};
        inheritChildMomentsOnHost(m, 2U, list, settings);
        ASSERT_EQ(m.m1_transforms.size(), 30U);
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(m.m1_transforms[20 + i], (11.0F + i) * damping);
            EXPECT_EQ(m.m1_transforms[10 + i], 11.0F + i);  // parent unchanged
        }
        EXPECT_EQ(m.m2_transforms[20], 21.0F * damping);
        EXPECT_EQ(std::vector<float>(m.m1_sh.begin() + 6, m.m1_sh.end()),
                  (std::vector<float>{4 * damping, 5 * damping, 6 * damping}));
        EXPECT_EQ(m.m2_sh[6], 3.0F * damping);
        EXPECT_EQ(m.m1_opacity[2], 7.0F * damping);
        EXPECT_EQ(m.m2_opacity[2], 8.0F * damping);
    }
}

TEST(SplatHostGrowth, PackedFirstMomentScalesBfloat16Halves) {
    const auto pair = [](std::uint16_t lo, std::uint16_t hi) {
        return std::bit_cast<float>(static_cast<std::uint32_t>(lo) | (static_cast<std::uint32_t>(hi) << 16));
    };
    HostGrowthMoments m;
    m.m1_transforms.assign(10, 0.0F);
    m.m2_transforms.assign(10, 0.0F);
    // 3 floats, then halves 1.0 and 3.0 (0x3f80, 0x4040), then NaN and -2.0.
    m.m1_sh = {2.0F, 4.0F, 8.0F, pair(0x3F80, 0x4040), pair(0x7FC1, 0xC000)};
    m.m2_sh = {1, 1, 1, 1, 1};
    m.m1_opacity = {0.0F};
    m.m2_opacity = {0.0F};
    HostGrowthSettings settings;
    settings.sh_lanes = 5;
    settings.packed_sh = true;
    settings.child_momentum_inheritance_damping = 0.5F;
    const std::uint32_t list[] = {0U};
    inheritChildMomentsOnHost(m, 1U, list, settings);
    EXPECT_EQ(m.m1_sh[5], 1.0F);
    EXPECT_EQ(m.m1_sh[7], 4.0F);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(m.m1_sh[8]), std::bit_cast<std::uint32_t>(pair(0x3F00, 0x3FC0)));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(m.m1_sh[9]), std::bit_cast<std::uint32_t>(pair(0x7FC0, 0xBF80)));
    EXPECT_EQ(std::bit_cast<std::uint32_t>(m.m1_sh[3]), std::bit_cast<std::uint32_t>(pair(0x3F80, 0x4040)));
}

TEST(SplatHostGrowth, RejectsListEntriesOutsideKeptRows) {
    HostGrowthRows rows = oneRow({1.0F, 0.0F, 0.0F, 0.0F}, {0.0F, 0.0F, 0.0F}, 0.0F);
    const std::uint32_t bad[] = {1U};
    EXPECT_THROW(growSplatRowsOnHost(rows, 1U, bad, HostGrowthSettings{}), base::rassert::RuntimeAssertError);
    HostGrowthMoments m;
    m.m1_transforms.assign(10, 0.0F);
    m.m2_transforms.assign(10, 0.0F);
    m.m1_sh = m.m2_sh = {0, 0, 0};
    m.m1_opacity = m.m2_opacity = {0.0F};
    EXPECT_THROW(inheritChildMomentsOnHost(m, 1U, bad, HostGrowthSettings{}), base::rassert::RuntimeAssertError);
}

TEST(SplatHostGrowth, MomentHeadroomBoundedByMaximumSplats) {
    struct Case {
        std::uint64_t n_grown, max_splats, expected;
    };
    const Case cases[] = {
        {1000U, 5000000U, 1000000U},   // headroom floor
        {800000U, 5000000U, 1600000U}, // twice the rows
        {1000U, 50000U, 50000U},       // capped at the scene's maximum
        {60000U, 50000U, 60000U},      // never below the rows it must hold
    };
    for (const Case& c : cases) {
        EXPECT_EQ(momentBufferRowsAfterGrowth(c.n_grown, c.max_splats), c.expected);
    }
    // Degree-3 SH first moments (48 floats a row) of a scene capped at
    // 500,000 splats stay within a 128 MiB storage buffer range.
    EXPECT_LE(momentBufferRowsAfterGrowth(2000U, 500000U) * 48U * sizeof(float), 134217728U);
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
