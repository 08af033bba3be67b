#include "algorithms/sfm/temporal_sfm_adapter.h"

#include <algorithm>
#include <cstddef>
#include <limits>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

}  // namespace

std::string validateTemporalSfmLayout(const TemporalSfmLayout& layout) {
    if (layout.moment_count < 2U) {
        return "TEMPORAL_LAYOUT_FEWER_THAN_TWO_MOMENTS";
    }
    if (layout.camera_count < 2U) {
        return "TEMPORAL_LAYOUT_FEWER_THAN_TWO_CAMERAS";
    }
    if (layout.moment_by_source_image.size() != layout.camera_by_source_image.size()) {
        return "TEMPORAL_LAYOUT_PARALLEL_ARRAY_MISMATCH";
    }
    std::uint64_t cells = 0;
    if (__builtin_mul_overflow(layout.moment_count, layout.camera_count, &cells) ||
        cells != layout.moment_by_source_image.size()) {
        return "TEMPORAL_LAYOUT_NOT_RECTANGULAR";
    }
    // One byte per cell; the walk stops at the first bad image.
    std::vector<std::uint8_t> occupied(cells, 0U);
    for (std::size_t s = 0; s < layout.moment_by_source_image.size(); ++s) {
        const std::int32_t m = layout.moment_by_source_image[s];
        const std::int32_t c = layout.camera_by_source_image[s];
        if (m < 0 || c < 0 || static_cast<std::uint64_t>(m) >= layout.moment_count ||
            static_cast<std::uint64_t>(c) >= layout.camera_count) {
            return "TEMPORAL_LAYOUT_ID_OUT_OF_RANGE";
        }
        const std::uint64_t cell = static_cast<std::uint64_t>(m) * layout.camera_count + static_cast<std::uint64_t>(c);
        if (occupied[cell] != 0U) {
            return "TEMPORAL_LAYOUT_DUPLICATE_CELL";
        }
        occupied[cell] = 1U;
    }
    // As many images as cells and no duplicate leave no cell empty; the scan
    // guards that reasoning.
    if (std::find(occupied.begin(), occupied.end(), std::uint8_t{0}) != occupied.end()) {
        return "TEMPORAL_LAYOUT_MISSING_CELL";
    }
    return std::string();
}

TemporalKeyPhaseSelection selectTemporalKeyPhase(const TemporalSfmLayout& layout,
                                                 std::uint32_t descriptor_moment_count,
                                                 std::span<const std::uint32_t> key_moments,
                                                 bool complete_input) {
    TemporalKeyPhaseSelection result;
    result.error = validateTemporalSfmLayout(layout);
    if (!result.error.empty()) {
        return result;
    }
    const std::size_t sources = layout.moment_by_source_image.size();
    if (key_moments.empty() && descriptor_moment_count == 0U && !complete_input) {
        result.accepted = true;
        result.included_source_images.assign(sources, true);
        result.phase_moment_count = layout.moment_count;
        return result;
    }
    const std::size_t k = key_moments.size();
    if (k < 2U || k > 10U || descriptor_moment_count != layout.moment_count || key_moments.front() != 0U ||
        key_moments.back() != layout.moment_count - 1U) {
        result.error = "TEMPORAL_KEY_PHASE_DESCRIPTOR_INVALID";
        return result;
    }
    std::vector<bool> selected(layout.moment_count, false);
    std::uint32_t previous = 0U;
    for (const std::uint32_t moment : key_moments) {
        // k - 1 < previous in unsigned arithmetic: moment 0 wraps and passes,
        // every other moment must exceed the previous one.
        if (moment >= layout.moment_count || selected[moment] || moment - 1U < previous) {
            result.error = "TEMPORAL_KEY_PHASE_SELECTION_INVALID";
            return result;
        }
        selected[moment] = true;
        previous = moment;
    }
    result.key_phase_only = !complete_input;
    result.phase_moment_count = complete_input ? layout.moment_count : k;
    result.included_source_images.resize(sources);
    for (std::size_t s = 0; s < sources; ++s) {
        result.included_source_images[s] =
            complete_input || selected[static_cast<std::size_t>(layout.moment_by_source_image[s])];
    }
    result.accepted = true;
    return result;
}

