#include "algorithms/gaussian_splatting/trainer/needle_diagnostics.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

NeedleShape measureNeedleShape(float log_scale_0, float log_scale_1, float log_scale_2) {
    const std::array<float, 3> l{log_scale_0, log_scale_1, log_scale_2};
    if (!std::isfinite(l[0]) || !std::isfinite(l[1]) || !std::isfinite(l[2])) {
        return NeedleShape{0U, std::numeric_limits<float>::infinity(), 1.0F};
    }
    std::array<std::uint32_t, 3> order{0U, 1U, 2U};
    // Stable: a tie keeps the lower axis index first.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return l[a] > l[b]; });
    const float top = l[order[0]];
    NeedleShape shape;
    shape.dominant_axis = order[0];
    // Capped so a degenerate splat still reports a finite ratio (<= e^80).
    shape.ratio = std::exp(std::min(top - l[order[1]], 80.0F));
    std::array<float, 3> w{};
    float sum = 0.0F;
    for (std::size_t i = 0; i < 3; ++i) {
        w[i] = std::exp((l[i] + l[i]) - (top + top));  // (s_i / s_max)^2
        sum += w[i];
    }
    float entropy = 0.0F;
    for (std::size_t i = 0; i < 3; ++i) {
        const float p = w[i] / sum;
        if (p > 0.0F) {
            entropy -= p * std::log(p);
        }
    }
    shape.effective_rank = std::exp(entropy);
    return shape;
}

float needleDiagnosticsPercentile(std::vector<float>& values, double p, float fallback) {
    if (values.empty()) {
        return fallback;
    }
    std::sort(values.begin(), values.end());
    const double clamped = std::clamp(p, 0.0, 1.0);
    const auto index = static_cast<std::size_t>(std::floor(clamped * static_cast<double>(values.size() - 1U)));
    return values[std::min(index, values.size() - 1U)];
}

namespace {

float opacityOfLogit(float logit) {
    if (logit <= -80.0F) {
        return 0.0F;
    }
    if (logit >= 80.0F) {
        return 1.0F;
    }
    return 1.0F / (1.0F + std::exp(-logit));
}

}  // namespace

