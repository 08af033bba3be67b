#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <random>
#include <tuple>
#include <vector>

#include "base/gpu/hamming_top2.h"

namespace {

using kestrivan::base::gpu::cuda_detail::boundedHammingDistance;
using kestrivan::base::gpu::cuda_detail::DeviceTop2Match;
using kestrivan::base::gpu::cuda_detail::emptyTop2;
using kestrivan::base::gpu::cuda_detail::kTop2BlockThreads;
using kestrivan::base::gpu::cuda_detail::mergeTop2;
using kestrivan::base::gpu::cuda_detail::offerTop2;

// Rows of `words` 64-bit words drawn from a few bits only, so that equal
// distances and duplicate rows are common.
std::vector<std::uint64_t> tieHeavyRows(std::size_t rows, int words, std::mt19937_64& rng) {
    std::vector<std::uint64_t> data(rows * static_cast<std::size_t>(words));
    for (std::uint64_t& word : data) {
        word = rng() & 0x0000000F000000F0ULL;
    }
    return data;
}

int fullDistance(const std::uint64_t* a, const std::uint64_t* b, int words) {
    int d = 0;
    for (int w = 0; w < words; ++w) {
        d += __builtin_popcountll(a[w] ^ b[w]);
    }
    return d;
}

struct Entry {
    int index;
    int distance;
    std::uint64_t order;
};

// Plain reference: rank every entry by (distance, order key), take the first two.
DeviceTop2Match referenceTop2(std::vector<Entry> entries) {
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return std::tie(a.distance, a.order) < std::tie(b.distance, b.order);
    });
    DeviceTop2Match top2 = emptyTop2();
    if (!entries.empty()) {
        top2.best_index = entries[0].index;
        top2.best_distance = entries[0].distance;
        top2.best_order = entries[0].order;
    }
    if (entries.size() > 1) {
        top2.second_index = entries[1].index;
        top2.second_distance = entries[1].distance;
        top2.second_order = entries[1].order;
    }
    return top2;
}

// What one block of the kernels computes: 128 threads each visit every 128th
// entry in increasing order with the early-stopping distance, then the tree
// merge in shared memory.
DeviceTop2Match simulatedBlock(const std::uint64_t* query, const std::uint64_t* train, int words,
                               const std::vector<int>& train_of_position) {
    std::vector<DeviceTop2Match> shared(kTop2BlockThreads);
    for (int thread = 0; thread < kTop2BlockThreads; ++thread) {
        DeviceTop2Match top2 = emptyTop2();
        for (std::size_t position = static_cast<std::size_t>(thread); position < train_of_position.size();
             position += kTop2BlockThreads) {
            const int row = train_of_position[position];
            if (row < 0) {
                continue;
            }
            const int distance =
                boundedHammingDistance(query, train + static_cast<std::size_t>(row) * words, words, top2.second_distance);
            if (distance < top2.second_distance) {
                offerTop2(top2, row, distance, position);
            }
        }
        shared[static_cast<std::size_t>(thread)] = top2;
    }
    for (int stride = kTop2BlockThreads / 2; stride > 0; stride /= 2) {
        for (int thread = 0; thread < stride; ++thread) {
            mergeTop2(shared[static_cast<std::size_t>(thread)], shared[static_cast<std::size_t>(thread + stride)]);
        }
    }
    return shared[0];
}

void expectSameTop2(const DeviceTop2Match& actual, const DeviceTop2Match& expected, std::size_t query) {
    EXPECT_EQ(actual.best_index, expected.best_index) << "query " << query;
    EXPECT_EQ(actual.best_distance, expected.best_distance) << "query " << query;
    EXPECT_EQ(actual.best_order, expected.best_order) << "query " << query;
    EXPECT_EQ(actual.second_index, expected.second_index) << "query " << query;
    EXPECT_EQ(actual.second_distance, expected.second_distance) << "query " << query;
    EXPECT_EQ(actual.second_order, expected.second_order) << "query " << query;
}