namespace {

// Moves (consuming build) or copies the keypoint entries of one source image
// into a camera's entry under their pooled ids. Moving relinks the hash nodes
// instead of allocating new ones.
template <bool Consume, typename Inner>
void poolEntries(std::conditional_t<Consume, Inner&, const Inner&> from,
                 Inner& into,
                 std::uint64_t source,
                 std::uint64_t camera,
                 std::uint64_t offset) {
    if constexpr (Consume) {
        while (!from.empty()) {
            auto node = from.extract(from.begin());
            const std::uint64_t keypoint_id = node.key();
            [&]() {
                RASSERT(keypoint_id <= std::numeric_limits<std::size_t>::max() - offset, source, camera, keypoint_id,
                        offset);
                node.key() = offset + keypoint_id;
                const bool inserted = into.insert(std::move(node)).inserted;
                RASSERT(inserted, source, camera, keypoint_id, offset);
            }();
        }
    } else {
        for (const auto& entry : from) {
            [&]() {
                const std::uint64_t keypoint_id = entry.first;
                RASSERT(keypoint_id <= std::numeric_limits<std::size_t>::max() - offset, source, camera, keypoint_id,
                        offset);
                const bool inserted = into.emplace(offset + keypoint_id, entry.second).second;
                RASSERT(inserted, source, camera, keypoint_id, offset);
            }();
        }
    }
}

template <bool Consume>
TemporalVirtualObservations buildTemporalVirtualObservationsImpl(
    const TemporalSfmLayout& layout,
    std::conditional_t<Consume, KeypointMap&, const KeypointMap&> input,
    std::conditional_t<Consume, std::vector<FeatureTrack>&, const std::vector<FeatureTrack>&> input_tracks,
    TemporalVirtualStoragePolicy storage_policy,
    TemporalTrackMomentPolicy track_moment_policy) {
    TemporalVirtualObservations result;
    result.layout = layout;
    result.error = validateTemporalSfmLayout(layout);
    if (!result.error.empty()) {
        return result;
    }
    if (static_cast<std::uint32_t>(storage_policy) > 1U) {
        result.error = "TEMPORAL_VIRTUAL_STORAGE_POLICY_INVALID";
        return result;
    }
    if (static_cast<std::uint32_t>(track_moment_policy) > 1U) {
        result.error = "TEMPORAL_TRACK_MOMENT_POLICY_INVALID";
        return result;
    }
    const std::size_t source_count = layout.moment_by_source_image.size();
    if (source_count > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        result.error = "TEMPORAL_SOURCE_VIEW_ID_OVERFLOW";
        return result;
    }
    const bool ranges = storage_policy == TemporalVirtualStoragePolicy::NamespaceRanges;
    const std::size_t cameras = static_cast<std::size_t>(layout.camera_count);
    KeypointMap& out = result.keypoints;
    result.keypoint_offset_by_source_image.assign(source_count, 0U);
    out.dense_coordinates.assign(cameras, {});
    out.dense_source_view_ids.assign(cameras, {});
    out.dense_ranking_metadata.assign(cameras, {});
    if (ranges) {
        out.source_view_ranges.assign(cameras, {});
    }

    const bool compact = input.dense_coordinates.empty() && input.source_row_extents.size() == source_count;
    if (!input.source_row_extents.empty() && input.source_row_extents.size() != source_count) {
        result.error = "TEMPORAL_SOURCE_EXTENT_COUNT_MISMATCH";
        return result;
    }
    const bool per_keypoint_full = !ranges && !compact;
    for (std::size_t c = 0; c < cameras; ++c) {
        out.map.try_emplace(c);
    }

    std::vector<std::size_t> cell_source(source_count, 0U);
    for (std::size_t s = 0; s < source_count; ++s) {
        cell_source[static_cast<std::size_t>(layout.moment_by_source_image[s]) * cameras +
                    static_cast<std::size_t>(layout.camera_by_source_image[s])] = s;
    }

    std::vector<std::uint64_t> totals(cameras, 0U);
    std::vector<std::uint64_t> extents(source_count, 0U);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (std::size_t m = 0; m < layout.moment_count; ++m) {
        for (std::size_t c = 0; c < cameras; ++c) {
            const std::size_t source = cell_source[m * cameras + c];
            RASSERT(source < source_count, static_cast<std::uint64_t>(m), static_cast<std::uint64_t>(c),
                    static_cast<std::uint64_t>(source), static_cast<std::uint64_t>(source_count));
            const auto coordinates = input.map.find(source);
            const bool has_coordinates = coordinates != input.map.end();

            // Keypoint rows this image contributes.
            std::uint64_t extent = 0;
            if (compact) {
                extent = input.source_row_extents[source];
                if (has_coordinates) {
                    for (const auto& entry : coordinates->second) {
                        if (entry.first >= extent) {
                            result.error = "TEMPORAL_ROW_OUTSIDE_SOURCE_EXTENT";
                            return result;
                        }
                    }
                }
            } else {
                if (source < input.dense_coordinates.size()) {
                    extent = input.dense_coordinates[source].size();
                }
                if (has_coordinates) {
                    for (const auto& entry : coordinates->second) {
                        extent = std::max(extent, entry.first == kMaxU64 ? kMaxU64 : entry.first + 1U);
                    }
                }
            }
            if (extent == kMaxU64 || totals[c] > kMaxU64 - extent) {
                result.error = "TEMPORAL_KEYPOINT_OFFSET_OVERFLOW";
                return result;
            }
            const std::uint64_t offset = totals[c];
            result.keypoint_offset_by_source_image[source] = offset;
            extents[source] = extent;
            totals[c] += extent;

            if (ranges && extent > 0U) {
                std::vector<SourceViewRange>& camera_ranges = out.source_view_ranges[c];
                RASSERT(camera_ranges.empty() || camera_ranges.back().end == offset, static_cast<std::uint64_t>(c),
                        static_cast<std::uint64_t>(source), offset);
                camera_ranges.push_back({offset, offset + extent, static_cast<std::int32_t>(source)});
            } else if (per_keypoint_full) {
                out.dense_coordinates[c].resize(totals[c], KeypointPixel{nan, nan});
                out.dense_source_view_ids[c].resize(totals[c], -1);
            }

            if (has_coordinates) {
                for (const auto& [keypoint_id, pixel] : coordinates->second) {
                    if (ranges) {
                        RASSERT(keypoint_id < extent, static_cast<std::uint64_t>(source), keypoint_id, extent);
                    } else if (compact) {
                        const bool inserted =
                            out.source_view_by_row[c].emplace(offset + keypoint_id, static_cast<std::int32_t>(source)).second;
                        RASSERT(inserted, static_cast<std::uint64_t>(c), offset + keypoint_id,
                                static_cast<std::uint64_t>(source), out.source_view_by_row[c][offset + keypoint_id]);
                    } else {
                        out.dense_coordinates[c][offset + keypoint_id] = pixel;
                        out.dense_source_view_ids[c][offset + keypoint_id] = static_cast<std::int32_t>(source);
                    }
                }
                if (!coordinates->second.empty()) {
                    poolEntries<Consume, std::unordered_map<std::uint64_t, KeypointPixel>>(
                        coordinates->second, out.map[c], source, c, offset);
                }
            }

            for (auto member : {&KeypointMap::keypoint_scale, &KeypointMap::keypoint_response,
                                &KeypointMap::keypoint_value}) {
                auto& values = input.*member;
                const auto found = values.find(source);
                if (found != values.end()) {
                    poolEntries<Consume, std::unordered_map<std::uint64_t, double>>(found->second,
                                                                                    (out.*member)[c], source, c,
                                                                                    offset);
                }
            }

            if (source < input.dense_ranking_metadata.size()) {
                const auto& ranking = input.dense_ranking_metadata[source];
                if (compact && !ranking.empty()) {
                    result.error = "TEMPORAL_COMPACT_RANKING_MUST_BE_SPARSE";
                    return result;
                }
                if (!compact && ranking.size() > extent) {
                    result.error = "TEMPORAL_RANKING_EXTENT_MISMATCH";
                    return result;
                }
                if (!ranking.empty()) {
                    std::vector<KeypointRankingRecord>& row = out.dense_ranking_metadata[c];
                    row.resize(totals[c]);
                    std::copy(ranking.begin(), ranking.end(), row.begin() + static_cast<std::ptrdiff_t>(offset));
                }
                if constexpr (Consume) {
                    std::vector<KeypointRankingRecord>().swap(input.dense_ranking_metadata[source]);
                }
            }
            if constexpr (Consume) {
                if (source < input.dense_coordinates.size()) {
                    std::vector<KeypointPixel>().swap(input.dense_coordinates[source]);
                }
            }
        }
    }
    if (ranges || compact) {
        out.source_row_extents = totals;
    }

    // Tracks: every observation moves onto (camera, pooled id); each track
    // stays inside one moment and sees each camera at most once.
    std::uint64_t largest_id = 0;
    for (const FeatureTrack& track : input_tracks) {
        largest_id = std::max(largest_id, track.track_id);
    }
    if (largest_id == kMaxU64) {
        result.error = "TEMPORAL_TRACK_ID_OVERFLOW";
        return result;
    }
    const bool dense_ids = track_moment_policy == TemporalTrackMomentPolicy::DenseOriginalIds;
    std::vector<std::int32_t> dense_moments;
    std::vector<TrackMomentDirectory::Entry> entries;
    if (dense_ids && !input_tracks.empty()) {
        dense_moments.assign(largest_id + 1U, -1);
    } else if (!dense_ids) {
        entries.reserve(input_tracks.size());
    }
    if constexpr (Consume) {
        result.tracks = std::move(input_tracks);
        input_tracks.clear();
    } else {
        result.tracks = input_tracks;
    }
    for (FeatureTrack& track : result.tracks) {
        if (track.observations.empty()) {
            result.error = "TEMPORAL_TRACK_EMPTY";
            return result;
        }
        std::int32_t moment = -1;
        std::set<std::int32_t> seen;
        for (FeatureTrackObservation& observation : track.observations) {
            const std::uint64_t s = observation.image_index;
            if (s >= source_count) {
                result.error = "TEMPORAL_TRACK_SOURCE_IMAGE_OUT_OF_RANGE";
                return result;
            }
            const std::int32_t m = layout.moment_by_source_image[s];
            if (moment >= 0 && m != moment) {
                result.error = "TEMPORAL_TRACK_CROSSES_MOMENTS";
                return result;
            }
            moment = m;
            const std::int32_t c = layout.camera_by_source_image[s];
            if (!seen.insert(c).second) {
                result.error = "TEMPORAL_TRACK_DUPLICATE_PHYSICAL_CAMERA";
                return result;
            }
            const std::uint64_t pooled = result.keypoint_offset_by_source_image[s] + observation.keypoint_index;
            if (observation.keypoint_index >= extents[s] || !out.map[static_cast<std::uint64_t>(c)].contains(pooled)) {
                result.error = "TEMPORAL_TRACK_KEYPOINT_MISSING";
                return result;
            }
            observation.image_index = static_cast<std::uint64_t>(c);
            observation.keypoint_index = pooled;
        }
        if (dense_ids) {
            RASSERT(track.track_id < dense_moments.size(), static_cast<std::uint64_t>(track.track_id),
                    static_cast<std::uint64_t>(dense_moments.size()));
            if (dense_moments[track.track_id] >= 0) {
                result.error = "TEMPORAL_DUPLICATE_TRACK_ID";
                return result;
            }
            dense_moments[track.track_id] = moment;
        } else {
            entries.push_back({track.track_id, moment});
        }
    }
    const auto moment_count = static_cast<std::int32_t>(layout.moment_count);
    if (dense_ids) {
        result.track_moments = TrackMomentDirectory::dense(std::move(dense_moments), moment_count);
    } else {
        std::sort(entries.begin(), entries.end(),
                  [](const TrackMomentDirectory::Entry& a, const TrackMomentDirectory::Entry& b) {
                      return a.track_id < b.track_id;
                  });
        const auto repeated = std::adjacent_find(
            entries.begin(), entries.end(),
            [](const TrackMomentDirectory::Entry& a, const TrackMomentDirectory::Entry& b) {
                return a.track_id == b.track_id;
            });
        if (repeated != entries.end()) {
            result.error = "TEMPORAL_DUPLICATE_TRACK_ID";
            return result;
        }
        result.track_moments = TrackMomentDirectory::sorted(std::move(entries), moment_count);
    }
    if constexpr (Consume) {
        input = KeypointMap{};
    }
    result.success = true;
    return result;
}

}  // namespace

