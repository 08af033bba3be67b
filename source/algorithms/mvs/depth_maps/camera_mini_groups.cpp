#include "algorithms/mvs/depth_maps/camera_mini_groups.h"

#include <metis.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <locale>
#include <map>
#include <sstream>

#include "algorithms/mvs/depth_maps/camera_group_verification.h"
#include "base/rassert/rassert.h"

// Vertex and edge counts, the seed and the part numbers all travel as idx_t;
// the build links METIS with 64-bit indices only (scripts/install-metis.sh).
static_assert(sizeof(idx_t) == 8, "camera grouping needs METIS with 64-bit indices (IDXTYPEWIDTH 64)");

namespace kestrivan::algorithms::mvs::depth_maps {

namespace {

template <typename... Parts>
void logLine(const CameraGroupingLog& log, const Parts&... parts) {
    if (!log) {
        return;
    }
    std::ostringstream line;
    line.imbue(std::locale::classic());
    (line << ... << parts);
    log(line.str());
}

// Consecutive chunks of the cap, the last one taking the rest.
void appendChunks(const std::vector<std::string>& ids, const CanonicalRows& rows, std::uint64_t cap,
                  std::vector<CameraGroup>& groups) {
    for (std::size_t begin = 0; begin < ids.size(); begin += cap) {
        const std::size_t end = begin + std::min<std::uint64_t>(cap, ids.size() - begin);
        groups.push_back(makeCameraGroup(std::vector<std::string>(ids.begin() + begin, ids.begin() + end), rows));
    }
}

}  // namespace

void validateOptions(const CameraGroupingOptions& o) {
    RASSERT(o.mini_group_references > 0 && o.maximum_references > 0 && o.seed <= static_cast<std::uint32_t>(std::numeric_limits<idx_t>::max()),
            "invalid grouping parameters");
}

void split(const std::vector<std::string>& ids, const CanonicalRows& rows, const CameraGroupingOptions& options,
           std::vector<CameraGroup>& groups, const CameraGroupingLog& log) {
    const std::size_t n = ids.size();
    if (n <= options.mini_group_references) {
        groups.push_back(makeCameraGroup(ids, rows));
        return;
    }
    RASSERT(ids.size() < static_cast<std::size_t>(std::numeric_limits<idx_t>::max()), "METIS vertex range");

    // Symmetric weights: each listing of v by u (or u by v) adds 1 to both
    // directions, so a mutual pair weighs 2 and a one-sided one 1. Ordered
    // maps give each vertex its targets in ascending number.
    std::vector<std::map<idx_t, idx_t>> adjacency(n);
    for (std::size_t u = 0; u < n; ++u) {
        for (const std::string& neighbor : rows.at(ids[u])) {
            const auto found = std::lower_bound(ids.begin(), ids.end(), neighbor);
            if (found == ids.end() || *found != neighbor) {
                continue;
            }
            const auto v = static_cast<std::size_t>(found - ids.begin());
            ++adjacency[u][static_cast<idx_t>(v)];
            ++adjacency[v][static_cast<idx_t>(u)];
        }
    }
    std::vector<idx_t> offsets;
    std::vector<idx_t> targets;
    std::vector<idx_t> weights;
    offsets.reserve(n + 1);
    offsets.push_back(0);
    for (std::size_t u = 0; u < n; ++u) {
        for (const auto& [v, weight] : adjacency[u]) {
            targets.push_back(v);
            weights.push_back(weight);
        }
        RASSERT(targets.size() <= static_cast<std::size_t>(std::numeric_limits<idx_t>::max()), "METIS edge range");
        offsets.push_back(static_cast<idx_t>(targets.size()));
    }
    adjacency.clear();

    const idx_t parts = static_cast<idx_t>((n - 1) / options.mini_group_references + 1);
    const char* reason = nullptr;
    if (targets.empty()) {
        reason = "no_edges";
    } else {
        idx_t metisOptions[METIS_NOPTIONS];
        const int defaults = METIS_SetDefaultOptions(metisOptions);
        RASSERT(defaults == METIS_OK, "METIS defaults failed", defaults);
        metisOptions[METIS_OPTION_OBJTYPE] = METIS_OBJTYPE_CUT;
        metisOptions[METIS_OPTION_SEED] = static_cast<idx_t>(options.seed);
        metisOptions[METIS_OPTION_NUMBERING] = 0;
        idx_t vertices = static_cast<idx_t>(n);
        idx_t constraints = 1;
        idx_t requestedParts = parts;
        idx_t cut = 0;
        std::vector<idx_t> part(n, 0);
        const int status = METIS_PartGraphKway(&vertices, &constraints, offsets.data(), targets.data(), nullptr,
                                               nullptr, weights.data(), &requestedParts, nullptr, nullptr,
                                               metisOptions, &cut, part.data());
        RASSERT(status == METIS_OK, "METIS partition failed", status);

        std::vector<std::vector<std::string>> buckets(static_cast<std::size_t>(parts));
        for (std::size_t i = 0; i < n; ++i) {
            const idx_t p = part[i];
            RASSERT(p >= 0 && p < parts, "invalid METIS partition", p);
            buckets[static_cast<std::size_t>(p)].push_back(ids[i]);
        }
        const bool whole = std::any_of(buckets.begin(), buckets.end(),
                                       [n](const std::vector<std::string>& bucket) { return bucket.size() == n; });
        if (whole) {
            reason = "no_progress";
        } else {
            // Every bucket is strictly smaller than the list, so this ends.
            for (const std::vector<std::string>& bucket : buckets) {
                if (!bucket.empty()) {
                    split(bucket, rows, options, groups, log);
                }
            }
            return;
        }
    }
    logLine(log, "stage=mini_split fallback=canonical_chunks vertices=", n, " reason=", reason);
    appendChunks(ids, rows, options.mini_group_references, groups);
}

CameraGroupSet partitionCameraMiniGroups(const std::vector<CameraNeighborRow>& rows,
                                         const CameraGroupingOptions& options, const CameraGroupingLog& log) {
    const auto start = std::chrono::steady_clock::now();
    validateOptions(options);
    const CanonicalRows canonicalRows = canonical(rows);
    logLine(log, "stage=mini_start backend=METIS seed=", options.seed, " references=", canonicalRows.size(),
            " cap=", options.mini_group_references);

    std::vector<std::string> ids;
    ids.reserve(canonicalRows.size());
    for (const auto& [reference, neighbors] : canonicalRows) {
        ids.push_back(reference);
    }
    CameraGroupSet set;
    if (!ids.empty()) {
        split(ids, canonicalRows, options, set.groups, log);
    }
    std::sort(set.groups.begin(), set.groups.end(),
              [](const CameraGroup& a, const CameraGroup& b) { return a.references < b.references; });
    for (std::size_t i = 0; i < set.groups.size(); ++i) {
        CameraGroup& g = set.groups[i];
        RASSERT(g.references.size() <= options.mini_group_references, "mini cap violated");
        g.mini_group_indices = {static_cast<std::uint64_t>(i)};
        g.frozen = !fits(g, options);
    }
    verify(set.groups, canonicalRows);
    set.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    logCameraGroupStatistics(set, "mini_end", log);
    return set;
}

}  // namespace kestrivan::algorithms::mvs::depth_maps
