#pragma once

// Grouped depth runs: the depth maps of many reference cameras are solved
// group by group, each group loading only its references and their source
// cameras. buildAdmissibleGroupedDepthPlan removes the cameras that no group
// could solve and groups the rest; makeGroupedDepthSolvePlan turns the solve
// rows and the groups into one solve plan per group.

#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/mvs/depth_maps/camera_grouping.h"

namespace kestrivan::algorithms::mvs::depth_maps {

// One original solve row. Views are indices into the run's camera ids.
struct DepthSolveProblem {
    std::uint32_t reference_view = 0;
    // Non-empty, without the reference and without repeats, in match order.
    std::vector<std::uint32_t> source_views;
    float minimum_depth = 0.0F;
    float maximum_depth = 0.0F;

    bool operator==(const DepthSolveProblem&) const = default;
};

// The solve plan of one group.
struct GroupedDepthSolveGroup {
    // The group's references, in the group's (ascending identifier) order.
    std::vector<std::uint32_t> references;
    // One row per loaded view (references and helpers), ascending by
    // identifier: references with their original rows, helpers with their
    // sources cut down to the loaded views.
    std::vector<DepthSolveProblem> solves;
    std::uint64_t helpers = 0;
    std::uint64_t removed_helper_dependencies = 0;
};

// The plan of every group, in input order. Broken input fails a runtime check;
// a helper without an original row or without a loaded source throws
// std::runtime_error. Logs one line per group.
std::vector<GroupedDepthSolveGroup> makeGroupedDepthSolvePlan(const std::vector<std::string>& ids,
                                                              const std::vector<DepthSolveProblem>& problems,
                                                              const std::vector<CameraGroup>& groups,
                                                              const CameraGroupingLog& log);

struct AdmissibleGroupedDepthPlan {
    // The surviving rows in input order, each with its surviving neighbours.
    std::vector<CameraNeighborRow> graph;
    // The merged groups of the last grouping, computed on `graph`.
    std::vector<CameraGroup> groups;
    // Every identifier removed in any iteration, ascending.
    std::vector<std::string> removed_ids;
    // Grouping iterations, the last one included.
    std::uint64_t iterations = 0;
};

// Identifiers (ascending) of the helpers of all groups that have no neighbour
// inside their group's induced set (references and their neighbours) or no
// row at all.
std::vector<std::string> findGroupedDepthHelpersWithoutInducedSources(const std::vector<CameraNeighborRow>& graph,
                                                                      const std::vector<CameraGroup>& groups);

// Groups the graph, removes the helpers no group can solve together with the
// rows they leave without a neighbour, and regroups until every helper has
// an induced source. Fails when fewer than 2 rows would remain.
AdmissibleGroupedDepthPlan buildAdmissibleGroupedDepthPlan(std::vector<CameraNeighborRow> graph,
                                                           const CameraGroupingOptions& options,
                                                           const CameraGroupingLog& log);

}  // namespace kestrivan::algorithms::mvs::depth_maps
