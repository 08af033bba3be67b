#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <utility>
#include <vector>

#include "base/gpu/hamming_guided_records.h"
#include "base/gpu/hamming_guided_tile_rules.h"

namespace {

using namespace kestrivan::base::gpu;
using namespace kestrivan::base::gpu::cuda_detail;

CudaGuidedHammingPrediction prediction(float x, float y, float radius, float angle = 0.0F, float min_scale = 0.0F,
                                       float max_scale = 100.0F) {
    return CudaGuidedHammingPrediction{x, y, radius, angle, min_scale, max_scale};
}

TEST(GuidedCandidateRule, Cases) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* name;
        CudaGuidedHammingPrediction p;
        CudaKeypoint k;
        float tolerance;
        bool candidate;
    } cases[] = {
        {"inside", prediction(10, 10, 5), {12, 13, 1, 0}, 30, true},
        {"on the circle", prediction(0, 0, 5), {3, 4, 1, 0}, 30, true},
        {"just outside", prediction(0, 0, 5), {3, 4.01F, 1, 0}, 30, false},
        {"radius 0 on the point", prediction(7, 7, 0), {7, 7, 1, 0}, 30, false},
        {"negative radius", prediction(7, 7, -1), {7, 7, 1, 0}, 30, false},
        {"NaN radius", prediction(7, 7, nan), {7, 7, 1, 0}, 30, false},
        {"NaN position", prediction(7, 7, 5), {nan, 7, 1, 0}, 30, false},
        {"scale at min", prediction(0, 0, 5, 0, 2, 4), {0, 0, 2, 0}, 30, true},
        {"scale at max", prediction(0, 0, 5, 0, 2, 4), {0, 0, 4, 0}, 30, true},
        {"scale below", prediction(0, 0, 5, 0, 2, 4), {0, 0, 1.99F, 0}, 30, false},
        {"scale above", prediction(0, 0, 5, 0, 2, 4), {0, 0, 4.01F, 0}, 30, false},
        {"wrap 350 vs 10", prediction(0, 0, 5, 10), {0, 0, 1, 350}, 30, true},
        {"wrap 10 vs 350", prediction(0, 0, 5, 350), {0, 0, 1, 10}, 20, true},
        {"wrap beyond tolerance", prediction(0, 0, 5, 10), {0, 0, 1, 350}, 19.5F, false},
        {"angle exactly at tolerance", prediction(0, 0, 5, 0), {0, 0, 1, 30}, 30, true},
        {"opposite", prediction(0, 0, 5, 0), {0, 0, 1, 180}, 179, false},
        {"far multiple turns", prediction(0, 0, 5, 5), {0, 0, 1, 7205}, 1, true},
        // 360 * 2^26: the literal loops would never end here (adding 360 rounds back).
        {"huge angle", prediction(0, 0, 5, 0), {0, 0, 1, 24159191040.0F}, 1, true},
        {"infinite angle", prediction(0, 0, 5, 0), {0, 0, 1, inf}, 180, false},
        {"NaN angle", prediction(0, 0, 5, 0), {0, 0, 1, nan}, 180, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isGuidedCandidate(c.p, c.k, c.tolerance), c.candidate) << c.name;
    }
}

// The literal rule (add 360 while <= -180, subtract while > 180) wherever it
// ends quickly; the wrap must agree exactly.
float literalWrap(float a) {
    while (a <= -180.0F) {
        a += 360.0F;
    }
    while (a > 180.0F) {
        a -= 360.0F;
    }
    return a;
}

TEST(GuidedCandidateRule, AngleWrapEqualsTheLiteralLoops) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> wide(-200000.0F, 200000.0F);
    std::uniform_real_distribution<float> narrow(-1080.0F, 1080.0F);
    for (int i = 0; i < 20000; ++i) {
        const float a = (i % 2 == 0) ? wide(rng) : narrow(rng);
        const float wrapped = wrapGuidedAngleDifference(a);
        ASSERT_EQ(wrapped, literalWrap(a)) << a;
        ASSERT_GT(wrapped, -180.0F);
        ASSERT_LE(wrapped, 180.0F);
    }
    for (const float a : {-180.0F, 180.0F, 540.0F, -540.0F, 360.0F, 0.0F, -0.0F}) {
        EXPECT_EQ(wrapGuidedAngleDifference(a), literalWrap(a)) << a;
    }
}

