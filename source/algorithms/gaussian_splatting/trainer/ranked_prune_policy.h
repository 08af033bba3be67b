#pragma once

// Deterministic score-based prune masks: the lowest-ranked splats are pruned,
// every tie broken by stable id and then by row.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace kestrivan::algorithms::gaussian_splatting::trainer {

enum class RankedPruneScoreOrdering : std::uint32_t {
    // Scores are meant to be >= 0; NaN and negatives rank as 0, +inf as the largest float.
    Nonnegative = 0,
    // Any sign is meaningful; NaN ranks as -inf.
    Signed = 1,
};

struct RankedPruneDecision {
    std::vector<std::uint8_t> prune_mask; // one per score, 1 = prune
    std::uint32_t requested = 0;
    std::uint32_t selected = 0;
    std::uint32_t sanitized_scores = 0; // scores ranked by a substitute key
};

// Prunes round(n * ratio) rows, or n - exact_keep_count rows when a keep count
// is given; always keeps at least one row.
RankedPruneDecision makeRankedPruneDecision(std::span<const float> scores, std::span<const std::uint32_t> stable_ids,
                                            RankedPruneScoreOrdering ordering, float ratio,
                                            std::optional<std::uint32_t> exact_keep_count);

} // namespace kestrivan::algorithms::gaussian_splatting::trainer