TemporalVirtualObservations buildTemporalVirtualObservations(const TemporalSfmLayout& layout,
                                                             KeypointMap&& keypoints,
                                                             std::vector<FeatureTrack>&& tracks,
                                                             TemporalVirtualStoragePolicy storage_policy,
                                                             TemporalTrackMomentPolicy track_moment_policy) {
    return buildTemporalVirtualObservationsImpl<true>(layout, keypoints, tracks, storage_policy,
                                                      track_moment_policy);
}

TemporalVirtualObservations buildTemporalVirtualObservations(const TemporalSfmLayout& layout,
                                                             const KeypointMap& keypoints,
                                                             const std::vector<FeatureTrack>& tracks,
                                                             TemporalVirtualStoragePolicy storage_policy,
                                                             TemporalTrackMomentPolicy track_moment_policy) {
    return buildTemporalVirtualObservationsImpl<false>(layout, keypoints, tracks, storage_policy,
                                                       track_moment_policy);
}

std::optional<TemporalKeypointOrigin> temporalKeypointOrigin(const TemporalVirtualObservations& observations,
                                                             std::uint64_t physical_camera,
                                                             std::uint64_t pooled_id,
                                                             const KeypointMap& keypoints) {
    const std::int32_t view = keypointSourceViewId(keypoints, physical_camera, pooled_id);
    if (view < 0) {
        return std::nullopt;
    }
    const auto v = static_cast<std::size_t>(view);
    if (v >= observations.keypoint_offset_by_source_image.size() ||
        v >= observations.layout.camera_by_source_image.size() ||
        observations.layout.camera_by_source_image[v] != static_cast<std::int32_t>(physical_camera) ||
        pooled_id < observations.keypoint_offset_by_source_image[v]) {
        return std::nullopt;
    }
    return TemporalKeypointOrigin{view, pooled_id - observations.keypoint_offset_by_source_image[v]};
}

