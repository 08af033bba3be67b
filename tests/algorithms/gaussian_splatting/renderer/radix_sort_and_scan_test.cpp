// The data flow of the radix pass and of the prefix sum, run through the
// kernels' index and digit rules on the host, against the standard library.

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <vector>

#include "algorithms/gaussian_splatting/renderer/kernels/cu/radix_sort_math.h"
#include "render_kernel_emulation.h"

namespace kestrivan::algorithms::gaussian_splatting::renderer {
namespace {

using namespace kernels;

void expectStableSort(std::vector<std::uint32_t> keys, std::uint32_t passes) {
    std::vector<std::uint32_t> values(keys.size());
    std::iota(values.begin(), values.end(), 0U);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> expected;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        expected.emplace_back(keys[i], static_cast<std::uint32_t>(i));
    }
    std::stable_sort(expected.begin(), expected.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    test::emulateRadixSortPairs(keys, values, passes);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        ASSERT_EQ(keys[i], expected[i].first) << i;
        ASSERT_EQ(values[i], expected[i].second) << i;
    }
}

TEST(RadixSortMath, SortsStablyAcrossBlockAndGroupBoundaries) {
    std::mt19937 rng(2391);
    for (const std::uint32_t n : {1U, 255U, 1024U, 1025U, 5000U, 1024U * 1024U + 1U}) {
        SCOPED_TRACE(n);
        std::vector<std::uint32_t> keys(n);
        // Few distinct keys so that equal keys cross blocks and batches.
        std::uniform_int_distribution<std::uint32_t> key(0U, n > 5000U ? 0xFFFFFFFEU : 40U);
        for (std::uint32_t& k : keys) {
            k = key(rng);
        }
        expectStableSort(keys, n > 5000U ? kRadixMaximumPasses : 2U);
    }
}

TEST(RadixSortMath, OneValueForAWholeBatchDoesNotDisturbTheSplit) {
    // All 256 keys of a batch share one 2-bit value: the block total's lane
    // overflows, which no key may notice.
    for (const std::uint32_t key : {0U, 5U, 10U, 15U}) {
        expectStableSort(std::vector<std::uint32_t>(1024, key), 1U);
    }
    std::vector<std::uint32_t> mixed(1024, 15U);
    mixed[700] = 0U;
    expectStableSort(mixed, 1U);
}

TEST(RadixSortMath, DepthBitPatternsSortLikeTheDepths) {
    std::vector<float> depths = {3.5F, 0.01F, 1e30F, 2.0F, 0.5F, 2.0F, 100.0F};
    std::vector<std::uint32_t> keys;
    for (float d : depths) {
        keys.push_back(bitsFromFloat(d));
    }
    EXPECT_EQ(bitsFromFloat(1e30F), 0x7149F2CAU);
    std::vector<std::uint32_t> values(keys.size());
    std::iota(values.begin(), values.end(), 0U);
    test::emulateRadixSortPairs(keys, values, kRadixMaximumPasses);
    EXPECT_EQ(values, (std::vector<std::uint32_t>{1, 4, 3, 5, 0, 6, 2}));
}

TEST(RadixSortMath, PassesForTheTileSort) {
    EXPECT_EQ(radixPassesForBitLength(15), 1U);
    EXPECT_EQ(radixPassesForBitLength(16), 2U);
    EXPECT_EQ(radixPassesForBitLength(4096), 4U);
    EXPECT_EQ(radixPassesForBitLength(1), 1U);
    EXPECT_EQ(radixPassesForBitLength(0xFFFFFFFFU), 8U);
}

TEST(PrefixSumMath, LevelsOfBlockSumsFoldBackExactly) {
    for (const std::uint32_t n : {1U, 256U, 257U, 65536U, 65537U}) {
        SCOPED_TRACE(n);
        const std::vector<std::uint32_t> ones(n, 1U);
        const std::vector<std::uint32_t> sums = test::emulatePrefixSum(ones);
        ASSERT_EQ(sums.size(), n);
        for (std::uint32_t i = 0; i < n; ++i) {
            ASSERT_EQ(sums[i], i + 1U) << i;
        }
    }
    // Three levels of sums.
    std::mt19937 rng(7);
    std::uniform_int_distribution<std::uint32_t> value(0U, 9U);
    std::vector<std::uint32_t> input(256U * 256U * 256U + 3U);
    for (std::uint32_t& v : input) {
        v = value(rng);
    }
    std::vector<std::uint32_t> expected(input.size());
    std::inclusive_scan(input.begin(), input.end(), expected.begin());
    EXPECT_EQ(test::emulatePrefixSum(input), expected);
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting::renderer
