#pragma once

// Needle diagnostics: a needle is a splat whose largest scale is many times
// its second largest (a thin spike that renders as streaks). These pure
// functions measure one splat's shape and summarise and rank the needles of a
// whole scene for the refinement's logs and its needle split.

#include <cstdint>
#include <span>
#include <vector>

namespace kestrivan::algorithms::gaussian_splatting::trainer {

struct NeedleShape {
    std::uint32_t dominant_axis = 0;  // index 0-2 of the largest log scale
    float ratio = 1.0F;               // s1 / s2, at least 1 (+inf for non-finite scales)
    float effective_rank = 1.0F;      // exp(entropy of normalised squared scales), 1..3
};

struct NeedleDiagnosticsRow {
    std::uint32_t compact_index = 0;
    std::uint32_t gid = 0;  // stable global id when given, else the compact index
    float ratio = 1.0F;
    float effective_rank = 1.0F;
    float refine_gradient = 0.0F;
    float projected_alpha_proxy = 0.0F;
    float normalized_screen_radius = 0.0F;
};

struct NeedleDiagnosticsSummary {
    std::uint32_t rows = 0;
    std::uint32_t ratio_ge_5 = 0;
    std::uint32_t ratio_ge_8 = 0;
    std::uint32_t ratio_ge_10 = 0;
    std::uint32_t ratio_ge_20 = 0;
    std::uint32_t effective_rank_lt_1_02 = 0;
    std::uint32_t eligible = 0;
    bool has_stable_gid = false;
    float ratio_p50 = 1.0F;
    float ratio_p90 = 1.0F;
    float ratio_p95 = 1.0F;
    float ratio_p99 = 1.0F;
    float needle_error_proxy_p50 = 0.0F;
    float needle_error_proxy_p95 = 0.0F;
    float needle_error_proxy_p99 = 0.0F;
    float needle_utility_proxy_p50 = 0.0F;
    float needle_utility_proxy_p95 = 0.0F;
    float needle_utility_proxy_p99 = 0.0F;
    double utility_proxy_total = 0.0;
    double utility_proxy_needles = 0.0;
    // Every row passing all four thresholds: ratio, refine gradient, proxy
    // descending, then compact index ascending.
    std::vector<NeedleDiagnosticsRow> eligible_rows;
    // At most 10 rows with ratio >= 5: ratio descending, then compact index.
    std::vector<NeedleDiagnosticsRow> top_rows;
};

// Shape of one splat from its three log scales (single precision throughout).
NeedleShape measureNeedleShape(float log_scale_0, float log_scale_1, float log_scale_2);

// Element at floor(p (n - 1)) of the ascending sort, no interpolation;
// fallback for an empty list. Sorts `values` in place.
float needleDiagnosticsPercentile(std::vector<float>& values, double p, float fallback);

// transforms: rows x 10 floats (log scales in lanes 7-9); raw_opacities defines
// rows; stable_gid empty or one per row. Fails with a runtime check on size or
// threshold violations; non-finite data never fails.
NeedleDiagnosticsSummary summarizeNeedleDiagnostics(std::span<const float> transforms,
                                                    std::span<const float> raw_opacities,
                                                    std::span<const float> refine_gradient,
                                                    std::span<const float> visible_views,
                                                    std::span<const float> maximum_screen_radius,
                                                    std::span<const std::uint32_t> stable_gid, float ratio_threshold,
                                                    float minimum_refine_gradient, float minimum_projected_alpha,
                                                    float minimum_screen_radius);

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