std::optional<TemporalKeypointOrigin> temporalKeypointOrigin(const TemporalVirtualObservations& observations,
                                                             std::uint64_t physical_camera,
                                                             std::uint64_t pooled_id) {
    return temporalKeypointOrigin(observations, physical_camera, pooled_id, observations.keypoints);
}

std::vector<PairwiseMatches> remapTemporalPairsForMoment(const TemporalVirtualObservations& observations,
                                                         std::span<const PairwiseMatches> pairs,
                                                         std::int32_t moment) {
    const TemporalSfmLayout& layout = observations.layout;
    std::vector<PairwiseMatches> result;
    for (const PairwiseMatches& source : pairs) {
        RASSERT(source.image_index_a < layout.moment_by_source_image.size() &&
                    source.image_index_b < layout.moment_by_source_image.size(),
                static_cast<std::uint64_t>(source.image_index_a), static_cast<std::uint64_t>(source.image_index_b),
                static_cast<std::uint64_t>(layout.moment_by_source_image.size()));
        if (layout.moment_by_source_image[source.image_index_a] != moment ||
            layout.moment_by_source_image[source.image_index_b] != moment) {
            continue;
        }
        PairwiseMatches pair = source;
        pair.image_index_a = static_cast<std::uint64_t>(layout.camera_by_source_image.at(source.image_index_a));
        pair.image_index_b = static_cast<std::uint64_t>(layout.camera_by_source_image.at(source.image_index_b));
        const std::uint64_t offsetA = observations.keypoint_offset_by_source_image.at(source.image_index_a);
        const std::uint64_t offsetB = observations.keypoint_offset_by_source_image.at(source.image_index_b);
        for (KeypointMatch& match : pair.matches) {
            RASSERT(match.keypoint_index_a <= std::numeric_limits<std::size_t>::max() - offsetA &&
                        match.keypoint_index_b <= std::numeric_limits<std::size_t>::max() - offsetB,
                    match.keypoint_index_a, offsetA, match.keypoint_index_b, offsetB);
            match.keypoint_index_a += offsetA;
            match.keypoint_index_b += offsetB;
        }
        result.push_back(std::move(pair));
    }
    return result;
}