NeedleDiagnosticsSummary summarizeNeedleDiagnostics(std::span<const float> transforms,
                                                    std::span<const float> raw_opacities,
                                                    std::span<const float> refine_gradient,
                                                    std::span<const float> visible_views,
                                                    std::span<const float> maximum_screen_radius,
                                                    std::span<const std::uint32_t> stable_gid, float ratio_threshold,
                                                    float minimum_refine_gradient, float minimum_projected_alpha,
                                                    float minimum_screen_radius) {
    const std::size_t rows = raw_opacities.size();
    RASSERT(transforms.size() == rows * 10U && refine_gradient.size() == rows && visible_views.size() == rows &&
                maximum_screen_radius.size() == rows && (stable_gid.empty() || stable_gid.size() == rows) &&
                std::isfinite(ratio_threshold) && ratio_threshold > 1.0F && std::isfinite(minimum_refine_gradient) &&
                minimum_refine_gradient >= 0.0F && std::isfinite(minimum_projected_alpha) &&
                minimum_projected_alpha >= 0.0F && std::isfinite(minimum_screen_radius) &&
                minimum_screen_radius >= 0.0F,
            transforms.size(), rows, refine_gradient.size(), visible_views.size(), maximum_screen_radius.size(),
            stable_gid.size(), ratio_threshold, minimum_refine_gradient, minimum_projected_alpha,
            minimum_screen_radius);

    NeedleDiagnosticsSummary summary;
    summary.rows = static_cast<std::uint32_t>(rows);
    summary.has_stable_gid = !stable_gid.empty();
    std::vector<float> ratios;
    std::vector<float> needle_errors;
    std::vector<float> needle_utilities;
    std::vector<NeedleDiagnosticsRow> top_candidates;
    ratios.reserve(rows);
    needle_errors.reserve(rows / 4U);
    needle_utilities.reserve(rows / 4U);
    top_candidates.reserve(std::min<std::size_t>(rows, 1024U));
    summary.eligible_rows.reserve(std::min<std::size_t>(rows, 1024U));

    constexpr float kPi = 3.1415927F;
    for (std::size_t i = 0; i < rows; ++i) {
        const NeedleShape shape =
            measureNeedleShape(transforms[i * 10U + 7U], transforms[i * 10U + 8U], transforms[i * 10U + 9U]);
        const float opacity = opacityOfLogit(raw_opacities[i]);
        float proxy = 0.0F;
        if (std::isfinite(opacity) && std::isfinite(visible_views[i]) && std::isfinite(maximum_screen_radius[i])) {
            const float r = std::clamp(maximum_screen_radius[i], 0.0F, 1.0F);
            proxy = std::clamp(opacity, 0.0F, 1.0F) * std::max(visible_views[i], 0.0F) * kPi * r * r;
        }
        ratios.push_back(std::isfinite(shape.ratio) ? shape.ratio : std::numeric_limits<float>::max());
        summary.ratio_ge_5 += shape.ratio >= 5.0F ? 1U : 0U;
        summary.ratio_ge_8 += shape.ratio >= 8.0F ? 1U : 0U;
        summary.ratio_ge_10 += shape.ratio >= 10.0F ? 1U : 0U;
        summary.ratio_ge_20 += shape.ratio >= 20.0F ? 1U : 0U;
        summary.effective_rank_lt_1_02 += shape.effective_rank < 1.02F ? 1U : 0U;
        summary.utility_proxy_total += static_cast<double>(proxy);
        if (shape.ratio >= ratio_threshold) {
            summary.utility_proxy_needles += static_cast<double>(proxy);
            if (std::isfinite(refine_gradient[i])) {
                needle_errors.push_back(refine_gradient[i]);
            }
            needle_utilities.push_back(proxy);
        }
        const auto index = static_cast<std::uint32_t>(i);
        const NeedleDiagnosticsRow entry{index,
                                         summary.has_stable_gid ? stable_gid[i] : index,
                                         shape.ratio,
                                         shape.effective_rank,
                                         refine_gradient[i],
                                         proxy,
                                         maximum_screen_radius[i]};
        if (shape.ratio >= 5.0F) {
            top_candidates.push_back(entry);
        }
        if (std::isfinite(shape.ratio) && shape.ratio >= ratio_threshold && std::isfinite(refine_gradient[i]) &&
            refine_gradient[i] >= minimum_refine_gradient && std::isfinite(proxy) &&
            proxy >= minimum_projected_alpha && std::isfinite(maximum_screen_radius[i]) &&
            maximum_screen_radius[i] >= minimum_screen_radius) {
            summary.eligible_rows.push_back(entry);
        }
    }

    summary.ratio_p50 = needleDiagnosticsPercentile(ratios, 0.5, 1.0F);
    summary.ratio_p90 = needleDiagnosticsPercentile(ratios, 0.9, 1.0F);
    summary.ratio_p95 = needleDiagnosticsPercentile(ratios, 0.95, 1.0F);
    summary.ratio_p99 = needleDiagnosticsPercentile(ratios, 0.99, 1.0F);
    summary.needle_error_proxy_p50 = needleDiagnosticsPercentile(needle_errors, 0.5, 0.0F);
    summary.needle_error_proxy_p95 = needleDiagnosticsPercentile(needle_errors, 0.95, 0.0F);
    summary.needle_error_proxy_p99 = needleDiagnosticsPercentile(needle_errors, 0.99, 0.0F);
    summary.needle_utility_proxy_p50 = needleDiagnosticsPercentile(needle_utilities, 0.5, 0.0F);
    summary.needle_utility_proxy_p95 = needleDiagnosticsPercentile(needle_utilities, 0.95, 0.0F);
    summary.needle_utility_proxy_p99 = needleDiagnosticsPercentile(needle_utilities, 0.99, 0.0F);

    // Total orders (compact index last) keep the ranking independent of sort internals.
    std::sort(summary.eligible_rows.begin(), summary.eligible_rows.end(),
              [](const NeedleDiagnosticsRow& a, const NeedleDiagnosticsRow& b) {
                  if (a.ratio != b.ratio) return a.ratio > b.ratio;
                  if (a.refine_gradient != b.refine_gradient) return a.refine_gradient > b.refine_gradient;
                  if (a.projected_alpha_proxy != b.projected_alpha_proxy)
                      return a.projected_alpha_proxy > b.projected_alpha_proxy;
                  return a.compact_index < b.compact_index;
              });
    summary.eligible = static_cast<std::uint32_t>(summary.eligible_rows.size());
    std::sort(top_candidates.begin(), top_candidates.end(),
              [](const NeedleDiagnosticsRow& a, const NeedleDiagnosticsRow& b) {
                  if (a.ratio != b.ratio) return a.ratio > b.ratio;
                  return a.compact_index < b.compact_index;
              });
    if (top_candidates.size() > 10U) {
        top_candidates.resize(10U);
    }
    summary.top_rows = std::move(top_candidates);
    return summary;
}

}  // namespace kestrivan::algorithms::gaussian_splatting::trainer
