#include "algorithms/mvs/depth_maps/grouped_depth_plan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "algorithms/mvs/depth_maps/camera_group_merging.h"
#include "algorithms/mvs/depth_maps/grouping_test_support.h"

namespace kestrivan::algorithms::mvs::depth_maps {
namespace {

using test::failedCheck;
using test::LogLines;

DepthSolveProblem row(std::uint32_t reference, std::vector<std::uint32_t> sources) {
    return {reference, std::move(sources), 0.5F + static_cast<float>(reference), 10.0F + static_cast<float>(reference)};
}

CameraGroup group(std::vector<std::string> references, std::vector<std::string> external) {
    CameraGroup g;
    g.references = std::move(references);
    g.external_neighbors = std::move(external);
    return g;
}

const std::string kFixedTail =
    " helper_policy=induced_original_order reference_neighbors=unchanged helper_publication=0"
    " geometric_snapshot=immutable scale_pass_barriers=required";

TEST(GroupedDepthSolvePlan, ReferencesKeepTheirRowsAndHelpersReadOnlyLoadedViews) {
    // Views: 0 a, 1 b, 2 c, 3 d, 4 e. Group {a, b} reads c through b; the
    // helper c keeps its loaded sources (b, a) in their original order and
    // drops d and e. Group {c, d, e} reads a and b through c; both helpers
    // keep all their sources.
    const std::vector<std::string> ids = {"a", "b", "c", "d", "e"};
    const std::vector<DepthSolveProblem> problems = {row(0, {1}), row(1, {2, 0}), row(2, {3, 1, 4, 0}),
                                                     row(3, {2, 4}), row(4, {3})};
    const std::vector<CameraGroup> groups = {group({"a", "b"}, {"c"}), group({"c", "d", "e"}, {"a", "b"})};
    LogLines log;
    const auto plan = makeGroupedDepthSolvePlan(ids, problems, groups, log.sink());
    ASSERT_EQ(plan.size(), 2U);

    EXPECT_EQ(plan[0].references, (std::vector<std::uint32_t>{0, 1}));
    ASSERT_EQ(plan[0].solves.size(), 3U);
    EXPECT_EQ(plan[0].solves[0], problems[0]);
    EXPECT_EQ(plan[0].solves[1], problems[1]);
    EXPECT_EQ(plan[0].solves[2].reference_view, 2U);
    EXPECT_EQ(plan[0].solves[2].source_views, (std::vector<std::uint32_t>{1, 0}));
    EXPECT_EQ(plan[0].solves[2].minimum_depth, problems[2].minimum_depth);
    EXPECT_EQ(plan[0].solves[2].maximum_depth, problems[2].maximum_depth);
    EXPECT_EQ(plan[0].helpers, 1U);
    EXPECT_EQ(plan[0].removed_helper_dependencies, 2U);

    EXPECT_EQ(plan[1].references, (std::vector<std::uint32_t>{2, 3, 4}));
    EXPECT_EQ(plan[1].solves, problems);
    EXPECT_EQ(plan[1].helpers, 2U);
    EXPECT_EQ(plan[1].removed_helper_dependencies, 0U);

    EXPECT_EQ(log.lines, (std::vector<std::string>{
                             "stage=grouped_depth_solve_plan group=0 references=2 helpers=1 solves=3"
                             " removed_helper_dependencies=2" + kFixedTail,
                             "stage=grouped_depth_solve_plan group=1 references=3 helpers=2 solves=5"
                             " removed_helper_dependencies=0" + kFixedTail}));
}

// A closed group (no camera outside it) has no helpers, and its solves are
// ordered by identifier, not by view.
TEST(GroupedDepthSolvePlan, ClosedGroupSolvesItsRowsInIdentifierOrder) {
    const std::vector<std::string> ids = {"b", "a"};
    const std::vector<DepthSolveProblem> problems = {row(0, {1}), row(1, {0})};
    const auto plan = makeGroupedDepthSolvePlan(ids, problems, {group({"a", "b"}, {})}, {});
    ASSERT_EQ(plan.size(), 1U);
    EXPECT_EQ(plan[0].references, (std::vector<std::uint32_t>{1, 0}));
    ASSERT_EQ(plan[0].solves.size(), 2U);
    EXPECT_EQ(plan[0].solves[0].reference_view, 1U);
    EXPECT_EQ(plan[0].solves[1].reference_view, 0U);
    EXPECT_EQ(plan[0].solves[0], problems[1]);
    EXPECT_EQ(plan[0].helpers, 0U);
}

TEST(GroupedDepthSolvePlan, HelpersWithoutRowOrLoadedSourceThrow) {
    const std::vector<std::string> ids = {"a", "b", "c"};
    struct Case {
        const char* name;
        std::vector<DepthSolveProblem> problems;
        std::vector<CameraGroup> groups;
        const char* text;
    };
    const std::vector<Case> cases = {
        {"helper without a row", {row(0, {2})}, {group({"a"}, {"c"})},
         "grouped depth helper lacks original solve row: c"},
        {"helper whose sources are all outside", {row(0, {1}), row(1, {2}), row(2, {1})},
         {group({"a"}, {"b"}), group({"b", "c"}, {})}, "grouped depth helper has no induced source: b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            makeGroupedDepthSolvePlan(ids, c.problems, c.groups, {});
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_EQ(std::string(error.what()), c.text);
        }
    }
}

TEST(GroupedDepthSolvePlan, BrokenInputFailsItsCheck) {
    const std::vector<std::string> ids = {"a", "b", "c"};
    const std::vector<DepthSolveProblem> problems = {row(0, {1}), row(1, {0}), row(2, {0, 1})};
    const std::vector<CameraGroup> good = {group({"a", "b"}, {}), group({"c"}, {"a", "b"})};
    struct Case {
        const char* name;
        std::vector<std::string> ids;
        std::vector<DepthSolveProblem> problems;
        std::vector<CameraGroup> groups;
        const char* condition;
        const char* function;
        const char* message;
    };
    const char* makePlan = "makeGroupedDepthSolvePlan";
    const std::vector<Case> cases = {
        {"valid", ids, problems, good, "", "", ""},
        {"no groups", ids, problems, {}, "!ids.empty() && !problems.empty() && !groups.empty() && "
         "ids.size()<=std::numeric_limits<std::uint32_t>::max()", makePlan, "empty/oversized grouped solve domain"},
        {"duplicate id", {"a", "b", "a"}, problems, good, "!ids[i].empty() && inserted", makePlan,
         "duplicate/empty camera ID a"},
        {"empty id", {"a", "", "c"}, problems, good, "!ids[i].empty() && inserted", makePlan,
         "duplicate/empty camera ID "},
        {"reference out of range", ids, {row(0, {1}), row(3, {0})}, good,
         "problem.reference_view<ids.size() && !problem.source_views.empty()", makePlan,
         "invalid original solve row 3"},
        {"no sources", ids, {row(0, {1}), row(1, {})}, good,
         "problem.reference_view<ids.size() && !problem.source_views.empty()", makePlan,
         "invalid original solve row 1"},
        {"duplicate row", ids, {row(0, {1}), row(0, {2})}, good, "inserted", makePlan,
         "duplicate original solve row 0"},
        {"source is the reference", ids, {row(0, {1, 0})}, good,
         "source<ids.size() && source!=problem.reference_view && unique", makePlan, "invalid original source 0 0"},
        {"repeated source", ids, {row(0, {1, 2, 1})}, good,
         "source<ids.size() && source!=problem.reference_view && unique", makePlan, "invalid original source 0 1"},
        {"source out of range", ids, {row(0, {7})}, good,
         "source<ids.size() && source!=problem.reference_view && unique", makePlan, "invalid original source 0 7"},
        {"empty group", ids, problems, {group({"a", "b"}, {}), group({}, {})}, "!group.references.empty()",
         makePlan, "empty reference group"},
        {"unknown reference", ids, problems, {group({"a", "z"}, {})}, "found!=by_id.end()", "operator()",
         "group camera missing from view domain z"},
        {"unknown external", ids, problems, {group({"c"}, {"q"})}, "found!=by_id.end()", "operator()",
         "group camera missing from view domain q"},
        {"reference in two groups", ids, problems, {group({"a", "b"}, {}), group({"b", "c"}, {})},
         "row!=by_view.end() && unique", makePlan, "missing/duplicate grouped reference b"},
        {"reference without a row", ids, {row(0, {1}), row(1, {0})}, {group({"a", "b"}, {}), group({"c"}, {})},
         "row!=by_view.end() && unique", makePlan, "missing/duplicate grouped reference c"},
        {"external declared twice", ids, problems, {group({"a", "b"}, {}), group({"c"}, {"a", "a"})}, "unique",
         makePlan, "duplicate declared external neighbor a"},
        {"external not required", ids, problems, {group({"a", "b"}, {"c"}), group({"c"}, {"a"})},
         "declared_external==expected_external", makePlan, "group loading closure mismatch 0"},
        {"required external not declared", ids, problems, {group({"a", "b"}, {}), group({"c"}, {})},
         "declared_external==expected_external", makePlan, "group loading closure mismatch 1"},
        {"row of no group", ids, problems, {group({"a", "b"}, {})}, "published.size()==problems.size()", makePlan,
         "grouped reference coverage 2 3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure = failedCheck([&] { makeGroupedDepthSolvePlan(c.ids, c.problems, c.groups, {}); });
        if (std::string(c.condition).empty()) {
            EXPECT_FALSE(failure.has_value()) << failure->message;
            continue;
        }
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->condition, c.condition);
        EXPECT_EQ(failure->function, c.function);
        EXPECT_EQ(failure->message, c.message);
    }
}

TEST(GroupedDepthHelpers, HelpersWithoutInducedSourcesAreFound) {
    // Group {a} loads b, x and c: b and c read cameras it loads, x has no
    // row. Group {b} loads c, which reads only a, outside. Group {c} loads
    // a, which reads c itself.
    const std::vector<CameraNeighborRow> graph = {
        {"a", {"b", "x", "c"}}, {"b", {"c"}}, {"c", {"a"}}};
    const std::vector<CameraGroup> groups = {group({"a"}, {}), group({"b"}, {}), group({"c"}, {})};
    EXPECT_EQ(findGroupedDepthHelpersWithoutInducedSources(graph, groups), (std::vector<std::string>{"c", "x"}));
    EXPECT_EQ(findGroupedDepthHelpersWithoutInducedSources(graph, {group({"a"}, {}), group({"b", "c"}, {})}),
              (std::vector<std::string>{"x"}));

    struct Case {
        const char* name;
        std::vector<CameraNeighborRow> graph;
        std::vector<CameraGroup> groups;
        const char* condition;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no groups", graph, {}, "!graph.empty() && !groups.empty()", "3 0"},
        {"empty reference", {{"a", {"b"}}, {"", {"a"}}}, groups, "!row.reference.empty()", "2"},
        {"duplicate row", {{"a", {"b"}}, {"a", {"c"}}}, groups, "inserted", "a"},
        {"empty group", graph, {group({"a"}, {}), group({}, {})}, "!group.references.empty()", "2"},
        {"reference without a row", graph, {group({"q"}, {})}, "found != sources_by_reference.end()", "q"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failure =
            failedCheck([&] { findGroupedDepthHelpersWithoutInducedSources(c.graph, c.groups); });
        ASSERT_TRUE(failure.has_value());
        EXPECT_EQ(failure->condition, c.condition);
        EXPECT_EQ(failure->function, "findGroupedDepthHelpersWithoutInducedSources");
        EXPECT_EQ(failure->message, c.message);
    }
}

std::vector<std::vector<std::string>> referencesOf(const std::vector<CameraGroup>& groups) {
    std::vector<std::vector<std::string>> out;
    for (const CameraGroup& g : groups) {
        out.push_back(g.references);
    }
    return out;
}

CameraGroupingOptions singletons() {
    // Every reference its own group: helpers are exactly the neighbours.
    return {.mini_group_references = 1, .maximum_references = 1, .maximum_external_neighbors = 10, .seed = 2391};
}

TEST(AdmissibleGroupedDepthPlan, AdmissibleGraphIsReturnedUnchanged) {
    const std::vector<CameraNeighborRow> graph = {{"a", {"b"}}, {"b", {"a", "c"}}, {"c", {"b"}}};
    LogLines log;
    const AdmissibleGroupedDepthPlan plan = buildAdmissibleGroupedDepthPlan(graph, singletons(), log.sink());
    EXPECT_EQ(plan.iterations, 1U);
    EXPECT_TRUE(plan.removed_ids.empty());
    ASSERT_EQ(plan.graph.size(), graph.size());
    for (std::size_t i = 0; i < graph.size(); ++i) {
        EXPECT_EQ(plan.graph[i].reference, graph[i].reference);
        EXPECT_EQ(plan.graph[i].neighbors, graph[i].neighbors);
    }
    EXPECT_EQ(plan.groups, buildCameraGroups(graph, singletons(), {}).merged_groups.groups);
    EXPECT_TRUE(log.starting("stage=grouped_depth_admission").empty());
    // The plan of the admitted groups can be made.
    const std::vector<std::string> ids = {"a", "b", "c"};
    EXPECT_NO_THROW(makeGroupedDepthSolvePlan(ids, {row(0, {1}), row(1, {0, 2}), row(2, {1})}, plan.groups, {}));
}

TEST(AdmissibleGroupedDepthPlan, UnsolvableHelpersAndTheRowsTheyStrandAreRemoved) {
    // x has no row and d reads only x: both lack an induced source. e reads
    // only d and goes with it, in the passes of the same iteration.
    const std::vector<CameraNeighborRow> graph = {
        {"e", {"d"}}, {"a", {"b", "x"}}, {"b", {"a", "c"}}, {"c", {"b"}}, {"d", {"x"}}};
    LogLines log;
    const AdmissibleGroupedDepthPlan plan = buildAdmissibleGroupedDepthPlan(graph, singletons(), log.sink());
    EXPECT_EQ(plan.removed_ids, (std::vector<std::string>{"d", "e", "x"}));
    EXPECT_EQ(plan.iterations, 2U);
    ASSERT_EQ(plan.graph.size(), 3U);
    EXPECT_EQ(plan.graph[0].reference, "a");
    EXPECT_EQ(plan.graph[0].neighbors, std::vector<std::string>{"b"});
    EXPECT_EQ(plan.graph[1].reference, "b");
    EXPECT_EQ(plan.graph[1].neighbors, (std::vector<std::string>{"a", "c"}));
    EXPECT_EQ(plan.graph[2].reference, "c");
    EXPECT_EQ(log.starting("stage=grouped_depth_admission"),
              std::vector<std::string>{
                  "stage=grouped_depth_admission iteration=1 removed=3 retained=3 removed_ids=d,e,x"});
    EXPECT_TRUE(findGroupedDepthHelpersWithoutInducedSources(plan.graph, plan.groups).empty());
}

TEST(AdmissibleGroupedDepthPlan, RemovalsAcrossIterationsMergeIntoOneList) {
    // Iteration 1 removes k (no row). Then h, which read k and m, reads only
    // m, outside group {g}: iteration 2 removes h and with it g and m, which
    // read nothing else. p and q stay.
    const std::vector<CameraNeighborRow> graph = {
        {"g", {"h", "k"}}, {"h", {"k", "m"}}, {"m", {"h"}}, {"p", {"q"}}, {"q", {"p"}}};
    LogLines log;
    const AdmissibleGroupedDepthPlan plan = buildAdmissibleGroupedDepthPlan(graph, singletons(), log.sink());
    EXPECT_EQ(plan.iterations, 3U);
    EXPECT_EQ(plan.removed_ids, (std::vector<std::string>{"g", "h", "k", "m"}));
    EXPECT_EQ(log.starting("stage=grouped_depth_admission"),
              (std::vector<std::string>{
                  "stage=grouped_depth_admission iteration=1 removed=1 retained=5 removed_ids=k",
                  "stage=grouped_depth_admission iteration=2 removed=3 retained=2 removed_ids=g,h,m"}));
    ASSERT_EQ(plan.graph.size(), 2U);
    EXPECT_EQ(plan.graph[0].reference, "p");
    EXPECT_EQ(plan.graph[1].reference, "q");
    EXPECT_EQ(referencesOf(plan.groups), (std::vector<std::vector<std::string>>{{"p"}, {"q"}}));
}

TEST(AdmissibleGroupedDepthPlan, TooFewRowsFail) {
    const auto one = failedCheck([] { buildAdmissibleGroupedDepthPlan({{"a", {"b"}}}, singletons(), {}); });
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(one->condition, "graph.size() >= 2U");
    EXPECT_EQ(one->message, "1");

    // b and c read only x, which has no row: they go with x, and a, left
    // without a neighbour, goes too.
    const auto single = failedCheck([] {
        buildAdmissibleGroupedDepthPlan({{"a", {"b", "c"}}, {"b", {"x"}}, {"c", {"x"}}}, singletons(), {});
    });
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ(single->condition, "retained.size() >= 2U");
    EXPECT_EQ(single->function, "buildAdmissibleGroupedDepthPlan");
}

// The runner's road: admit a graph, turn the admitted rows into solve rows
// and plan the admitted groups. A 7 x 7 grid of cameras reads its 8 grid
// neighbours; the left column also reads a camera without a row, and the
// last camera reads only one.
TEST(AdmissibleGroupedDepthPlan, AdmittedGroupsPlanWithoutFailure) {
    constexpr int side = 7;
    std::vector<CameraNeighborRow> graph;
    for (int y = 0; y < side; ++y) {
        for (int x = 0; x < side; ++x) {
            CameraNeighborRow r{test::cameraId(y * side + x), {}};
            for (int dy = -1; dy <= 1; ++dy) {
                for (int dx = -1; dx <= 1; ++dx) {
                    const int nx = x + dx;
                    const int ny = y + dy;
                    if ((dx != 0 || dy != 0) && nx >= 0 && nx < side && ny >= 0 && ny < side) {
                        r.neighbors.push_back(test::cameraId(ny * side + nx));
                    }
                }
            }
            if (x == 0) {
                r.neighbors.push_back("rowless" + std::to_string(y));
            }
            graph.push_back(r);
        }
    }
    graph.back().neighbors = {"rowless_last"};
    const CameraGroupingOptions o{.mini_group_references = 4, .maximum_references = 9,
                                  .maximum_external_neighbors = 16, .seed = 2391};
    LogLines log;
    const AdmissibleGroupedDepthPlan admitted = buildAdmissibleGroupedDepthPlan(graph, o, log.sink());
    EXPECT_EQ(admitted.iterations, 2U);
    EXPECT_EQ(admitted.graph.size(), graph.size() - 1);
    EXPECT_TRUE(std::binary_search(admitted.removed_ids.begin(), admitted.removed_ids.end(), "rowless_last"));
    EXPECT_TRUE(std::binary_search(admitted.removed_ids.begin(), admitted.removed_ids.end(), "rowless0"));
    for (const CameraGroup& g : admitted.groups) {
        EXPECT_TRUE(g.frozen || fits(g, o));
    }

    std::vector<std::string> ids;
    for (const CameraNeighborRow& r : admitted.graph) {
        ids.push_back(r.reference);
    }
    const auto view = [&ids](const std::string& id) {
        return static_cast<std::uint32_t>(std::find(ids.begin(), ids.end(), id) - ids.begin());
    };
    std::vector<DepthSolveProblem> problems;
    for (const CameraNeighborRow& r : admitted.graph) {
        DepthSolveProblem p{view(r.reference), {}, 1.0F, 2.0F};
        for (const std::string& neighbor : r.neighbors) {
            ASSERT_LT(view(neighbor), ids.size()) << neighbor << " survived without a row";
            p.source_views.push_back(view(neighbor));
        }
        problems.push_back(p);
    }
    const auto plan = makeGroupedDepthSolvePlan(ids, problems, admitted.groups, log.sink());
    ASSERT_EQ(plan.size(), admitted.groups.size());
    std::vector<int> solvedAsReference(ids.size(), 0);
    for (const GroupedDepthSolveGroup& g : plan) {
        for (const std::uint32_t reference : g.references) {
            ++solvedAsReference[reference];
        }
        EXPECT_EQ(g.solves.size(), g.references.size() + g.helpers);
        for (const DepthSolveProblem& solve : g.solves) {
            EXPECT_FALSE(solve.source_views.empty());
        }
    }
    EXPECT_EQ(solvedAsReference, std::vector<int>(ids.size(), 1));
}

}  // namespace
}  // namespace kestrivan::algorithms::mvs::depth_maps
