#include "algorithms/mvs/depth_maps/camera_grouping.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

#include "algorithms/mvs/depth_maps/camera_group_verification.h"
#include "algorithms/mvs/depth_maps/grouping_test_support.h"

namespace kestrivan::algorithms::mvs::depth_maps {
namespace {

using test::failedCheck;
using test::LogLines;

TEST(CameraGroupingRecords, CanonicalRowsCollapseRepeatsOrRejectBrokenRows) {
    struct Case {
        const char* name;
        std::vector<CameraNeighborRow> rows;
        CanonicalRows expected;
        const char* condition;  // "" when the rows are valid
        const char* message;
    };
    const std::vector<Case> cases = {
        {"empty input", {}, {}, "", ""},
        {"repeats collapse, order is byte-wise",
         {{"b", {"c", "a", "c"}}, {"a", {"\xc3\xa9", "b", "B"}}},
         {{"a", {"B", "b", "\xc3\xa9"}}, {"b", {"a", "c"}}},
         "",
         ""},
        {"neighbour without a row of its own", {{"a", {"z"}}}, {{"a", {"z"}}}, "", ""},
        {"empty reference", {{"a", {"b"}}, {"", {"a"}}}, {}, "!row.reference.empty()", "empty reference ID"},
        {"duplicate reference", {{"a", {"b"}}, {"a", {"c"}}}, {}, "inserted", "duplicate reference a"},
        {"duplicate reported before its invalid neighbour",
         {{"a", {"b"}}, {"a", {"a"}}},
         {},
         "inserted",
         "duplicate reference a"},
        {"self neighbour",
         {{"a", {"b", "a"}}},
         {},
         "!neighbor.empty() && neighbor != row.reference",
         "invalid neighbor a a"},
        {"empty neighbour",
         {{"a", {"b", ""}}},
         {},
         "!neighbor.empty() && neighbor != row.reference",
         "invalid neighbor a "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CanonicalRows rows;
        const auto failure = failedCheck([&] { rows = canonical(c.rows); });
        if (std::string(c.condition).empty()) {
            ASSERT_FALSE(failure.has_value()) << failure->message;
            EXPECT_EQ(rows, c.expected);
        } else {
            ASSERT_TRUE(failure.has_value());
            EXPECT_EQ(failure->condition, c.condition);
            EXPECT_EQ(failure->function, "canonical");
            EXPECT_EQ(failure->message, c.message);
        }
    }
}

TEST(CameraGroupingRecords, GroupCountsExternalNeighboursOnceAndOutgoingEdgesPerReference) {
    // x has no row: it is external to whoever reads it, never a reference.
    const CanonicalRows rows = canonical({{"a", {"b", "x", "x"}}, {"b", {"a", "c", "x"}}, {"c", {"a"}}});
    const CameraGroup group = makeCameraGroup({"a", "b"}, rows);
    EXPECT_EQ(group.references, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(group.external_neighbors, (std::vector<std::string>{"c", "x"}));
    // a->x (listed twice, counted once), b->c, b->x.
    EXPECT_EQ(group.outgoing_edges, 3U);
    EXPECT_TRUE(group.mini_group_indices.empty());
    EXPECT_FALSE(group.frozen);
    EXPECT_EQ(loadedCount(group), 4U);

    const CameraGroup all = makeCameraGroup({"a", "b", "c"}, rows);
    EXPECT_EQ(all.external_neighbors, (std::vector<std::string>{"x"}));
    EXPECT_EQ(all.outgoing_edges, 2U);

    EXPECT_THROW(makeCameraGroup({"x"}, rows), std::out_of_range);
}

TEST(CameraGroupingRecords, SortedUnionAndCaps) {
    EXPECT_EQ(sortedUnion(std::vector<std::string>{"a", "c", "d"}, std::vector<std::string>{"b", "c"}),
              (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(sortedUnion(std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{4, 7}),
              (std::vector<std::uint64_t>{4, 7}));

    CameraGroup group;
    group.references = {"a", "b"};
    group.external_neighbors = {"c"};
    EXPECT_TRUE(fits(group, {.mini_group_references = 1, .maximum_references = 2, .maximum_external_neighbors = 1}));
    EXPECT_FALSE(fits(group, {.mini_group_references = 1, .maximum_references = 1, .maximum_external_neighbors = 1}));
    EXPECT_FALSE(fits(group, {.mini_group_references = 1, .maximum_references = 2, .maximum_external_neighbors = 0}));
}

TEST(CameraGroupVerification, CatchesOverlappingMissingAndInconsistentGroups) {
    const CanonicalRows rows = canonical({{"a", {"b"}}, {"b", {"a", "x"}}, {"c", {"a"}}});
    const auto group = [&rows](std::vector<std::string> references) { return makeCameraGroup(references, rows); };
    CameraGroup wrongExternals = group({"a", "b"});
    wrongExternals.external_neighbors = {"c", "x"};
    CameraGroup wrongEdges = group({"a", "b"});
    wrongEdges.outgoing_edges += 1;
    CameraGroup unsorted = group({"a", "b"});
    std::swap(unsorted.references[0], unsorted.references[1]);
    CameraGroup repeated = group({"a", "b"});
    repeated.references = {"a", "a", "b"};
    // Flags that verification leaves alone.
    CameraGroup flagged = group({"a", "b"});
    flagged.frozen = true;
    flagged.mini_group_indices = {9, 3};

    struct Case {
        const char* name;
        std::vector<CameraGroup> groups;
        const char* condition;
        const char* message;
    };
    const char* coverage = "inserted && rows.contains(id)";
    const char* preservation =
        "expected.external_neighbors == g.external_neighbors && expected.outgoing_edges == g.outgoing_edges";
    const std::vector<Case> cases = {
        {"complete and disjoint", {group({"a", "b"}), group({"c"})}, "", ""},
        {"flags are not examined", {flagged, group({"c"})}, "", ""},
        {"empty group", {group({"a", "b"}), CameraGroup{}, group({"c"})},
         "!g.references.empty() && std::is_sorted(g.references.begin(), g.references.end())",
         "empty or unsorted group"},
        {"unsorted group", {unsorted, group({"c"})},
         "!g.references.empty() && std::is_sorted(g.references.begin(), g.references.end())",
         "empty or unsorted group"},
        {"reference twice in one group", {repeated, group({"c"})}, coverage, "reference coverage a"},
        {"overlapping groups", {group({"a", "b"}), group({"b", "c"})}, coverage, "reference coverage b"},
        {"reference without a row, before any look-up", {group({"a", "b"}), CameraGroup{{"c", "x"}, {}, {}, 0, false}},
         coverage, "reference coverage x"},
        {"missing reference", {group({"a", "b"})}, "seen.size() == rows.size()", "incomplete reference coverage"},
        {"wrong external neighbours", {wrongExternals, group({"c"})}, preservation, "dependency preservation"},
        {"wrong outgoing edges", {wrongEdges, group({"c"})}, preservation, "dependency preservation"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = failedCheck([&] { verify(c.groups, rows); });
        if (std::string(c.condition).empty()) {
            EXPECT_FALSE(failure.has_value()) << failure->message;
            continue;
        }
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->condition, c.condition);
        EXPECT_EQ(failure->function, "verify");
        EXPECT_EQ(failure->message, c.message);
    }
    EXPECT_FALSE(failedCheck([] { verify({}, {}); }).has_value());
}

TEST(CameraGroupStatistics, DistributionsUseNearestRankAndConventionalMedian) {
    struct Case {
        std::vector<std::uint64_t> values;
        const char* text;
    };
    const std::vector<Case> cases = {
        {{}, " d[min,p10,median,p90,max]=empty"},
        {{7}, " d[min,p10,median,p90,max]=7,7,7,7,7"},
        {{4, 2, 3, 1}, " d[min,p10,median,p90,max]=1,1,2.5,4,4"},
        {{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}, " d[min,p10,median,p90,max]=0,0,4.5,8,9"},
        {{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, " d[min,p10,median,p90,max]=0,1,5,9,10"},
        {{1234567, 1234568}, " d[min,p10,median,p90,max]=1234567,1234567,1.23457e+06,1234568,1234568"},
    };
    for (const Case& c : cases) {
        std::ostringstream out;
        appendDistribution(out, "d", c.values);
        EXPECT_EQ(out.str(), c.text);
    }
}

TEST(CameraGroupStatistics, FrozenLinesThenOneSummaryLine) {
    const CanonicalRows rows = canonical({{"a", {"b", "x"}}, {"b", {"a"}}, {"c", {"a", "b", "x"}}});
    CameraGroupSet set;
    set.groups = {makeCameraGroup({"a", "b"}, rows), makeCameraGroup({"c"}, rows)};
    set.groups[1].frozen = true;
    set.seconds = 0.25;
    LogLines log;
    logCameraGroupStatistics(set, "mini_end", log.sink());
    ASSERT_EQ(log.lines.size(), 2U);
    EXPECT_EQ(log.lines[0], "stage=mini_end frozen_id=c references=1 external_neighbors=3");
    // Loaded: {a,b,x} and {c,a,b,x}: 7 instances of 4 distinct cameras.
    EXPECT_EQ(log.lines[1],
              "stage=mini_end count=2 seconds=0.25 frozen=1 frozen_references_sum=1"
              " frozen_external_neighbors_sum=3 loaded_camera_instances=7 unique_loaded_cameras=4"
              " load_amplification=1.75 percentile=nearest_rank median=conventional"
              " references[min,p10,median,p90,max]=1,1,1.5,2,2"
              " external_neighbors[min,p10,median,p90,max]=1,1,2,3,3"
              " loaded[min,p10,median,p90,max]=3,3,3.5,4,4"
              " outgoing_edges[min,p10,median,p90,max]=1,1,2,3,3 cut_edges=4");

    LogLines empty;
    logCameraGroupStatistics(CameraGroupSet{}, "group_end", empty.sink());
    ASSERT_EQ(empty.lines.size(), 1U);
    EXPECT_EQ(empty.lines[0],
              "stage=group_end count=0 seconds=0 frozen=0 frozen_references_sum=0"
              " frozen_external_neighbors_sum=0 loaded_camera_instances=0 unique_loaded_cameras=0"
              " load_amplification=0 percentile=nearest_rank median=conventional"
              " references[min,p10,median,p90,max]=empty external_neighbors[min,p10,median,p90,max]=empty"
              " loaded[min,p10,median,p90,max]=empty outgoing_edges[min,p10,median,p90,max]=empty cut_edges=0");

    // No target, no work and no crash.
    logCameraGroupStatistics(set, "mini_end", CameraGroupingLog{});
}

}  // namespace
}  // namespace kestrivan::algorithms::mvs::depth_maps