std::vector<PairwiseMatches> poolTemporalPairs(const TemporalVirtualObservations& observations,
                                               std::span<const PairwiseMatches> pairs) {
    const TemporalSfmLayout& layout = observations.layout;
    RASSERT(observations.success && validateTemporalSfmLayout(layout).empty(), observations.success);
    std::set<std::pair<std::size_t, std::size_t>> sourcePairs;
    std::map<std::pair<std::uint64_t, std::uint64_t>, PairwiseMatches> pooled;
    for (const PairwiseMatches& source : pairs) {
        // A source pair must join two images of one moment, once.
        RASSERT(source.image_index_a < layout.moment_by_source_image.size() &&
                    source.image_index_b < layout.moment_by_source_image.size() &&
                    source.image_index_a != source.image_index_b &&
                    layout.moment_by_source_image.at(source.image_index_a) ==
                        layout.moment_by_source_image.at(source.image_index_b) &&
                    sourcePairs.insert(std::minmax(source.image_index_a, source.image_index_b)).second,
                static_cast<std::uint64_t>(source.image_index_a), static_cast<std::uint64_t>(source.image_index_b));
        if (!source.accepted) {
            continue;
        }
        const auto ca = static_cast<std::uint64_t>(layout.camera_by_source_image.at(source.image_index_a));
        const auto cb = static_cast<std::uint64_t>(layout.camera_by_source_image.at(source.image_index_b));
        const bool reverse = cb < ca;
        const std::pair<std::uint64_t, std::uint64_t> key{std::min(ca, cb), std::max(ca, cb)};
        auto [entry, created] = pooled.try_emplace(key);
        PairwiseMatches& pair = entry->second;
        if (created) {
            pair.image_index_a = key.first;
            pair.image_index_b = key.second;
            pair.selection_score = -1;
            pair.accepted = true;
        }
        const std::uint64_t offsetA = observations.keypoint_offset_by_source_image.at(source.image_index_a);
        const std::uint64_t offsetB = observations.keypoint_offset_by_source_image.at(source.image_index_b);
        for (const KeypointMatch& original : source.matches) {
            KeypointMatch match = original;
            RASSERT(match.keypoint_index_a <= std::numeric_limits<std::size_t>::max() - offsetA &&
                        match.keypoint_index_b <= std::numeric_limits<std::size_t>::max() - offsetB,
                    match.keypoint_index_a, offsetA, match.keypoint_index_b, offsetB);
            match.keypoint_index_a += offsetA;
            match.keypoint_index_b += offsetB;
            if (reverse) {
                std::swap(match.keypoint_index_a, match.keypoint_index_b);
            }
            // Every pooled keypoint must lead back to the source image it was
            // matched in; anything else means offsets and map disagree.
            const std::optional<TemporalKeypointOrigin> originA =
                temporalKeypointOrigin(observations, key.first, match.keypoint_index_a);
            const std::optional<TemporalKeypointOrigin> originB =
                temporalKeypointOrigin(observations, key.second, match.keypoint_index_b);
            RASSERT(originA && originB &&
                        originA->source_image_id ==
                            static_cast<int>(reverse ? source.image_index_b : source.image_index_a) &&
                        originB->source_image_id ==
                            static_cast<int>(reverse ? source.image_index_a : source.image_index_b),
                    static_cast<std::uint64_t>(source.image_index_a), static_cast<std::uint64_t>(source.image_index_b),
                    match.keypoint_index_a, match.keypoint_index_b);
            pair.matches.push_back(match);
        }
    }
    std::vector<PairwiseMatches> result;
    result.reserve(pooled.size());
    const auto key = [](const KeypointMatch& match) {
        return std::pair<std::uint64_t, std::uint64_t>{match.keypoint_index_a, match.keypoint_index_b};
    };
    for (auto& [camera_pair, pair] : pooled) {
        std::sort(pair.matches.begin(), pair.matches.end(),
                  [&](const KeypointMatch& a, const KeypointMatch& b) { return key(a) < key(b); });
        RASSERT(std::adjacent_find(pair.matches.begin(), pair.matches.end(), [&](const auto& a, const auto& b) { return key(a) == key(b); }) == pair.matches.end(),
                camera_pair.first, camera_pair.second);
        std::uint64_t units = 0;
        std::set<std::uint64_t> groups;
        for (const KeypointMatch& match : pair.matches) {
            units = addCorrespondenceWeightUnits(units, match.evidence.weight);
            if (match.evidence.source == CorrespondenceEvidenceSource::FiducialGeometry) {
                ++pair.fiducial_correspondence_count;
                groups.insert(match.evidence.semantic_group);
            }
        }
        pair.effective_support = materializeCorrespondenceSupport(units);
        pair.distinct_fiducial_tag_count = groups.size();
        result.push_back(std::move(pair));
    }
    return result;
}

