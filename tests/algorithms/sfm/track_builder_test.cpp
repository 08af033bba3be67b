#include <gtest/gtest.h>

#include <iostream>
#include <string>
#include <vector>

#include "algorithms/sfm/track_builder.h"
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

struct Captured {
    TrackBuildResult result;
    std::string out;
    std::string err;
};

Captured buildCaptured(const TrackBuildInput& input) {
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    Captured captured;
    captured.result = buildTracks(input);
    captured.out = out.text();
    captured.err = err.text();
    return captured;
}

TEST(BuildTracks, WorkedExampleGivesOrderedTracksCountersAndLines) {
    TrackBuildInput input;
    input.keypoint_counts_per_image = {2, 2, 6};
    input.fine_matches = {makePair(0, 1, {{0, 0, 1.0F}}), makePair(0, 2, {{0, 0, 1.0F}}),
                          makePair(1, 2, {{1, 5, 1.0F}})};
    const Captured built = buildCaptured(input);
    const std::vector<Observations> expected = {
        {{0, 0}, {1, 0}, {2, 0}}, {{0, 1}}, {{1, 1}, {2, 5}}, {{2, 1}}, {{2, 2}}, {{2, 3}}, {{2, 4}}};
    EXPECT_EQ(observationsOf(built.result.tracks), expected);
    EXPECT_EQ(idsOf(built.result.tracks), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5, 6}));
    for (const FeatureTrack& track : built.result.tracks) {
        EXPECT_EQ(track.evidence, (CorrespondenceEvidence{CorrespondenceEvidenceSource::NaturalMatch, 1.0, 0}));
        EXPECT_TRUE(track.fiducial_family.empty());
    }
    const TrackBuildReport& r = built.result.report;
    EXPECT_EQ(r.median_track_length, 1U);
    EXPECT_DOUBLE_EQ(r.mean_track_length, 10.0 / 7.0);
    EXPECT_EQ(withoutTimes(built.out),
              "[sfm-trackbuilder] images=3 pairs=3 accepted=3 skipped=0 edges=3 unions=3 invalid=0 tracks=7 "
              "singletons=5 len>=2=2 len>=3=1 len>=4=0 len>=8=0 median_len=1 mean_len=1.42857 max_len=3 "
              "elapsed_ms=#\n");
    EXPECT_EQ(built.err,
              "[sfm-trackbuilder] WARN (Triggs \xC2\xA7"
              "11): only 0.0% of tracks have \xE2\x89\xA5"
              "4 observations (threshold 50%). Network may be low-redundancy. length_ge4=0 total=7\n");
}

TEST(BuildTracks, CountsAndTracksOfSmallInputs) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> counts;
        std::vector<PairwiseMatches> pairs;
        std::vector<Observations> tracks;
        // accepted, skipped, edges, unions, invalid
        std::array<std::uint64_t, 5> counters;
        bool logged;
    };
    const Case cases[] = {
        {"no images", {}, {}, {}, {0, 0, 0, 0, 0}, false},
        {"images without keypoints", {0, 0}, {makePair(0, 1, {{0, 0, 1.0F}})}, {}, {0, 0, 0, 0, 0}, false},
        {"keypoints but no pairs", {2, 1}, {}, {{{0, 0}}, {{0, 1}}, {{1, 0}}}, {0, 0, 0, 0, 0}, true},
        {"pair not accepted", {1, 1}, {makePair(0, 1, {{0, 0, 1.0F}}, false)}, {{{0, 0}}, {{1, 0}}}, {0, 1, 0, 0, 0},
         true},
        {"index outside its image",
         {1, 1},
         {makePair(0, 1, {{0, 0, 1.0F}, {1, 0, 1.0F}, {0, 3, 1.0F}})},
         {{{0, 0}, {1, 0}}},
         {1, 0, 3, 1, 2},
         true},
        {"same match twice", {1, 1}, {makePair(0, 1, {{0, 0, 1.0F}, {0, 0, 1.0F}})}, {{{0, 0}, {1, 0}}},
         {1, 0, 2, 2, 0}, true},
        {"conflicted track stays whole",
         {2, 1},
         {makePair(0, 1, {{0, 0, 1.0F}, {1, 0, 1.0F}})},
         {{{0, 0}, {0, 1}, {1, 0}}},
         {1, 0, 2, 2, 0},
         true},
        {"image without keypoints in between",
         {1, 0, 1},
         {makePair(0, 2, {{0, 0, 1.0F}})},
         {{{0, 0}, {2, 0}}},
         {1, 0, 1, 1, 0},
         true},
        {"larger keypoint first",
         {3, 3},
         {makePair(0, 1, {{2, 0, 1.0F}, {0, 2, 1.0F}})},
         {{{0, 0}, {1, 2}}, {{0, 1}}, {{0, 2}, {1, 0}}, {{1, 1}}},
         {1, 0, 2, 2, 0},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TrackBuildInput input;
        input.keypoint_counts_per_image = c.counts;
        input.fine_matches = c.pairs;
        const Captured built = buildCaptured(input);
        const TrackBuildReport& r = built.result.report;
        EXPECT_EQ(observationsOf(built.result.tracks), c.tracks);
        EXPECT_EQ(r.image_count, c.counts.size());
        EXPECT_EQ(r.pair_count, c.pairs.size());
        EXPECT_EQ((std::array<std::uint64_t, 5>{r.accepted_pairs, r.skipped_pairs, r.edges, r.unions,
                                                r.invalid_matches}),
                  c.counters);
        EXPECT_EQ(r.output_track_count, c.tracks.size());
        EXPECT_EQ(built.out.find("[sfm-trackbuilder] images=") == 0U, c.logged);
        for (std::size_t i = 0; i < built.result.tracks.size(); ++i) {
            EXPECT_EQ(built.result.tracks[i].track_id, i);
        }
    }
}