// Plain reference of one query: all candidates sorted by (distance, row).
struct Reference {
    Top2Match top2;
    std::uint32_t count = 0;
};

struct Fixture {
    int words = 8;
    std::vector<std::uint32_t> query_words;
    std::vector<std::uint32_t> train_words;
    std::vector<CudaGuidedHammingPrediction> predictions;
    std::vector<CudaKeypoint> keypoints;
    float tolerance = 40.0F;

    std::size_t queries() const { return predictions.size(); }
    std::size_t trains() const { return keypoints.size(); }
    std::int32_t distance(std::size_t q, std::size_t t) const {
        return guidedHammingDistance(query_words.data() + q * words, train_words.data() + t * words, words);
    }
};

// Descriptors with few distinct values, so equal distances are common.
Fixture makeFixture(std::size_t queries, std::size_t trains, std::mt19937& rng) {
    Fixture f;
    std::uniform_real_distribution<float> position(0.0F, 200.0F);
    std::uniform_real_distribution<float> angle(0.0F, 360.0F);
    for (std::size_t i = 0; i < queries * f.words; ++i) {
        f.query_words.push_back(rng() % 4U == 0 ? 0xFFU : static_cast<std::uint32_t>(rng() & 0x0F0FU));
    }
    for (std::size_t i = 0; i < trains * f.words; ++i) {
        f.train_words.push_back(rng() % 4U == 0 ? 0xFFU : static_cast<std::uint32_t>(rng() & 0x0F0FU));
    }
    for (std::size_t t = 0; t < trains; ++t) {
        f.keypoints.push_back({position(rng), position(rng), 1.0F + static_cast<float>(rng() % 4U), angle(rng)});
    }
    for (std::size_t q = 0; q < queries; ++q) {
        const float radius = (q % 9 == 0) ? 0.0F : 5.0F + static_cast<float>(rng() % 40U);
        f.predictions.push_back({position(rng), position(rng), radius, angle(rng), 1.5F, 4.0F});
    }
    return f;
}

std::vector<Reference> reference(const Fixture& f) {
    std::vector<Reference> out(f.queries());
    for (std::size_t q = 0; q < f.queries(); ++q) {
        std::vector<std::pair<std::int32_t, std::int32_t>> entries;
        for (std::size_t t = 0; t < f.trains(); ++t) {
            if (isGuidedCandidate(f.predictions[q], f.keypoints[t], f.tolerance)) {
                entries.emplace_back(f.distance(q, t), static_cast<std::int32_t>(t));
            }
        }
        std::sort(entries.begin(), entries.end());
        out[q].count = static_cast<std::uint32_t>(entries.size());
        if (!entries.empty()) {
            out[q].top2.best_index = entries[0].second;
            out[q].top2.best_distance = entries[0].first;
        }
        if (entries.size() > 1) {
            out[q].top2.second_distance = entries[1].first;
        }
    }
    return out;
}

