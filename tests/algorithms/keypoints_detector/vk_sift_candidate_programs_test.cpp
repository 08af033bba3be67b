// The Vulkan SIFT programs that find and gather extremum candidates: the
// extremum flags, the row-bucket count and scatter, and the order-preserving
// (stable) compaction of flags and refined records.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "sift_cpu_reference.h"
#include "sift_vk_test_support.h"

namespace sift_vk_test {
namespace {

using namespace avk2::programs;

struct FlagParams {
    float threshold;
    std::int32_t width;
    std::int32_t height;
    std::int32_t pitch_bytes;
    std::int32_t count;
};

struct RowParams {
    std::int32_t width;
    std::int32_t height;
    std::int32_t count;
};

// Values on a coarse grid, so that plateaus and ties are common.
std::vector<float> steppedImage(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> step(-3, 3);
    std::vector<float> image(n);
    for (float& v : image) {
        v = 0.05F * static_cast<float>(step(rng));
    }
    return image;
}

// Flags with values 0 (most), 1 and 3, about one pixel in eight set.
std::vector<std::uint32_t> sparseFlags(std::size_t n, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint32_t> flags(n);
    for (std::uint32_t& f : flags) {
        const std::uint32_t r = rng() % 16;
        f = r == 0 ? 3U : r == 1 ? 1U : 0U;
    }
    return flags;
}

// Extremum flags equal the 3x3x3 test with the 0.8 threshold factor,
// non-strict comparisons (plateaus flagged) and a zero border.
TEST_F(SiftProgramTest, ExtremumFlagsMatchTheNeighbourhoodTest) {
    constexpr int kWidth = 64;
    constexpr int kHeight = 48;
    constexpr int kCount = kWidth * kHeight;
    const std::vector<float> below = steppedImage(kCount, 11);
    std::vector<float> centre = steppedImage(kCount, 12);
    const std::vector<float> above = steppedImage(kCount, 13);
    // A constant neighbourhood with a positive value: flagged as both.
    for (int y = 9; y <= 11; ++y) {
        for (int x = 9; x <= 11; ++x) {
            centre[y * kWidth + x] = 0.2F;
        }
    }
    const auto lower = upload(below);
    const auto middle = upload(centre);
    const auto upper = upload(above);
    avk2::KernelSource program(program_070_detect_extrema_flags_comp);
    for (float threshold : {0.0F, 0.04F, 0.1F}) {
        for (std::size_t max_groups : {kMaxGroupsPerRow, std::size_t{3}}) {
            SCOPED_TRACE("threshold " + std::to_string(threshold) + ", groups per row " + std::to_string(max_groups));
            auto flags = filled<std::uint32_t>(kCount + 1, 7U);
            program.exec(avk2::PushConstant(FlagParams{threshold, kWidth, kHeight, 4 * kWidth, kCount}),
                         invocations(256, kCount, max_groups), lower, middle, upper, flags);
            std::vector<std::uint32_t> got = download(flags);
            EXPECT_EQ(got.back(), 7U);
            got.pop_back();
            const std::vector<std::uint32_t> want = cpu::extremaFlags(below, centre, above, kWidth, kHeight, threshold);
            EXPECT_EQ(got, want);
            EXPECT_GT(std::count(want.begin(), want.end(), 1U), 10);
        }
    }
}

// Row counts and total of flagged pixels are exact; the scatter puts every
// flagged pixel, with its flag value, into its row's segment.
TEST_F(SiftProgramTest, RowBucketCountAndScatterGatherEveryFlag) {
    constexpr int kWidth = 61;
    constexpr int kHeight = 43;
    constexpr int kCount = kWidth * kHeight;
    const std::vector<std::uint32_t> flags = sparseFlags(kCount, 21);
    std::vector<int> want_rows(kHeight, 0);
    for (int i = 0; i < kCount; ++i) {
        want_rows[i / kWidth] += flags[i] != 0 ? 1 : 0;
    }
    int want_total = 0;
    for (int r : want_rows) {
        want_total += r;
    }
    const auto flag_buffer = upload(flags);
    for (std::size_t max_groups : {kMaxGroupsPerRow, std::size_t{2}}) {
        SCOPED_TRACE("groups per row " + std::to_string(max_groups));
        auto rows = filled<std::int32_t>(kHeight, 0);
        auto total = filled<std::int32_t>(1, 0);
        avk2::KernelSource(program_080_count_candidates_rows_comp)
            .exec(avk2::PushConstant(RowParams{kWidth, kHeight, kCount}), invocations(256, kCount, max_groups),
                  flag_buffer, rows, total);
        EXPECT_EQ(download(rows), want_rows);
        EXPECT_EQ(download(total)[0], want_total);

        std::vector<std::int32_t> offsets(kHeight, 0);
        for (int y = 1; y < kHeight; ++y) {
            offsets[y] = offsets[y - 1] + want_rows[y - 1];
        }
        auto cursors = upload(offsets);
        auto candidates = filled<std::int32_t>(3 * want_total, -1);
        avk2::KernelSource(program_090_scatter_candidates_rows_comp)
            .exec(avk2::PushConstant(RowParams{kWidth, kHeight, kCount}), invocations(256, kCount, max_groups),
                  flag_buffer, cursors, candidates);
        const std::vector<std::int32_t> raw = download(candidates);
        std::vector<std::int32_t> ends = offsets;
        for (int y = 0; y < kHeight; ++y) {
            ends[y] += want_rows[y];
        }
        EXPECT_EQ(download(cursors), ends) << "each cursor ends at its row's end";
        for (int y = 0; y < kHeight; ++y) {
            std::vector<std::tuple<int, int, int>> got;
            for (int s = offsets[y]; s < ends[y]; ++s) {
                got.emplace_back(raw[3 * s], raw[3 * s + 1], raw[3 * s + 2]);
            }
            std::sort(got.begin(), got.end());
            std::vector<std::tuple<int, int, int>> want;
            for (int x = 0; x < kWidth; ++x) {
                if (flags[y * kWidth + x] != 0) {
                    want.emplace_back(x, y, static_cast<int>(flags[y * kWidth + x]));
                }
            }
            ASSERT_EQ(got, want) << "row " << y;
        }
    }
}

// Exclusive prefix sums of per-tile counts.
std::vector<std::int32_t> exclusiveOffsets(const std::vector<std::int32_t>& counts) {
    std::vector<std::int32_t> offsets(counts.size(), 0);
    for (std::size_t t = 1; t < counts.size(); ++t) {
        offsets[t] = offsets[t - 1] + counts[t - 1];
    }
    return offsets;
}

// Stable compaction of a flag level: per-tile counts, then the candidates in
// raster order, including a partial last tile and folded grids.
TEST_F(SiftProgramTest, StableCompactionOfFlagsKeepsRasterOrder) {
    constexpr int kWidth = 61;
    constexpr int kHeight = 43;
    constexpr int kCount = kWidth * kHeight;  // 10 full tiles and 63 slots
    constexpr int kTiles = (kCount + 255) / 256;
    std::vector<std::uint32_t> flags = sparseFlags(kCount, 31);
    std::fill(flags.begin() + 256, flags.begin() + 512, 0U);  // an empty tile
    std::fill(flags.begin() + 512, flags.begin() + 768, 1U);  // a full tile
    std::vector<std::int32_t> want_counts(kTiles, 0);
    std::vector<PackedCandidate> want;
    for (int i = 0; i < kCount; ++i) {
        if (flags[i] != 0) {
            ++want_counts[i / 256];
            want.push_back({i % kWidth, i / kWidth, flags[i]});
        }
    }
    const auto flag_buffer = upload(flags);
    const auto unused_refined = filled<float>(6, 0.0F);
    const auto unused_compact = filled<float>(6, 0.0F);
    const StableCompactParameters params{kCount, kWidth, kHeight, kestrivan::algorithms::keypoints_detector::kernel_contract::Input::Flags};
    for (std::size_t max_groups : {kMaxGroupsPerRow, std::size_t{3}}) {
        SCOPED_TRACE("groups per row " + std::to_string(max_groups));
        auto tile_counts = filled<std::int32_t>(kTiles + 1, -5);
        avk2::KernelSource(program_085_stable_compact_tile_counts_comp)
            .exec(avk2::PushConstant(params), invocations(256, kCount, max_groups), flag_buffer, unused_refined,
                  tile_counts);
        std::vector<std::int32_t> counts = download(tile_counts);
        EXPECT_EQ(counts.back(), -5) << "no tile beyond the count";
        counts.pop_back();
        ASSERT_EQ(counts, want_counts);

        auto candidates = filled<std::int32_t>(3 * want.size() + 3, -1);
        avk2::KernelSource(program_095_stable_compact_scatter_comp)
            .exec(avk2::PushConstant(params), invocations(256, kCount, max_groups), flag_buffer, unused_refined,
                  upload(exclusiveOffsets(counts)), candidates, unused_compact);
        const std::vector<std::int32_t> raw = download(candidates);
        for (std::size_t k = 0; k < want.size(); ++k) {
            ASSERT_EQ(raw[3 * k], want[k].x) << "candidate " << k;
            ASSERT_EQ(raw[3 * k + 1], want[k].y) << "candidate " << k;
            ASSERT_EQ(static_cast<std::uint32_t>(raw[3 * k + 2]), want[k].flag) << "candidate " << k;
        }
        EXPECT_EQ(raw[3 * want.size()], -1);
    }
}

// Stable compaction of refined records keeps valid records whose truncated
// y is a row in [0, height), in input order, with all six fields.
TEST_F(SiftProgramTest, StableCompactionOfRefinedRecordsKeepsInputOrder) {
    constexpr int kHeight = 50;
    constexpr int kCount = 700;  // two full tiles and a partial one
    constexpr int kTiles = (kCount + 255) / 256;
    std::mt19937 rng(41);
    std::vector<RefinedKeypointRecord> records(kCount);
    for (int i = 0; i < kCount; ++i) {
        const float y = static_cast<float>(rng() % 5000) / 100.0F;
        records[i] = {static_cast<float>(i), y, 1.0F + i, static_cast<float>(i % 3), -0.01F * i,
                      rng() % 3 == 0 ? 0.0F : 1.0F};
    }
    // Edge cases of the filter.
    records[3] = {1, 50.0F, 2, 0, 0.1F, 1.0F};     // y = height: dropped
    records[4] = {1, 49.99F, 2, 0, 0.1F, 1.0F};    // last row: kept
    records[5] = {1, -0.5F, 2, 0, 0.1F, 1.0F};     // truncates to row 0: kept
    records[6] = {1, -1.5F, 2, 0, 0.1F, 1.0F};     // row -1: dropped
    records[7] = {1, 3.0F, 2, 0, 0.1F, 0.5F};      // valid at exactly 0.5
    records[8] = {1, 3.0F, 2, 0, 0.1F, 0.49F};     // not valid
    records[300] = {0, 0, -1, 0, 0, 0};            // a rejected record
    std::vector<std::int32_t> want_counts(kTiles, 0);
    std::vector<RefinedKeypointRecord> want;
    for (int i = 0; i < kCount; ++i) {
        const int row = static_cast<int>(records[i].y);
        if (records[i].valid >= 0.5F && row >= 0 && row < kHeight) {
            ++want_counts[i / 256];
            want.push_back(records[i]);
        }
    }
    const auto refined = upload(asFloats(records));
    // The flag and candidate slots carry buffers the refined mode must not touch.
    const auto flags = filled<std::uint32_t>(kCount, 1U);
    auto candidates = filled<std::int32_t>(12, -9);
    const StableCompactParameters params{kCount, 64, kHeight, kestrivan::algorithms::keypoints_detector::kernel_contract::Input::Refined};
    for (std::size_t max_groups : {kMaxGroupsPerRow, std::size_t{2}}) {
        SCOPED_TRACE("groups per row " + std::to_string(max_groups));
        auto tile_counts = filled<std::int32_t>(kTiles, -5);
        avk2::KernelSource(program_085_stable_compact_tile_counts_comp)
            .exec(avk2::PushConstant(params), invocations(256, kCount, max_groups), flags, refined, tile_counts);
        const std::vector<std::int32_t> counts = download(tile_counts);
        ASSERT_EQ(counts, want_counts);
        auto compact = filled<float>(6 * want.size(), -2.0F);
        avk2::KernelSource(program_095_stable_compact_scatter_comp)
            .exec(avk2::PushConstant(params), invocations(256, kCount, max_groups), flags, refined,
                  upload(exclusiveOffsets(counts)), candidates, compact);
        const std::vector<RefinedKeypointRecord> got = asRecords<RefinedKeypointRecord>(download(compact));
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t k = 0; k < want.size(); ++k) {
            ASSERT_EQ(asFloats(std::vector<RefinedKeypointRecord>{got[k]}),
                      asFloats(std::vector<RefinedKeypointRecord>{want[k]}))
                << "record " << k;
        }
        EXPECT_EQ(download(candidates), std::vector<std::int32_t>(12, -9));
    }
}

}  // namespace
}  // namespace sift_vk_test
