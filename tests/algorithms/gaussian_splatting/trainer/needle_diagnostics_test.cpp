// Needle shape of one splat (ratio, dominant axis with ties, entropy rank,
// non-finite scales) and the scene summary: counts, percentiles without
// interpolation, the projected alpha proxy clamps, both rankings with their
// tie-breaks, and the precondition checks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "algorithms/gaussian_splatting/trainer/needle_diagnostics.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TEST(NeedleShape, MeasuresRatioAxisAndRank) {
    struct Case {
        const char* name;
        float l0, l1, l2;
        std::uint32_t axis;
        float ratio;
        float rank;
    };
    const Case cases[] = {
        {"isotropic", 0.0F, 0.0F, 0.0F, 0U, 1.0F, 3.0F},
        {"tie keeps lower index", -3.0F, 2.0F, 2.0F, 1U, 1.0F, 0.0F},
        {"two equal axes", -40.0F, 2.0F, 2.0F, 1U, 1.0F, 2.0F},
        {"needle along z", 0.0F, 0.0F, 2.0F, 2U, std::exp(2.0F), -1.0F},
        {"capped ratio", 100.0F, 0.0F, 0.0F, 0U, std::exp(80.0F), 1.0F},
        {"nan scale", 0.0F, kNaN, 0.0F, 0U, kInf, 1.0F},
        {"infinite scale", kInf, 0.0F, 0.0F, 0U, kInf, 1.0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NeedleShape shape = measureNeedleShape(c.l0, c.l1, c.l2);
        EXPECT_EQ(shape.dominant_axis, c.axis);
        if (std::isinf(c.ratio)) {
            EXPECT_TRUE(std::isinf(shape.ratio));
        } else {
            EXPECT_FLOAT_EQ(shape.ratio, c.ratio);
            EXPECT_TRUE(std::isfinite(shape.ratio));
        }
        if (c.rank > 0.0F) {
            EXPECT_NEAR(shape.effective_rank, c.rank, 1e-5F);
        } else if (c.rank < 0.0F) {
            EXPECT_GT(shape.effective_rank, 1.0F);
            EXPECT_LT(shape.effective_rank, 2.0F);
        }
    }
}

TEST(NeedleDiagnosticsPercentile, TakesFloorIndexWithoutInterpolation) {
    struct Case {
        std::vector<float> values;
        double p;
        float expected;
    };
    const Case cases[] = {
        {{}, 0.5, 7.0F},
        {{4.0F, 1.0F, 3.0F, 2.0F}, 0.5, 2.0F},   // floor(1.5) = 1
        {{4.0F, 1.0F, 3.0F, 2.0F}, 0.99, 3.0F},  // floor(2.97) = 2
        {{4.0F, 1.0F, 3.0F, 2.0F}, 1.0, 4.0F},
        {{4.0F, 1.0F, 3.0F, 2.0F}, 2.0, 4.0F},   // p clamped
        {{4.0F, 1.0F, 3.0F, 2.0F}, -1.0, 1.0F},
    };
    for (Case c : cases) {
        EXPECT_EQ(needleDiagnosticsPercentile(c.values, c.p, 7.0F), c.expected);
    }
}

// Rows built from log scales (l, 0, 0) so the ratio is exp(l).
struct Scene {
    std::vector<float> transforms, opacities, gradient, views, radius;
    void add(float l0, float logit, float grad, float visible, float r, float l1 = 0.0F) {
        for (int k = 0; k < 7; ++k) transforms.push_back(0.0F);
        transforms.push_back(l0);
        transforms.push_back(l1);
        transforms.push_back(0.0F);
        opacities.push_back(logit);
        gradient.push_back(grad);
        views.push_back(visible);
        radius.push_back(r);
    }
    NeedleDiagnosticsSummary summarize(float threshold = 5.0F, float min_grad = 0.0F, float min_alpha = 0.0F,
                                       float min_radius = 0.0F, std::vector<std::uint32_t> gids = {}) const {
        return summarizeNeedleDiagnostics(transforms, opacities, gradient, views, radius, gids, threshold, min_grad,
                                          min_alpha, min_radius);
    }
};