TemporalCompactTracks compactTemporalNaturalTracks(std::vector<FeatureTrack>&& tracks) {
    TemporalCompactTracks result;
    const auto kept = static_cast<std::size_t>(std::count_if(
        tracks.begin(), tracks.end(), [](const FeatureTrack& track) { return track.observations.size() >= 2U; }));
    result.tracks.reserve(kept);
    for (std::size_t row = 0; row < tracks.size(); ++row) {
        FeatureTrack& track = tracks[row];
        RASSERT(track.track_id == row, track.track_id, static_cast<std::uint64_t>(row));
        if (track.observations.size() < 2U) {
            ++result.discarded_single_view;
            continue;
        }
        result.retained_observations += track.observations.size();
        track.track_id = result.tracks.size();
        result.tracks.push_back(std::move(track));
    }
    tracks.clear();
    return result;
}

TemporalCompactTracks compactMatchedTemporalNaturalTracks(MatchedOnlyQualityTrackResult&& natural) {
    // The build numbers its tracks by the standard policy, which counts the
    // clean singletons it did not materialise.
    const std::uint64_t logicalCount = natural.conflict_filter_report.clean_track_count;
    RASSERT(natural.omitted_clean_singletons<=logicalCount && natural.tracks.size()==logicalCount-natural.omitted_clean_singletons,
            natural.omitted_clean_singletons, logicalCount, static_cast<std::uint64_t>(natural.tracks.size()));
    TemporalCompactTracks result;
    result.discarded_single_view = natural.omitted_clean_singletons;
    std::uint64_t previous = 0;
    for (std::size_t row = 0; row < natural.tracks.size(); ++row) {
        FeatureTrack& track = natural.tracks[row];
        RASSERT(track.observations.size()>=2U && track.track_id<logicalCount && (row==0U || previous<track.track_id),
                static_cast<std::uint64_t>(row), track.track_id, previous, logicalCount);
        RASSERT(track.observations.size()<=std::numeric_limits<std::size_t>::max()-result.retained_observations,
                static_cast<std::uint64_t>(track.observations.size()), result.retained_observations);
        result.retained_observations += track.observations.size();
        previous = track.track_id;
        track.track_id = row;
    }
    result.tracks = std::move(natural.tracks);
    natural.tracks.clear();
    return result;
}

TrackMomentDirectory remapTemporalTrackView(const TemporalVirtualObservations& coordinates,
                                            std::vector<FeatureTrack>& tracks) {
    RASSERT(coordinates.success && validateTemporalSfmLayout(coordinates.layout).empty() && coordinates.keypoint_offset_by_source_image.size()==coordinates.layout.moment_by_source_image.size(),
            coordinates.success, static_cast<std::uint64_t>(coordinates.keypoint_offset_by_source_image.size()),
            static_cast<std::uint64_t>(coordinates.layout.moment_by_source_image.size()));
    std::vector<TrackMomentDirectory::Entry> entries;
    entries.reserve(tracks.size());
    for (FeatureTrack& track : tracks) {
        std::int32_t moment = -1;
        std::set<std::int32_t> seen;
        for (FeatureTrackObservation& observation : track.observations) {
            const std::uint64_t source = observation.image_index;
            RASSERT(source<coordinates.keypoint_offset_by_source_image.size(), track.track_id, source);
            const std::int32_t physical = coordinates.layout.camera_by_source_image.at(source);
            const std::int32_t time = coordinates.layout.moment_by_source_image.at(source);
            const std::uint64_t offset = coordinates.keypoint_offset_by_source_image[source];
            if (moment < 0) {
                moment = time;
            }
            RASSERT(moment==time && seen.insert(physical).second && observation.keypoint_index<=std::numeric_limits<std::size_t>::max()-offset,
                    track.track_id, source, moment, time, physical, observation.keypoint_index, offset);
            const std::uint64_t id = offset + observation.keypoint_index;
            const auto found = coordinates.keypoints.map.find(static_cast<std::uint64_t>(physical));
            RASSERT(found!=coordinates.keypoints.map.end() && found->second.contains(id) && keypointSourceViewId(coordinates.keypoints,static_cast<std::size_t>(physical),id)==static_cast<int>(source),
                    track.track_id, source, physical, id);
            observation.image_index = static_cast<std::uint64_t>(physical);
            observation.keypoint_index = id;
        }
        RASSERT(moment>=0, track.track_id, moment);
        entries.push_back({track.track_id, moment});
    }
    std::sort(entries.begin(), entries.end(),
              [](const TrackMomentDirectory::Entry& a, const TrackMomentDirectory::Entry& b) {
                  return a.track_id < b.track_id;
              });
    return TrackMomentDirectory::sorted(std::move(entries), static_cast<std::int32_t>(coordinates.layout.moment_count));
}

