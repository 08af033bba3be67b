#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/gpu/hamming_ratio_policy.h"
#include "base/rassert/rassert.h"

namespace {

using kestrivan::base::gpu::buildExactHammingRatioThresholds;
using kestrivan::base::gpu::passesHammingRatioTest;

struct ThresholdCase {
    int bits;
    double ratio;
    int second;
    int expected;
};

TEST(HammingRatioThresholds, TableEntries) {
    const ThresholdCase cases[] = {
        {256, 0.8, 0, -1},   {256, 0.8, 1, 0},     {256, 0.8, 2, 1},     {256, 0.8, 5, 3},
        {256, 0.8, 10, 7},   {256, 0.8, 11, 8},    {256, 0.8, 100, 79},  {256, 0.8, 256, 204},
        {256, 0.8, 257, -1}, {256, 0.8, 512, -1},  {512, 0.7, 3, 2},     {512, 0.7, 10, 6},
        {512, 0.7, 100, 69}, {512, 0.7, 512, 358}, {128, 1.0, 1, 0},     {128, 1.0, 128, 127},
        {128, 1.0, 0, -1},   {128, 1.0, 129, -1},
    };
    for (const ThresholdCase& c : cases) {
        const auto table = buildExactHammingRatioThresholds(c.bits, c.ratio);
        EXPECT_EQ(table[static_cast<std::size_t>(c.second)], c.expected)
            << "bits=" << c.bits << " ratio=" << c.ratio << " second=" << c.second;
    }
}

// The integer table must accept exactly what the floating test accepts, for
// every best and second distance a descriptor of that width can produce.
TEST(HammingRatioThresholds, AgreesWithFloatingTestEverywhere) {
    for (const int bits : {128, 256, 512}) {
        for (const double ratio : {0.6, 0.7, 0.75, 0.8, 0.9, 0.95, 1.0, 1e-9}) {
            const auto table = buildExactHammingRatioThresholds(bits, ratio);
            for (int second = 0; second <= bits; ++second) {
                for (int best = 0; best <= bits; ++best) {
                    const int threshold = table[static_cast<std::size_t>(second)];
                    const bool integer_pass = threshold != -1 && best <= threshold;
                    ASSERT_EQ(integer_pass, passesHammingRatioTest(best, second, ratio))
                        << "bits=" << bits << " ratio=" << ratio << " best=" << best << " second=" << second;
                }
            }
            for (int second = bits + 1; second <= 512; ++second) {
                ASSERT_EQ(table[static_cast<std::size_t>(second)], -1);
            }
        }
    }
}

TEST(HammingRatioThresholds, RejectsBadArguments) {
    const struct {
        int bits;
        double ratio;
        const char* message;
    } cases[] = {
        {300, 0.8, "message=\"300 0.8\""},
        {256, 0.0, "message=\"256 0\""},
        {256, 1.5, "message=\"256 1.5\""},
        {256, std::numeric_limits<double>::quiet_NaN(), "message=\"256 nan\""},
    };
    for (const auto& c : cases) {
        try {
            (void)buildExactHammingRatioThresholds(c.bits, c.ratio);
            ADD_FAILURE() << "accepted bits=" << c.bits << " ratio=" << c.ratio;
        } catch (const kestrivan::base::rassert::RuntimeAssertError& error) {
            EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
        }
    }
}

TEST(HammingRatioTest, EqualDistancesNeverPass) {
    for (const double ratio : {0.5, 0.8, 1.0}) {
        EXPECT_FALSE(passesHammingRatioTest(7, 7, ratio));
        EXPECT_FALSE(passesHammingRatioTest(0, 0, ratio));
    }
    EXPECT_TRUE(passesHammingRatioTest(7, 8, 1.0));
}

}  // namespace
