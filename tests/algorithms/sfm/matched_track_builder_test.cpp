#include <gtest/gtest.h>

#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/matched_track_builder.h"
#include "base/rassert/rassert.h"
#include "stream_capture.h"
#include "track_test_support.h"

namespace kestrivan::algorithms::sfm {
namespace {

using base::rassert::RuntimeAssertError;
using testing::conflictedExample;
using testing::idsOf;
using testing::makePair;
using testing::Observations;
using testing::observationsOf;
using testing::StreamCapture;
using testing::withoutTimes;

struct MatchedRun {
    MatchedOnlyQualityTrackResult result;
    std::string out;
};

MatchedRun runMatchedOnly(const TrackBuildInput& input, bool recovery) {
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    MatchedRun run;
    run.result = buildMatchedOnlyQualityTracks(input, recovery);
    run.out = out.text();
    return run;
}

TEST(MatchedOnlyQualityTracks, WorkedExampleRestoresRowsIdsAndLogicalCounters) {
    TrackBuildInput input;
    input.keypoint_counts_per_image = {2, 2, 6};
    input.fine_matches = {makePair(0, 1, {{0, 0, 1.0F}}), makePair(0, 2, {{0, 0, 1.0F}}),
                          makePair(1, 2, {{1, 5, 1.0F}})};
    const MatchedRun run = runMatchedOnly(input, true);
    const MatchedOnlyQualityTrackResult& r = run.result;
    EXPECT_EQ(observationsOf(r.tracks), (std::vector<Observations>{{{0, 0}, {1, 0}, {2, 0}}, {{1, 1}, {2, 5}}}));
    EXPECT_EQ(idsOf(r.tracks), (std::vector<std::uint64_t>{0, 2}));
    EXPECT_EQ(r.original_detector_rows, 10U);
    EXPECT_EQ(r.resident_observed_nodes, 5U);
    EXPECT_EQ(r.implicit_unmatched_singletons, 5U);
    EXPECT_EQ(r.omitted_clean_singletons, 5U);
    EXPECT_EQ(r.compact_raw_track_count, 2U);
    const TrackBuildReport& b = r.track_build_report;
    EXPECT_EQ(b.output_track_count, 7U);
    EXPECT_EQ(b.singleton_tracks, 5U);
    EXPECT_EQ(b.median_track_length, 1U);
    EXPECT_EQ(b.max_track_length, 3U);
    EXPECT_DOUBLE_EQ(b.mean_track_length, 10.0 / 7.0);
    EXPECT_EQ(r.conflict_filter_report.clean_track_count, 7U);
    EXPECT_EQ(r.conflict_filter_report.input_track_count, 7U);

    const std::string text = withoutTimes(run.out);
    const std::string first =
        "[sfm-matched-topology] stage=compact_input seed=2391 backend=cpu original_detector_rows=10 "
        "observed_nodes=5 implicit_unmatched_singletons=5 compact_input_ids=private_monotone output_ids=original "
        "policy=unchanged_quality_v2\n";
    const std::string last =
        "[sfm-matched-topology] stage=restored_output seed=2391 backend=cpu multiview_tracks=2 "
        "omitted_clean_singletons=5 logical_clean_tracks=7 logical_raw_tracks=7 "
        "track_ids=legacy_clean_indices_with_gaps source_ids=original elapsed_ms=#\n";
    ASSERT_GE(text.size(), first.size() + last.size());
    EXPECT_EQ(text.substr(0, first.size()), first);
    EXPECT_EQ(text.substr(text.size() - last.size()), last);
    EXPECT_NE(text.find("[sfm-track-policy] profile=standalone_quality_v2"), std::string::npos);
}

TEST(MatchedOnlyQualityTracks, NoKeypointRowsRunsThePolicyAsItIs) {
    TrackBuildInput input;
    input.keypoint_counts_per_image = {0, 0};
    input.fine_matches = {makePair(0, 1, {{0, 0, 1.0F}})};
    const MatchedRun run = runMatchedOnly(input, true);
    EXPECT_TRUE(run.result.tracks.empty());
    EXPECT_EQ(run.out.find("[sfm-matched-topology]"), std::string::npos);
    EXPECT_NE(run.out.find("[sfm-track-policy]"), std::string::npos);
    EXPECT_EQ(run.result.track_build_report.image_count, 2U);
    EXPECT_EQ(run.result.track_build_report.pair_count, 1U);
    EXPECT_EQ(run.result.track_build_report.edges, 0U);
}

TEST(MatchedOnlyQualityTracks, InvalidMatchesAndSkippedPairsAddNoRows) {
    TrackBuildInput input;
    input.keypoint_counts_per_image = {3, 3, 3};
    input.fine_matches = {makePair(0, 1, {{2, 1, 1.0F}, {3, 0, 1.0F}, {0, 9, 1.0F}}),
                          makePair(0, 2, {{0, 0, 1.0F}, {1, 1, 1.0F}}, false),
                          makePair(1, 2, {{1, 2, 1.0F}})};
    const MatchedRun run = runMatchedOnly(input, false);
    const MatchedOnlyQualityTrackResult& r = run.result;
    EXPECT_EQ(observationsOf(r.tracks), (std::vector<Observations>{{{0, 2}, {1, 1}, {2, 2}}}));
    EXPECT_EQ(r.resident_observed_nodes, 3U);
    const TrackBuildReport& b = r.track_build_report;
    EXPECT_EQ((std::array<std::uint64_t, 5>{b.accepted_pairs, b.skipped_pairs, b.edges, b.unions, b.invalid_matches}),
              (std::array<std::uint64_t, 5>{2, 1, 4, 2, 2}));
    // The compact run counts the same matches invalid again.
    EXPECT_NE(run.out.find("[sfm-trackbuilder] images=3 pairs=3 accepted=2 skipped=1 edges=4 unions=2 invalid=2 "),
              std::string::npos);
}

// The worked conflict example with unmatched rows in front: the recovered
// track follows every natural one and takes the id the standard policy gives it.
TEST(MatchedOnlyQualityTracks, RecoveredTracksFollowAllNaturalOnes) {
    TrackBuildInput input = conflictedExample();
    for (std::uint64_t& count : input.keypoint_counts_per_image) {
        count += 2;
    }
    for (PairwiseMatches& pair : input.fine_matches) {
        for (KeypointMatch& match : pair.matches) {
            match.keypoint_index_a += 2;
            match.keypoint_index_b += 2;
        }
    }
    input.fine_matches[0].matches.push_back({0, 0, 50.0F, {}});  // a clean natural track (0,0)-(1,0)
    const MatchedRun run = runMatchedOnly(input, true);
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    const StandaloneQualityTrackResult standard = buildStandaloneQualityTracks(input, true);
    std::vector<FeatureTrack> multiview;
    for (const FeatureTrack& track : standard.conflict_filter.clean_tracks) {
        if (track.observations.size() >= 2U) {
            multiview.push_back(track);
        }
    }
    EXPECT_EQ(observationsOf(run.result.tracks), observationsOf(multiview));
    EXPECT_EQ(idsOf(run.result.tracks), idsOf(multiview));
    ASSERT_EQ(run.result.tracks.size(), 2U);
    // 13 rows, 7 matched: the six unmatched ones are clean singletons of the
    // standard policy and all come before the recovered track.
    EXPECT_EQ(run.result.implicit_unmatched_singletons, 6U);
    EXPECT_EQ(idsOf(run.result.tracks), (std::vector<std::uint64_t>{0, 7}));
    EXPECT_EQ(run.result.recovery_report.selected_tracks, 1U);
}

TEST(MatchedOnlyQualityTracks, ImageOutsideTheListIsABrokenInvariant) {
    TrackBuildInput input;
    input.keypoint_counts_per_image = {1, 1};
    input.fine_matches = {makePair(0, 5, {{0, 0, 1.0F}})};
    StreamCapture out(std::cout);
    try {
        buildMatchedOnlyQualityTracks(input, true);
        FAIL() << "no error";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "pair.image_index_a<ids.size() && pair.image_index_b<ids.size()");
        EXPECT_EQ(error.function(), "buildMatchedOnlyQualityTracks");
    }
}

TEST(CheckedOffsets, RunningSumsAndOverflow) {
    EXPECT_EQ(checkedOffsets({}), std::vector<std::uint64_t>{0});
    EXPECT_EQ(checkedOffsets({2, 0, 5}), (std::vector<std::uint64_t>{0, 2, 2, 7}));
    try {
        checkedOffsets({1, std::numeric_limits<std::uint64_t>::max()});
        FAIL() << "no error";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "count<=std::numeric_limits<std::size_t>::max()-offsets.back()");
        EXPECT_EQ(error.function(), "checkedOffsets");
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
