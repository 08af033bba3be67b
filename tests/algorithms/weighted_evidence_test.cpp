#include "algorithms/weighted_evidence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

#include "base/rassert/rassert.h"
#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms {
namespace {

using base::rassert::RuntimeAssertError;
using Source = CorrespondenceEvidenceSource;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

CorrespondenceEvidence natural() { return {}; }
CorrespondenceEvidence fiducial(double weight, std::uint64_t group) {
    return {Source::FiducialGeometry, weight, group};
}

using test_support::failedCondition;

// An independent SplitMix64 step, written from the published constants.
std::uint64_t referenceSplitMix(std::uint64_t& state) {
    state += 0x9E3779B97F4A7C15ULL;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

TEST(CorrespondenceEvidenceTest, ValidityRule) {
    struct Case {
        const char* name;
        CorrespondenceEvidence item;
        bool valid;
    };
    const Case cases[] = {
        {"default natural", natural(), true},
        {"natural with a group", {Source::NaturalMatch, 1.0, 3}, false},
        {"natural weighing 2", {Source::NaturalMatch, 2.0, 0}, false},
        {"fiducial at the largest weight", fiducial(40.0, 5), true},
        {"fiducial above the largest weight", fiducial(40.000001, 5), false},
        {"fiducial without a group", fiducial(40.0, 0), false},
        {"fiducial third", fiducial(1.0 / 3.0, 2), true},
        {"fiducial 40/12", fiducial(40.0 / 12.0, 2), true},
        {"fiducial of 0.252 units", fiducial(0.0001, 2), false},
        {"fiducial zero", fiducial(0.0, 2), false},
        {"fiducial negative", fiducial(-1.0, 2), false},
        {"fiducial infinite", fiducial(kInf, 2), false},
        {"fiducial NaN", fiducial(kNaN, 2), false},
        {"natural NaN", {Source::NaturalMatch, kNaN, 0}, false},
        {"unknown source", {static_cast<Source>(2), 1.0, 0}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(validCorrespondenceEvidence(c.item), c.valid) << c.name;
    }
}

TEST(CorrespondenceEvidenceTest, NonUnitWeightDetection) {
    EXPECT_FALSE(hasNonUnitEvidenceWeight({}));
    const std::vector<CorrespondenceEvidence> plain = {natural(), natural()};
    EXPECT_FALSE(hasNonUnitEvidenceWeight(plain));
    const std::vector<CorrespondenceEvidence> fiducialOne = {natural(), fiducial(1.0, 4)};
    EXPECT_TRUE(hasNonUnitEvidenceWeight(fiducialOne));
    // Not validated: a natural NaN weight is simply "other than 1".
    const std::vector<CorrespondenceEvidence> nan = {{Source::NaturalMatch, kNaN, 0}};
    EXPECT_TRUE(hasNonUnitEvidenceWeight(nan));
}

TEST(CorrespondenceEvidenceTest, WeightUnitsAreExact) {
    EXPECT_EQ(correspondenceWeightUnits(40.0 / 12.0), 8400U);
    EXPECT_EQ(correspondenceWeightUnits(1.0), 2520U);
    EXPECT_EQ(correspondenceWeightUnits(1.0 / 3.0), 840U);
    EXPECT_EQ(correspondenceWeightUnits(40.0), 100800U);
    // Twelve code corners of one target add up to exactly 40 whole
    // correspondences, whatever the order of addition.
    std::uint64_t units = 0;
    for (int corner = 0; corner < 12; ++corner) {
        units = addCorrespondenceWeightUnits(units, 40.0 / 12.0);
    }
    EXPECT_EQ(materializeCorrespondenceSupport(units), 40U);

    const std::string unitCheck =
        "std::isfinite(weight) && weight > 0.0 && std::abs(scaled - rounded) <= 1.0e-9L && rounded <= "
        "static_cast<long double>( std::numeric_limits<std::uint64_t>::max())";
    for (const double weight : {0.0, -1.0, kInf, -kInf, kNaN, 0.0001, 1.0e17}) {
        EXPECT_EQ(failedCondition([&] { correspondenceWeightUnits(weight); }), unitCheck) << weight;
    }
}

TEST(CorrespondenceEvidenceTest, UnitAdditionStopsAtTheTopOfTheRange) {
    EXPECT_EQ(addCorrespondenceWeightUnits(kMax - 2520U, 1.0), kMax);
    EXPECT_EQ(failedCondition([] { addCorrespondenceWeightUnits(kMax - 2519U, 1.0); }),
              "currentUnits <= std::numeric_limits<std::uint64_t>::max() - added");
}

TEST(CorrespondenceEvidenceTest, MaterialisationNeedsWholeCorrespondences) {
    EXPECT_EQ(materializeCorrespondenceSupport(80U * 2520U), 80U);
    EXPECT_EQ(materializeCorrespondenceSupport(0U), 0U);
    EXPECT_EQ(failedCondition([] { materializeCorrespondenceSupport(2521U); }),
              "units % kCorrespondenceWeightUnitScale == 0U && units / kCorrespondenceWeightUnitScale <= "
              "std::numeric_limits<std::size_t>::max()");
}

TEST(CorrespondenceEvidenceTest, WeightSums) {
    const std::vector<CorrespondenceEvidence> evidence = {natural(), fiducial(2.5, 1), fiducial(40.0, 2)};
    EXPECT_EQ(totalEvidenceWeight({}), 0.0);
    EXPECT_EQ(totalEvidenceWeight(std::span(evidence).first(2)), 3.5);
    const std::vector<std::uint8_t> inliers = {0, 7, 1};
    EXPECT_EQ(inlierEvidenceWeight(evidence, inliers), 42.5);
    EXPECT_EQ(inlierEvidenceWeight({}, {}), 0.0);

    // Every item is validated, flagged or not.
    const std::vector<CorrespondenceEvidence> broken = {natural(), {Source::NaturalMatch, 1.0, 3}};
    EXPECT_EQ(failedCondition([&] { totalEvidenceWeight(broken); }), "validCorrespondenceEvidence(item)");
    const std::vector<std::uint8_t> none = {0, 0};
    EXPECT_EQ(failedCondition([&] { inlierEvidenceWeight(broken, none); }), "validCorrespondenceEvidence(item)");
    const std::vector<std::uint8_t> shorter = {1};
    EXPECT_EQ(failedCondition([&] { inlierEvidenceWeight(evidence, shorter); }),
              "evidence.size() == inliers.size()");
}

TEST(CorrespondenceEvidenceTest, DistinctMarkerGroups) {
    const std::vector<CorrespondenceEvidence> evidence = {fiducial(20.0, 7), natural(), fiducial(20.0, 7),
                                                          fiducial(2.5, 9)};
    const std::vector<std::uint8_t> all = {1, 1, 1, 1};
    EXPECT_EQ(distinctFiducialEvidenceGroups(evidence, all), 2U);
    const std::vector<std::uint8_t> onlySeven = {1, 1, 0, 0};
    EXPECT_EQ(distinctFiducialEvidenceGroups(evidence, onlySeven), 1U);
    const std::vector<CorrespondenceEvidence> naturals = {natural(), natural()};
    const std::vector<std::uint8_t> both = {1, 1};
    EXPECT_EQ(distinctFiducialEvidenceGroups(naturals, both), 0U);
    EXPECT_EQ(failedCondition([&] { distinctFiducialEvidenceGroups(evidence, both); }),
              "evidence.size() == selected.size()");

    const std::vector<std::size_t> sample = {2, 0, 2, 1};  // an index twice counts once
    EXPECT_EQ(distinctFiducialEvidenceGroupsInSample(evidence, sample), 1U);
    const std::vector<std::size_t> outside = {0, 4};
    EXPECT_EQ(failedCondition([&] { distinctFiducialEvidenceGroupsInSample(evidence, outside); }),
              "index < evidence.size()");
    // Items the sample does not name are not validated.
    const std::vector<CorrespondenceEvidence> partlyBroken = {fiducial(3.0, 4), fiducial(3.0, 0)};
    const std::vector<std::size_t> first = {0};
    EXPECT_EQ(distinctFiducialEvidenceGroupsInSample(partlyBroken, first), 1U);
    const std::vector<std::size_t> second = {1};
    EXPECT_EQ(failedCondition([&] { distinctFiducialEvidenceGroupsInSample(partlyBroken, second); }),
              "validCorrespondenceEvidence(item)");
}

TEST(CorrespondenceEvidenceSamplingTest, EmptySampleAndRefusals) {
    const std::vector<CorrespondenceEvidence> invalid = {{Source::NaturalMatch, 5.0, 1}};
    std::uint64_t state = 77;
    EXPECT_TRUE(sampleCorrespondenceEvidenceWithoutReplacement(invalid, 0, &state).empty());
    EXPECT_EQ(state, 77U);
    const std::string entry = "state != nullptr && sample_size <= evidence.size()";
    EXPECT_EQ(failedCondition([&] { sampleCorrespondenceEvidenceWithoutReplacement(invalid, 0, nullptr); }), entry);
    EXPECT_EQ(failedCondition([&] { sampleCorrespondenceEvidenceWithoutReplacement(invalid, 2, &state); }), entry);
    EXPECT_EQ(failedCondition([&] { sampleCorrespondenceEvidenceWithoutReplacement(invalid, 1, &state); }),
              "validCorrespondenceEvidence(item)");
    // A positive weight far below one unit passes the tolerance as 0 units:
    // it is never drawn, and evidence of nothing else has no total.
    const std::vector<CorrespondenceEvidence> weightless = {fiducial(1.0e-13, 3)};
    ASSERT_TRUE(validCorrespondenceEvidence(weightless[0]));
    EXPECT_EQ(failedCondition([&] { sampleCorrespondenceEvidenceWithoutReplacement(weightless, 1, &state); }),
              "total > 0U");
}

TEST(CorrespondenceEvidenceSamplingTest, DrawsFollowSplitMixOverUnits) {
    // Whole weights are drawn in plain counts: {1, 1, 1} takes index z mod 3.
    const std::vector<CorrespondenceEvidence> three = {natural(), natural(), natural()};
    for (const std::uint64_t seed : {std::uint64_t{0}, std::uint64_t{2391}, kMax}) {
        std::uint64_t state = seed;
        std::uint64_t reference = seed;
        const std::vector<std::size_t> drawn = sampleCorrespondenceEvidenceWithoutReplacement(three, 1, &state);
        ASSERT_EQ(drawn.size(), 1U);
        EXPECT_EQ(drawn[0], referenceSplitMix(reference) % 3U) << seed;
        EXPECT_EQ(state, reference) << "one step per drawn index";
    }
    // One fractional weight moves every item to 2520 units: {2520, 6300}.
    const std::vector<CorrespondenceEvidence> mixed = {natural(), fiducial(2.5, 1)};
    for (const std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{5}, std::uint64_t{2391}}) {
        std::uint64_t state = seed;
        std::uint64_t reference = seed;
        const std::uint64_t target = referenceSplitMix(reference) % (2520U + 6300U);
        EXPECT_EQ(sampleCorrespondenceEvidenceWithoutReplacement(mixed, 1, &state)[0], target < 2520U ? 0U : 1U)
            << seed;
    }
}

TEST(CorrespondenceEvidenceSamplingTest, FullSampleIsADeterministicPermutation) {
    const std::vector<CorrespondenceEvidence> evidence = {natural(), fiducial(40.0 / 12.0, 1), fiducial(20.0, 2),
                                                          natural(), fiducial(1.0e-13, 3), fiducial(0.5, 2)};
    std::uint64_t first = 2391;
    std::uint64_t second = 2391;
    const std::vector<std::size_t> a = sampleCorrespondenceEvidenceWithoutReplacement(evidence, evidence.size() - 1,
                                                                                    &first);
    const std::vector<std::size_t> b = sampleCorrespondenceEvidenceWithoutReplacement(evidence, evidence.size() - 1,
                                                                                    &second);
    EXPECT_EQ(a, b);
    EXPECT_EQ(first, second);
    // Every item with units is drawn once; the weightless one never is.
    std::vector<std::size_t> sorted = a;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, (std::vector<std::size_t>{0, 1, 2, 3, 5}));
    // Drawing all of them then needs the weightless item, which has no units.
    std::uint64_t state = 2391;
    EXPECT_EQ(failedCondition([&] {
                  sampleCorrespondenceEvidenceWithoutReplacement(evidence, evidence.size(), &state);
              }),
              "total > 0U");
}

TEST(CorrespondenceEvidenceSamplingTest, HeavierItemsAreDrawnFirstInProportion) {
    // Weight 40 against 39 natural items: the fiducial item comes first in
    // about half of the draws.
    std::vector<CorrespondenceEvidence> evidence(39, natural());
    evidence.push_back(fiducial(40.0, 1));
    std::uint64_t state = 12345;
    int heavyFirst = 0;
    constexpr int kRuns = 4000;
    for (int run = 0; run < kRuns; ++run) {
        heavyFirst += sampleCorrespondenceEvidenceWithoutReplacement(evidence, 1, &state)[0] == 39U ? 1 : 0;
    }
    EXPECT_NEAR(static_cast<double>(heavyFirst) / kRuns, 40.0 / 79.0, 0.04);
}

}  // namespace
}  // namespace kestrivan::algorithms