// Builds tracks of the given lengths: track t has its keypoints in images
// 0 .. length - 1, chained by matches between neighbouring images.
TrackBuildInput inputWithTrackLengths(const std::vector<std::uint64_t>& lengths) {
    std::uint64_t images = 0;
    for (const std::uint64_t length : lengths) {
        images = std::max(images, length);
    }
    TrackBuildInput input;
    input.keypoint_counts_per_image.assign(images, 0);
    std::vector<std::vector<testing::MatchSpec>> links(images);
    for (const std::uint64_t length : lengths) {
        for (std::uint64_t image = 0; image < length; ++image) {
            if (image + 1U < length) {
                links[image].push_back({input.keypoint_counts_per_image[image],
                                        input.keypoint_counts_per_image[image + 1U], 1.0F});
            }
            ++input.keypoint_counts_per_image[image];
        }
    }
    for (std::uint64_t image = 0; image + 1U < images; ++image) {
        input.fine_matches.push_back(makePair(image, image + 1U, links[image]));
    }
    return input;
}

TEST(BuildTracks, LengthStatisticsAndRedundancyWarning) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> lengths;
        std::uint64_t median;
        std::uint64_t max;
        std::array<std::uint64_t, 5> bins;  // singletons, >=2, >=3, >=4, >=8
        const char* warned_share;           // nullptr: no warning
    };
    const Case cases[] = {
        {"half redundant: no warning", {4, 4, 4, 4, 4, 1, 1, 1, 1, 1}, 4, 4, {5, 5, 5, 5, 0}, nullptr},
        {"four of ten", {4, 4, 4, 4, 1, 1, 1, 1, 1, 1}, 1, 4, {6, 4, 4, 4, 0}, "40.0"},
        {"one of each bin", {1, 2, 3, 4, 8}, 3, 8, {1, 4, 3, 2, 1}, "40.0"},
        {"even count takes the upper middle", {2, 3, 5, 9}, 5, 9, {0, 4, 3, 2, 1}, nullptr},
        {"two thirds", {2, 5, 5}, 5, 5, {0, 3, 2, 2, 0}, nullptr},
        {"one third", {2, 2, 5}, 2, 5, {0, 3, 1, 1, 0}, "33.3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Captured built = buildCaptured(inputWithTrackLengths(c.lengths));
        const TrackBuildReport& r = built.result.report;
        ASSERT_EQ(r.output_track_count, c.lengths.size());
        EXPECT_EQ(r.median_track_length, c.median);
        EXPECT_EQ(r.max_track_length, c.max);
        EXPECT_EQ((std::array<std::uint64_t, 5>{r.singleton_tracks, r.tracks_len_ge2, r.tracks_len_ge3,
                                                r.tracks_len_ge4, r.tracks_len_ge8}),
                  c.bins);
        if (c.warned_share == nullptr) {
            EXPECT_EQ(built.err, "");
        } else {
            EXPECT_NE(built.err.find(std::string("only ") + c.warned_share + "% of tracks"), std::string::npos)
                << built.err;
            EXPECT_NE(built.err.find(" total=" + std::to_string(c.lengths.size()) + "\n"), std::string::npos);
        }
    }
}

