#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "algorithms/sfm/matched_track_builder.h"
#include "algorithms/sfm/track_builder.h"
#include "stream_capture.h"
#include "support/synthetic_scene.h"
#include "track_test_support.h"

namespace kestrivan::algorithms::sfm {
namespace {

using test_support::makeSyntheticScene;
using test_support::SceneMatch;
using test_support::SceneOptions;
using test_support::SyntheticScene;
using testing::idsOf;
using testing::Observations;
using testing::observationsOf;
using testing::StreamCapture;

// A scene's matches as track build input. Each image's keypoint rows are its
// observations plus `extra_rows` unmatched detections, in a seeded shuffled
// order. Descriptor distances are drawn below 100 for true matches and from
// 100 up for outliers, as a matcher's distances would mostly rank them.
struct SceneTrackInput {
    TrackBuildInput input;
    std::vector<std::vector<int>> point_of_row;  // per image and row: the scene point, -1 for an extra row
    std::vector<std::pair<FeatureTrackObservation, FeatureTrackObservation>> outliers;
    std::vector<Observations> true_tracks;  // every point seen at least twice, sorted
};

SceneTrackInput sceneTrackInput(const SyntheticScene& scene, std::uint64_t extra_rows, std::uint64_t seed) {
    SceneTrackInput result;
    std::mt19937_64 rng(seed);
    const std::size_t images = scene.cameras.size();
    std::vector<std::vector<std::size_t>> observations_of(images);
    for (std::size_t i = 0; i < scene.observations.size(); ++i) {
        observations_of[static_cast<std::size_t>(scene.observations[i].camera)].push_back(i);
    }
    std::vector<std::uint64_t> row_of_observation(scene.observations.size());
    result.point_of_row.resize(images);
    for (std::size_t image = 0; image < images; ++image) {
        const std::size_t rows = observations_of[image].size() + extra_rows;
        std::vector<std::uint64_t> order(rows);
        std::iota(order.begin(), order.end(), 0U);
        std::shuffle(order.begin(), order.end(), rng);
        result.point_of_row[image].assign(rows, -1);
        for (std::size_t j = 0; j < observations_of[image].size(); ++j) {
            const std::size_t observation = observations_of[image][j];
            row_of_observation[observation] = order[j];
            result.point_of_row[image][order[j]] = scene.observations[observation].point;
        }
        result.input.keypoint_counts_per_image.push_back(rows);
    }
    std::uniform_real_distribution<float> true_distance(0.0F, 100.0F);
    std::uniform_real_distribution<float> outlier_distance(100.0F, 200.0F);
    for (const SceneMatch& m : scene.matches) {
        const auto a = static_cast<std::size_t>(m.camera_a);
        const auto b = static_cast<std::size_t>(m.camera_b);
        if (result.input.fine_matches.empty() || result.input.fine_matches.back().image_index_a != a ||
            result.input.fine_matches.back().image_index_b != b) {
            PairwiseMatches& pair = result.input.fine_matches.emplace_back();
            pair.image_index_a = a;
            pair.image_index_b = b;
        }
        KeypointMatch match;
        match.keypoint_index_a = row_of_observation[m.observation_a];
        match.keypoint_index_b = row_of_observation[m.observation_b];
        match.distance = m.point >= 0 ? true_distance(rng) : outlier_distance(rng);
        result.input.fine_matches.back().matches.push_back(match);
        if (m.point < 0) {
            result.outliers.push_back({{a, match.keypoint_index_a}, {b, match.keypoint_index_b}});
        }
    }
    std::map<int, Observations> by_point;
    for (std::size_t image = 0; image < images; ++image) {
        for (std::size_t row = 0; row < result.point_of_row[image].size(); ++row) {
            if (result.point_of_row[image][row] >= 0) {
                by_point[result.point_of_row[image][row]].emplace_back(image, row);
            }
        }
    }
    for (auto& [point, observations] : by_point) {
        if (observations.size() >= 2U) {
            result.true_tracks.push_back(observations);
        }
    }
    return result;
}

std::vector<FeatureTrack> multiviewCleanTracks(const StandaloneQualityTrackResult& result) {
    std::vector<FeatureTrack> tracks;
    for (const FeatureTrack& track : result.conflict_filter.clean_tracks) {
        if (track.observations.size() >= 2U) {
            tracks.push_back(track);
        }
    }
    return tracks;
}

// The policy's clean multiview tracks against the scene's true tracks: every
// true track comes back whole unless an outlier touches it, and every track
// that is not a true track is held together by an outlier. How many true
// tracks survive depends on the policy: without recovery a single outlier
// drops the conflicted track it creates; with recovery the outliers, which
// rank behind every true match, are refused or end up in tracks of their own.
TEST(SceneTracks, BuiltTracksAreTheTrueTracksApartFromOutliers) {
    struct Case {
        const char* name;
        double outlier_fraction;
        bool recovery;
        double minimum_recall;  // share of true tracks that come back exactly
    };
    const Case cases[] = {
        // Measured: 0.956, 0.998, 0.133 and 0.886 of 1150 true tracks.
        {"few outliers, no recovery", 0.002, false, 0.93},
        {"few outliers, recovery", 0.002, true, 0.99},
        {"many outliers, no recovery", 0.1, false, 0.10},
        {"many outliers, recovery", 0.1, true, 0.86},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SceneOptions options;
        options.seed = 2391;
        options.outlier_fraction = c.outlier_fraction;
        const SyntheticScene scene = makeSyntheticScene(options);
        const SceneTrackInput truth = sceneTrackInput(scene, 40, 7);
        ASSERT_GT(truth.true_tracks.size(), 500U);

        StandaloneQualityTrackResult result;
        {
            StreamCapture out(std::cout);
            StreamCapture err(std::cerr);
            result = buildStandaloneQualityTracks(truth.input, c.recovery);
        }
        const std::vector<FeatureTrack> built = multiviewCleanTracks(result);
        const std::set<Observations> true_set(truth.true_tracks.begin(), truth.true_tracks.end());
        std::set<std::pair<std::uint64_t, std::uint64_t>> touched;  // keypoints an outlier touches
        std::set<std::pair<Observations::value_type, Observations::value_type>> outlier_edges;
        for (const auto& [a, b] : truth.outliers) {
            touched.emplace(a.image_index, a.keypoint_index);
            touched.emplace(b.image_index, b.keypoint_index);
            outlier_edges.insert({{a.image_index, a.keypoint_index}, {b.image_index, b.keypoint_index}});
        }

        std::set<Observations> built_set;
        std::size_t exact = 0;
        std::size_t glued = 0;
        for (const FeatureTrack& track : built) {
            const Observations observations = testing::observationsOf(track);
            built_set.insert(observations);
            if (true_set.contains(observations)) {
                ++exact;
                continue;
            }
            // Not a true track: it must contain an outlier between two of its keypoints.
            bool has_outlier = false;
            for (const auto& a : observations) {
                for (const auto& b : observations) {
                    has_outlier = has_outlier || outlier_edges.contains({a, b});
                }
            }
            EXPECT_TRUE(has_outlier) << "track " << track.track_id << " of " << observations.size()
                                     << " observations is neither true nor glued by an outlier";
            ++glued;
        }
        std::size_t missing = 0;
        for (const Observations& track : truth.true_tracks) {
            if (built_set.contains(track)) {
                continue;
            }
            ++missing;
            const bool touched_by_outlier = std::any_of(track.begin(), track.end(),
                                                        [&](const auto& o) { return touched.contains(o); });
            EXPECT_TRUE(touched_by_outlier) << "a true track untouched by outliers is missing";
        }
        const double recall = static_cast<double>(exact) / static_cast<double>(truth.true_tracks.size());
        std::cout << "[          ] " << c.name << ": true tracks " << truth.true_tracks.size() << ", exact "
                  << exact << ", glued by outliers " << glued << ", missing " << missing << ", outliers "
                  << truth.outliers.size() << ", recovered " << result.recovery.selected_tracks << '\n';
        EXPECT_GE(recall, c.minimum_recall);
        // Clean tracks never share a keypoint.
        std::set<std::pair<std::uint64_t, std::uint64_t>> seen;
        for (const FeatureTrack& track : result.conflict_filter.clean_tracks) {
            for (const FeatureTrackObservation& o : track.observations) {
                EXPECT_TRUE(seen.emplace(o.image_index, o.keypoint_index).second);
            }
        }
    }
}

// The matched-only builder gives the standard policy's multiview tracks, ids
// and counters on the same input, with unmatched rows, a pair that is not
// accepted and matches outside their images mixed in.
TEST(SceneTracks, MatchedOnlyBuilderAgreesWithTheStandardPolicy) {
    SceneOptions options;
    options.seed = 11;
    options.outlier_fraction = 0.05;
    const SyntheticScene scene = makeSyntheticScene(options);
    SceneTrackInput truth = sceneTrackInput(scene, 25, 3);
    ASSERT_GE(truth.input.fine_matches.size(), 4U);
    truth.input.fine_matches[1].accepted = false;
    truth.input.fine_matches[2].matches.push_back({truth.input.keypoint_counts_per_image[0] + 3, 0, 1.0F, {}});
    for (const bool recovery : {false, true}) {
        SCOPED_TRACE(recovery);
        StreamCapture out(std::cout);
        StreamCapture err(std::cerr);
        const StandaloneQualityTrackResult standard = buildStandaloneQualityTracks(truth.input, recovery);
        const MatchedOnlyQualityTrackResult matched = buildMatchedOnlyQualityTracks(truth.input, recovery);
        const std::vector<FeatureTrack> expected = multiviewCleanTracks(standard);
        ASSERT_GT(expected.size(), 200U);
        EXPECT_EQ(observationsOf(matched.tracks), observationsOf(expected));
        EXPECT_EQ(idsOf(matched.tracks), idsOf(expected));

        TrackBuildReport a = standard.track_build.report;
        TrackBuildReport b = matched.track_build_report;
        a.elapsed_ms = 0;
        b.elapsed_ms = 0;
        EXPECT_EQ(std::tie(a.image_count, a.pair_count, a.accepted_pairs, a.skipped_pairs, a.edges, a.unions,
                           a.invalid_matches, a.output_track_count, a.singleton_tracks, a.tracks_len_ge2,
                           a.tracks_len_ge3, a.tracks_len_ge4, a.tracks_len_ge8, a.median_track_length,
                           a.max_track_length),
                  std::tie(b.image_count, b.pair_count, b.accepted_pairs, b.skipped_pairs, b.edges, b.unions,
                           b.invalid_matches, b.output_track_count, b.singleton_tracks, b.tracks_len_ge2,
                           b.tracks_len_ge3, b.tracks_len_ge4, b.tracks_len_ge8, b.median_track_length,
                           b.max_track_length));
        EXPECT_DOUBLE_EQ(a.mean_track_length, b.mean_track_length);
        const TrackConflictFilterReport& fa = standard.conflict_filter.report;
        const TrackConflictFilterReport& fb = matched.conflict_filter_report;
        EXPECT_EQ(std::tie(fa.input_track_count, fa.conflicted_track_count, fa.removed_track_count,
                           fa.removed_observation_count, fa.clean_track_count),
                  std::tie(fb.input_track_count, fb.conflicted_track_count, fb.removed_track_count,
                           fb.removed_observation_count, fb.clean_track_count));
        EXPECT_EQ(matched.recovery_report.selected_tracks, standard.recovery.selected_tracks);
        EXPECT_EQ(matched.recovery_report.valid_edges, standard.recovery.valid_edges);
        EXPECT_EQ(matched.omitted_clean_singletons + matched.tracks.size(), fa.clean_track_count);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
