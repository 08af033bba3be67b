#include "algorithms/mvs/depth_maps/grouped_depth_plan.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <locale>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "algorithms/mvs/depth_maps/camera_group_merging.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::depth_maps {

std::vector<GroupedDepthSolveGroup> makeGroupedDepthSolvePlan(const std::vector<std::string>& ids,
                                                              const std::vector<DepthSolveProblem>& problems,
                                                              const std::vector<CameraGroup>& groups,
                                                              const CameraGroupingLog& log) {
    RASSERT(!ids.empty() && !problems.empty() && !groups.empty() && ids.size()<=std::numeric_limits<std::uint32_t>::max(),
            "empty/oversized grouped solve domain");

    std::map<std::string, std::uint32_t> by_id;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const bool inserted = by_id.emplace(ids[i], static_cast<std::uint32_t>(i)).second;
        RASSERT(!ids[i].empty() && inserted, "duplicate/empty camera ID", ids[i]);
    }

    std::map<std::uint32_t, const DepthSolveProblem*> by_view;
    for (const DepthSolveProblem& problem : problems) {
        RASSERT(problem.reference_view<ids.size() && !problem.source_views.empty(), "invalid original solve row",
                problem.reference_view);
        const bool inserted = by_view.emplace(problem.reference_view, &problem).second;
        RASSERT(inserted, "duplicate original solve row", problem.reference_view);
        std::set<std::uint32_t> sources;
        for (const std::uint32_t source : problem.source_views) {
            const bool unique = sources.insert(source).second;
            RASSERT(source<ids.size() && source!=problem.reference_view && unique, "invalid original source",
                    problem.reference_view, source);
        }
    }

    const auto resolve = [&by_id](const std::string& id) {
        const auto found = by_id.find(id);
        RASSERT(found!=by_id.end(), "group camera missing from view domain", id);
        return found->second;
    };
    const auto byIdentifier = [&ids](std::uint32_t a, std::uint32_t b) { return ids[a] < ids[b]; };

    std::set<std::uint32_t> published;
    std::vector<GroupedDepthSolveGroup> plan;
    plan.reserve(groups.size());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const CameraGroup& group = groups[g];
        RASSERT(!group.references.empty(), "empty reference group");

        GroupedDepthSolveGroup out;
        std::set<std::uint32_t> referenceSet;
        std::set<std::uint32_t> loaded;
        for (const std::string& id : group.references) {
            const std::uint32_t view = resolve(id);
            const auto row = by_view.find(view);
            const bool unique = published.insert(view).second;
            RASSERT(row!=by_view.end() && unique, "missing/duplicate grouped reference", id);
            out.references.push_back(view);
            referenceSet.insert(view);
            loaded.insert(view);
            loaded.insert(row->second->source_views.begin(), row->second->source_views.end());
        }

        std::set<std::uint32_t> declared_external;
        for (const std::string& id : group.external_neighbors) {
            const bool unique = declared_external.insert(resolve(id)).second;
            RASSERT(unique, "duplicate declared external neighbor", id);
        }
        std::set<std::uint32_t> expected_external;
        std::set_difference(loaded.begin(), loaded.end(), referenceSet.begin(), referenceSet.end(),
                            std::inserter(expected_external, expected_external.end()));
        RASSERT(declared_external==expected_external, "group loading closure mismatch", g);

        std::vector<std::uint32_t> order(loaded.begin(), loaded.end());
        std::sort(order.begin(), order.end(), byIdentifier);
        for (const std::uint32_t view : order) {
            const auto row = by_view.find(view);
            if (row == by_view.end()) {
                throw std::runtime_error("grouped depth helper lacks original solve row: " + ids[view]);
            }
            DepthSolveProblem solve = *row->second;
            if (!referenceSet.contains(view)) {
                // A helper is solved only against what the group loads; its
                // result never leaves the group.
                ++out.helpers;
                const auto kept = std::remove_if(solve.source_views.begin(), solve.source_views.end(),
                                                 [&loaded](std::uint32_t source) { return !loaded.contains(source); });
                out.removed_helper_dependencies += static_cast<std::uint64_t>(solve.source_views.end() - kept);
                solve.source_views.erase(kept, solve.source_views.end());
                if (solve.source_views.empty()) {
                    throw std::runtime_error("grouped depth helper has no induced source: " + ids[view]);
                }
            }
            out.solves.push_back(std::move(solve));
        }

        if (log) {
            std::ostringstream line;
            line.imbue(std::locale::classic());
            line << "stage=grouped_depth_solve_plan group=" << g << " references=" << out.references.size()
                 << " helpers=" << out.helpers << " solves=" << out.solves.size()
                 << " removed_helper_dependencies=" << out.removed_helper_dependencies
                 << " helper_policy=induced_original_order reference_neighbors=unchanged helper_publication=0"
                 << " geometric_snapshot=immutable scale_pass_barriers=required";
            log(line.str());
        }
        plan.push_back(std::move(out));
    }
    RASSERT(published.size()==problems.size(), "grouped reference coverage", published.size(), problems.size());
    return plan;
}