TEST(BuildTracks, ImageOutsideTheListIsABrokenInvariant) {
    TrackBuildInput input;
    input.keypoint_counts_per_image = {1, 1};
    input.fine_matches = {makePair(0, 2, {{0, 0, 1.0F}})};
    StreamCapture out(std::cout);
    StreamCapture err(std::cerr);
    try {
        buildTracks(input);
        FAIL() << "no error";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "img_b < image_count");
        EXPECT_EQ(error.function(), "buildTracks");
        EXPECT_EQ(error.message(), "2 2");
    }
    // The same pair, not accepted, is only counted.
    input.fine_matches[0].accepted = false;
    EXPECT_EQ(buildTracks(input).report.skipped_pairs, 1U);
}

TEST(AssignContiguousTrackIds, StopsAtTheFirstEmptyTrack) {
    std::vector<FeatureTrack> tracks(3);
    tracks[0].observations = {{0, 0}};
    tracks[0].track_id = 7;
    tracks[2].observations = {{1, 0}};
    tracks[2].track_id = 9;
    try {
        assignContiguousTrackIds(tracks);
        FAIL() << "no error";
    } catch (const RuntimeAssertError& error) {
        EXPECT_EQ(error.condition(), "!tracks[index].observations.empty()");
        EXPECT_EQ(error.function(), "assignContiguousTrackIds");
    }
    EXPECT_EQ(idsOf(tracks), (std::vector<std::uint64_t>{0, 0, 9}));
    tracks[1].observations = {{0, 1}};
    assignContiguousTrackIds(tracks);
    EXPECT_EQ(idsOf(tracks), (std::vector<std::uint64_t>{0, 1, 2}));
}

TEST(BuildTracks, OffsetsNumberKeypointsAcrossImages) {
    TrackBuildInput input;
    input.keypoint_counts_per_image = {3, 0, 2};
    EXPECT_EQ(computeKeypointOffsets(input), (std::vector<std::uint64_t>{0, 3, 3, 5}));
    input.keypoint_counts_per_image = {};
    EXPECT_EQ(computeKeypointOffsets(input), (std::vector<std::uint64_t>{0}));
}

// ---------------------------------------------------------------------------
// Conflict filter and the quality policy

TEST(FilterConflictingTracks, SortsTracksIntoCleanAndConflicted) {
    std::vector<FeatureTrack> tracks(4);
    tracks[0].observations = {{0, 0}, {0, 1}, {1, 0}};  // conflicted
    tracks[0].track_id = 10;
    tracks[1].observations = {{2, 0}};  // singleton: clean
    tracks[1].track_id = 11;
    tracks[2].observations = {{0, 2}, {1, 1}, {2, 1}};
    tracks[2].track_id = 12;
    tracks[3].observations = {{1, 2}, {2, 2}, {2, 3}};  // conflicted at its end
    tracks[3].track_id = 13;
    for (const bool keep : {false, true}) {
        SCOPED_TRACE(keep);
        StreamCapture out(std::cout);
        const TrackConflictFilterResult filtered = filterConflictingTracks(tracks, keep);
        EXPECT_EQ(idsOf(filtered.conflicted_tracks), (std::vector<std::uint64_t>{10, 13}));
        if (keep) {
            EXPECT_EQ(idsOf(filtered.clean_tracks), (std::vector<std::uint64_t>{11, 12, 10, 13}));
            EXPECT_EQ(out.text(), "[sfm-conflict] input=4 conflicted=2 removed=0 obs_removed=0 clean=4\n");
        } else {
            EXPECT_EQ(idsOf(filtered.clean_tracks), (std::vector<std::uint64_t>{11, 12}));
            EXPECT_EQ(out.text(), "[sfm-conflict] input=4 conflicted=2 removed=2 obs_removed=6 clean=2\n");
        }
    }
}