// Dense: the key is the train row, so ties go to the lower row. Train sets
// below, at and above one block's width.
TEST(HammingTop2Rules, DenseBlockMatchesReference) {
    std::mt19937_64 rng(11);
    for (const int words : {2, 4, 8}) {
        for (const std::size_t train_rows : {std::size_t{1}, std::size_t{2}, std::size_t{127}, std::size_t{128},
                                             std::size_t{129}, std::size_t{700}}) {
            const auto queries = tieHeavyRows(40, words, rng);
            const auto train = tieHeavyRows(train_rows, words, rng);
            std::vector<int> identity(train_rows);
            for (std::size_t j = 0; j < train_rows; ++j) {
                identity[j] = static_cast<int>(j);
            }
            for (std::size_t q = 0; q < 40; ++q) {
                const std::uint64_t* query = queries.data() + q * words;
                std::vector<Entry> entries;
                for (std::size_t j = 0; j < train_rows; ++j) {
                    entries.push_back({static_cast<int>(j), fullDistance(query, train.data() + j * words, words), j});
                }
                expectSameTop2(simulatedBlock(query, train.data(), words, identity), referenceTop2(entries), q);
            }
        }
    }
}

// Candidate lists: the key is the position, a row listed twice fills both
// places, invalid entries (here -1) are skipped.
TEST(HammingTop2Rules, CandidateBlockMatchesReference) {
    std::mt19937_64 rng(12);
    const int words = 4;
    const auto train = tieHeavyRows(60, words, rng);
    const auto queries = tieHeavyRows(30, words, rng);
    std::uniform_int_distribution<int> pick(-1, 59);
    for (std::size_t q = 0; q < 30; ++q) {
        std::vector<int> candidates(q * 11);
        for (int& candidate : candidates) {
            candidate = pick(rng);
        }
        const std::uint64_t* query = queries.data() + q * words;
        std::vector<Entry> entries;
        for (std::size_t p = 0; p < candidates.size(); ++p) {
            if (candidates[p] >= 0) {
                entries.push_back({candidates[p],
                                   fullDistance(query, train.data() + static_cast<std::size_t>(candidates[p]) * words,
                                                words),
                                   p});
            }
        }
        expectSameTop2(simulatedBlock(query, train.data(), words, candidates), referenceTop2(entries), q);
    }
}

TEST(HammingTop2Rules, DuplicateCandidateFillsBothPlaces) {
    const std::uint64_t query[2] = {0, 0};
    const std::uint64_t train[4] = {0xFF, 0, 0x1, 0};
    const DeviceTop2Match top2 = simulatedBlock(query, train, 2, {1, 1, 0});
    EXPECT_EQ(top2.best_index, 1);
    EXPECT_EQ(top2.second_index, 1);
    EXPECT_EQ(top2.best_distance, 1);
    EXPECT_EQ(top2.second_distance, 1);
    EXPECT_EQ(top2.best_order, 0U);
    EXPECT_EQ(top2.second_order, 1U);
}

TEST(HammingTop2Rules, MergeSkipsEmptyPlacesAndKeepsLowerKeyOnTies) {
    DeviceTop2Match target = emptyTop2();
    mergeTop2(target, emptyTop2());
    EXPECT_EQ(target.best_index, -1);
    EXPECT_EQ(target.second_distance, INT_MAX);

    DeviceTop2Match late = emptyTop2();
    offerTop2(late, 9, 3, 9);
    DeviceTop2Match early = emptyTop2();
    offerTop2(early, 2, 3, 2);
    mergeTop2(late, early);
    EXPECT_EQ(late.best_index, 2);
    EXPECT_EQ(late.second_index, 9);
    // Offering the best entry again does not push it into second place.
    offerTop2(late, 2, 3, 2);
    EXPECT_EQ(late.second_index, 9);
}

TEST(HammingTop2Rules, BoundedDistanceStopsAtTheBound) {
    const std::uint64_t a[4] = {~0ULL, ~0ULL, ~0ULL, ~0ULL};
    const std::uint64_t b[4] = {0, 0, 0, 0};
    EXPECT_EQ(boundedHammingDistance(a, b, 4, INT_MAX), 256);
    EXPECT_EQ(boundedHammingDistance(a, b, 4, 10), 64);
    EXPECT_EQ(boundedHammingDistance(a, a, 4, 1), 0);
}

}  // namespace