// The two kernels of one pass replayed on the host through the shared rules:
// the collect decision per (query block, train tile), then every listed tile
// scanned by 16 lanes and merged into packed words, in the given tile order.
std::vector<Reference> emulatePass(const Fixture& f, std::mt19937& rng) {
    const std::vector<GuidedTrainTileAabb> bounds = buildTrainTileBounds(f.keypoints.data(), f.trains());
    const std::size_t query_tiles = (f.queries() + 15) / 16;
    std::vector<GuidedActiveTile> active;
    for (std::size_t b = 0; b < query_tiles; ++b) {
        for (std::size_t tile = 0; tile < bounds.size(); ++tile) {
            const std::uint32_t rows = static_cast<std::uint32_t>(std::min<std::size_t>(16, f.trains() - 16 * tile));
            bool listed = false;
            for (std::size_t lane = 0; lane < 16; ++lane) {
                const std::size_t q = 16 * b + lane;
                const float r2 = q < f.queries() ? guidedCollectRadiusSquared(f.predictions[q]) : -1.0F;
                const float x = q < f.queries() ? f.predictions[q].x : 0.0F;
                const float y = q < f.queries() ? f.predictions[q].y : 0.0F;
                listed = listed || guidedLaneReachesTile(bounds[tile], f.keypoints.data() + 16 * tile, rows, x, y, r2);
            }
            if (listed) {
                active.push_back({static_cast<std::uint32_t>(b), static_cast<std::uint32_t>(tile)});
            }
        }
    }
    std::shuffle(active.begin(), active.end(), rng);
    std::vector<std::uint64_t> packed(f.queries(), kEmptyPackedTop2);
    std::vector<std::uint32_t> counts(f.queries(), 0);
    for (const GuidedActiveTile& tile : active) {
        for (std::size_t lane = 0; lane < 16; ++lane) {
            const std::size_t q = 16 * tile.query_tile + lane;
            if (q >= f.queries()) {
                continue;
            }
            GuidedLocalPair local = emptyGuidedLocalPair();
            for (std::uint32_t j = 0; j < 16; ++j) {
                const std::size_t t = 16 * tile.train_tile + j;
                if (t >= f.trains()) {
                    break;
                }
                if (isGuidedCandidate(f.predictions[q], f.keypoints[t], f.tolerance)) {
                    counts[q] += 1;
                    offerGuidedLocal(local, static_cast<std::int32_t>(t), f.distance(q, t));
                }
            }
            if (local.best_row != -1) {
                packed[q] = mergePackedTop2(packed[q], local.best_row, local.best_distance, local.second_row,
                                            local.second_distance);
            }
        }
    }
    std::vector<Reference> out(f.queries());
    for (std::size_t q = 0; q < f.queries(); ++q) {
        out[q].top2 = decodeGuidedTop2(packed[q]);
        out[q].count = counts[q];
    }
    return out;
}

void expectSame(const std::vector<Reference>& got, const std::vector<Reference>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t q = 0; q < got.size(); ++q) {
        ASSERT_EQ(got[q].top2.best_index, want[q].top2.best_index) << "query " << q;
        ASSERT_EQ(got[q].top2.best_distance, want[q].top2.best_distance) << "query " << q;
        ASSERT_EQ(got[q].top2.second_distance, want[q].top2.second_distance) << "query " << q;
        ASSERT_EQ(got[q].count, want[q].count) << "query " << q;
    }
}

TEST(GuidedTilePass, TilesInAnyOrderGiveTheReferenceTop2) {
    std::mt19937 rng(3);
    const struct {
        std::size_t queries;
        std::size_t trains;
    } sizes[] = {{1, 1}, {17, 15}, {40, 33}, {300, 500}};
    for (const auto& size : sizes) {
        const Fixture f = makeFixture(size.queries, size.trains, rng);
        const std::vector<Reference> want = reference(f);
        std::size_t with_two = 0;
        for (const Reference& r : want) {
            with_two += r.count >= 2 ? 1U : 0U;
        }
        if (size.queries >= 300) {
            EXPECT_GT(with_two, 50U);  // the fixture exercises real top-2 merges
        }
        for (int order = 0; order < 3; ++order) {
            expectSame(emulatePass(f, rng), want);
        }
    }
}

TEST(GuidedTilePass, EqualDistancesKeepTheSmallerRowAndSecondEqualsBest) {
    Fixture f;
    f.words = 4;
    f.query_words = {1, 0, 0, 0};
    // Rows 3 and 20 (different tiles) are the same descriptor at distance 0.
    f.train_words.assign(25 * 4, 0xFFFFFFFFU);
    for (const std::size_t row : {3U, 20U}) {
        f.train_words[row * 4] = 1;
        f.train_words[row * 4 + 1] = 0;
        f.train_words[row * 4 + 2] = 0;
        f.train_words[row * 4 + 3] = 0;
    }
    for (int t = 0; t < 25; ++t) {
        f.keypoints.push_back({static_cast<float>(t), 0.0F, 1.0F, 0.0F});
    }
    f.predictions = {prediction(10, 0, 50)};
    std::mt19937 rng(4);
    const std::vector<Reference> got = emulatePass(f, rng);
    EXPECT_EQ(got[0].top2.best_index, 3);
    EXPECT_EQ(got[0].top2.best_distance, 0);
    EXPECT_EQ(got[0].top2.second_distance, 0);
    EXPECT_EQ(got[0].count, 25U);
    expectSame(got, reference(f));
    // The tie fails the ratio test for any ratio up to 1.
    EXPECT_FALSE(passesGuidedCudaRatio(got[0].top2, 1.0));
}

