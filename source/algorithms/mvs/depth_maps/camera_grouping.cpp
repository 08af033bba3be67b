#include "algorithms/mvs/depth_maps/camera_grouping.h"

#include <algorithm>
#include <iterator>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::mvs::depth_maps {

CanonicalRows canonical(const std::vector<CameraNeighborRow>& rows) {
    CanonicalRows canonicalRows;
    for (const CameraNeighborRow& row : rows) {
        RASSERT(!row.reference.empty(), "empty reference ID");
        std::set<std::string> neighbors(row.neighbors.begin(), row.neighbors.end());
        // The duplicate is reported before the row's own neighbours are judged.
        const bool inserted = canonicalRows.emplace(row.reference, std::move(neighbors)).second;
        RASSERT(inserted, "duplicate reference", row.reference);
        for (const std::string& neighbor : row.neighbors) {
            RASSERT(!neighbor.empty() && neighbor != row.reference, "invalid neighbor", row.reference, neighbor);
        }
    }
    return canonicalRows;
}

CameraGroup makeCameraGroup(const std::vector<std::string>& references, const CanonicalRows& rows) {
    CameraGroup group;
    group.references = references;
    std::set<std::string> external;
    for (const std::string& reference : references) {
        for (const std::string& neighbor : rows.at(reference)) {
            if (!std::binary_search(references.begin(), references.end(), neighbor)) {
                external.insert(neighbor);
                ++group.outgoing_edges;
            }
        }
    }
    group.external_neighbors.assign(external.begin(), external.end());
    return group;
}

namespace {

template <typename T>
std::vector<T> unionOf(const std::vector<T>& a, const std::vector<T>& b) {
    std::vector<T> out;
    out.reserve(a.size() + b.size());
    std::set_union(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return out;
}

}  // namespace

std::vector<std::string> sortedUnion(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return unionOf(a, b);
}

std::vector<std::uint64_t> sortedUnion(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
    return unionOf(a, b);
}

bool fits(const CameraGroup& group, const CameraGroupingOptions& options) {
    return group.references.size() <= options.maximum_references &&
           group.external_neighbors.size() <= options.maximum_external_neighbors;
}

std::uint64_t loadedCount(const CameraGroup& group) {
    // References and external neighbours are disjoint by construction.
    return group.references.size() + group.external_neighbors.size();
}

}  // namespace kestrivan::algorithms::mvs::depth_maps
