#include "algorithms/sfm/calibration_group_scout_focal_sweep_domain.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "algorithms/sfm/rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;
using Ids = std::vector<std::int32_t>;

CovisibilityReport covisibilityOf(std::uint64_t n,
                                  const std::vector<std::array<std::uint64_t, 3>>& edges,
                                  CovisibilityStorage storage = CovisibilityStorage::Dense) {
    CovisibilityReport report;
    report.image_count = n;
    if (storage == CovisibilityStorage::Sparse) {
        report.covisibility_matrix.makeSparse(static_cast<std::size_t>(n * n));
    } else {
        report.covisibility_matrix.resize(static_cast<std::size_t>(n * n));
    }
    for (const auto& [a, b, count] : edges) {
        report.covisibility_matrix.at(static_cast<std::size_t>(a * n + b)) = count;
        report.covisibility_matrix.at(static_cast<std::size_t>(b * n + a)) = count;
    }
    return report;
}

// Every pair of the ids shares `count` tracks.
void addClique(std::vector<std::array<std::uint64_t, 3>>& edges, const Ids& ids, std::uint64_t count) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
        for (std::size_t j = i + 1; j < ids.size(); ++j) {
            edges.push_back({static_cast<std::uint64_t>(ids[i]), static_cast<std::uint64_t>(ids[j]), count});
        }
    }
}

Ids range(std::int32_t begin, std::int32_t end) {
    Ids ids;
    for (std::int32_t i = begin; i < end; ++i) {
        ids.push_back(i);
    }
    return ids;
}

std::vector<Ids> idsOf(const std::vector<ShadowImageDomain>& domains) {
    std::vector<Ids> out;
    for (const ShadowImageDomain& d : domains) {
        EXPECT_EQ(d.ordered_hash, shadowImageOrderedHash(d.image_ids));
        out.push_back(d.image_ids);
    }
    return out;
}

TEST(OwnerFocalSweepDomain, SingleDomainChoice) {
    std::vector<std::array<std::uint64_t, 3>> nine_equal;
    addClique(nine_equal, range(0, 9), 5);  // image 9 shares nothing
    std::vector<std::array<std::uint64_t, 3>> weighted;
    addClique(weighted, range(0, 10), 2);
    weighted.push_back({0, 3, 40});  // 0 and 3 carry the heaviest link
    std::vector<std::array<std::uint64_t, 3>> weakest;
    // Two 3-subsets with total 20: {0, 1, 2} (rows 14, 14, 12) and {0, 1, 3}
    // (rows 20, 8, 12): the first has the larger weakest row sum although
    // the second's id list is larger.
    weakest = {{0, 1, 8}, {0, 2, 6}, {1, 2, 6}, {0, 3, 12}};
    struct Case {
        const char* name;
        CovisibilityReport covisibility;
        Ids owners;
        std::size_t cap;
        Ids expected;
    };
    const std::vector<Case> cases = {
        {"three owners below the cap", covisibilityOf(5, {{1, 2, 3}, {2, 4, 3}}), {1, 2, 4}, 8, {1, 2, 4}},
        {"isolated owner never joins; full ties go to the larger list", covisibilityOf(10, nine_equal), range(0, 10), 8,
         range(1, 9)},
        {"sparse storage reads alike", covisibilityOf(10, nine_equal, CovisibilityStorage::Sparse), range(0, 10), 8,
         range(1, 9)},
        {"heaviest total wins", covisibilityOf(10, weighted), range(0, 10), 3, {0, 3, 9}},
        {"equal totals: larger weakest link", covisibilityOf(4, weakest), range(0, 4), 3, {0, 1, 2}},
    };
    for (const Case& c : cases) {
        const ShadowImageDomain d = selectCalibrationOwnerFocalSweepDomain(range(0, static_cast<std::int32_t>(
                                                                                  c.covisibility.image_count)),
                                                                           c.covisibility, c.owners, c.cap);
        EXPECT_EQ(d.image_ids, c.expected) << c.name;
        EXPECT_EQ(d.ordered_hash, shadowImageOrderedHash(d.image_ids)) << c.name;
    }
}

TEST(OwnerFocalSweepDomain, ManyOwnersUseTheShadowImagesAlone) {
    // Seventeen owners: the exhaustive search is skipped, so the result is the
    // greedy dense core even where an exhaustive search would choose otherwise.
    std::vector<std::array<std::uint64_t, 3>> edges;
    addClique(edges, range(0, 17), 1);
    addClique(edges, range(9, 17), 50);
    edges.push_back({0, 1, 60});
    const CovisibilityReport covisibility = covisibilityOf(17, edges);
    const ShadowImageDomain d = selectCalibrationOwnerFocalSweepDomain(range(0, 17), covisibility, range(0, 17), 8);
    EXPECT_EQ(d.image_ids, denseConnectedShadowImages(range(0, 17), covisibility, range(0, 17), 8).image_ids);
    // Sixteen owners of the same graph search exhaustively and find the heavy clique's best 8.
    std::vector<std::array<std::uint64_t, 3>> sixteen;
    addClique(sixteen, range(0, 16), 1);
    addClique(sixteen, range(8, 16), 50);
    sixteen.push_back({0, 1, 60});
    const ShadowImageDomain e = selectCalibrationOwnerFocalSweepDomain(range(0, 16), covisibilityOf(16, sixteen),
                                                                       range(0, 16), 8);
    EXPECT_EQ(e.image_ids, range(8, 16));
}

