#include "algorithms/sfm/track_builder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <numeric>
#include <set>
#include <tuple>

#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {
namespace {

using Clock = std::chrono::steady_clock;

std::int64_t elapsedMs(Clock::time_point start) {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1000000);
}

// Length statistics over tracks whose lengths are all known to be >= 1. The
// median is the length at position n / 2 of the ascending lengths, found by
// selection rather than a full sort.
void fillLengthStatistics(std::vector<std::uint64_t> lengths, TrackBuildReport& report) {
    report.output_track_count = lengths.size();
    report.singleton_tracks = 0;
    report.tracks_len_ge2 = 0;
    report.tracks_len_ge3 = 0;
    report.tracks_len_ge4 = 0;
    report.tracks_len_ge8 = 0;
    report.median_track_length = 0;
    report.mean_track_length = 0.0;
    report.max_track_length = 0;
    std::uint64_t total = 0;
    for (const std::uint64_t length : lengths) {
        report.singleton_tracks += length == 1U ? 1U : 0U;
        report.tracks_len_ge2 += length >= 2U ? 1U : 0U;
        report.tracks_len_ge3 += length >= 3U ? 1U : 0U;
        report.tracks_len_ge4 += length >= 4U ? 1U : 0U;
        report.tracks_len_ge8 += length >= 8U ? 1U : 0U;
        report.max_track_length = std::max(report.max_track_length, length);
        total += length;
    }
    if (lengths.empty()) {
        return;
    }
    const auto middle = lengths.begin() + static_cast<std::ptrdiff_t>(lengths.size() / 2U);
    std::nth_element(lengths.begin(), middle, lengths.end());
    report.median_track_length = *middle;
    report.mean_track_length = static_cast<double>(total) / static_cast<double>(lengths.size());
}

FeatureTrack naturalTrack() {
    FeatureTrack track;
    track.evidence = CorrespondenceEvidence{CorrespondenceEvidenceSource::NaturalMatch, 1.0, kNoSemanticEvidenceGroup};
    return track;
}

