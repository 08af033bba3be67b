#include "algorithms/mvs/depth_maps/camera_group_merging.h"

#include <algorithm>
#include <chrono>
#include <locale>
#include <queue>
#include <set>
#include <sstream>
#include <string>
#include <utility>

#include "algorithms/mvs/depth_maps/camera_group_verification.h"
#include "algorithms/mvs/depth_maps/camera_mini_groups.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::depth_maps {

bool mergeCandidateBefore(const MergeCandidate& a, const MergeCandidate& b) {
    if (a.shared_loaded != b.shared_loaded) {
        return a.shared_loaded > b.shared_loaded;
    }
    if (a.removed_outgoing_edges != b.removed_outgoing_edges) {
        return a.removed_outgoing_edges > b.removed_outgoing_edges;
    }
    if (a.merged_loaded != b.merged_loaded) {
        return a.merged_loaded < b.merged_loaded;
    }
    if (a.first != b.first) {
        return a.first < b.first;
    }
    return a.second < b.second;
}

namespace {

// Union-find over the working positions: path halving, union by size, and a
// version per root that every absorption raises.
class MergeState {
public:
    explicit MergeState(std::size_t n) : parent_(n), size_(n, 1), version_(n, 0) {
        for (std::size_t i = 0; i < n; ++i) {
            parent_[i] = i;
        }
    }

    std::size_t find(std::size_t x) {
        while (parent_[x] != x) {
            parent_[x] = parent_[parent_[x]];
            x = parent_[x];
        }
        return x;
    }

    bool isRoot(std::size_t x) { return find(x) == x; }
    std::uint64_t version(std::size_t x) const { return version_[x]; }

    // Joins two roots; the larger one (the first on equal sizes) stays root.
    // Returns the root and the absorbed position.
    std::pair<std::size_t, std::size_t> unite(std::size_t first, std::size_t second) {
        std::size_t root = first;
        std::size_t absorbed = second;
        if (size_[first] < size_[second]) {
            std::swap(root, absorbed);
        }
        parent_[absorbed] = root;
        size_[root] += size_[absorbed];
        ++version_[root];
        return {root, absorbed};
    }

private:
    std::vector<std::size_t> parent_;
    std::vector<std::uint64_t> size_;
    std::vector<std::uint64_t> version_;
};

struct MergeCounters {
    std::uint64_t merges = 0;
    std::uint64_t zero_overlap_merges = 0;
    std::uint64_t candidate_evaluations = 0;
    std::uint64_t rejected_references = 0;
    std::uint64_t rejected_external = 0;
};

struct TakenLast {
    bool operator()(const MergeCandidate& a, const MergeCandidate& b) const { return mergeCandidateBefore(b, a); }
};

// The cameras of the rows numbered in identifier order, with each
// reference's neighbours as numbers. Evaluating a pair then needs no string
// work: it is the bulk of the phase (every pair of mini-groups, then every
// root with each new merge).
class NumberedRows {
public:
    explicit NumberedRows(const CanonicalRows& rows) {
        std::set<std::string> cameras;
        for (const auto& [reference, neighbors] : rows) {
            cameras.insert(reference);
            cameras.insert(neighbors.begin(), neighbors.end());
        }
        ids_.assign(cameras.begin(), cameras.end());
        neighbors_.resize(ids_.size());
        for (const auto& [reference, neighbors] : rows) {
            std::vector<std::uint32_t>& out = neighbors_[number(reference)];
            for (const std::string& neighbor : neighbors) {
                out.push_back(number(neighbor));
            }
        }
        referenceMark_.assign(ids_.size(), 0);
        externalMark_.assign(ids_.size(), 0);
    }

    std::uint32_t number(const std::string& id) const {
        return static_cast<std::uint32_t>(std::lower_bound(ids_.begin(), ids_.end(), id) - ids_.begin());
    }

    std::vector<std::uint32_t> numbers(const std::vector<std::string>& ids) const {
        std::vector<std::uint32_t> out;
        out.reserve(ids.size());
        for (const std::string& id : ids) {
            out.push_back(number(id));
        }
        return out;
    }

    // External neighbours and outgoing edges of the union of two disjoint
    // reference sets: what makeCameraGroup of their sorted union gives.
    std::pair<std::uint64_t, std::uint64_t> unionCounts(const std::vector<std::uint32_t>& a,
                                                        const std::vector<std::uint32_t>& b) {
        if (++stamp_ == 0) {
            std::fill(referenceMark_.begin(), referenceMark_.end(), 0);
            std::fill(externalMark_.begin(), externalMark_.end(), 0);
            stamp_ = 1;
        }
        for (const std::uint32_t r : a) {
            referenceMark_[r] = stamp_;
        }
        for (const std::uint32_t r : b) {
            referenceMark_[r] = stamp_;
        }
        std::uint64_t externals = 0;
        std::uint64_t outgoing = 0;
        const auto count = [&](const std::vector<std::uint32_t>& references) {
            for (const std::uint32_t r : references) {
                for (const std::uint32_t v : neighbors_[r]) {
                    if (referenceMark_[v] == stamp_) {
                        continue;
                    }
                    ++outgoing;
                    if (externalMark_[v] != stamp_) {
                        externalMark_[v] = stamp_;
                        ++externals;
                    }
                }
            }
        };
        count(a);
        count(b);
        return {externals, outgoing};
    }

private:
    std::vector<std::string> ids_;
    std::vector<std::vector<std::uint32_t>> neighbors_;
    std::vector<std::uint32_t> referenceMark_;
    std::vector<std::uint32_t> externalMark_;
    std::uint32_t stamp_ = 0;
};

}  // namespace