TEST(GuidedTilePass, RatioRuleNeedsASecondCandidate) {
    EXPECT_FALSE(passesGuidedCudaRatio(Top2Match{5, 10, INT_MAX}, 1.0));
    EXPECT_FALSE(passesGuidedCudaRatio(Top2Match{-1, INT_MAX, INT_MAX}, 1.0));
    EXPECT_TRUE(passesGuidedCudaRatio(Top2Match{5, 10, 20}, 0.8));
    // Strict: 20 * 0.5 == 10 is not above 10.
    EXPECT_FALSE(passesGuidedCudaRatio(Top2Match{5, 10, 20}, 0.5));
}

// Chunks of a train set, each reduced to its own top-2 and merged in order,
// give the top-2 of the whole set with rows shifted to the whole set.
TEST(GuidedTrainChunks, MergedChunksEqualTheWholeSet) {
    std::mt19937 rng(8);
    const std::size_t queries = 64;
    const std::size_t trains = 70;
    const std::int32_t chunk_rows = 16;
    std::vector<std::vector<std::int32_t>> distances(queries, std::vector<std::int32_t>(trains, -1));
    for (auto& row : distances) {
        for (auto& d : row) {
            // -1: not a candidate; otherwise few values so ties occur.
            d = rng() % 3U == 0 ? -1 : static_cast<std::int32_t>(rng() % 6U);
        }
    }
    const auto top2Of = [&](std::size_t q, std::size_t begin, std::size_t end) {
        std::vector<std::pair<std::int32_t, std::int32_t>> entries;
        for (std::size_t t = begin; t < end; ++t) {
            if (distances[q][t] >= 0) {
                entries.emplace_back(distances[q][t], static_cast<std::int32_t>(t - begin));
            }
        }
        std::sort(entries.begin(), entries.end());
        Top2Match top2;
        if (!entries.empty()) {
            top2.best_index = entries[0].second;
            top2.best_distance = entries[0].first;
        }
        if (entries.size() > 1) {
            top2.second_distance = entries[1].first;
        }
        return top2;
    };
    std::vector<Top2Match> merged(queries);
    for (std::size_t first = 0; first < trains; first += chunk_rows) {
        const std::size_t end = std::min(trains, first + static_cast<std::size_t>(chunk_rows));
        std::vector<Top2Match> chunk;
        for (std::size_t q = 0; q < queries; ++q) {
            chunk.push_back(top2Of(q, first, end));
        }
        mergeGuidedChunkTop2(merged, chunk, static_cast<std::int32_t>(first));
    }
    for (std::size_t q = 0; q < queries; ++q) {
        const Top2Match want = top2Of(q, 0, trains);
        EXPECT_EQ(merged[q].best_index, want.best_index) << q;
        EXPECT_EQ(merged[q].best_distance, want.best_distance) << q;
        EXPECT_EQ(merged[q].second_distance, want.second_distance) << q;
    }
}

TEST(GuidedTrainChunks, SecondChunkRowsAreShifted) {
    std::vector<Top2Match> merged(2);
    mergeGuidedChunkTop2(merged, {Top2Match{7, 30, INT_MAX}, Top2Match{}}, 0);
    mergeGuidedChunkTop2(merged, {Top2Match{0, 12, 40}, Top2Match{0, 5, INT_MAX}}, 65535);
    EXPECT_EQ(merged[0].best_index, 65535);
    EXPECT_EQ(merged[0].best_distance, 12);
    EXPECT_EQ(merged[0].second_distance, 30);
    EXPECT_EQ(merged[1].best_index, 65535);
    EXPECT_EQ(merged[1].second_distance, INT_MAX);
}

}  // namespace
