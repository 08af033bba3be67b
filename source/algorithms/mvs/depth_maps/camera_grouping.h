#pragma once

// Camera grouping records: the reference cameras of a grouped depth run, the
// neighbour cameras each one reads, and the groups that are loaded and solved
// together. Grouping runs in two phases (camera_mini_groups.h cuts the
// neighbour graph into mini-groups, camera_group_merging.h merges them within
// the caps); both end with camera_group_verification.h.
//
// Identifiers are compared byte-wise (std::string's order: unsigned bytes, a
// proper prefix before the longer string).

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kestrivan::algorithms::mvs::depth_maps {

struct CameraGroupingOptions {
    // Largest number of references in one mini-group; > 0.
    std::uint64_t mini_group_references = 0;
    // Largest number of references in one merged group; > 0.
    std::uint64_t maximum_references = 0;
    // Largest number of external neighbours of one merged group; 0 allowed.
    std::uint64_t maximum_external_neighbors = 0;
    // Seed handed to METIS.
    std::uint32_t seed = 0;
};

// One reference camera and the cameras its depth solve reads. Neighbours may
// repeat (they collapse) and need no row of their own.
struct CameraNeighborRow {
    std::string reference;
    std::vector<std::string> neighbors;
};

// Reference -> its distinct neighbours.
using CanonicalRows = std::map<std::string, std::set<std::string>>;

struct CameraGroup {
    // Ascending, non-empty; no two groups of a set share one.
    std::vector<std::string> references;
    // Ascending, repeat-free: neighbours of the references that are not
    // references of this group.
    std::vector<std::string> external_neighbors;
    // Ascending positions of the mini-groups that make up this group.
    std::vector<std::uint64_t> mini_group_indices;
    // (reference, neighbour) pairs leaving the group; a neighbour shared by k
    // references counts k times.
    std::uint64_t outgoing_edges = 0;
    // A mini-group that alone breaks the merged caps; it is never merged.
    bool frozen = false;

    bool operator==(const CameraGroup&) const = default;
};

struct CameraGroupSet {
    // Ascending by `references` (lexicographic over identifiers).
    std::vector<CameraGroup> groups;
    // Steady-clock time of the phase that built the set.
    double seconds = 0.0;
};

struct CameraGrouping {
    CameraGroupSet mini_groups;
    // `mini_group_indices` of these groups are positions in mini_groups.groups.
    CameraGroupSet merged_groups;
};

// Receives one finished log line; an empty function turns logging off.
using CameraGroupingLog = std::function<void(std::string_view)>;

// The rows as a map; fails on an empty or repeated reference and on an empty
// neighbour or one equal to its reference (runtime checks).
CanonicalRows canonical(const std::vector<CameraNeighborRow>& rows);

// The group of `references` (ascending, repeat-free): its external neighbours
// and outgoing edges from the canonical rows. A reference without a row
// throws std::out_of_range.
CameraGroup makeCameraGroup(const std::vector<std::string>& references, const CanonicalRows& rows);

// Ascending union of two ascending sequences; a value in both appears once.
std::vector<std::string> sortedUnion(const std::vector<std::string>& a, const std::vector<std::string>& b);
std::vector<std::uint64_t> sortedUnion(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);

// Whether the group holds the merged-group caps of the options.
bool fits(const CameraGroup& group, const CameraGroupingOptions& options);

// Loaded cameras of a group: its references plus its external neighbours.
std::uint64_t loadedCount(const CameraGroup& group);

}  // namespace kestrivan::algorithms::mvs::depth_maps