TEST(NeedleDiagnosticsSummary, NoRowsGivesFallbacks) {
    const NeedleDiagnosticsSummary s = Scene{}.summarize();
    EXPECT_EQ(s.rows, 0U);
    EXPECT_EQ(s.ratio_ge_5 + s.ratio_ge_20 + s.effective_rank_lt_1_02 + s.eligible, 0U);
    EXPECT_EQ(s.ratio_p50, 1.0F);
    EXPECT_EQ(s.ratio_p99, 1.0F);
    EXPECT_EQ(s.needle_error_proxy_p50, 0.0F);
    EXPECT_EQ(s.needle_utility_proxy_p99, 0.0F);
    EXPECT_EQ(s.utility_proxy_total, 0.0);
    EXPECT_TRUE(s.eligible_rows.empty());
    EXPECT_TRUE(s.top_rows.empty());
    EXPECT_FALSE(s.has_stable_gid);
}

TEST(NeedleDiagnosticsSummary, ProjectedAlphaProxyClamps) {
    constexpr float kPi = 3.1415927F;
    struct Case {
        const char* name;
        float logit, views, radius, expected;
    };
    const Case cases[] = {
        {"logit -80 is transparent", -80.0F, 3.0F, 0.5F, 0.0F},
        {"logit 80 is opaque", 80.0F, 2.0F, 0.5F, 1.0F * 2.0F * kPi * 0.5F * 0.5F},
        {"logit 0 is half", 0.0F, 1.0F, 0.5F, 0.5F * 1.0F * kPi * 0.5F * 0.5F},
        {"radius above 1 counts as 1", 80.0F, 1.0F, 3.0F, kPi},
        {"negative views count as 0", 80.0F, -2.0F, 0.5F, 0.0F},
        {"nan logit", kNaN, 2.0F, 0.5F, 0.0F},
        {"nan views", 80.0F, kNaN, 0.5F, 0.0F},
        {"infinite radius", 80.0F, 1.0F, kInf, 0.0F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.add(2.0F, c.logit, 1.0F, c.views, c.radius);
        const NeedleDiagnosticsSummary s = scene.summarize();
        ASSERT_EQ(s.top_rows.size(), 1U);
        EXPECT_FLOAT_EQ(s.top_rows[0].projected_alpha_proxy, c.expected);
        EXPECT_DOUBLE_EQ(s.utility_proxy_total, static_cast<double>(s.top_rows[0].projected_alpha_proxy));
        EXPECT_DOUBLE_EQ(s.utility_proxy_needles, s.utility_proxy_total);
    }
}

TEST(NeedleDiagnosticsSummary, CountsPercentilesAndNonFiniteScales) {
    Scene scene;
    scene.add(0.0F, 80.0F, 0.1F, 1.0F, 0.2F);                 // ratio 1
    scene.add(std::log(6.0F), 80.0F, 0.4F, 1.0F, 0.2F);       // ratio 6
    scene.add(std::log(9.0F), 80.0F, kNaN, 1.0F, 0.2F);       // ratio 9, NaN gradient
    scene.add(std::log(25.0F), 80.0F, 0.3F, 1.0F, 0.2F);      // ratio 25
    scene.add(kNaN, 80.0F, 0.9F, 1.0F, 0.2F);                 // non-finite: ratio +inf
    const NeedleDiagnosticsSummary s = scene.summarize(8.0F);
    EXPECT_EQ(s.rows, 5U);
    EXPECT_EQ(s.ratio_ge_5, 4U);
    EXPECT_EQ(s.ratio_ge_8, 3U);
    EXPECT_EQ(s.ratio_ge_10, 2U);
    EXPECT_EQ(s.ratio_ge_20, 2U);
    // Ratio 25 with two equal small axes has rank about 1.024; only the NaN row is below 1.02.
    EXPECT_EQ(s.effective_rank_lt_1_02, 1U);
    // Ratios sorted: 1, 6, 9, 25, FLT_MAX (the non-finite row); p50 -> index 2, p90 -> index 3.
    EXPECT_NEAR(s.ratio_p50, 9.0F, 1e-4F);
    EXPECT_NEAR(s.ratio_p90, 25.0F, 1e-3F);
    EXPECT_NEAR(s.ratio_p99, 25.0F, 1e-3F);  // floor(0.99 * 4) = 3: no interpolation towards the last
    // Needle rows (ratio >= 8): 9 (NaN gradient skipped), 25, inf -> errors {0.3, 0.9}.
    EXPECT_FLOAT_EQ(s.needle_error_proxy_p50, 0.3F);
    EXPECT_FLOAT_EQ(s.needle_error_proxy_p99, 0.3F);
    // The non-finite row is first among the top rows and never eligible.
    ASSERT_EQ(s.top_rows.size(), 4U);
    EXPECT_EQ(s.top_rows[0].compact_index, 4U);
    EXPECT_EQ(s.top_rows[1].compact_index, 3U);
    EXPECT_EQ(s.top_rows[3].compact_index, 1U);
    ASSERT_EQ(s.eligible, 1U);
    EXPECT_EQ(s.eligible_rows[0].compact_index, 3U);
}

TEST(NeedleDiagnosticsSummary, EligibilityThresholds) {
    struct Case {
        const char* name;
        float grad, logit, radius;
        bool eligible;
    };
    const Case cases[] = {
        {"passes all", 0.5F, 80.0F, 0.5F, true},
        {"gradient too small", 0.05F, 80.0F, 0.5F, false},
        {"nan gradient", kNaN, 80.0F, 0.5F, false},
        {"alpha proxy too small", 0.5F, -80.0F, 0.5F, false},
        {"radius too small", 0.5F, 80.0F, 0.05F, false},
        {"nan radius", 0.5F, 80.0F, kNaN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        scene.add(3.0F, c.logit, c.grad, 1.0F, c.radius);
        const NeedleDiagnosticsSummary s = scene.summarize(5.0F, 0.1F, 0.01F, 0.1F);
        EXPECT_EQ(s.eligible, c.eligible ? 1U : 0U);
    }
}

TEST(NeedleDiagnosticsSummary, RankingTieBreaksAndTopLimit) {
    Scene scene;
    for (int i = 0; i < 12; ++i) {
        scene.add(std::log(6.0F), 80.0F, 0.5F, 1.0F, 0.5F);
    }
    // Equal ratio: larger gradient first; equal gradient and proxy: lower index first.
    scene.gradient[7] = 0.9F;
    scene.opacities[9] = 0.0F;  // smaller proxy, same gradient
    const NeedleDiagnosticsSummary s = scene.summarize(5.0F, 0.0F, 0.0F, 0.0F, {100, 101, 102, 103, 104, 105, 106,
                                                                                  107, 108, 109, 110, 111});
    ASSERT_EQ(s.top_rows.size(), 10U);
    for (std::uint32_t i = 0; i < 10U; ++i) {
        EXPECT_EQ(s.top_rows[i].compact_index, i);
        EXPECT_EQ(s.top_rows[i].gid, 100U + i);
    }
    EXPECT_TRUE(s.has_stable_gid);
    ASSERT_EQ(s.eligible_rows.size(), 12U);
    EXPECT_EQ(s.eligible_rows[0].compact_index, 7U);
    EXPECT_EQ(s.eligible_rows[1].compact_index, 0U);
    EXPECT_EQ(s.eligible_rows[10].compact_index, 11U);
    EXPECT_EQ(s.eligible_rows[11].compact_index, 9U);
}

TEST(NeedleDiagnosticsSummary, RejectsBadSizesAndThresholds) {
    Scene scene;
    scene.add(1.0F, 0.0F, 0.0F, 1.0F, 0.1F);
    Scene short_gradient = scene;
    short_gradient.gradient.clear();
    Scene long_transforms = scene;
    long_transforms.transforms.push_back(0.0F);
    EXPECT_THROW(short_gradient.summarize(), base::rassert::RuntimeAssertError);
    EXPECT_THROW(long_transforms.summarize(), base::rassert::RuntimeAssertError);
    EXPECT_THROW(scene.summarize(5.0F, 0.0F, 0.0F, 0.0F, {1U, 2U}), base::rassert::RuntimeAssertError);
    for (const float threshold : {1.0F, kNaN, kInf}) {
        EXPECT_THROW(scene.summarize(threshold), base::rassert::RuntimeAssertError);
    }
    EXPECT_THROW(scene.summarize(5.0F, -1.0F), base::rassert::RuntimeAssertError);
    EXPECT_THROW(scene.summarize(5.0F, 0.0F, kNaN), base::rassert::RuntimeAssertError);
    EXPECT_THROW(scene.summarize(5.0F, 0.0F, 0.0F, -0.5F), base::rassert::RuntimeAssertError);
}

}  // namespace
}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
