#include "algorithms/mvs/depth_maps/camera_mini_groups.h"

#include <gtest/gtest.h>

#include <cholmod.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "algorithms/mvs/depth_maps/grouping_test_support.h"

namespace kestrivan::algorithms::mvs::depth_maps {
namespace {

using test::cameraId;
using test::failedCheck;
using test::field;
using test::LogLines;

constexpr std::uint32_t kSeed = 2391;

CameraGroupingOptions options(std::uint64_t miniCap, std::uint64_t maximumReferences = 1000,
                              std::uint64_t maximumExternal = 1000) {
    return {.mini_group_references = miniCap,
            .maximum_references = maximumReferences,
            .maximum_external_neighbors = maximumExternal,
            .seed = kSeed};
}

std::vector<std::vector<std::string>> referencesOf(const CameraGroupSet& set) {
    std::vector<std::vector<std::string>> out;
    for (const CameraGroup& group : set.groups) {
        out.push_back(group.references);
    }
    return out;
}

// Cameras c00..c(n-1), each listing the next one; the last lists the first.
std::vector<CameraNeighborRow> ring(int n) {
    std::vector<CameraNeighborRow> rows;
    for (int i = 0; i < n; ++i) {
        rows.push_back({cameraId(i), {cameraId((i + 1) % n)}});
    }
    return rows;
}

// Mutual cliques over the given cameras.
void addClique(std::vector<CameraNeighborRow>& rows, int begin, int end) {
    for (int i = begin; i < end; ++i) {
        CameraNeighborRow row{cameraId(i), {}};
        for (int j = begin; j < end; ++j) {
            if (j != i) {
                row.neighbors.push_back(cameraId(j));
            }
        }
        rows.push_back(row);
    }
}

std::vector<std::string> ids(int begin, int end) {
    std::vector<std::string> out;
    for (int i = begin; i < end; ++i) {
        out.push_back(cameraId(i));
    }
    return out;
}

TEST(CameraMiniGroups, GraphsAreCutAlongTheirSparseRelations) {
    struct Case {
        const char* name;
        std::vector<CameraNeighborRow> rows;
        std::uint64_t cap;
        std::vector<std::vector<std::string>> expected;  // empty: check caps only
    };
    std::vector<CameraNeighborRow> cliques;
    addClique(cliques, 0, 5);
    addClique(cliques, 5, 10);
    cliques[4].neighbors.push_back(cameraId(5));
    std::vector<CameraNeighborRow> components;
    addClique(components, 0, 3);
    addClique(components, 3, 6);
    addClique(components, 6, 9);
    // Mutual pairs 0-1 and 2-3 weigh 2, the one-sided links 1->2 and 3->0
    // weigh 1: cutting the two light links costs 2, the other halving 4.
    const std::vector<CameraNeighborRow> weighted = {
        {cameraId(0), {cameraId(1)}}, {cameraId(1), {cameraId(0), cameraId(2)}},
        {cameraId(2), {cameraId(3)}}, {cameraId(3), {cameraId(2), cameraId(0)}}};
    const std::vector<Case> cases = {
        {"two cliques joined by one edge", cliques, 5, {ids(0, 5), ids(5, 10)}},
        {"disconnected components", components, 3, {ids(0, 3), ids(3, 6), ids(6, 9)}},
        {"mutual relations weigh double", weighted, 2, {ids(0, 2), ids(2, 4)}},
        {"ring", ring(12), 4, {}},
        {"ring that needs a second level", ring(41), 5, {}},
        {"one camera", {{"solo", {"elsewhere"}}}, 3, {{"solo"}}},
        {"empty", {}, 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        const CameraGroupSet set = partitionCameraMiniGroups(c.rows, options(c.cap), log.sink());
        if (!c.expected.empty()) {
            EXPECT_EQ(referencesOf(set), c.expected);
        }
        std::size_t covered = 0;
        for (std::size_t i = 0; i < set.groups.size(); ++i) {
            EXPECT_LE(set.groups[i].references.size(), c.cap);
            EXPECT_EQ(set.groups[i].mini_group_indices, std::vector<std::uint64_t>{i});
            EXPECT_FALSE(set.groups[i].frozen);
            covered += set.groups[i].references.size();
        }
        EXPECT_EQ(covered, c.rows.size());
        EXPECT_TRUE(std::is_sorted(set.groups.begin(), set.groups.end(),
                                   [](const CameraGroup& a, const CameraGroup& b) {
                                       return a.references < b.references;
                                   }));
        // The same input gives the same mini-groups.
        EXPECT_EQ(referencesOf(partitionCameraMiniGroups(c.rows, options(c.cap), {})), referencesOf(set));

        ASSERT_FALSE(log.lines.empty());
        EXPECT_EQ(log.lines.front(), "stage=mini_start backend=METIS seed=2391 references=" +
                                         std::to_string(c.rows.size()) + " cap=" + std::to_string(c.cap));
        EXPECT_TRUE(log.starting("stage=mini_split").empty());
        EXPECT_EQ(field(log.lines.back(), "count"), std::to_string(set.groups.size()));
        EXPECT_TRUE(log.lines.back().starts_with("stage=mini_end "));
    }
}

TEST(CameraMiniGroups, ListsWithoutInnerEdgesAreChunkedInIdentifierOrder) {
    // Every neighbour lacks a row: no edge among the references.
    std::vector<CameraNeighborRow> rows;
    for (int i = 44; i >= 0; --i) {
        rows.push_back({cameraId(i), {"outside"}});
    }
    LogLines log;
    const CameraGroupSet set = partitionCameraMiniGroups(rows, options(20), log.sink());
    EXPECT_EQ(referencesOf(set), (std::vector<std::vector<std::string>>{ids(0, 20), ids(20, 40), ids(40, 45)}));
    EXPECT_EQ(set.groups[2].external_neighbors, std::vector<std::string>{"outside"});
    EXPECT_EQ(log.starting("stage=mini_split"),
              std::vector<std::string>{"stage=mini_split fallback=canonical_chunks vertices=45 reason=no_edges"});

    // A connected part splits with METIS while an edgeless part below it
    // falls back on its own level only.
    std::vector<CameraNeighborRow> mixed;
    addClique(mixed, 0, 4);
    for (int i = 4; i < 10; ++i) {
        mixed.push_back({cameraId(i), {"outside"}});
    }
    mixed[0].neighbors.push_back(cameraId(4));
    LogLines mixedLog;
    const CameraGroupSet mixedSet = partitionCameraMiniGroups(mixed, options(4), mixedLog.sink());
    std::size_t covered = 0;
    for (const CameraGroup& group : mixedSet.groups) {
        EXPECT_LE(group.references.size(), 4U);
        covered += group.references.size();
    }
    EXPECT_EQ(covered, 10U);
}

TEST(CameraMiniGroups, MiniGroupsBeyondTheMergedCapsAreFrozen) {
    std::vector<CameraNeighborRow> rows;
    addClique(rows, 0, 4);
    addClique(rows, 4, 6);
    rows[0].neighbors.push_back("x1");
    rows[1].neighbors.push_back("x2");
    struct Case {
        const char* name;
        CameraGroupingOptions options;
        std::vector<bool> frozen;
    };
    const std::vector<Case> cases = {
        {"within both caps", options(4, 4, 2), {false, false}},
        {"more references than the merged cap", options(4, 3, 2), {true, false}},
        {"more external neighbours than the merged cap", options(4, 4, 1), {true, false}},
        {"external cap 0", options(4, 4, 0), {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        const CameraGroupSet set = partitionCameraMiniGroups(rows, c.options, log.sink());
        ASSERT_EQ(referencesOf(set), (std::vector<std::vector<std::string>>{ids(0, 4), ids(4, 6)}));
        std::vector<bool> frozen;
        for (const CameraGroup& group : set.groups) {
            frozen.push_back(group.frozen);
        }
        EXPECT_EQ(frozen, c.frozen);
        const auto frozenLines = log.starting("stage=mini_end frozen_id=");
        EXPECT_EQ(frozenLines.size(), c.frozen[0] ? 1U : 0U);
        if (c.frozen[0]) {
            EXPECT_EQ(frozenLines[0], "stage=mini_end frozen_id=c00 references=4 external_neighbors=2");
        }
    }
}

TEST(CameraMiniGroups, InvalidOptionsFailBeforeAnyWork) {
    const char* condition =
        "o.mini_group_references > 0 && o.maximum_references > 0 && o.seed <= "
        "static_cast<std::uint32_t>(std::numeric_limits<idx_t>::max())";
    // Broken rows too: the options are judged first.
    const std::vector<CameraNeighborRow> rows = {{"", {}}};
    for (const CameraGroupingOptions& o : {options(0), options(3, 0)}) {
        LogLines log;
        const auto failure = failedCheck([&] { partitionCameraMiniGroups(rows, o, log.sink()); });
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->condition, condition);
        EXPECT_EQ(failure->function, "validateOptions");
        EXPECT_EQ(failure->message, "invalid grouping parameters");
        EXPECT_TRUE(log.lines.empty());
    }
    // With 64-bit indices every seed is a valid METIS seed.
    CameraGroupingOptions largestSeed = options(2);
    largestSeed.seed = std::numeric_limits<std::uint32_t>::max();
    EXPECT_GE(partitionCameraMiniGroups(ring(9), largestSeed, {}).groups.size(), 5U);
    // Row faults surface through the canonical rows.
    const auto duplicate = failedCheck([] { partitionCameraMiniGroups({{"a", {}}, {"a", {}}}, options(2), {}); });
    ASSERT_TRUE(duplicate.has_value());
    EXPECT_EQ(duplicate->message, "duplicate reference a");
}

// Debian's CHOLMOD orders with its own 32-bit shared METIS while the grouping
// runs the static 64-bit one: in one process, neither may reach the other's
// code.
TEST(CameraMiniGroups, RunsBesideCholmodMetisOrderingInOneProcess) {
    // The 5-point Laplacian of a 20 x 20 grid.
    constexpr int side = 20;
    constexpr int n = side * side;
    cholmod_common common;
    cholmod_start(&common);
    common.nmethods = 1;
    common.method[0].ordering = CHOLMOD_METIS;
    common.postorder = 1;
    cholmod_triplet* triplet = cholmod_allocate_triplet(n, n, 3 * n, 1, CHOLMOD_REAL, &common);
    ASSERT_NE(triplet, nullptr);
    auto* rowsOut = static_cast<int*>(triplet->i);
    auto* colsOut = static_cast<int*>(triplet->j);
    auto* values = static_cast<double*>(triplet->x);
    const auto add = [&](int r, int c, double v) {
        rowsOut[triplet->nnz] = r;
        colsOut[triplet->nnz] = c;
        values[triplet->nnz] = v;
        ++triplet->nnz;
    };
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            const int i = y * side + x;
            add(i, i, 4.0);
            if (x + 1 < side) {
                add(i + 1, i, -1.0);  // lower triangle of a symmetric matrix
            }
            if (y + 1 < side) {
                add(i + side, i, -1.0);
            }
        }
    }
    cholmod_sparse* a = cholmod_triplet_to_sparse(triplet, 0, &common);
    ASSERT_NE(a, nullptr);

    const CameraGroupSet before = partitionCameraMiniGroups(ring(30), options(6), {});

    cholmod_factor* factor = cholmod_analyze(a, &common);
    ASSERT_NE(factor, nullptr);
    EXPECT_EQ(factor->ordering, CHOLMOD_METIS);
    ASSERT_TRUE(cholmod_factorize(a, factor, &common));
    EXPECT_EQ(common.status, CHOLMOD_OK);
    // Solve A x = A 1 and compare with 1.
    cholmod_dense* ones = cholmod_ones(n, 1, CHOLMOD_REAL, &common);
    cholmod_dense* b = cholmod_zeros(n, 1, CHOLMOD_REAL, &common);
    double alpha[2] = {1.0, 0.0};
    double beta[2] = {0.0, 0.0};
    ASSERT_TRUE(cholmod_sdmult(a, 0, alpha, beta, ones, b, &common));
    cholmod_dense* x = cholmod_solve(CHOLMOD_A, factor, b, &common);
    ASSERT_NE(x, nullptr);
    double largestError = 0.0;
    for (int i = 0; i < n; ++i) {
        largestError = std::max(largestError, std::abs(static_cast<double>(static_cast<double*>(x->x)[i]) - 1.0));
    }
    EXPECT_LT(largestError, 1e-9);

    const CameraGroupSet after = partitionCameraMiniGroups(ring(30), options(6), {});
    EXPECT_EQ(referencesOf(after), referencesOf(before));
    EXPECT_GE(after.groups.size(), 5U);

    cholmod_free_dense(&x, &common);
    cholmod_free_dense(&b, &common);
    cholmod_free_dense(&ones, &common);
    cholmod_free_factor(&factor, &common);
    cholmod_free_sparse(&a, &common);
    cholmod_free_triplet(&triplet, &common);
    cholmod_finish(&common);
}

}  // namespace
}  // namespace kestrivan::algorithms::mvs::depth_maps
