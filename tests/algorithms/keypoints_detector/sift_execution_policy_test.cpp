#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/keypoints_detector/sift_execution_policy.h"
#include "algorithms/keypoints_detector/sift_stable_emission.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms {
namespace {

using base::rassert::RuntimeAssertError;

TEST(SiftExecutionPolicy, ProfilesResolveToOrderAndSchedule) {
    const struct {
        SiftExecutionProfile profile;
        SiftEmissionOrder requested;
        const char* name;
        SiftEmissionOrder emission;
        std::int32_t histogram;
    } cases[] = {
        {SiftExecutionProfile::LegacyNative, SiftEmissionOrder::LegacyRowAtomic, "legacy_native",
         SiftEmissionOrder::LegacyRowAtomic, 0},
        {SiftExecutionProfile::LegacyNative, SiftEmissionOrder::StableSourceRaster,
         "legacy_native_emission_diagnostic", SiftEmissionOrder::StableSourceRaster, 0},
        {SiftExecutionProfile::RepeatableNativeV1, SiftEmissionOrder::LegacyRowAtomic, "repeatable_native_v1",
         SiftEmissionOrder::StableSourceRaster, 2},
        {SiftExecutionProfile::RepeatableNativeV1, SiftEmissionOrder::StableSourceRaster, "repeatable_native_v1",
         SiftEmissionOrder::StableSourceRaster, 2},
    };
    for (const auto& c : cases) {
        const SiftExecutionPolicy policy = resolveSiftExecutionPolicy(c.profile, c.requested);
        EXPECT_EQ(policy.profile_name, c.name);
        EXPECT_EQ(policy.emission, c.emission) << c.name;
        EXPECT_EQ(policy.histogram, c.histogram) << c.name;
    }
    EXPECT_THROW(resolveSiftExecutionPolicy(static_cast<SiftExecutionProfile>(2), SiftEmissionOrder::LegacyRowAtomic),
                 RuntimeAssertError);
    // The emission order is checked first, whatever the profile.
    try {
        resolveSiftExecutionPolicy(SiftExecutionProfile::RepeatableNativeV1, static_cast<SiftEmissionOrder>(2));
        FAIL() << "an unknown emission order was accepted";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(),
                  "diagnostic_emission == SiftEmissionOrder::LegacyRowAtomic || diagnostic_emission == "
                  "SiftEmissionOrder::StableSourceRaster");
    }
}

TEST(SiftExecutionPolicy, PolicyAndPlanLines) {
    const SiftExecutionPolicy policy =
        resolveSiftExecutionPolicy(SiftExecutionProfile::RepeatableNativeV1, SiftEmissionOrder::LegacyRowAtomic);
    EXPECT_EQ(siftExecutionPolicyLine("cuda", policy),
              "stage=sift_execution_policy backend=cuda seed=2391 profile=repeatable_native_v1 emission=1 "
              "histogram=2 default_profile=legacy_native legacy_bits_claim=0 cross_api_bits_claim=0\n");
    EXPECT_EQ(siftExecutionPolicyLine("vulkan", policy, " orientation=sequential_native"),
              "stage=sift_execution_policy backend=vulkan seed=2391 profile=repeatable_native_v1 emission=1 "
              "histogram=2 orientation=sequential_native default_profile=legacy_native legacy_bits_claim=0 "
              "cross_api_bits_claim=0\n");
    EXPECT_EQ(siftEmissionPlanLine("cuda", planSiftStableEmission(policy, 100, 100), 2),
              "stage=sift_emission_plan backend=cuda seed=2391 policy=stable_source_raster max_input_slots=40000 "
              "max_tiles=157 host_tile_payload_bytes=1256 device_tile_payload_bytes=1256 shared_bytes=1024 "
              "legacy_default=1 histogram=2\n");
}

TEST(SiftStableEmission, PlanIsSizedOnlyForTheStableOrder) {
    const SiftExecutionPolicy legacy =
        resolveSiftExecutionPolicy(SiftExecutionProfile::LegacyNative, SiftEmissionOrder::LegacyRowAtomic);
    const SiftStableEmissionPlan none = planSiftStableEmission(legacy, 100, 100);
    EXPECT_EQ(none.maximumInputSlots, 0U);
    EXPECT_EQ(none.maximumTiles, 0U);
    EXPECT_EQ(none.hostTilePayloadBytes, 0U);
    EXPECT_EQ(none.deviceTilePayloadBytes, 0U);

    const SiftExecutionPolicy stable =
        resolveSiftExecutionPolicy(SiftExecutionProfile::LegacyNative, SiftEmissionOrder::StableSourceRaster);
    const SiftStableEmissionPlan plan = planSiftStableEmission(stable, 100, 100);
    EXPECT_EQ(plan.maximumInputSlots, 40000U);
    EXPECT_EQ(plan.maximumTiles, 157U);
    EXPECT_EQ(plan.hostTilePayloadBytes, 1256U);
    EXPECT_EQ(plan.deviceTilePayloadBytes, 1256U);
    // width <= 89,478,485 / height.
    EXPECT_NO_THROW(planSiftStableEmission(stable, 89478485, 1));
    EXPECT_THROW(planSiftStableEmission(stable, 89478486, 1), RuntimeAssertError);
    EXPECT_THROW(planSiftStableEmission(stable, 0, 1), RuntimeAssertError);

    EXPECT_EQ(siftCompactTiles(0), 0U);
    EXPECT_EQ(siftCompactTiles(1), 1U);
    EXPECT_EQ(siftCompactTiles(256), 1U);
    EXPECT_EQ(siftCompactTiles(257), 2U);
}

TEST(SiftStableEmission, TileOffsetsArePrefixSumsOfCheckedCounts) {
    std::vector<std::int32_t> offsets(2);
    buildSiftStableTileOffsets(std::vector<std::int32_t>{256, 44}, offsets, 300, 300);
    EXPECT_EQ(offsets, (std::vector<std::int32_t>{0, 256}));
    buildSiftStableTileOffsets(std::vector<std::int32_t>{3, 0}, offsets, 300, 3);
    EXPECT_EQ(offsets, (std::vector<std::int32_t>{0, 3}));

    const struct {
        std::vector<std::int32_t> counts;
        std::size_t input_count;
        std::int32_t expected;
    } failures[] = {
        {{0, 45}, 300, 45},    // the last tile holds only 44 slots
        {{-1, 1}, 300, 0},     // negative count
        {{5, 5}, 300, 9},      // more than the expected total
        {{5, 4}, 300, 10},     // less than the expected total
        {{1}, 300, 1},         // wrong tile count
        {{1, 1}, 300, 301},    // expected beyond the input
        {{1, 1}, 300, -1},
    };
    for (const auto& f : failures) {
        std::vector<std::int32_t> out(f.counts.size());
        EXPECT_THROW(buildSiftStableTileOffsets(f.counts, out, f.input_count, f.expected), RuntimeAssertError)
            << f.expected;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms
