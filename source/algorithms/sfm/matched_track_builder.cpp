#include "algorithms/sfm/matched_track_builder.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <limits>

#include "algorithms/sfm/sfm_log_line.h"
#include "base/rassert/rassert.h"

namespace kestrivan::algorithms::sfm {

std::vector<std::uint64_t> checkedOffsets(const std::vector<std::uint64_t>& counts) {
    std::vector<std::uint64_t> offsets;
    offsets.reserve(counts.size() + 1U);
    offsets.push_back(0);
    for (const std::uint64_t count : counts) {
        RASSERT(count<=std::numeric_limits<std::size_t>::max()-offsets.back(), count, offsets.back());
        offsets.push_back(offsets.back() + count);
    }
    return offsets;
}

MatchedOnlyQualityTrackResult buildMatchedOnlyQualityTracks(const TrackBuildInput& input, bool bridge_free_recovery) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point start = Clock::now();
    MatchedOnlyQualityTrackResult result;

    const std::vector<std::uint64_t>& counts = input.keypoint_counts_per_image;
    const std::vector<std::uint64_t> original_offsets = checkedOffsets(counts);
    result.original_detector_rows = original_offsets.back();
    if (result.original_detector_rows == 0U) {
        const StandaloneQualityTrackResult quality = buildStandaloneQualityTracks(input, bridge_free_recovery);
        result.track_build_report = quality.track_build.report;
        result.conflict_filter_report = quality.conflict_filter.report;
        result.recovery_report = quality.recovery;
        return result;
    }

    // The matched rows of each image: collected once per valid match, then
    // sorted and made unique; a row's position in its list is its compact index.
    const std::vector<std::uint64_t>& ids = counts;
    std::vector<std::vector<std::uint64_t>> rows(ids.size());
    TrackBuildReport& logical = result.track_build_report;
    for (const PairwiseMatches& pair : input.fine_matches) {
        if (!pair.accepted) {
            ++logical.skipped_pairs;
            continue;
        }
        ++logical.accepted_pairs;
        RASSERT(pair.image_index_a<ids.size() && pair.image_index_b<ids.size(), pair.image_index_a,
                pair.image_index_b, ids.size());
        for (const KeypointMatch& match : pair.matches) {
            ++logical.edges;
            if (match.keypoint_index_a < counts[pair.image_index_a] &&
                match.keypoint_index_b < counts[pair.image_index_b]) {
                ++logical.unions;
                rows[pair.image_index_a].push_back(match.keypoint_index_a);
                rows[pair.image_index_b].push_back(match.keypoint_index_b);
            } else {
                ++logical.invalid_matches;
            }
        }
    }
    std::vector<std::uint64_t> compact_counts(rows.size());
    for (std::size_t image = 0; image < rows.size(); ++image) {
        std::vector<std::uint64_t>& list = rows[image];
        std::sort(list.begin(), list.end());
        list.erase(std::unique(list.begin(), list.end()), list.end());
        list.shrink_to_fit();
        compact_counts[image] = list.size();
    }
    const std::vector<std::uint64_t> compact_offsets = checkedOffsets(compact_counts);
    result.resident_observed_nodes = compact_offsets.back();
    RASSERT(result.resident_observed_nodes<=result.original_detector_rows, result.resident_observed_nodes,
            result.original_detector_rows);
    result.implicit_unmatched_singletons = result.original_detector_rows - result.resident_observed_nodes;

    SfmLogLine(std::cout) << "[sfm-matched-topology] stage=compact_input seed=2391 backend=cpu"
                          << " original_detector_rows=" << result.original_detector_rows
                          << " observed_nodes=" << result.resident_observed_nodes
                          << " implicit_unmatched_singletons=" << result.implicit_unmatched_singletons
                          << " compact_input_ids=private_monotone output_ids=original policy=unchanged_quality_v2\n";

    TrackBuildInput compact;
    compact.keypoint_counts_per_image = compact_counts;
    compact.fine_matches.reserve(input.fine_matches.size());
    const auto compactIndex = [&rows](std::uint64_t image, std::uint64_t original) {
        const std::vector<std::uint64_t>& selected = rows[image];
        const auto found = std::lower_bound(selected.begin(), selected.end(), original);
        RASSERT(found!=selected.end() && *found==original, image, original);
        return static_cast<std::uint64_t>(found - selected.begin());
    };
    for (const PairwiseMatches& pair : input.fine_matches) {
        PairwiseMatches& copy = compact.fine_matches.emplace_back();
        copy.image_index_a = pair.image_index_a;
        copy.image_index_b = pair.image_index_b;
        if (!pair.accepted) {
            copy.accepted = false;
            continue;
        }
        copy = pair;
        const std::uint64_t a = pair.image_index_a;
        const std::uint64_t b = pair.image_index_b;
        for (KeypointMatch& match : copy.matches) {
            if (match.keypoint_index_a < counts[a] && match.keypoint_index_b < counts[b]) {
                match.keypoint_index_a = compactIndex(a, match.keypoint_index_a);
                match.keypoint_index_b = compactIndex(b, match.keypoint_index_b);
            } else {
                // Still out of range in the compact input, so counted invalid again.
                match.keypoint_index_a = compact_counts[a];
                match.keypoint_index_b = compact_counts[b];
            }
        }
    }

    StandaloneQualityTrackResult quality = buildStandaloneQualityTracks(compact, bridge_free_recovery);
    compact = TrackBuildInput();
    result.compact_raw_track_count = quality.track_build.tracks.size();

    // Restore the clean tracks. A natural track's id in the standard policy
    // is its compact position plus the unmatched rows that precede its first
    // keypoint in the original flat numbering (each of those is a clean
    // singleton sorted before it); recovered tracks follow every natural
    // track, so all unmatched rows precede them.
    std::vector<FeatureTrack>& clean = quality.conflict_filter.clean_tracks;
    const std::uint64_t recovered = quality.recovery.selected_tracks;
    RASSERT(recovered<=quality.conflict_filter.clean_tracks.size(), recovered, clean.size());
    const std::uint64_t natural_count = clean.size() - recovered;
    std::uint64_t dropped = 0;
    for (std::size_t i = 0; i < clean.size(); ++i) {
        FeatureTrack& track = clean[i];
        RASSERT(!track.observations.empty(), i);
        if (i < natural_count) {
            const FeatureTrackObservation& first = track.observations.front();
            const std::uint64_t n = first.image_index;
            const std::uint64_t originalFlat = original_offsets[n] + rows[n][first.keypoint_index];
            const std::uint64_t observedFlat = compact_offsets[n] + first.keypoint_index;
            RASSERT(originalFlat>=observedFlat && i<=std::numeric_limits<std::size_t>::max()-(originalFlat-observedFlat),
                    originalFlat, observedFlat, i);
            track.track_id = i + (originalFlat - observedFlat);
        } else {
            RASSERT(i<=std::numeric_limits<std::size_t>::max()-result.implicit_unmatched_singletons, i,
                    result.implicit_unmatched_singletons);
            track.track_id = i + result.implicit_unmatched_singletons;
        }
        for (FeatureTrackObservation& observation : track.observations) {
            observation.keypoint_index = rows[observation.image_index][observation.keypoint_index];
        }
        if (track.observations.size() >= 2U) {
            result.tracks.push_back(std::move(track));
        } else {
            ++dropped;
        }
    }

    const std::uint64_t implicit = result.implicit_unmatched_singletons;
    const std::uint64_t logicalLimit = std::numeric_limits<std::uint64_t>::max() - implicit;
    result.omitted_clean_singletons = dropped;
    RASSERT(result.omitted_clean_singletons<=logicalLimit &&
                quality.conflict_filter.report.input_track_count<=logicalLimit &&
                quality.conflict_filter.report.clean_track_count<=logicalLimit &&
                quality.track_build.report.output_track_count<=logicalLimit,
            result.omitted_clean_singletons, quality.conflict_filter.report.input_track_count,
            quality.conflict_filter.report.clean_track_count, quality.track_build.report.output_track_count,
            logicalLimit);
    result.omitted_clean_singletons = dropped + implicit;

    const TrackBuildReport& compact_report = quality.track_build.report;
    logical.image_count = compact_report.image_count;
    logical.pair_count = compact_report.pair_count;
    logical.output_track_count = compact_report.output_track_count + implicit;
    logical.singleton_tracks = compact_report.singleton_tracks + implicit;
    logical.tracks_len_ge2 = compact_report.tracks_len_ge2;
    logical.tracks_len_ge3 = compact_report.tracks_len_ge3;
    logical.tracks_len_ge4 = compact_report.tracks_len_ge4;
    logical.tracks_len_ge8 = compact_report.tracks_len_ge8;

    result.conflict_filter_report = quality.conflict_filter.report;
    result.conflict_filter_report.input_track_count += implicit;
    result.conflict_filter_report.clean_track_count += implicit;
    result.recovery_report = quality.recovery;

    // Length statistics as if every unmatched row were a track of one
    // observation: those sort first, below every compact track of two or more.
    std::vector<std::uint64_t> sizes;
    sizes.reserve(quality.track_build.tracks.size());
    std::uint64_t observations = implicit;
    for (const FeatureTrack& built : quality.track_build.tracks) {
        const std::uint64_t size = built.observations.size();
        RASSERT(size>0U && size<=std::numeric_limits<std::size_t>::max()-observations, size, observations);
        observations += size;
        sizes.push_back(size);
    }
    std::sort(sizes.begin(), sizes.end());
    const std::uint64_t L = logical.output_track_count;
    const auto s1 = static_cast<std::uint64_t>(std::lower_bound(sizes.begin(), sizes.end(), 2U) - sizes.begin());
    if (L == 0U) {
        logical.median_track_length = 0;
    } else if (L / 2U < s1 + implicit) {
        logical.median_track_length = 1;
    } else {
        logical.median_track_length = sizes[L / 2U - implicit];
    }
    logical.max_track_length = !sizes.empty() ? sizes.back() : (L > 0U ? 1U : 0U);
    logical.mean_track_length = L == 0U ? 0.0 : static_cast<double>(observations) / static_cast<double>(L);
    logical.elapsed_ms = static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start).count() / 1000000);

    SfmLogLine(std::cout) << "[sfm-matched-topology] stage=restored_output seed=2391 backend=cpu"
                          << " multiview_tracks=" << result.tracks.size()
                          << " omitted_clean_singletons=" << result.omitted_clean_singletons
                          << " logical_clean_tracks=" << result.conflict_filter_report.clean_track_count
                          << " logical_raw_tracks=" << logical.output_track_count
                          << " track_ids=legacy_clean_indices_with_gaps source_ids=original"
                          << " elapsed_ms=" << logical.elapsed_ms << '\n';
    return result;
}

}  // namespace kestrivan::algorithms::sfm
