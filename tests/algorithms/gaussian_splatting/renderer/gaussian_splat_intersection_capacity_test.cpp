#include "algorithms/gaussian_splatting/renderer/gaussian_splat_intersection_capacity.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "algorithms/gaussian_splatting/gaussian_splat_vram_mode.h"
#include "algorithms/gaussian_splatting/trainer/gaussian_splat_training_buffers.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::gaussian_splatting {
namespace {

using test_support::failedCondition;
using Mode = GaussianSplatVramMode;

Mode mode(int value) { return static_cast<Mode>(value); }

GaussianSplatSparseVisibility seen(std::uint64_t maximum, std::uint64_t total) {
    return {true, total, maximum, static_cast<double>(maximum) / static_cast<double>(total), "IMG_0001.JPG"};
}

TEST(GaussianSplatVramMode, NamesValidityAndLayouts) {
    struct Row {
        int value;
        const char* name;
        bool valid;
        bool production;
        GaussianSplatVramModeLayout layout;
    };
    const Row rows[] = {
        {0, "legacy_fp32", true, true, {false, false, false}},
        {1, "compressed_fp16_sh_bf16_m1_factorized_sh_gradients", true, true, {true, true, false}},
        {2, "strong_compressed_all_bf16_moments_factorized_sh_gradients", true, true, {true, true, true}},
        {3, "diagnostic_compressed_tiled_accumulation", true, false, {true, true, false}},
        {4, "diagnostic_compressed_tiled_all_bf16_moments", true, false, {true, true, true}},
        {5, "invalid", false, false, {false, false, false}},
        {255, "invalid", false, false, {false, false, false}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        EXPECT_EQ(gaussianSplatVramModeName(mode(row.value)), row.name);
        EXPECT_EQ(isValidGaussianSplatVramMode(mode(row.value)), row.valid);
        EXPECT_EQ(isProductionGaussianSplatVramMode(mode(row.value)), row.production);
        const GaussianSplatVramModeLayout layout = gaussianSplatVramModeLayout(mode(row.value));
        EXPECT_EQ(layout.packed_directional_sh, row.layout.packed_directional_sh);
        EXPECT_EQ(layout.bounded_gradient_chunks, row.layout.bounded_gradient_chunks);
        EXPECT_EQ(layout.all_bf16_moments, row.layout.all_bf16_moments);
        EXPECT_EQ(gaussianSplatUsesPackedDirectionalSh(mode(row.value)), row.layout.packed_directional_sh);
        EXPECT_EQ(gaussianSplatUsesAllBfloat16Moments(mode(row.value)), row.layout.all_bf16_moments);
    }
    const std::uint32_t packed[][2] = {{0, 3}, {1, 3}, {4, 8}, {9, 15}, {16, 26}};
    for (const auto& [coefficients, lanes] : packed) {
        EXPECT_EQ(gaussianSplatPackedDirectionalShStorageLanes(coefficients), lanes) << coefficients;
    }
    EXPECT_EQ(gaussianSplatShStorageLanes(Mode::Compressed, 16), 26U);
    EXPECT_EQ(gaussianSplatShStorageLanes(Mode::LegacyBaseline, 16), 48U);
    EXPECT_EQ(gaussianSplatShStorageLanes(Mode::LegacyBaseline, 9), 27U);
    EXPECT_EQ(gaussianSplatShStorageLanes(mode(7), 4), 12U);
}

TEST(GaussianSplatIntersectionCapacity, EstimatesFromSparseVisibility) {
    const auto plan1 = makeGaussianSplatIntersectionCapacityPlan(3'000'000, 1920, 1080, seen(40'000, 200'000),
                                                                 Mode::Compressed, 1.5);
    EXPECT_EQ(plan1.maximum_tiles, 120U * 68U);
    EXPECT_EQ(plan1.estimated_tiles_per_visible_splat, 16U);
    EXPECT_EQ(plan1.estimated_maximum_visible_splats, 900'000U);
    EXPECT_EQ(plan1.estimated_intersections, 14'400'000U);
    EXPECT_TRUE(plan1.renderer_u32_supported);
    EXPECT_TRUE(plan1.available);
    EXPECT_EQ(plan1.maximum_camera_image_id, "IMG_0001.JPG");
    EXPECT_EQ(plan1.visibility_safety_multiplier, 1.5);
    EXPECT_EQ(plan1.maximum_splats, 3'000'000U);
    EXPECT_EQ(plan1.image_width, 1920U);
    EXPECT_EQ(plan1.image_height, 1080U);

    const auto plan0 = makeGaussianSplatIntersectionCapacityPlan(3'000'000, 1920, 1080, seen(40'000, 200'000),
                                                                 Mode::LegacyBaseline, 1.5);
    EXPECT_EQ(plan0.estimated_intersections, 86'400'000U);
    for (const int m : {3, 4}) {
        EXPECT_EQ(makeGaussianSplatIntersectionCapacityPlan(10, 16, 16, seen(1, 1), mode(m), 1.0)
                      .estimated_tiles_per_visible_splat,
                  96U);
    }
    // Capped at the budget; a fraction rounds up; tiles round up.
    EXPECT_EQ(makeGaussianSplatIntersectionCapacityPlan(1000, 17, 16, seen(80, 100), Mode::Compressed, 1.5)
                  .estimated_maximum_visible_splats,
              1000U);
    EXPECT_EQ(makeGaussianSplatIntersectionCapacityPlan(1000, 17, 16, seen(80, 100), Mode::Compressed, 1.5)
                  .maximum_tiles,
              2U);
    EXPECT_EQ(makeGaussianSplatIntersectionCapacityPlan(10, 1, 1, seen(1, 3), Mode::Compressed, 1.0)
                  .estimated_maximum_visible_splats,
              4U);

    // The 32-bit boundary: 2^28 - 1 splats x 16 tiles fits, 2^28 x 16 does not.
    const auto below = makeGaussianSplatIntersectionCapacityPlan((1U << 28) - 1U, 64, 64, seen(5, 5), Mode::Compressed, 1.0);
    EXPECT_EQ(below.estimated_intersections, (std::uint64_t{1} << 32) - 16U);
    EXPECT_TRUE(below.renderer_u32_supported);
    const auto at = makeGaussianSplatIntersectionCapacityPlan(1U << 28, 64, 64, seen(5, 5), Mode::Compressed, 1.0);
    EXPECT_EQ(at.estimated_intersections, std::uint64_t{1} << 32);
    EXPECT_FALSE(at.renderer_u32_supported);
    const auto large = makeGaussianSplatIntersectionCapacityPlan(100'000'000, 64, 64, seen(7, 7), Mode::LegacyBaseline, 1.0);
    EXPECT_EQ(large.estimated_intersections, 9'600'000'000U);
    EXPECT_FALSE(large.renderer_u32_supported);

    // Without visibility the other fields are not read.
    GaussianSplatSparseVisibility none;
    none.total_visible_3d_points = 0;
    none.maximum_camera_visible_fraction = std::nan("");
    const auto unavailable = makeGaussianSplatIntersectionCapacityPlan(100, 640, 480, none, Mode::LegacyBaseline, 1.5);
    EXPECT_EQ(unavailable.estimated_maximum_visible_splats, 0U);
    EXPECT_EQ(unavailable.estimated_intersections, 0U);
    EXPECT_TRUE(unavailable.renderer_u32_supported);
    EXPECT_FALSE(unavailable.available);
}

TEST(GaussianSplatIntersectionCapacity, RefusesBadArguments) {
    const std::string sizes = "maximum_splats > 0U && image_width > 0U && image_height > 0U && "
                              "isValidGaussianSplatVramMode(vram_mode)";
    const std::string multiplier = "std::isfinite(visibility_safety_multiplier) && visibility_safety_multiplier >= 1.0";
    const std::string visibility_prefix = "!visibility.available || (visibility.total_visible_3d_points > 0U";
    GaussianSplatSparseVisibility off_by_more = seen(1, 3);
    off_by_more.maximum_camera_visible_fraction += 9.0 * std::numeric_limits<double>::epsilon();
    GaussianSplatSparseVisibility off_by_eight = seen(1, 3);
    off_by_eight.maximum_camera_visible_fraction = std::nextafter(off_by_eight.maximum_camera_visible_fraction, 1.0);
    GaussianSplatSparseVisibility no_id = seen(1, 3);
    no_id.maximum_camera_image_id.clear();
    GaussianSplatSparseVisibility more_than_total = seen(1, 3);
    more_than_total.maximum_camera_visible_3d_points = 4;
    more_than_total.maximum_camera_visible_fraction = 4.0 / 3.0;
    struct Case {
        const char* name;
        std::uint32_t splats;
        std::uint32_t width;
        int vram;
        double multiplier;
        GaussianSplatSparseVisibility visibility;
        std::string condition_prefix; // "" for success
    };
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"no splats", 0, 64, 0, 1.5, seen(1, 2), sizes},
        {"zero width", 10, 0, 0, 1.5, seen(1, 2), sizes},
        {"mode 5", 10, 64, 5, 1.5, seen(1, 2), sizes},
        {"multiplier below 1", 10, 64, 0, 0.999, seen(1, 2), multiplier},
        {"multiplier NaN", 10, 64, 0, std::nan(""), seen(1, 2), multiplier},
        {"multiplier infinite", 10, 64, 0, inf, seen(1, 2), multiplier},
        {"fraction off by 9 epsilons", 10, 64, 0, 1.5, off_by_more, visibility_prefix},
        {"fraction off by one step", 10, 64, 0, 1.5, off_by_eight, ""},
        {"no camera id", 10, 64, 0, 1.5, no_id, visibility_prefix},
        {"more points than total", 10, 64, 0, 1.5, more_than_total, visibility_prefix},
        {"no points", 10, 64, 0, 1.5, {true, 0, 0, 0.0, "a"}, visibility_prefix},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string condition = failedCondition([&] {
            makeGaussianSplatIntersectionCapacityPlan(c.splats, c.width, 48, c.visibility, mode(c.vram), c.multiplier);
        });
        EXPECT_EQ(condition.substr(0, c.condition_prefix.size()), c.condition_prefix);
        EXPECT_EQ(condition.empty(), c.condition_prefix.empty());
    }
}

TEST(GaussianSplatIntersectionCapacity, InitialCapacityFromThePlan) {
    const auto plan = makeGaussianSplatIntersectionCapacityPlan(3'000'000, 1920, 1080, seen(40'000, 200'000),
                                                                Mode::Compressed, 1.5);
    const auto half = gaussianSplatInitialIntersectionCapacity(plan, 0.5);
    EXPECT_EQ(half.capacity, 7'200'000U);
    EXPECT_STREQ(half.fallback, "none");
    EXPECT_EQ(gaussianSplatInitialIntersectionCapacity(plan, 1.0 / 3.0).capacity, 4'800'000U);

    const auto unavailable = gaussianSplatInitialIntersectionCapacity(
        makeGaussianSplatIntersectionCapacityPlan(10, 64, 64, {}, Mode::Compressed, 1.5), 1.0);
    EXPECT_EQ(unavailable.capacity, 0U);
    EXPECT_STREQ(unavailable.fallback, "visibility_unavailable_exact_prefix");
    const auto too_big = gaussianSplatInitialIntersectionCapacity(
        makeGaussianSplatIntersectionCapacityPlan(1U << 28, 64, 64, seen(5, 5), Mode::Compressed, 1.0), 1.0);
    EXPECT_EQ(too_big.capacity, 0U);
    EXPECT_STREQ(too_big.fallback, "estimate_exceeds_u32_exact_prefix");
    const auto largest = gaussianSplatInitialIntersectionCapacity(
        makeGaussianSplatIntersectionCapacityPlan((1U << 28) - 1U, 64, 64, seen(5, 5), Mode::Compressed, 1.0), 1.0);
    EXPECT_EQ(largest.capacity, (std::uint64_t{1} << 32) - 16U);

    // A visibility in which no camera sees a point gives no usable estimate
    // and is refused.
    const auto blind = makeGaussianSplatIntersectionCapacityPlan(10, 64, 64, seen(0, 5), Mode::Compressed, 1.5);
    EXPECT_EQ(failedCondition([&] { gaussianSplatInitialIntersectionCapacity(blind, 1.0); }).substr(0, 15),
              "scaled >= 1.0L ");
    EXPECT_FALSE(failedCondition([&] { gaussianSplatInitialIntersectionCapacity(plan, 0.0); }).empty());
}

TEST(GaussianSplatTileBackwardArena, SharedKeyPairArena) {
    const auto off = makeGaussianSplatTileBackwardArenaPlan(10, 17, false);
    EXPECT_EQ(off.intersection_capacity, 17U);
    EXPECT_EQ(off.combined_backward_elements, 0U);
    EXPECT_EQ(off.second_key_offset, 32U);
    EXPECT_EQ(off.key_pair_arena_elements, 49U);
    EXPECT_EQ(off.total_elements, 83U);
    EXPECT_EQ(off.total_bytes, 332U);
    const auto on = makeGaussianSplatTileBackwardArenaPlan(10, 17, true);
    EXPECT_EQ(on.combined_backward_elements, 100U);
    EXPECT_EQ(on.key_pair_arena_elements, 100U);
    EXPECT_EQ(on.total_elements, 134U);
    const auto aligned = makeGaussianSplatTileBackwardArenaPlan(0, 16, true);
    EXPECT_EQ(aligned.second_key_offset, 16U);
    EXPECT_EQ(aligned.key_pair_arena_elements, 32U);
    const auto empty = makeGaussianSplatTileBackwardArenaPlan(0, 0, false);
    EXPECT_EQ(empty.total_bytes, 0U);

    // The largest element count whose bytes fit 64 bits, and one step past.
    const std::uint64_t fits = (std::uint64_t{1} << 60) - 16U;
    const auto big = makeGaussianSplatTileBackwardArenaPlan(0, fits, false);
    EXPECT_EQ(big.total_elements, (std::uint64_t{1} << 62) - 64U);
    EXPECT_EQ(big.total_bytes, (std::uint64_t{1} << 64) - 256U);
    const std::string total_condition =
        "retained_value_elements <= std::numeric_limits<std::size_t>::max() - result.key_pair_arena_elements && "
        "retained_value_elements + result.key_pair_arena_elements <= std::numeric_limits<std::uint64_t>::max() / "
        "sizeof(std::uint32_t)";
    EXPECT_EQ(failedCondition([] { makeGaussianSplatTileBackwardArenaPlan(0, std::uint64_t{1} << 60, false); }),
              total_condition);
    const std::size_t half = std::numeric_limits<std::size_t>::max() / 2U;
    EXPECT_EQ(failedCondition([&] { makeGaussianSplatTileBackwardArenaPlan(0, half, false); }), total_condition);
    EXPECT_FALSE(failedCondition([&] { makeGaussianSplatTileBackwardArenaPlan(0, half + 1U, false); }).empty());
}

TEST(TrainingBufferSizes, LossStageBytes) {
    const TrainingBufferSizes sizes = computeTrainingBufferSizes(40, 30, 4, 3);
    EXPECT_EQ(sizes.packed_target_bytes, 4800U);
    EXPECT_EQ(sizes.loss_map_bytes, 14400U);
    EXPECT_EQ(sizes.background_noise_bytes, 0U);
    EXPECT_EQ(sizes.upstream_gradient_bytes, 0U);
    EXPECT_EQ(sizes.backward_output_bytes, 19200U);
    EXPECT_EQ(sizes.totalBytes(), 38400U);
    EXPECT_EQ(sizes.toString(),
              "TrainingBufferSizes: 40x30 pred_c=4 loss_c=3 packed_target=4800 loss_map=14400 bg_noise=0");
    const struct {
        std::size_t w, h;
        std::uint32_t pred, loss;
        const char* condition;
    } bad[] = {{0, 5, 3, 3, "width > 0"},
               {5, 0, 3, 3, "height > 0"},
               {5, 5, 2, 3, "pred_channels == 3 || pred_channels == 4"},
               {5, 5, 3, 5, "loss_channels == 3 || loss_channels == 4"}};
    for (const auto& b : bad) {
        EXPECT_EQ(failedCondition([&] { computeTrainingBufferSizes(b.w, b.h, b.pred, b.loss); }), b.condition);
    }
}

} // namespace
} // namespace kestrivan::algorithms::gaussian_splatting