TEST(OwnerFocalSweepDomain, HashFollowsListOrder) {
    EXPECT_EQ(shadowImageOrderedHash({}), 0x14650fb0739d0383ULL);
    EXPECT_NE(shadowImageOrderedHash({0, 1, 2}), shadowImageOrderedHash({2, 1, 0}));
}

TEST(OwnerFocalSweepDomain, DiversifiedDomains) {
    std::vector<std::array<std::uint64_t, 3>> cliques;
    addClique(cliques, range(0, 4), 7);
    addClique(cliques, range(4, 8), 7);
    addClique(cliques, range(8, 12), 7);
    std::vector<std::array<std::uint64_t, 3>> ten;
    addClique(ten, range(0, 10), 3);
    struct Case {
        const char* name;
        CovisibilityReport covisibility;
        Ids owners;
        std::size_t requested;
        std::size_t cap;
        std::vector<Ids> expected;
    };
    const std::vector<Case> cases = {
        {"three disjoint cliques", covisibilityOf(12, cliques), range(0, 12), 3, 4,
         {range(8, 12), range(4, 8), range(0, 4)}},
        {"one requested", covisibilityOf(12, cliques), range(0, 12), 1, 4, {range(8, 12)}},
        {"overlapping windows", covisibilityOf(10, ten), range(0, 10), 3, 8,
         {range(2, 10), {0, 1, 4, 5, 6, 7, 8, 9}, range(0, 8)}},
        {"owners within the cap", covisibilityOf(10, ten), range(0, 6), 3, 8, {range(0, 6)}},
        {"primary of two images", covisibilityOf(4, {{0, 1, 9}}), {0, 1, 2}, 3, 8, {}},
    };
    for (const Case& c : cases) {
        const std::vector<ShadowImageDomain> domains = selectDiversifiedCalibrationOwnerFocalSweepDomains(
            range(0, static_cast<std::int32_t>(c.covisibility.image_count)), c.covisibility, c.owners, c.requested,
            c.cap);
        EXPECT_EQ(idsOf(domains), c.expected) << c.name;
    }
}

TEST(OwnerFocalSweepDomain, InvalidInputsFailTheirChecks) {
    const CovisibilityReport four = covisibilityOf(4, {{0, 1, 2}, {1, 2, 2}});
    struct Case {
        const char* name;
        Ids sorted;
        Ids owners;
        std::size_t cap;
    };
    const std::vector<Case> cases = {
        {"cap below three", range(0, 4), {0, 1, 2}, 2},
        {"ids not starting at zero", {1, 2, 3, 4}, {1, 2}, 8},
        {"ids of another size", range(0, 3), {0, 1}, 8},
        {"repeated id", {0, 1, 1, 3}, {0, 1}, 8},
        {"no owners", range(0, 4), {}, 8},
        {"owners unsorted", range(0, 4), {2, 1}, 8},
        {"owner not an image", range(0, 4), {1, 7}, 8},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(validOwnerDomainInput(c.sorted, four, c.owners, c.cap)) << c.name;
        EXPECT_EQ(failedCondition([&] { selectCalibrationOwnerFocalSweepDomain(c.sorted, four, c.owners, c.cap); }),
                  "validOwnerDomainInput( sorted_image_ids, covisibility, owner_image_ids, maximum_cameras)")
            << c.name;
    }
    CovisibilityReport short_matrix = four;
    short_matrix.covisibility_matrix.resize(15);
    EXPECT_FALSE(validOwnerDomainInput(range(0, 4), short_matrix, {0, 1}, 8));
    EXPECT_TRUE(validOwnerDomainInput(range(0, 4), four, {0, 1}, 8));
    for (const std::size_t requested : {std::size_t{0}, std::size_t{4}}) {
        EXPECT_EQ(failedCondition([&] {
                      selectDiversifiedCalibrationOwnerFocalSweepDomains(range(0, 4), four, {0, 1, 2}, requested, 8);
                  }),
                  "requested_domains >= 1U && requested_domains <= 3U && validOwnerDomainInput( sorted_image_ids, "
                  "covisibility, owner_image_ids, maximum_cameras)");
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
