#pragma once

// Plain processor reference of masked Hamming matching: each query row is
// compared with the train rows whose bucket masks meet its own; the lowest
// distance wins, ties to the lower row. The caller supplies the distance of
// (query row, train row) in one direction and of (train row, query row) in
// the other.

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "base/gpu/hamming_ratio_policy.h"

namespace matching_test {

struct MaskedTop2 {
    int best = -1;
    int best_distance = INT_MAX;
    int second_distance = INT_MAX;
    std::uint64_t candidates = 0;
};

template <typename Distance>
std::vector<MaskedTop2> maskedTop2(const std::vector<std::uint64_t>& query_masks,
                                   const std::vector<std::uint64_t>& train_masks, Distance&& distance) {
    std::vector<MaskedTop2> out(query_masks.size());
    for (std::size_t q = 0; q < out.size(); ++q) {
        std::vector<std::pair<int, int>> entries;
        for (std::size_t t = 0; t < train_masks.size(); ++t) {
            if ((query_masks[q] & train_masks[t]) != 0U) {
                entries.emplace_back(distance(q, t), static_cast<int>(t));
            }
        }
        std::sort(entries.begin(), entries.end());
        out[q].candidates = entries.size();
        if (!entries.empty()) {
            out[q].best = entries[0].second;
            out[q].best_distance = entries[0].first;
        }
        if (entries.size() > 1) {
            out[q].second_distance = entries[1].first;
        }
    }
    return out;
}

struct MaskedMatch {
    int query = 0;
    int train = 0;
    int distance = 0;
};

// Both directions' candidate count, the ratio matches and the mutual ones.
struct MaskedReference {
    std::vector<MaskedMatch> ratio;
    std::vector<MaskedMatch> mutual;
    std::uint64_t candidates = 0;
};

template <typename Forward, typename Reverse>
MaskedReference maskedReference(const std::vector<std::uint64_t>& query_masks,
                                const std::vector<std::uint64_t>& train_masks, Forward&& forward_distance,
                                Reverse&& reverse_distance, double ratio) {
    MaskedReference reference;
    const std::vector<MaskedTop2> forward = maskedTop2(query_masks, train_masks, forward_distance);
    const std::vector<MaskedTop2> reverse = maskedTop2(train_masks, query_masks, reverse_distance);
    for (const MaskedTop2& row : forward) {
        reference.candidates += row.candidates;
    }
    for (const MaskedTop2& row : reverse) {
        reference.candidates += row.candidates;
    }
    for (std::size_t q = 0; q < forward.size(); ++q) {
        const MaskedTop2& top = forward[q];
        // A row with fewer than two candidates has nothing to compare with.
        if (top.best < 0 || top.second_distance == INT_MAX ||
            !kestrivan::base::gpu::passesHammingRatioTest(top.best_distance, top.second_distance, ratio)) {
            continue;
        }
        const MaskedMatch match{static_cast<int>(q), top.best, top.best_distance};
        reference.ratio.push_back(match);
        if (reverse[static_cast<std::size_t>(top.best)].best == static_cast<int>(q)) {
            reference.mutual.push_back(match);
        }
    }
    return reference;
}

}  // namespace matching_test
