#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "algorithms/keypoints_detector/sift_kernel_contract.h"

namespace {

namespace kc = kestrivan::algorithms::keypoints_detector::kernel_contract;
namespace sc = kestrivan::algorithms::keypoints_detector::sift_contract;

// The Vulkan programs read the records as flat 32-bit fields: an array of
// records must be exactly the field-by-field sequence, with no padding
// between records.
TEST(SiftKernelContractTest, RecordArraysAreFlatFieldArrays) {
    const kc::PackedCandidate candidates[2] = {{3, -4, 1U}, {70000, 5, 0xFFU}};
    std::int32_t ints[2 * sc::kPackedCandidateFieldCount];
    static_assert(sizeof(candidates) == sizeof(ints));
    std::memcpy(ints, candidates, sizeof(ints));
    EXPECT_EQ(ints[0], 3);
    EXPECT_EQ(ints[1], -4);
    EXPECT_EQ(ints[2], 1);
    EXPECT_EQ(ints[3], 70000);
    EXPECT_EQ(ints[4], 5);
    EXPECT_EQ(ints[5], 255);

    const kc::RefinedKeypointRecord records[2] = {{1.5F, 2.5F, 3.0F, 2.0F, -0.25F, 1.0F},
                                                  {0.0F, 0.0F, -1.0F, 0.0F, 0.0F, 0.0F}};
    float floats[2 * sc::kRefinedKeypointFieldCount];
    static_assert(sizeof(records) == sizeof(floats));
    std::memcpy(floats, records, sizeof(floats));
    const float expected[] = {1.5F, 2.5F, 3.0F, 2.0F, -0.25F, 1.0F, 0.0F, 0.0F, -1.0F, 0.0F, 0.0F, 0.0F};
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(floats[i], expected[i]) << i;
    }

    const kc::StableCompactParameters parameters{1000, 40, 25, kc::Input::Refined};
    std::int32_t fields[4];
    std::memcpy(fields, &parameters, sizeof(fields));
    EXPECT_EQ(fields[0], 1000);
    EXPECT_EQ(fields[1], 40);
    EXPECT_EQ(fields[2], 25);
    EXPECT_EQ(fields[3], 1);
    EXPECT_EQ(static_cast<std::int32_t>(kc::Input::Flags), 0);
}

}  // namespace