CameraGrouping buildCameraGroups(const std::vector<CameraNeighborRow>& rows, const CameraGroupingOptions& options,
                                 const CameraGroupingLog& log) {
    CameraGrouping result;
    result.mini_groups = partitionCameraMiniGroups(rows, options, log);

    const auto start = std::chrono::steady_clock::now();
    const CanonicalRows canonicalRows = canonical(rows);
    std::vector<CameraGroup> working = result.mini_groups.groups;
    const std::size_t n = working.size();
    NumberedRows numbered(canonicalRows);
    std::vector<std::vector<std::uint32_t>> workingNumbers(n);
    for (std::size_t i = 0; i < n; ++i) {
        workingNumbers[i] = numbered.numbers(working[i].references);
    }
    MergeState state(n);
    MergeCounters counters;
    std::priority_queue<MergeCandidate, std::vector<MergeCandidate>, TakenLast> heap;

    if (log) {
        std::ostringstream line;
        line.imbue(std::locale::classic());
        line << "stage=group_start candidates=all_root_pairs zero_overlap=merge frozen=keep max_references="
             << options.maximum_references << " max_external_neighbors=" << options.maximum_external_neighbors;
        log(line.str());
    }

    const auto evaluate = [&](std::size_t a, std::size_t b) {
        const std::size_t first = std::min(a, b);
        const std::size_t second = std::max(a, b);
        const CameraGroup& one = working[first];
        const CameraGroup& two = working[second];
        if (one.frozen || two.frozen) {
            return;
        }
        ++counters.candidate_evaluations;
        if (one.references.size() + two.references.size() > options.maximum_references) {
            ++counters.rejected_references;
            return;
        }
        // The merged group's counts, as makeCameraGroup of the union gives
        // them; the references fit already.
        const auto [mergedExternals, mergedOutgoing] =
            numbered.unionCounts(workingNumbers[first], workingNumbers[second]);
        if (mergedExternals > options.maximum_external_neighbors) {
            ++counters.rejected_external;
            return;
        }
        const std::uint64_t mergedLoaded = one.references.size() + two.references.size() + mergedExternals;
        // The merged loaded set lies inside the union of the two loaded sets
        // and its outgoing edges among theirs, so neither difference wraps.
        MergeCandidate candidate;
        candidate.shared_loaded = loadedCount(one) + loadedCount(two) - mergedLoaded;
        candidate.removed_outgoing_edges = one.outgoing_edges + two.outgoing_edges - mergedOutgoing;
        candidate.merged_loaded = mergedLoaded;
        candidate.first = first;
        candidate.second = second;
        candidate.first_version = state.version(first);
        candidate.second_version = state.version(second);
        heap.push(candidate);
    };

    for (std::size_t first = 0; first < n; ++first) {
        for (std::size_t second = first + 1; second < n; ++second) {
            evaluate(first, second);
        }
    }

    while (!heap.empty()) {
        const MergeCandidate candidate = heap.top();
        heap.pop();
        // Stale candidates stay in the heap until they surface here.
        if (!state.isRoot(candidate.first) || !state.isRoot(candidate.second) ||
            state.version(candidate.first) != candidate.first_version ||
            state.version(candidate.second) != candidate.second_version) {
            continue;
        }
        const CameraGroup& one = working[candidate.first];
        const CameraGroup& two = working[candidate.second];
        CameraGroup merged = makeCameraGroup(sortedUnion(one.references, two.references), canonicalRows);
        RASSERT(fits(merged, options), "invalid merge");
        merged.mini_group_indices = sortedUnion(one.mini_group_indices, two.mini_group_indices);
        const auto [root, absorbed] = state.unite(candidate.first, candidate.second);
        working[root] = std::move(merged);
        working[absorbed] = CameraGroup{};
        workingNumbers[root] = numbered.numbers(working[root].references);
        workingNumbers[absorbed].clear();
        ++counters.merges;
        if (candidate.shared_loaded == 0) {
            ++counters.zero_overlap_merges;
        }
        for (std::size_t other = 0; other < n; ++other) {
            if (other != root && state.isRoot(other)) {
                evaluate(other, root);
            }
        }
    }

    std::vector<CameraGroup> groups;
    for (std::size_t position = 0; position < n; ++position) {
        if (state.isRoot(position)) {
            groups.push_back(std::move(working[position]));
        }
    }
    for (std::size_t i = 0; i < groups.size(); ++i) {
        RASSERT(groups.at(i).frozen || fits(groups.at(i), options), "group cap violated");
    }
    std::sort(groups.begin(), groups.end(),
              [](const CameraGroup& a, const CameraGroup& b) { return a.references < b.references; });
    verify(groups, canonicalRows);
    result.merged_groups.groups = std::move(groups);
    result.merged_groups.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    if (log) {
        std::ostringstream line;
        line.imbue(std::locale::classic());
        line << "stage=group_merges merges=" << counters.merges
             << " zero_overlap_merges=" << counters.zero_overlap_merges
             << " candidate_evaluations=" << counters.candidate_evaluations
             << " rejected_references=" << counters.rejected_references
             << " rejected_external=" << counters.rejected_external;
        log(line.str());
    }
    logCameraGroupStatistics(result.merged_groups, "group_end", log);
    return result;
}

}  // namespace kestrivan::algorithms::mvs::depth_maps
