#include "algorithms/mvs/depth_maps/camera_group_merging.h"

#include <gtest/gtest.h>

#include <set>

#include "algorithms/mvs/depth_maps/grouping_test_support.h"

namespace kestrivan::algorithms::mvs::depth_maps {
namespace {

using test::cameraId;
using test::field;
using test::LogLines;

CameraGroupingOptions options(std::uint64_t miniCap, std::uint64_t maximumReferences,
                              std::uint64_t maximumExternal) {
    return {.mini_group_references = miniCap,
            .maximum_references = maximumReferences,
            .maximum_external_neighbors = maximumExternal,
            .seed = 2391};
}

std::vector<std::vector<std::string>> referencesOf(const std::vector<CameraGroup>& groups) {
    std::vector<std::vector<std::string>> out;
    for (const CameraGroup& group : groups) {
        out.push_back(group.references);
    }
    return out;
}

// Rows of cameras that read nothing among each other.
std::vector<CameraNeighborRow> isolated(const std::vector<std::string>& references) {
    std::vector<CameraNeighborRow> rows;
    for (const std::string& reference : references) {
        rows.push_back({reference, {}});
    }
    return rows;
}

TEST(CameraGroupMerging, CandidatesAreOrderedBySharedThenRemovedThenSmallerMergedThenPositions) {
    const MergeCandidate base{.shared_loaded = 3, .removed_outgoing_edges = 2, .merged_loaded = 5, .first = 1,
                              .second = 4, .first_version = 0, .second_version = 0};
    struct Case {
        const char* name;
        MergeCandidate other;
        bool baseFirst;
    };
    const auto with = [&base](auto change) {
        MergeCandidate c = base;
        change(c);
        return c;
    };
    const std::vector<Case> cases = {
        {"more shared", with([](MergeCandidate& c) { c.shared_loaded = 4; c.removed_outgoing_edges = 0; }), false},
        {"fewer shared", with([](MergeCandidate& c) { c.shared_loaded = 2; c.merged_loaded = 1; }), true},
        {"more removed edges", with([](MergeCandidate& c) { c.removed_outgoing_edges = 3; c.merged_loaded = 9; }), false},
        {"smaller merged set", with([](MergeCandidate& c) { c.merged_loaded = 4; c.first = 9; }), false},
        {"larger merged set", with([](MergeCandidate& c) { c.merged_loaded = 6; c.first = 0; }), true},
        {"lower first", with([](MergeCandidate& c) { c.first = 0; c.second = 9; }), false},
        {"lower second", with([](MergeCandidate& c) { c.second = 2; }), false},
        {"higher second", with([](MergeCandidate& c) { c.second = 5; }), true},
        {"versions take no part", with([](MergeCandidate& c) { c.first_version = 7; c.second_version = 1; }), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(mergeCandidateBefore(base, c.other), c.baseFirst);
        if (c.baseFirst) {
            EXPECT_FALSE(mergeCandidateBefore(c.other, base));
        }
    }
}

TEST(CameraGroupMerging, GreedyMergesFollowTheCandidateOrderWithinTheCaps) {
    struct Case {
        const char* name;
        std::vector<CameraNeighborRow> rows;
        CameraGroupingOptions options;
        std::vector<std::vector<std::string>> merged;
        const char* mergesLine;
    };
    const std::vector<Case> cases = {
        // Singletons, all disjoint: equal keys go by the lower first, then
        // the lower second position.
        {"disjoint pairs by position",
         isolated({"a", "b", "c", "d"}),
         options(1, 2, 0),
         {{"a", "b"}, {"c", "d"}},
         "stage=group_merges merges=2 zero_overlap_merges=2 candidate_evaluations=9 rejected_references=3"
         " rejected_external=0"},
        // After {a,b}, the pair {c,d} (2 loaded) goes before {a,b}+c (3).
        {"smaller merged loaded set first",
         isolated({"a", "b", "c", "d"}),
         options(1, 3, 0),
         {{"a", "b"}, {"c", "d"}},
         "stage=group_merges merges=2 zero_overlap_merges=2 candidate_evaluations=9 rejected_references=1"
         " rejected_external=0"},
        // a and b read each other, c reads b: {a,b} shares 2 loaded cameras,
        // {b,c} only 1, so c stays alone under a cap of 2.
        {"most shared first",
         {{"a", {"b"}}, {"b", {"a"}}, {"c", {"b"}}},
         options(1, 2, 1),
         {{"a", "b"}, {"c"}},
         "stage=group_merges merges=1 zero_overlap_merges=0 candidate_evaluations=4 rejected_references=1"
         " rejected_external=0"},
        // With no external neighbours allowed, only closed unions merge; the
        // mini-group {e} reads x and is frozen from the start.
        {"external cap 0",
         {{"a", {"b"}}, {"b", {"a"}}, {"c", {"d"}}, {"d", {"c"}}, {"e", {"x"}}},
         options(2, 10, 0),
         {{"a", "b", "c", "d"}, {"e"}},
         "stage=group_merges merges=1 zero_overlap_merges=1 candidate_evaluations=1 rejected_references=0"
         " rejected_external=0"},
        // A union over the external cap is rejected and counted.
        {"external cap rejects",
         {{"a", {"x"}}, {"b", {"y"}}},
         options(1, 2, 1),
         {{"a"}, {"b"}},
         "stage=group_merges merges=0 zero_overlap_merges=0 candidate_evaluations=1 rejected_references=0"
         " rejected_external=1"},
        {"one row",
         {{"a", {"x"}}},
         options(2, 2, 2),
         {{"a"}},
         "stage=group_merges merges=0 zero_overlap_merges=0 candidate_evaluations=0 rejected_references=0"
         " rejected_external=0"},
        {"no rows",
         {},
         options(2, 2, 2),
         {},
         "stage=group_merges merges=0 zero_overlap_merges=0 candidate_evaluations=0 rejected_references=0"
         " rejected_external=0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogLines log;
        const CameraGrouping grouping = buildCameraGroups(c.rows, c.options, log.sink());
        EXPECT_EQ(referencesOf(grouping.merged_groups.groups), c.merged);
        EXPECT_EQ(log.starting("stage=group_merges"), std::vector<std::string>{c.mergesLine});
        EXPECT_EQ(log.starting("stage=group_start"),
                  std::vector<std::string>{
                      "stage=group_start candidates=all_root_pairs zero_overlap=merge frozen=keep max_references=" +
                      std::to_string(c.options.maximum_references) +
                      " max_external_neighbors=" + std::to_string(c.options.maximum_external_neighbors)});
        const auto mini = log.starting("stage=mini_end count=");
        const auto end = log.starting("stage=group_end count=");
        ASSERT_EQ(mini.size(), 1U);
        ASSERT_EQ(end.size(), 1U);
        EXPECT_EQ(field(mini[0], "count"), std::to_string(grouping.mini_groups.groups.size()));
        EXPECT_EQ(field(end[0], "count"), std::to_string(c.merged.size()));
        // The statistics line of the merged set comes last.
        EXPECT_EQ(log.lines.back(), end[0]);
    }
}

TEST(CameraGroupMerging, FrozenMiniGroupsPassUnchangedAndUncounted) {
    // A mutual clique of three under a reference cap of 2, and two loners.
    const std::vector<CameraNeighborRow> rows = {
        {"a", {"b", "c"}}, {"b", {"a", "c"}}, {"c", {"a", "b"}}, {"d", {}}, {"e", {}}};
    LogLines log;
    const CameraGrouping grouping = buildCameraGroups(rows, options(3, 2, 5), log.sink());
    ASSERT_EQ(referencesOf(grouping.mini_groups.groups),
              (std::vector<std::vector<std::string>>{{"a", "b", "c"}, {"d", "e"}}));
    EXPECT_EQ(grouping.merged_groups.groups, grouping.mini_groups.groups);
    EXPECT_TRUE(grouping.merged_groups.groups[0].frozen);
    EXPECT_EQ(grouping.merged_groups.groups[0].mini_group_indices, std::vector<std::uint64_t>{0});
    EXPECT_EQ(log.starting("stage=group_merges"),
              std::vector<std::string>{"stage=group_merges merges=0 zero_overlap_merges=0 candidate_evaluations=0"
                                       " rejected_references=0 rejected_external=0"});
    EXPECT_EQ(log.starting("stage=group_end frozen_id="),
              std::vector<std::string>{"stage=group_end frozen_id=a references=3 external_neighbors=0"});
}

TEST(CameraGroupMerging, LargerGraphKeepsCapsCoverageAndDeterminism) {
    // An 8 x 8 grid of cameras, each reading its right and lower neighbours,
    // one diagonal and, on the border, a camera without a row.
    constexpr int side = 8;
    std::vector<CameraNeighborRow> rows;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            CameraNeighborRow row{cameraId(y * side + x), {}};
            if (x + 1 < side) {
                row.neighbors.push_back(cameraId(y * side + x + 1));
            }
            if (y + 1 < side) {
                row.neighbors.push_back(cameraId((y + 1) * side + x));
            }
            if (x + 1 < side && y + 1 < side) {
                row.neighbors.push_back(cameraId((y + 1) * side + x + 1));
            }
            if (x == 0) {
                row.neighbors.push_back("border" + std::to_string(y));
            }
            rows.push_back(row);
        }
    }
    const CameraGroupingOptions o = options(4, 12, 14);
    LogLines log;
    const CameraGrouping grouping = buildCameraGroups(rows, o, log.sink());

    std::set<std::uint64_t> minis;
    std::size_t references = 0;
    for (const CameraGroup& group : grouping.merged_groups.groups) {
        EXPECT_TRUE(group.frozen || fits(group, o));
        references += group.references.size();
        for (const std::uint64_t index : group.mini_group_indices) {
            EXPECT_TRUE(minis.insert(index).second) << "mini-group " << index << " used twice";
            ASSERT_LT(index, grouping.mini_groups.groups.size());
            // Every mini-group's references are inside the group that took it.
            for (const std::string& reference : grouping.mini_groups.groups[index].references) {
                EXPECT_TRUE(std::binary_search(group.references.begin(), group.references.end(), reference));
            }
        }
    }
    EXPECT_EQ(references, rows.size());
    EXPECT_EQ(minis.size(), grouping.mini_groups.groups.size());
    EXPECT_LT(grouping.merged_groups.groups.size(), grouping.mini_groups.groups.size());
    const auto merges = log.starting("stage=group_merges");
    ASSERT_EQ(merges.size(), 1U);
    EXPECT_EQ(field(merges[0], "merges"),
              std::to_string(grouping.mini_groups.groups.size() - grouping.merged_groups.groups.size()));
    // No two remaining groups fit together.
    const CanonicalRows canonicalRows = canonical(rows);
    const auto& merged = grouping.merged_groups.groups;
    for (std::size_t i = 0; i < merged.size(); ++i) {
        for (std::size_t j = i + 1; j < merged.size(); ++j) {
            if (merged[i].frozen || merged[j].frozen) {
                continue;
            }
            EXPECT_FALSE(fits(makeCameraGroup(sortedUnion(merged[i].references, merged[j].references), canonicalRows), o))
                << i << " " << j;
        }
    }

    const CameraGrouping again = buildCameraGroups(rows, o, {});
    EXPECT_EQ(again.mini_groups.groups, grouping.mini_groups.groups);
    EXPECT_EQ(again.merged_groups.groups, grouping.merged_groups.groups);
}

}  // namespace
}  // namespace kestrivan::algorithms::mvs::depth_maps