bool hasImageConflict(const FeatureTrack& track) {
    for (std::size_t i = 1; i < track.observations.size(); ++i) {
        if (track.observations[i].image_index == track.observations[i - 1].image_index) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::vector<std::uint64_t> computeKeypointOffsets(const TrackBuildInput& input) {
    std::vector<std::uint64_t> offsets;
    offsets.reserve(input.keypoint_counts_per_image.size() + 1U);
    offsets.push_back(0);
    for (const std::uint64_t count : input.keypoint_counts_per_image) {
        RASSERT(count <= std::numeric_limits<std::uint64_t>::max() - offsets.back(), count, offsets.back());
        offsets.push_back(offsets.back() + count);
    }
    return offsets;
}

void assignContiguousTrackIds(std::vector<FeatureTrack>& tracks) {
    for (std::size_t index = 0; index < tracks.size(); ++index) {
        RASSERT(!tracks[index].observations.empty(), index);
        tracks[index].track_id = index;
    }
}

namespace {

// Union by rank with path halving over every flat keypoint, then one track
// per component. Node is the narrowest unsigned type that numbers every
// keypoint: the union-find is the bulk of the memory traffic of a build.
template <typename Node>
void unionFindTracks(const TrackBuildInput& input,
                     const std::vector<std::uint64_t>& offsets,
                     TrackBuildReport& report,
                     std::vector<FeatureTrack>& tracks) {
    const std::uint64_t image_count = input.keypoint_counts_per_image.size();
    const std::uint64_t total_keypoints = offsets.back();
    std::vector<Node> parent(total_keypoints);
    std::iota(parent.begin(), parent.end(), Node{0});
    // Union by rank keeps ranks below log2 of the node count.
    std::vector<std::uint8_t> rank(total_keypoints, 0U);
    const auto find = [&parent](Node node) {
        while (parent[node] != node) {
            parent[node] = parent[parent[node]];
            node = parent[node];
        }
        return node;
    };

    // Counted locally: the report might alias the match lists for the compiler.
    std::uint64_t accepted = 0;
    std::uint64_t skipped = 0;
    std::uint64_t edges = 0;
    std::uint64_t unions = 0;
    std::uint64_t invalid = 0;
    // Matches touch keypoints all over the set; asking for the parent
    // entries a few matches ahead hides most of the wait for memory.
    constexpr std::size_t kPrefetchDistance = 8;
    for (const PairwiseMatches& pair : input.fine_matches) {
        if (!pair.accepted) {
            ++skipped;
            continue;
        }
        ++accepted;
        const std::uint64_t img_a = pair.image_index_a;
        const std::uint64_t img_b = pair.image_index_b;
        const std::uint64_t count_a = input.keypoint_counts_per_image[img_a];
        const std::uint64_t count_b = input.keypoint_counts_per_image[img_b];
        const std::uint64_t offset_a = offsets[img_a];
        const std::uint64_t offset_b = offsets[img_b];
        const std::size_t match_count = pair.matches.size();
        const KeypointMatch* const matches = pair.matches.data();
        edges += match_count;
        for (std::size_t m = 0; m < match_count; ++m) {
            if (m + kPrefetchDistance < match_count) {
                const KeypointMatch& ahead = matches[m + kPrefetchDistance];
                if (ahead.keypoint_index_a < count_a && ahead.keypoint_index_b < count_b) {
                    __builtin_prefetch(parent.data() + offset_a + ahead.keypoint_index_a, 1);
                    __builtin_prefetch(parent.data() + offset_b + ahead.keypoint_index_b, 1);
                }
            }
            const KeypointMatch& match = matches[m];
            if (match.keypoint_index_a >= count_a || match.keypoint_index_b >= count_b) {
                ++invalid;
                continue;
            }
            const std::uint64_t flat_a = offset_a + match.keypoint_index_a;
            const std::uint64_t flat_b = offset_b + match.keypoint_index_b;
            RASSERT(flat_a < total_keypoints, flat_a, total_keypoints);
            RASSERT(flat_b < total_keypoints, flat_b, total_keypoints);
            ++unions;
            // On equal ranks the root of the match's first keypoint stays the root.
            const Node root_a = find(static_cast<Node>(flat_a));
            const Node root_b = find(static_cast<Node>(flat_b));
            if (root_a == root_b) {
                continue;
            }
            if (rank[root_a] < rank[root_b]) {
                parent[root_a] = root_b;
            } else if (rank[root_a] > rank[root_b]) {
                parent[root_b] = root_a;
            } else {
                parent[root_b] = root_a;
                ++rank[root_a];
            }
        }
    }
    report.accepted_pairs = accepted;
    report.skipped_pairs = skipped;
    report.edges = edges;
    report.unions = unions;
    report.invalid_matches = invalid;
    std::vector<std::uint8_t>().swap(rank);

    // Group by root. Groups are numbered in order of their smallest flat
    // keypoint and members are gathered in ascending flat order, which is
    // (image, keypoint) order; so observations come out sorted and the tracks
    // come out in the order of their first observations, which for disjoint
    // tracks is the lexicographic order of their observation lists.
    //
    // `label` maps each root to its group, and each other keypoint, once
    // visited, to its group too (a keypoint that is not a root is never
    // looked up as one). The members are then gathered bucket by bucket (a
    // counting sort by group) into the parent array, which the finds no
    // longer need, and each track is built from its bucket in one go:
    // writing observations track by track in flat order would jump between
    // the tracks of many images for every keypoint.
    constexpr Node kNoGroup = std::numeric_limits<Node>::max();
    std::vector<Node> label(total_keypoints, kNoGroup);
    std::vector<Node> group_start;
    for (std::uint64_t f = 0; f < total_keypoints; ++f) {
        const Node root = find(static_cast<Node>(f));
        Node& group = label[root];
        if (group == kNoGroup) {
            group = static_cast<Node>(group_start.size());
            group_start.push_back(0);
        }
        ++group_start[group];
        label[f] = group;
    }
    const std::size_t group_count = group_start.size();
    Node running = 0;
    for (Node& entry : group_start) {
        const Node size = entry;
        entry = running;
        running = static_cast<Node>(running + size);
    }
    group_start.push_back(running);
    std::vector<Node>& members = parent;
    {
        std::vector<Node> cursor(group_start.begin(), group_start.end() - 1);
        for (std::uint64_t f = 0; f < total_keypoints; ++f) {
            members[cursor[label[f]]++] = static_cast<Node>(f);
        }
    }
    std::vector<Node>().swap(label);

    // Default evidence is natural: source NaturalMatch, weight 1, no group.
    tracks.reserve(group_count);
    for (std::size_t group = 0; group < group_count; ++group) {
        const Node* member = members.data() + group_start[group];
        const Node* const end = members.data() + group_start[group + 1U];
        std::vector<FeatureTrackObservation>& observations = tracks.emplace_back().observations;
        observations.reserve(static_cast<std::size_t>(end - member));
        std::uint64_t img = 0;
        for (; member != end; ++member) {
            const std::uint64_t f = *member;
            // Members ascend, so the image only moves forward.
            if (img < image_count && offsets[img + 1U] <= f) {
                img = static_cast<std::uint64_t>(
                    std::upper_bound(offsets.begin() + static_cast<std::ptrdiff_t>(img) + 1, offsets.end(), f) -
                    offsets.begin() - 1);
            }
            RASSERT(img < image_count, img, image_count, f);
            observations.push_back({img, f - offsets[img]});
        }
    }
}

}  // namespace

TrackBuildResult buildTracks(const TrackBuildInput& input) {
    const Clock::time_point start = Clock::now();
    TrackBuildResult result;
    TrackBuildReport& report = result.report;
    const std::uint64_t image_count = input.keypoint_counts_per_image.size();
    report.image_count = image_count;
    report.pair_count = input.fine_matches.size();

    const std::vector<std::uint64_t> offsets = computeKeypointOffsets(input);
    const std::uint64_t total_keypoints = offsets.back();
    if (total_keypoints == 0U) {
        report.elapsed_ms = elapsedMs(start);
        return result;
    }
    // The caller's pairs must name images of the list; checked before any
    // work, in pair order, so the first bad accepted pair is the one named.
    for (const PairwiseMatches& pair : input.fine_matches) {
        if (!pair.accepted) {
            continue;
        }
        const std::uint64_t img_a = pair.image_index_a;
        const std::uint64_t img_b = pair.image_index_b;
        RASSERT(img_a < image_count, img_a, image_count);
        RASSERT(img_b < image_count, img_b, image_count);
    }

    std::vector<FeatureTrack>& tracks = result.tracks;
    if (total_keypoints < std::numeric_limits<std::uint32_t>::max()) {
        unionFindTracks<std::uint32_t>(input, offsets, report, tracks);
    } else {
        unionFindTracks<std::uint64_t>(input, offsets, report, tracks);
    }

    std::vector<std::uint64_t> lengths;
    lengths.reserve(tracks.size());
    for (std::size_t index = 0; index < tracks.size(); ++index) {
        const FeatureTrack& track = tracks[index];
        RASSERT(!track.observations.empty(), index);
        tracks[index].track_id = index;
        lengths.push_back(track.observations.size());
    }
    fillLengthStatistics(std::move(lengths), report);
    report.elapsed_ms = elapsedMs(start);

    SfmLogLine(std::cout) << "[sfm-trackbuilder] images=" << report.image_count << " pairs=" << report.pair_count
                          << " accepted=" << report.accepted_pairs << " skipped=" << report.skipped_pairs
                          << " edges=" << report.edges << " unions=" << report.unions
                          << " invalid=" << report.invalid_matches << " tracks=" << report.output_track_count
                          << " singletons=" << report.singleton_tracks << " len>=2=" << report.tracks_len_ge2
                          << " len>=3=" << report.tracks_len_ge3 << " len>=4=" << report.tracks_len_ge4
                          << " len>=8=" << report.tracks_len_ge8 << " median_len=" << report.median_track_length
                          << " mean_len=" << report.mean_track_length << " max_len=" << report.max_track_length
                          << " elapsed_ms=" << report.elapsed_ms << '\n';

    // Bundle adjustment needs redundancy: a point seen in fewer than four
    // images constrains little beyond its own position (Triggs et al.,
    // "Bundle adjustment - a modern synthesis", section 11).
    const double redundant_share =
        static_cast<double>(report.tracks_len_ge4) / static_cast<double>(report.output_track_count);
    if (redundant_share < 0.5) {
        SfmLogLine(std::cerr) << "[sfm-trackbuilder] WARN (Triggs \xC2\xA7"
                                 "11): only "
                              << std::fixed << std::setprecision(1) << 100.0 * redundant_share
                              << "% of tracks have \xE2\x89\xA5"
                                 "4 observations"
                              << " (threshold 50%). Network may be low-redundancy."
                              << " length_ge4=" << report.tracks_len_ge4 << " total=" << report.output_track_count
                              << '\n';
    }
    return result;
}

// ---------------------------------------------------------------------------
// Bridge-free recovery

std::uint64_t ConflictAwareUnionFind::add(std::uint64_t flat, std::uint64_t image) {
    const auto found = local_by_flat.find(flat);
    if (found != local_by_flat.end()) {
        return found->second;
    }
    const std::uint64_t local = parent.size();
    const auto inserted = local_by_flat.emplace(flat, local);
    RASSERT(inserted.second, flat);
    parent.push_back(local);
    size.push_back(1);
    images.push_back({image});
    flat_nodes.push_back(flat);
    return local;
}

std::uint64_t ConflictAwareUnionFind::find(std::uint64_t value) {
    RASSERT(value < parent.size(), value, parent.size());
    std::uint64_t root = value;
    while (parent[root] != root) {
        root = parent[root];
        RASSERT(root < parent.size(), root, parent.size());
    }
    while (value != root) {
        RASSERT(value < parent.size(), value, parent.size());
        const std::uint64_t next = parent[value];
        parent[value] = root;
        value = next;
    }
    return root;
}

UniteOutcome ConflictAwareUnionFind::unite(std::uint64_t first, std::uint64_t second) {
    first = find(first);
    second = find(second);
    if (first == second) {
        return UniteOutcome::AlreadyConnected;
    }
    RASSERT(first < images.size() && second < images.size() && first < size.size() && second < size.size(), first,
            second, images.size(), size.size());
    const std::vector<std::uint64_t>& images_first = images[first];
    const std::vector<std::uint64_t>& images_second = images[second];
    // Both lists are ascending: one merge-like walk finds a shared image.
    for (std::size_t i = 0, j = 0; i < images_first.size() && j < images_second.size();) {
        if (images_first[i] == images_second[j]) {
            return UniteOutcome::ImageConflict;
        }
        if (images_first[i] < images_second[j]) {
            ++i;
        } else {
            ++j;
        }
    }
    std::uint64_t winner = first;
    std::uint64_t loser = second;
    if (size[second] > size[first] || (size[second] == size[first] && second < first)) {
        std::swap(winner, loser);
    }
    parent[loser] = winner;
    size[winner] += size[loser];
    std::vector<std::uint64_t> merged;
    merged.reserve(images[winner].size() + images[loser].size());
    std::merge(images[winner].begin(), images[winner].end(), images[loser].begin(), images[loser].end(),
               std::back_inserter(merged));
    images[winner] = std::move(merged);
    std::vector<std::uint64_t>().swap(images[loser]);
    return UniteOutcome::Merged;
}

bool isConnectedWithoutBridge(std::uint64_t vertex_count,
                              const std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges) {
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> adjacency(vertex_count);
    for (std::uint64_t e = 0; e < edges.size(); ++e) {
        const std::uint64_t first = edges[e].first;
        const std::uint64_t second = edges[e].second;
        RASSERT(first < vertex_count && second < vertex_count && first != second, first, second, vertex_count);
        adjacency[first].emplace_back(second, e);
        adjacency[second].emplace_back(first, e);
    }
    std::vector<std::int32_t> discovery(vertex_count, -1);
    std::vector<std::int32_t> low(vertex_count, -1);
    std::int32_t counter = 0;
    bool bridge = false;
    // Tarjan's bridge search: the edge to an undiscovered neighbour is a
    // bridge when nothing below the neighbour reaches back above the vertex.
    // The edge a vertex was entered by is skipped by position, so a parallel
    // edge still counts as a way back.
    const auto visit = [&](const auto& self, std::uint64_t vertex, std::uint64_t via) -> void {
        RASSERT(vertex < discovery.size() && vertex < low.size() && vertex < adjacency.size(), vertex,
                discovery.size());
        discovery[vertex] = counter;
        low[vertex] = counter;
        ++counter;
        for (const auto& [neighbor, edge] : adjacency[vertex]) {
            RASSERT(neighbor < discovery.size() && neighbor < low.size(), neighbor, discovery.size());
            if (edge == via) {
                continue;
            }
            if (discovery[neighbor] < 0) {
                self(self, neighbor, edge);
                low[vertex] = std::min(low[vertex], low[neighbor]);
                if (discovery[vertex] < low[neighbor]) {
                    bridge = true;
                }
            } else {
                low[vertex] = std::min(low[vertex], discovery[neighbor]);
            }
        }
    };
    visit(visit, 0U, edges.size());
    if (bridge) {
        return false;
    }
    return std::all_of(discovery.begin(), discovery.end(), [](std::int32_t value) { return value >= 0; });
}

bool recoveredTrackLess(const FeatureTrack& first, const FeatureTrack& second) {
    RASSERT(!first.observations.empty() && !second.observations.empty(), first.observations.size(),
            second.observations.size());
    const FeatureTrackObservation& a = first.observations.front();
    const FeatureTrackObservation& b = second.observations.front();
    if (a != b) {
        return a < b;
    }
    if (first.observations.size() != second.observations.size()) {
        return first.observations.size() < second.observations.size();
    }
    return first.observations < second.observations;
}

namespace {

struct ValidEdge {
    float distance = 0.0F;
    std::uint64_t image_a = 0;
    std::uint64_t keypoint_a = 0;
    std::uint64_t image_b = 0;
    std::uint64_t keypoint_b = 0;
    std::uint64_t flat_a = 0;
    std::uint64_t flat_b = 0;
};

}  // namespace

BridgeFreeRecoveryResult recoverBridgeFreeConflictTracks(const TrackBuildInput& input,
                                                         const std::vector<FeatureTrack>& raw_tracks) {
    const Clock::time_point start = Clock::now();
    BridgeFreeRecoveryResult result;
    const std::vector<std::uint64_t> offsets = computeKeypointOffsets(input);
    const std::uint64_t total_keypoints = offsets.back();
    const std::uint64_t image_count = input.keypoint_counts_per_image.size();

    std::vector<ValidEdge> valid;
    for (const PairwiseMatches& pair : input.fine_matches) {
        if (!pair.accepted) {
            continue;
        }
        RASSERT(pair.image_index_a < image_count && pair.image_index_b < image_count, pair.image_index_a,
                pair.image_index_b, image_count);
        RASSERT(pair.image_index_a != pair.image_index_b, pair.image_index_a);
        const std::uint64_t count_a = input.keypoint_counts_per_image[pair.image_index_a];
        const std::uint64_t count_b = input.keypoint_counts_per_image[pair.image_index_b];
        for (const KeypointMatch& match : pair.matches) {
            RASSERT(std::isfinite(static_cast<double>(match.distance)), pair.image_index_a, pair.image_index_b,
                    match.keypoint_index_a, match.keypoint_index_b, match.distance);
            if (match.keypoint_index_a >= count_a || match.keypoint_index_b >= count_b) {
                continue;
            }
            const std::uint64_t flat_a = offsets[pair.image_index_a] + match.keypoint_index_a;
            const std::uint64_t flat_b = offsets[pair.image_index_b] + match.keypoint_index_b;
            RASSERT(flat_a < total_keypoints && flat_b < total_keypoints, flat_a, flat_b, total_keypoints);
            valid.push_back({match.distance, pair.image_index_a, match.keypoint_index_a, pair.image_index_b,
                             match.keypoint_index_b, flat_a, flat_b});
        }
    }
    result.valid_edges = valid.size();
    const auto edgeKey = [](const ValidEdge& e) {
        return std::tie(e.distance, e.image_a, e.keypoint_a, e.image_b, e.keypoint_b);
    };
    std::sort(valid.begin(), valid.end(),
              [&edgeKey](const ValidEdge& a, const ValidEdge& b) { return edgeKey(a) < edgeKey(b); });

    ConflictAwareUnionFind union_find;
    for (const ValidEdge& edge : valid) {
        const std::uint64_t a = union_find.add(edge.flat_a, edge.image_a);
        const std::uint64_t b = union_find.add(edge.flat_b, edge.image_b);
        switch (union_find.unite(a, b)) {
            case UniteOutcome::Merged:
                ++result.merged_edges;
                break;
            case UniteOutcome::AlreadyConnected:
                ++result.already_connected_edges;
                break;
            case UniteOutcome::ImageConflict:
                ++result.image_conflict_edges;
                break;
        }
    }

    // Groups of nodes by root, nodes in creation order.
    std::vector<std::vector<std::uint64_t>> groups;
    {
        std::unordered_map<std::uint64_t, std::size_t> group_by_root;
        for (std::uint64_t local = 0; local < union_find.parent.size(); ++local) {
            const std::uint64_t root = union_find.find(local);
            const auto [slot, inserted] = group_by_root.emplace(root, groups.size());
            if (inserted) {
                groups.emplace_back();
            }
            groups[slot->second].push_back(local);
        }
    }

    std::set<std::vector<FeatureTrackObservation>> existing;
    for (const FeatureTrack& track : raw_tracks) {
        if (track.observations.size() < 2U || hasImageConflict(track)) {
            continue;
        }
        const auto inserted = existing.insert(track.observations);
        RASSERT(inserted.second, track.track_id);
    }
    result.existing_clean_tracks = existing.size();

    std::vector<FeatureTrack> candidates;
    for (const std::vector<std::uint64_t>& group : groups) {
        if (group.size() < 2U) {
            continue;
        }
        FeatureTrack track = naturalTrack();
        track.observations.reserve(group.size());
        for (const std::uint64_t local : group) {
            RASSERT(local < union_find.flat_nodes.size(), local, union_find.flat_nodes.size());
            const std::uint64_t flat = union_find.flat_nodes[local];
            const auto upper = std::upper_bound(offsets.begin(), offsets.end(), flat);
            RASSERT(upper != offsets.begin() && upper != offsets.end(), flat, total_keypoints);
            const auto image = static_cast<std::uint64_t>(upper - offsets.begin()) - 1U;
            RASSERT(image < image_count && flat >= offsets[image], image, image_count, flat);
            track.observations.push_back({image, flat - offsets[image]});
        }
        std::sort(track.observations.begin(), track.observations.end());
        if (existing.contains(track.observations)) {
            continue;
        }
        candidates.push_back(std::move(track));
    }
    std::sort(candidates.begin(), candidates.end(), recoveredTrackLess);
    for (std::size_t index = 0; index < candidates.size(); ++index) {
        candidates[index].track_id = index;
        result.recovered_candidate_observations += candidates[index].observations.size();
    }
    result.recovered_candidates = candidates.size();
    result.conflict_aware_tracks = result.recovered_candidates + result.existing_clean_tracks;

    // Every edge between two keypoints of one candidate, whatever became of
    // it in the merge, is an edge of that candidate's own match graph.
    std::unordered_map<std::uint64_t, std::pair<std::size_t, std::size_t>> position_by_flat;
    for (std::size_t c = 0; c < candidates.size(); ++c) {
        const std::vector<FeatureTrackObservation>& observations = candidates[c].observations;
        for (std::size_t o = 0; o < observations.size(); ++o) {
            const std::uint64_t flat = offsets[observations[o].image_index] + observations[o].keypoint_index;
            const auto inserted = position_by_flat.emplace(flat, std::make_pair(c, o));
            RASSERT(inserted.second, flat);
        }
    }
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> induced_edges(candidates.size());
    for (const ValidEdge& edge : valid) {
        const auto a = position_by_flat.find(edge.flat_a);
        const auto b = position_by_flat.find(edge.flat_b);
        if (a == position_by_flat.end() || b == position_by_flat.end() || a->second.first != b->second.first ||
            a->second.second == b->second.second) {
            continue;
        }
        const std::size_t candidate_index = a->second.first;
        RASSERT(candidate_index < induced_edges.size(), candidate_index, induced_edges.size());
        induced_edges[candidate_index].emplace_back(std::min(a->second.second, b->second.second),
                                                    std::max(a->second.second, b->second.second));
    }

    for (std::size_t c = 0; c < candidates.size(); ++c) {
        std::vector<std::pair<std::uint64_t, std::uint64_t>>& edges = induced_edges[c];
        std::sort(edges.begin(), edges.end());
        edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
        const std::uint64_t observation_count = candidates[c].observations.size();
        // A tree (n - 1 edges) always has bridges; no search needed.
        if (observation_count < 3U || edges.size() < observation_count) {
            continue;
        }
        if (isConnectedWithoutBridge(observation_count, edges)) {
            result.tracks.push_back(candidates[c]);
            result.selected_observations += observation_count;
        }
    }
    result.selected_tracks = result.tracks.size();
    result.elapsed_ms = elapsedMs(start);

    SfmLogLine(std::cout) << "[sfm-track-recovery] policy=bridge_free_conflict_subtracks"
                          << " valid_edges=" << result.valid_edges << " merged_edges=" << result.merged_edges
                          << " already_connected_edges=" << result.already_connected_edges
                          << " image_conflict_edges=" << result.image_conflict_edges
                          << " conflict_aware_tracks=" << result.conflict_aware_tracks
                          << " existing_clean_tracks=" << result.existing_clean_tracks
                          << " recovered_candidates=" << result.recovered_candidates
                          << " recovered_candidate_observations=" << result.recovered_candidate_observations
                          << " selected_tracks=" << result.selected_tracks
                          << " selected_observations=" << result.selected_observations
                          << " elapsed_ms=" << result.elapsed_ms
                          << " external_reference_evidence=0"
                             " detected_fiducial_evidence=caller_appended_after_natural_track_policy\n";
    return result;
}

// ---------------------------------------------------------------------------
// Conflict filter and the standalone quality policy

TrackConflictFilterResult filterConflictingTracks(const std::vector<FeatureTrack>& tracks, bool keep_conflicted) {
    TrackConflictFilterResult result;
    TrackConflictFilterReport& report = result.report;
    report.input_track_count = tracks.size();
    for (const FeatureTrack& track : tracks) {
        if (track.observations.size() >= 2U && hasImageConflict(track)) {
            result.conflicted_tracks.push_back(track);
            ++report.conflicted_track_count;
            if (!keep_conflicted) {
                ++report.removed_track_count;
                report.removed_observation_count += track.observations.size();
            }
        } else {
            result.clean_tracks.push_back(track);
        }
    }
    if (keep_conflicted) {
        result.clean_tracks.insert(result.clean_tracks.end(), result.conflicted_tracks.begin(),
                                   result.conflicted_tracks.end());
    }
    report.clean_track_count = result.clean_tracks.size();
    SfmLogLine(std::cout) << "[sfm-conflict] input=" << report.input_track_count
                          << " conflicted=" << report.conflicted_track_count
                          << " removed=" << report.removed_track_count
                          << " obs_removed=" << report.removed_observation_count
                          << " clean=" << report.clean_track_count << '\n';
    return result;
}

StandaloneQualityTrackResult buildStandaloneQualityTracks(const TrackBuildInput& input, bool bridge_free_recovery) {
    StandaloneQualityTrackResult result;
    result.bridge_free_recovery = bridge_free_recovery;
    result.track_build = buildTracks(input);
    std::vector<FeatureTrack>& tracks = result.track_build.tracks;

    if (bridge_free_recovery) {
        BridgeFreeRecoveryResult recovered = recoverBridgeFreeConflictTracks(input, tracks);
        result.recovery = {recovered.valid_edges,
                           recovered.merged_edges,
                           recovered.already_connected_edges,
                           recovered.image_conflict_edges,
                           recovered.conflict_aware_tracks,
                           recovered.existing_clean_tracks,
                           recovered.recovered_candidates,
                           recovered.recovered_candidate_observations,
                           recovered.selected_tracks,
                           recovered.selected_observations,
                           recovered.elapsed_ms};
        const std::uint64_t raw_count = tracks.size();
        tracks.reserve(tracks.size() + recovered.tracks.size());
        for (std::size_t i = 0; i < recovered.tracks.size(); ++i) {
            FeatureTrack& track = tracks.emplace_back(std::move(recovered.tracks[i]));
            track.track_id = raw_count + i;
        }
    }

    std::vector<std::uint64_t> lengths;
    lengths.reserve(tracks.size());
    for (const FeatureTrack& track : tracks) {
        const std::uint64_t length = track.observations.size();
        RASSERT(length > 0U, track.track_id);
        lengths.push_back(length);
    }
    fillLengthStatistics(std::move(lengths), result.track_build.report);

    result.conflict_filter = filterConflictingTracks(tracks, false);
    for (std::size_t index = 0; index < result.conflict_filter.clean_tracks.size(); ++index) {
        result.conflict_filter.clean_tracks[index].track_id = index;
    }
    for (std::size_t index = 0; index < result.conflict_filter.clean_tracks.size(); ++index) {
        RASSERT(result.conflict_filter.clean_tracks[index].track_id == index, index);
    }

    const TrackBuildReport& report = result.track_build.report;
    SfmLogLine(std::cout) << "[sfm-track-policy] profile=standalone_quality_v2"
                          << " bridge_free_recovery=" << (bridge_free_recovery ? 1 : 0)
                          << " legacy_tracks=" << report.output_track_count - result.recovery.selected_tracks
                          << " recovered_tracks=" << result.recovery.selected_tracks
                          << " raw_tracks=" << report.output_track_count
                          << " clean_tracks=" << result.conflict_filter.report.clean_track_count
                          << " conflicted_tracks=" << result.conflict_filter.report.conflicted_track_count
                          << " seed=2391 external_reference_evidence=0"
                             " detected_fiducial_evidence=caller_appended_after_natural_track_policy\n";
    return result;
}

}  // namespace kestrivan::algorithms::sfm