namespace {

using kestrivan::base::gpu::cuda_detail::decodePackedTop2;
using kestrivan::base::gpu::cuda_detail::kEmptyPackedTop2;
using kestrivan::base::gpu::cuda_detail::mergePackedTop2;
using kestrivan::base::gpu::cuda_detail::PackedTop2;

TEST(HammingPackedTop2, FreshWordIsEmpty) {
    const PackedTop2 pair = decodePackedTop2(kEmptyPackedTop2);
    EXPECT_EQ(pair.best_row, -1);
    EXPECT_EQ(pair.best_distance, INT_MAX);
    EXPECT_EQ(pair.second_row, -1);
    EXPECT_EQ(pair.second_distance, INT_MAX);
    // Merging nothing leaves the word as it is, so the lane need not swap.
    EXPECT_EQ(mergePackedTop2(kEmptyPackedTop2, -1, INT_MAX, -1, INT_MAX), kEmptyPackedTop2);
}

// Lanes scan 16-row tiles in any order and merge their local pairs; the word
// must end as the two best distinct rows in (distance, row) order.
TEST(HammingPackedTop2, AnyMergeOrderGivesTheReferencePair) {
    std::mt19937_64 rng(21);
    for (int trial = 0; trial < 300; ++trial) {
        const int rows = 1 + static_cast<int>(rng() % 200);
        std::vector<int> distance(static_cast<std::size_t>(rows));
        for (int& d : distance) {
            d = static_cast<int>(rng() % 12);  // small range: many ties
        }
        // Local pairs per tile, as a lane computes them in ascending rows.
        std::vector<PackedTop2> locals;
        for (int tile = 0; tile * 16 < rows; ++tile) {
            PackedTop2 local{-1, INT_MAX, -1, INT_MAX};
            for (int row = tile * 16; row < std::min(rows, tile * 16 + 16); ++row) {
                if (rng() % 4 == 0) {
                    continue;  // not a candidate of this query
                }
                const int d = distance[static_cast<std::size_t>(row)];
                if (d < local.best_distance) {
                    local = PackedTop2{row, d, local.best_row, local.best_distance};
                } else if (d < local.second_distance) {
                    local.second_row = row;
                    local.second_distance = d;
                }
            }
            locals.push_back(local);
        }
        std::vector<std::pair<int, int>> reference;
        for (const PackedTop2& local : locals) {
            for (const auto& [row, d] : {std::pair{local.best_row, local.best_distance},
                                         std::pair{local.second_row, local.second_distance}}) {
                if (row != -1) {
                    reference.emplace_back(d, row);
                }
            }
        }
        std::sort(reference.begin(), reference.end());
        std::shuffle(locals.begin(), locals.end(), rng);
        std::uint64_t word = kEmptyPackedTop2;
        for (const PackedTop2& local : locals) {
            word = mergePackedTop2(word, local.best_row, local.best_distance, local.second_row, local.second_distance);
        }
        const PackedTop2 merged = decodePackedTop2(word);
        ASSERT_EQ(merged.best_row, reference.empty() ? -1 : reference[0].second) << "trial " << trial;
        ASSERT_EQ(merged.best_distance, reference.empty() ? INT_MAX : reference[0].first) << "trial " << trial;
        ASSERT_EQ(merged.second_row, reference.size() < 2 ? -1 : reference[1].second) << "trial " << trial;
        ASSERT_EQ(merged.second_distance, reference.size() < 2 ? INT_MAX : reference[1].first) << "trial " << trial;
    }
}

// A word whose fields are out of order or repeat a row (written by a racing
// lane's stale view) is put right before the insertion.
TEST(HammingPackedTop2, StoredPairIsNormalisedFirst) {
    const auto word = [](std::uint64_t b, std::uint64_t bd, std::uint64_t s, std::uint64_t sd) {
        return b | (bd << 16U) | (s << 32U) | (sd << 48U);
    };
    PackedTop2 pair = decodePackedTop2(mergePackedTop2(word(9, 7, 4, 3), -1, INT_MAX, -1, INT_MAX));
    EXPECT_EQ(pair.best_row, 4);
    EXPECT_EQ(pair.best_distance, 3);
    EXPECT_EQ(pair.second_row, 9);
    pair = decodePackedTop2(mergePackedTop2(word(5, 2, 5, 2), 8, 6, -1, INT_MAX));
    EXPECT_EQ(pair.best_row, 5);
    EXPECT_EQ(pair.second_row, 8);
    EXPECT_EQ(pair.second_distance, 6);
}

}  // namespace