TEST(BuildStandaloneQualityTracks, WorkedExampleWithAndWithoutRecovery) {
    const TrackBuildInput input = conflictedExample();
    {
        StreamCapture out(std::cout);
        StreamCapture err(std::cerr);
        const StandaloneQualityTrackResult result = buildStandaloneQualityTracks(input, true);
        EXPECT_EQ(observationsOf(result.conflict_filter.clean_tracks),
                  (std::vector<Observations>{{{0, 0}, {1, 0}, {2, 0}}}));
        EXPECT_EQ(idsOf(result.conflict_filter.clean_tracks), std::vector<std::uint64_t>{0});
        EXPECT_EQ(observationsOf(result.track_build.tracks),
                  (std::vector<Observations>{{{0, 0}, {1, 0}, {1, 1}, {2, 0}, {3, 0}}, {{0, 0}, {1, 0}, {2, 0}}}));
        EXPECT_EQ(idsOf(result.track_build.tracks), (std::vector<std::uint64_t>{0, 1}));
        const TrackBuildReport& r = result.track_build.report;
        EXPECT_EQ(r.output_track_count, 2U);
        EXPECT_EQ(r.median_track_length, 5U);
        EXPECT_DOUBLE_EQ(r.mean_track_length, 4.0);
        EXPECT_EQ(r.tracks_len_ge4, 1U);
        EXPECT_EQ(result.recovery.selected_tracks, 1U);
        const std::string text = withoutTimes(out.text());
        const auto policy = text.find("[sfm-track-policy]");
        const auto conflict = text.find("[sfm-conflict]");
        const auto recovery = text.find("[sfm-track-recovery]");
        ASSERT_NE(policy, std::string::npos);
        EXPECT_LT(text.find("[sfm-trackbuilder]"), recovery);
        EXPECT_LT(recovery, conflict);
        EXPECT_LT(conflict, policy);
        EXPECT_EQ(text.substr(conflict, policy - conflict),
                  "[sfm-conflict] input=2 conflicted=1 removed=1 obs_removed=5 clean=1\n");
        EXPECT_EQ(text.substr(policy),
                  "[sfm-track-policy] profile=standalone_quality_v2 bridge_free_recovery=1 legacy_tracks=1 "
                  "recovered_tracks=1 raw_tracks=2 clean_tracks=1 conflicted_tracks=1 seed=2391 "
                  "external_reference_evidence=0 "
                  "detected_fiducial_evidence=caller_appended_after_natural_track_policy\n");
    }
    {
        StreamCapture out(std::cout);
        StreamCapture err(std::cerr);
        const StandaloneQualityTrackResult result = buildStandaloneQualityTracks(input, false);
        EXPECT_TRUE(result.conflict_filter.clean_tracks.empty());
        EXPECT_EQ(result.recovery.valid_edges, 0U);
        EXPECT_EQ(out.text().find("[sfm-track-recovery]"), std::string::npos);
        EXPECT_NE(out.text().find(" bridge_free_recovery=0 legacy_tracks=1 recovered_tracks=0 raw_tracks=1 "
                                  "clean_tracks=0 conflicted_tracks=1 "),
                  std::string::npos);
    }
}

TEST(BuildStandaloneQualityTracks, WithoutMatchesEveryKeypointIsACleanSingleton) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> counts;
        std::uint64_t clean;
    };
    for (const Case& c : {Case{"no keypoints", {0, 0}, 0}, Case{"keypoints", {2, 1}, 3}}) {
        SCOPED_TRACE(c.name);
        TrackBuildInput input;
        input.keypoint_counts_per_image = c.counts;
        StreamCapture out(std::cout);
        StreamCapture err(std::cerr);
        const StandaloneQualityTrackResult result = buildStandaloneQualityTracks(input, true);
        EXPECT_EQ(result.conflict_filter.clean_tracks.size(), c.clean);
        EXPECT_EQ(result.conflict_filter.report.conflicted_track_count, 0U);
        for (std::size_t i = 0; i < result.conflict_filter.clean_tracks.size(); ++i) {
            EXPECT_EQ(result.conflict_filter.clean_tracks[i].track_id, i);
            EXPECT_EQ(result.conflict_filter.clean_tracks[i].observations.size(), 1U);
        }
        EXPECT_EQ(out.text().find("[sfm-trackbuilder]") != std::string::npos, c.clean > 0U);
        EXPECT_NE(out.text().find("[sfm-conflict] input=" + std::to_string(c.clean) + " conflicted=0 removed=0 "
                                  "obs_removed=0 clean=" + std::to_string(c.clean) + "\n"),
                  std::string::npos);
        EXPECT_NE(out.text().find("[sfm-track-recovery] policy=bridge_free_conflict_subtracks valid_edges=0 "),
                  std::string::npos);
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
