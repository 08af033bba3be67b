#include "project/project_domain/object_identifiers.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace kestrivan::domain {
namespace {

TEST(ObjectIdentifiersUuid, FormatsEveryDigitInGroups) {
    const Uuid uuid{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
    EXPECT_EQ(formatUuid(uuid), "01234567-89ab-cdef-fedc-ba9876543210");
    EXPECT_EQ(formatUuid(Uuid{}), "00000000-0000-0000-0000-000000000000");
    EXPECT_EQ(formatUuid(Uuid{1, 2}), "00000000-0000-0001-0000-000000000002");
}

TEST(ObjectIdentifiersUuid, ParsesEitherCaseAndRoundTrips) {
    const Uuid expected{0x0123456789abcdefULL, 0xfedcba9876543210ULL};
    EXPECT_EQ(parseUuid("01234567-89ab-cdef-fedc-ba9876543210"), expected);
    EXPECT_EQ(parseUuid("01234567-89AB-CDEF-FEDC-BA9876543210"), expected);
    for (const Uuid& uuid : {Uuid{~0ULL, ~0ULL}, Uuid{0x8000000000000000ULL, 1}, Uuid{0, 0xffff000000000000ULL}}) {
        EXPECT_EQ(parseUuid(formatUuid(uuid)), uuid);
    }
}

TEST(ObjectIdentifiersUuid, MalformedTextGivesNil) {
    const char* cases[] = {
        "01234567-89ab-cdef-fedc-ba987654321",    // 35 bytes
        "01234567-89ab-cdef-fedc-ba98765432100",  // 37 bytes
        "012345678-9ab-cdef-fedc-ba9876543210",   // "-" at 9 instead of 8
        "01234567-89ab-cdef-fedc:ba9876543210",
        "0123456g-89ab-cdef-fedc-ba9876543210",   // non-hex digit
        "01234567-89ab-cdef-fedc- a9876543210",
        "00000000-0000-0000-0000-000000000000",   // nil itself
        "",
    };
    for (const char* text : cases) {
        EXPECT_TRUE(parseUuid(text).isNil()) << text;
    }
}

TEST(ObjectIdentifiersOrdinal, ZeroPaddedToTenDigitsNeverTruncated) {
    EXPECT_EQ(formatUnderscoreOrdinalId("camgroup", 1), "camgroup_0000000001");
    EXPECT_EQ(formatUnderscoreOrdinalId("rig", 0), "rig_0000000000");
    EXPECT_EQ(formatUnderscoreOrdinalId("rig", 12345678901ULL), "rig_12345678901");
    EXPECT_EQ(formatUnderscoreOrdinalId("camgroup", 18446744073709551615ULL), "camgroup_18446744073709551615");
    EXPECT_EQ(formatColonOrdinalId("marker", 7), "marker:0000000007");
    EXPECT_EQ(formatColonOrdinalId("shape", 10000000000ULL), "shape:10000000000");
}

TEST(ObjectIdentifiersOrdinal, MintingConsumesTakenOrdinals) {
    std::set<std::string> existing = {"camgroup_0000000005"};
    std::uint64_t counter = 5;
    const auto format = [](std::uint64_t ordinal) { return formatUnderscoreOrdinalId("camgroup", ordinal); };
    const auto taken = [&existing](const std::string& id) { return existing.count(id) != 0; };
    EXPECT_EQ(mintOrdinalId(counter, format, taken), "camgroup_0000000006");
    EXPECT_EQ(counter, 7u);
    // A free identifier consumes exactly one ordinal.
    EXPECT_EQ(mintOrdinalId(counter, format, taken), "camgroup_0000000007");
    EXPECT_EQ(counter, 8u);
}

}  // namespace
}  // namespace kestrivan::domain