std::vector<FeatureTrack> temporalTracksForMoment(const TemporalVirtualObservations& observations,
                                                  std::int32_t requested,
                                                  const std::vector<FeatureTrack>& tracks) {
    std::vector<FeatureTrack> result;
    for (const FeatureTrack& track : tracks) {
        RASSERT(track.track_id < observations.track_moments.originalIdExtent(), track.track_id,
                static_cast<std::uint64_t>(observations.track_moments.originalIdExtent()));
        const std::int32_t moment = observations.track_moments.momentForTrack(track.track_id);
        RASSERT(moment >= 0 && static_cast<std::size_t>(moment) < observations.layout.moment_count, track.track_id, moment,
                observations.layout.moment_count);
        if (moment == requested) {
            result.push_back(track);
        }
    }
    return result;
}

std::vector<FeatureTrack> temporalTracksForMoment(const TemporalVirtualObservations& observations,
                                                  std::int32_t moment) {
    return temporalTracksForMoment(observations, moment, observations.tracks);
}

SfmCalibrationState buildTemporalVirtualCalibrationState(const TemporalSfmLayout& layout,
                                                         const SfmCalibrationState& source,
                                                         std::string* error) {
    RASSERT(error != nullptr);
    *error = validateTemporalSfmLayout(layout);
    if (!error->empty()) {
        return {};
    }
    std::map<std::int32_t, const SfmCalibrationGroup*> groups;
    for (const SfmCalibrationGroup& group : source.groups) {
        if (!groups.emplace(group.group_id, &group).second) {
            *error = "TEMPORAL_DUPLICATE_CALIBRATION_GROUP";
            return {};
        }
    }
    SfmCalibrationState state;
    std::set<std::int32_t> used;
    for (std::uint64_t p = 0; p < layout.camera_count; ++p) {
        const auto physical = static_cast<std::int32_t>(p);
        std::optional<std::int32_t> owner;
        std::optional<SfmImageExtent> camera_extent;
        for (std::size_t i = 0; i < layout.camera_by_source_image.size(); ++i) {
            if (layout.camera_by_source_image[i] != physical) {
                continue;
            }
            const auto image = static_cast<std::int32_t>(i);
            const auto group = source.group_by_image.find(image);
            if (group == source.group_by_image.end() || !groups.contains(group->second)) {
                *error = "TEMPORAL_SOURCE_CALIBRATION_OWNER_MISSING";
                return {};
            }
            const auto extent = source.image_extent_by_image.find(image);
            if (extent == source.image_extent_by_image.end()) {
                *error = "TEMPORAL_SOURCE_IMAGE_EXTENT_MISSING";
                return {};
            }
            if (!camera_extent) {
                camera_extent = extent->second;
            } else if (camera_extent->width != extent->second.width || camera_extent->height != extent->second.height) {
                *error = "TEMPORAL_CAMERA_IMAGE_EXTENT_MISMATCH";
                return {};
            }
            if (!owner) {
                owner = group->second;
            } else if (*owner != group->second) {
                *error = "TEMPORAL_CAMERA_CALIBRATION_OWNER_MISMATCH";
                return {};
            }
        }
        if (!owner || state.group_by_image.contains(physical)) {
            *error = "TEMPORAL_VIRTUAL_CALIBRATION_OWNER_INVALID";
            return {};
        }
        RASSERT(camera_extent.has_value(), static_cast<std::uint64_t>(p));
        state.group_by_image.emplace(physical, *owner);
        state.image_extent_by_image.emplace(physical, *camera_extent);
        used.insert(*owner);
    }
    for (const std::int32_t id : used) {
        state.groups.push_back(*groups.at(id));
    }
    error->clear();
    return state;
}

TriangulationGrowthConfig temporalFixedPoseTriangulationConfig(int maximum_workers) {
    RASSERT(maximum_workers >= 1, maximum_workers);
    TriangulationGrowthConfig config;
    config.min_triangulation_angle_deg = 2.0;
    config.max_reprojection_error_px = 8.0;
    config.require_positive_depth = true;
    config.reject_conflicting_observations = true;
    config.locate_first_view_camera = true;
    config.min_registered_observations = 2;
    config.maximum_workers = maximum_workers;
    config.validation = TriangulationValidation::ObservingTrackStrict;
    return config;
}

}  // namespace kestrivan::algorithms::sfm
