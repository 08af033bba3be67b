#include "algorithms/sfm/calibration_group_scout_shadow_domain.h"

#include <gtest/gtest.h>

#include <vector>

#include "algorithms/sfm/rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

// A dense n x n covisibility with the given symmetric counts.
CovisibilityReport covisibilityOf(std::uint64_t n, const std::vector<std::array<std::uint64_t, 3>>& edges) {
    CovisibilityReport report;
    report.image_count = n;
    report.covisibility_matrix.resize(static_cast<std::size_t>(n * n));
    for (const auto& [a, b, count] : edges) {
        report.covisibility_matrix.at(static_cast<std::size_t>(a * n + b)) = count;
        report.covisibility_matrix.at(static_cast<std::size_t>(b * n + a)) = count;
    }
    return report;
}

std::vector<std::int32_t> allIds(std::int32_t n) {
    std::vector<std::int32_t> ids;
    for (std::int32_t i = 0; i < n; ++i) {
        ids.push_back(i);
    }
    return ids;
}

TEST(CalibrationGroupScoutShadowDomain, ChoosesTheBestComponentAndGrowsADenseCore) {
    // Images 0..5: a chain 0-1-2-3 and a pair 4-5; 6, 7 isolated.
    const CovisibilityReport chain =
        covisibilityOf(8, {{0, 1, 5}, {1, 2, 9}, {2, 3, 4}, {0, 2, 3}, {4, 5, 50}});
    // Image 3 links to 1 and 2, image 0 only to 1: links decide before support.
    const CovisibilityReport links = covisibilityOf(5, {{1, 2, 10}, {0, 1, 90}, {3, 1, 2}, {3, 2, 2}, {4, 0, 1}});
    // 2 and 3 tie on links and support with the core {0, 1}.
    const CovisibilityReport tie = covisibilityOf(4, {{0, 1, 10}, {2, 0, 4}, {3, 0, 4}});
    struct Case {
        const char* name;
        const CovisibilityReport* covisibility;
        std::vector<std::int32_t> candidates;
        std::size_t maximum;
        std::vector<std::int32_t> required;
        std::vector<std::int32_t> expected;
    };
    const std::vector<Case> cases = {
        {"largest component whole", &chain, allIds(8), 4, {}, {0, 1, 2, 3}},
        {"required images pick their component", &chain, allIds(8), 4, {4}, {4, 5}},
        {"required images in two components", &chain, allIds(8), 4, {0, 4}, {}},
        {"two single images without covisibility", &chain, {6, 7}, 4, {}, {6}},
        {"one candidate", &chain, {3}, 4, {}, {3}},
        {"core from the strongest pair", &chain, allIds(8), 3, {}, {0, 1, 2}},
        {"core from required images", &chain, allIds(8), 3, {2, 3}, {1, 2, 3}},
        {"links before support", &links, allIds(5), 3, {1, 2}, {1, 2, 3}},
        {"equal links and support: smaller id", &tie, allIds(4), 3, {0, 1}, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::set<std::int32_t> candidates(c.candidates.begin(), c.candidates.end());
        EXPECT_EQ(denseConnectedShadowImagesImpl(allIds(static_cast<std::int32_t>(c.covisibility->image_count)),
                                                 candidates, *c.covisibility, c.maximum, c.required),
                  c.expected);
    }
}

TEST(CalibrationGroupScoutShadowDomain, HashesTheDomainAndChecksItsInputs) {
    const CovisibilityReport covisibility = covisibilityOf(4, {{0, 1, 3}, {1, 2, 3}});
    const ShadowImageDomain empty = denseConnectedShadowImages(allIds(4), covisibility, {}, 20);
    EXPECT_TRUE(empty.image_ids.empty());
    EXPECT_EQ(empty.ordered_hash, 0x14650fb0739d0383ULL);
    const ShadowImageDomain domain = denseConnectedShadowImages(allIds(4), covisibility, {2, 1, 0, 3}, 20);
    EXPECT_EQ(domain.image_ids, (std::vector<std::int32_t>{0, 1, 2}));
    std::uint64_t expected = 0x14650fb0739d0383ULL;
    for (const std::uint64_t id : {0U, 1U, 2U}) {
        expected = (expected ^ id) * 0x100000001b3ULL;
    }
    EXPECT_EQ(domain.ordered_hash, expected);
    EXPECT_NE(shadowImageOrderedHash({0, 1, 2}), shadowImageOrderedHash({0, 2, 1}));
    EXPECT_EQ(shadowImageOrderedHash({-1}), (0x14650fb0739d0383ULL ^ 0xffffffffULL) * 0x100000001b3ULL);

    EXPECT_FALSE(testing::failedCondition([&] { denseConnectedShadowImages(allIds(4), covisibility, {0, 1}, 2); })
                     .empty());
    CovisibilityReport short_matrix = covisibility;
    short_matrix.covisibility_matrix.resize(15);
    EXPECT_FALSE(
        testing::failedCondition([&] { denseConnectedShadowImages(allIds(4), short_matrix, {0, 1}, 20); }).empty());
}

TEST(CalibrationGroupScoutShadowDomain, StrongestCycleThirdImagesCloseTheHeaviestTriangles) {
    // Seed pair (0, 1) with 10 shared tracks; triangles through 2..6.
    const CovisibilityReport covisibility = covisibilityOf(
        7, {{0, 1, 10}, {1, 2, 5}, {2, 0, 7}, {1, 3, 9}, {3, 0, 9}, {1, 4, 5}, {4, 0, 5}, {1, 5, 20}, {1, 6, 3},
            {6, 0, 3}});
    EXPECT_EQ(strongestCycleThirdImages(0, 1, {6, 5, 4, 3, 2, 1, 0}, covisibility),
              (std::vector<std::int32_t>{3, 2, 4}));
    EXPECT_EQ(strongestCycleThirdImages(0, 1, {5, 6}, covisibility), (std::vector<std::int32_t>{6}));
    EXPECT_TRUE(strongestCycleThirdImages(0, 1, {}, covisibility).empty());
    EXPECT_EQ(testing::failedCondition([&] { strongestCycleThirdImages(0, 1, {9}, covisibility); }),
              "a < covisibility.image_count && b < covisibility.image_count && c < covisibility.image_count");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