std::vector<std::string> findGroupedDepthHelpersWithoutInducedSources(const std::vector<CameraNeighborRow>& graph,
                                                                      const std::vector<CameraGroup>& groups) {
    RASSERT(!graph.empty() && !groups.empty(), graph.size(), groups.size());
    std::map<std::string, std::set<std::string>> sources_by_reference;
    for (const CameraNeighborRow& row : graph) {
        RASSERT(!row.reference.empty(), graph.size());
        const bool inserted =
            sources_by_reference.emplace(row.reference, std::set<std::string>(row.neighbors.begin(), row.neighbors.end()))
                .second;
        RASSERT(inserted, row.reference);
    }

    std::set<std::string> lacking;
    for (const CameraGroup& group : groups) {
        RASSERT(!group.references.empty(), groups.size());
        const std::set<std::string> references(group.references.begin(), group.references.end());
        std::set<std::string> induced = references;
        for (const std::string& reference : group.references) {
            const auto found = sources_by_reference.find(reference);
            RASSERT(found != sources_by_reference.end(), reference);
            induced.insert(found->second.begin(), found->second.end());
        }
        for (const std::string& member : induced) {
            if (references.contains(member)) {
                continue;
            }
            const auto own = sources_by_reference.find(member);
            const bool solvable =
                own != sources_by_reference.end() &&
                std::any_of(own->second.begin(), own->second.end(),
                            [&induced](const std::string& neighbor) { return induced.contains(neighbor); });
            if (!solvable) {
                lacking.insert(member);
            }
        }
    }
    return {lacking.begin(), lacking.end()};
}

AdmissibleGroupedDepthPlan buildAdmissibleGroupedDepthPlan(std::vector<CameraNeighborRow> graph,
                                                           const CameraGroupingOptions& options,
                                                           const CameraGroupingLog& log) {
    RASSERT(graph.size() >= 2U, graph.size());
    std::set<std::string> removed;
    std::uint64_t iterations = 0;
    while (true) {
        ++iterations;
        CameraGrouping grouping = buildCameraGroups(graph, options, log);
        const std::vector<std::string> lacking =
            findGroupedDepthHelpersWithoutInducedSources(graph, grouping.merged_groups.groups);
        if (lacking.empty()) {
            AdmissibleGroupedDepthPlan result;
            result.graph = std::move(graph);
            result.groups = std::move(grouping.merged_groups.groups);
            result.removed_ids.assign(removed.begin(), removed.end());
            result.iterations = iterations;
            return result;
        }

        // Removing a camera may strand rows whose every neighbour is gone;
        // they go in the same iteration, pass by pass, until none is left.
        std::set<std::string> removal(lacking.begin(), lacking.end());
        while (true) {
            std::set<std::string> present;
            for (const CameraNeighborRow& row : graph) {
                if (!removal.contains(row.reference)) {
                    present.insert(row.reference);
                }
            }
            bool added = false;
            for (const CameraNeighborRow& row : graph) {
                if (removal.contains(row.reference)) {
                    continue;
                }
                const bool stranded =
                    std::none_of(row.neighbors.begin(), row.neighbors.end(),
                                 [&present](const std::string& neighbor) { return present.contains(neighbor); });
                if (stranded) {
                    removal.insert(row.reference);
                    added = true;
                }
            }
            if (!added) {
                break;
            }
        }
        removed.insert(removal.begin(), removal.end());

        std::set<std::string> retained;
        for (const CameraNeighborRow& row : graph) {
            if (!removal.contains(row.reference)) {
                retained.insert(row.reference);
            }
        }
        RASSERT(retained.size() >= 2U, retained.size(), graph.size(), removed.size());

        std::vector<CameraNeighborRow> next;
        for (CameraNeighborRow& source : graph) {
            if (!retained.contains(source.reference)) {
                continue;
            }
            CameraNeighborRow row;
            row.reference = std::move(source.reference);
            for (std::string& neighbor : source.neighbors) {
                if (retained.contains(neighbor)) {
                    row.neighbors.push_back(std::move(neighbor));
                }
            }
            RASSERT(!row.neighbors.empty(), row.reference, retained.size());
            next.push_back(std::move(row));
        }

        if (log) {
            std::ostringstream line;
            line.imbue(std::locale::classic());
            line << "stage=grouped_depth_admission iteration=" << iterations << " removed=" << removal.size()
                 << " retained=" << next.size() << " removed_ids=";
            bool first = true;
            for (const std::string& id : removal) {
                line << (first ? "" : ",") << id;
                first = false;
            }
            log(line.str());
        }
        graph = std::move(next);
    }
}

}  // namespace kestrivan::algorithms::mvs::depth_maps
