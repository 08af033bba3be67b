#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "base/image/keypoint_semantics.h"
#include "base/rassert/rassert.h"

namespace kestrivan::base {
namespace {

using rassert::RuntimeAssertError;

TEST(KeypointSemantics, PriorityFlagsNeedOneValidFlagPerRowAndKnownRequiredBits) {
    const std::vector<std::uint32_t> flags = {0U, 1U, 3U};
    EXPECT_NO_THROW(validateKeypointPriorityFlags(flags, 3, kKeypointPersonClassified));
    EXPECT_NO_THROW(validateKeypointPriorityFlags(flags, 3, kKnownKeypointSemanticFlags));
    EXPECT_THROW(validateKeypointPriorityFlags(flags, 4, kKeypointPersonClassified), RuntimeAssertError);
    EXPECT_THROW(validateKeypointPriorityFlags(flags, 3, 4U), RuntimeAssertError);
    for (const std::uint32_t invalid : {2U, 4U, 0xFFFFFFFFU}) {
        const std::vector<std::uint32_t> bad = {1U, invalid};
        try {
            validateKeypointPriorityFlags(bad, 2, kKeypointPersonClassified);
            FAIL() << invalid;
        } catch (const RuntimeAssertError& error) {
            EXPECT_EQ(error.condition(), "validKeypointSemanticFlags(value)");
            EXPECT_EQ(error.function(), "validateKeypointPriorityFlags");
        }
    }
}

TEST(KeypointSemantics, ClassifiedFlagsAllCarryTheClassifiedBit) {
    EXPECT_NO_THROW(validateClassifiedKeypointFlags(std::vector<std::uint32_t>{1U, 3U}, 2));
    EXPECT_NO_THROW(validateClassifiedKeypointFlags(std::vector<std::uint32_t>{}));
    try {
        validateClassifiedKeypointFlags(std::vector<std::uint32_t>{1U, 0U, 3U});
        FAIL();
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "(value & kKeypointPersonClassified) != 0U");
        EXPECT_EQ(error.function(), "validateClassifiedKeypointFlags");
        EXPECT_EQ(error.message(), "0");
    }
    EXPECT_THROW(validateClassifiedKeypointFlags(std::vector<std::uint32_t>{1U}, 2), RuntimeAssertError);
}

}  // namespace
}  // namespace kestrivan::base
