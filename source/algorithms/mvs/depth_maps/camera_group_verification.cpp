#include "algorithms/mvs/depth_maps/camera_group_verification.h"

#include <algorithm>
#include <cmath>
#include <locale>
#include <set>
#include <sstream>
#include <string>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::depth_maps {

void verify(const std::vector<CameraGroup>& groups, const CanonicalRows& rows) {
    std::set<std::string> seen;
    for (const CameraGroup& g : groups) {
        // Equal neighbours pass here; a repeat is caught as a coverage fault.
        RASSERT(!g.references.empty() && std::is_sorted(g.references.begin(), g.references.end()),
                "empty or unsorted group");
        for (const std::string& id : g.references) {
            const bool inserted = seen.insert(id).second;
            RASSERT(inserted && rows.contains(id), "reference coverage", id);
        }
        const CameraGroup expected = makeCameraGroup(g.references, rows);
        RASSERT(expected.external_neighbors == g.external_neighbors && expected.outgoing_edges == g.outgoing_edges,
                "dependency preservation");
    }
    RASSERT(seen.size() == rows.size(), "incomplete reference coverage");
}

void appendDistribution(std::ostream& out, std::string_view name, std::vector<std::uint64_t> values) {
    out << ' ' << name << "[min,p10,median,p90,max]=";
    if (values.empty()) {
        out << "empty";
        return;
    }
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    // Nearest rank: the k-th smallest value, k = ceil(q n) >= 1 for n >= 1.
    const auto rank = [&values, n](double q) {
        const auto k = static_cast<std::size_t>(std::ceil(q * static_cast<double>(n)));
        return values[std::clamp<std::size_t>(k, 1, n) - 1];
    };
    const double median =
        (static_cast<double>(values[(n - 1) / 2]) + static_cast<double>(values[n / 2])) * 0.5;
    out << values.front() << ',' << rank(0.1) << ',' << median << ',' << rank(0.9) << ',' << values.back();
}

void logCameraGroupStatistics(const CameraGroupSet& set, std::string_view stage, const CameraGroupingLog& log) {
    if (!log) {
        return;
    }
    std::vector<std::uint64_t> references;
    std::vector<std::uint64_t> externals;
    std::vector<std::uint64_t> loaded;
    std::vector<std::uint64_t> outgoing;
    std::set<std::string> distinctLoaded;
    std::uint64_t frozen = 0;
    std::uint64_t frozenReferences = 0;
    std::uint64_t frozenExternals = 0;
    std::uint64_t loadedInstances = 0;
    std::uint64_t cutEdges = 0;
    for (const CameraGroup& group : set.groups) {
        references.push_back(group.references.size());
        externals.push_back(group.external_neighbors.size());
        loaded.push_back(loadedCount(group));
        outgoing.push_back(group.outgoing_edges);
        distinctLoaded.insert(group.references.begin(), group.references.end());
        distinctLoaded.insert(group.external_neighbors.begin(), group.external_neighbors.end());
        loadedInstances += loadedCount(group);
        cutEdges += group.outgoing_edges;
        if (group.frozen) {
            ++frozen;
            frozenReferences += group.references.size();
            frozenExternals += group.external_neighbors.size();
        }
    }
    for (const CameraGroup& group : set.groups) {
        if (!group.frozen) {
            continue;
        }
        std::ostringstream line;
        line.imbue(std::locale::classic());
        line << "stage=" << stage << " frozen_id=" << group.references.front()
             << " references=" << group.references.size()
             << " external_neighbors=" << group.external_neighbors.size();
        log(line.str());
    }
    const double amplification =
        distinctLoaded.empty() ? 0.0
                               : static_cast<double>(loadedInstances) / static_cast<double>(distinctLoaded.size());
    std::ostringstream line;
    line.imbue(std::locale::classic());
    line << "stage=" << stage << " count=" << set.groups.size() << " seconds=" << set.seconds
         << " frozen=" << frozen << " frozen_references_sum=" << frozenReferences
         << " frozen_external_neighbors_sum=" << frozenExternals << " loaded_camera_instances=" << loadedInstances
         << " unique_loaded_cameras=" << distinctLoaded.size() << " load_amplification=" << amplification
         << " percentile=nearest_rank median=conventional";
    appendDistribution(line, "references", std::move(references));
    appendDistribution(line, "external_neighbors", std::move(externals));
    appendDistribution(line, "loaded", std::move(loaded));
    appendDistribution(line, "outgoing_edges", std::move(outgoing));
    line << " cut_edges=" << cutEdges;
    log(line.str());
}

}  // namespace kestrivan::algorithms::mvs::depth_maps
