#include "algorithms/gaussian_splatting/trainer/ranked_prune_policy.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::gaussian_splatting::trainer {

namespace {

// The key a score is ranked by; sanitised so that the comparison is a strict
// total order even with NaN in the input.
float rankKey(float s, RankedPruneScoreOrdering ordering) noexcept {
    if (ordering == RankedPruneScoreOrdering::Signed) {
        return std::isnan(s) ? -std::numeric_limits<float>::infinity() : s;
    }
    if (std::isnan(s) || s < 0.0F) {
        return 0.0F;
    }
    if (std::isinf(s)) {
        return std::numeric_limits<float>::max();
    }
    return s;
}

bool sanitized(float s, RankedPruneScoreOrdering ordering) noexcept {
    if (!std::isfinite(s)) {
        return true;
    }
    return ordering == RankedPruneScoreOrdering::Nonnegative && s < 0.0F;
}

} // namespace

RankedPruneDecision makeRankedPruneDecision(std::span<const float> scores, std::span<const std::uint32_t> stable_ids,
                                            RankedPruneScoreOrdering ordering, float ratio,
                                            std::optional<std::uint32_t> exact_keep_count) {
    RASSERT(!scores.empty() && std::isfinite(ratio) && ratio >= 0.0F && ratio < 1.0F &&
                (stable_ids.empty() || stable_ids.size() == scores.size()) &&
                (!exact_keep_count.has_value() || (*exact_keep_count > 0U && *exact_keep_count < scores.size())) &&
                scores.size() <= std::numeric_limits<std::uint32_t>::max() &&
                (ordering == RankedPruneScoreOrdering::Nonnegative || ordering == RankedPruneScoreOrdering::Signed),
            scores.size(), ratio, stable_ids.size(), static_cast<std::uint32_t>(ordering),
            exact_keep_count.value_or(0U));

    const auto n = static_cast<std::uint32_t>(scores.size());
    std::uint64_t requested = 0;
    if (exact_keep_count.has_value()) {
        requested = n - *exact_keep_count;
    } else {
        requested = static_cast<std::uint64_t>(std::llround(static_cast<long double>(n) * ratio));
    }
    RankedPruneDecision result;
    result.requested = static_cast<std::uint32_t>(std::min<std::uint64_t>(requested, n - 1U));
    result.prune_mask.assign(n, 0U);
    result.sanitized_scores = static_cast<std::uint32_t>(
        std::count_if(scores.begin(), scores.end(), [ordering](float s) { return sanitized(s, ordering); }));

    std::vector<std::uint32_t> order(n);
    std::iota(order.begin(), order.end(), 0U);
    const bool has_ids = !stable_ids.empty();
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        const float ka = rankKey(scores[a], ordering);
        const float kb = rankKey(scores[b], ordering);
        if (ka != kb) {
            return ka < kb;
        }
        if (has_ids && stable_ids[a] != stable_ids[b]) {
            return stable_ids[a] < stable_ids[b];
        }
        return a < b;
    });
    for (std::uint32_t i = 0; i < result.requested; ++i) {
        const std::uint32_t index = order[i];
        RASSERT(index < result.prune_mask.size(), index, result.prune_mask.size());
        result.prune_mask[index] = 1U;
    }
    result.selected = static_cast<std::uint32_t>(std::count(result.prune_mask.begin(), result.prune_mask.end(), 1U));
    RASSERT(result.selected == result.requested && result.selected < scores.size(), result.selected, result.requested,
            scores.size());
    return result;
}

} // namespace kestrivan::algorithms::gaussian_splatting::trainer
