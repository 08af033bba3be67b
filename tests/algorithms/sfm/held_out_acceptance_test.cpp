#include "algorithms/sfm/held_out_acceptance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;

std::vector<FeatureTrack> numberedTracks(int count) {
    std::vector<FeatureTrack> tracks(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        tracks[static_cast<std::size_t>(i)].track_id = static_cast<std::uint64_t>(i * 3 + 1);
    }
    return tracks;
}

TEST(HeldOutAcceptanceTest, PartitionDependsOnIdsAndSeedOnly) {
    std::vector<FeatureTrack> tracks = numberedTracks(4000);
    for (std::size_t i = 0; i < tracks.size(); i += 10) {
        tracks[i].evidence.source = CorrespondenceEvidenceSource::FiducialGeometry;
        tracks[i].evidence.weight = 2.0;
        tracks[i].evidence.semantic_group = 1;
    }
    const BaObservationPartition partition = buildBaObservationPartition(tracks, 2391, 4);
    EXPECT_EQ(partition.training_track_ids.size() + partition.held_out_track_ids.size(), tracks.size());
    // About one in four of the ordinary tracks, never a fiducial one.
    EXPECT_NEAR(static_cast<double>(partition.held_out_track_ids.size()) / 3600.0, 0.25, 0.03);
    for (std::size_t i = 0; i < tracks.size(); i += 10) {
        EXPECT_EQ(partition.training_track_ids.count(static_cast<int>(tracks[i].track_id)), 1U);
    }

    std::vector<FeatureTrack> reversed = tracks;
    std::reverse(reversed.begin(), reversed.end());
    const BaObservationPartition again = buildBaObservationPartition(reversed, 2391, 4);
    EXPECT_EQ(again.held_out_track_ids, partition.held_out_track_ids);
    EXPECT_EQ(again.canonical_hash, partition.canonical_hash);
    EXPECT_NE(again.ordered_hash, partition.ordered_hash);
    EXPECT_NE(buildBaObservationPartition(tracks, 2392, 4).held_out_track_ids, partition.held_out_track_ids);

    EXPECT_EQ(failedCondition([&] { buildBaObservationPartition(tracks, 2391, 1); }), "stride >= 2");
    std::vector<FeatureTrack> repeated = numberedTracks(3);
    repeated.push_back(repeated.front());
    EXPECT_EQ(failedCondition([&] { buildBaObservationPartition(repeated, 2391, 4); }), "inserted.second");
}

TEST(HeldOutAcceptanceTest, AcceptanceTakesTheFirstFailingRule) {
    HeldOutComparison good;
    good.common_valid_observations = 20;
    good.baseline_valid_tracks = 10;
    good.candidate_valid_tracks = 10;
    good.baseline_valid_observations = 20;
    good.candidate_valid_observations = 20;
    good.baseline_median_px = 1.0;
    good.candidate_median_px = 0.5;
    good.baseline_p95_px = 2.0;
    good.candidate_p95_px = 1.0;
    HeldOutAcceptanceThresholds defaults;  // 0.8, 0.8, 1.2, 1.2, 0.9, 1.1
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        std::function<void(HeldOutComparison&)> change;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"accepted", [](HeldOutComparison&) {}, ""},
        {"no common observation beats everything",
         [](HeldOutComparison& c) {
             c.common_valid_observations = 0;
             c.candidate_valid_tracks = 0;
         },
         "NO_COMMON_VALID_HELD_OUT_OBSERVATIONS"},
        {"8 of 10 tracks at 0.8 pass", [](HeldOutComparison& c) { c.candidate_valid_tracks = 8; }, ""},
        {"7 of 10 tracks fail", [](HeldOutComparison& c) { c.candidate_valid_tracks = 7; },
         "FEWER_HELD_OUT_VALID_TRACKS"},
        {"fewer observations", [](HeldOutComparison& c) { c.candidate_valid_observations = 15; },
         "FEWER_HELD_OUT_VALID_OBSERVATIONS"},
        {"behind from none", [](HeldOutComparison& c) { c.candidate_behind_observations = 1; },
         "MORE_HELD_OUT_BEHIND_OBSERVATIONS"},
        {"numerical from none", [](HeldOutComparison& c) { c.candidate_numerical_failures = 1; },
         "MORE_HELD_OUT_NUMERICAL_FAILURES"},
        {"median exactly at the ratio", [](HeldOutComparison& c) { c.candidate_median_px = 0.9; },
         "HELD_OUT_MEDIAN_NOT_IMPROVED"},
        {"zero baseline median", [](HeldOutComparison& c) {
             c.baseline_median_px = 0.0;
             c.candidate_median_px = 0.0;
         },
         "HELD_OUT_MEDIAN_NOT_IMPROVED"},
        {"NaN median", [&](HeldOutComparison& c) { c.candidate_median_px = nan; }, "HELD_OUT_MEDIAN_NOT_IMPROVED"},
        {"p95 at 1.1 times", [](HeldOutComparison& c) { c.candidate_p95_px = 2.2; }, "HELD_OUT_P95_NOT_IMPROVED"},
        {"p95 just below 1.1 times", [](HeldOutComparison& c) { c.candidate_p95_px = 2.19; }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HeldOutComparison comparison = good;
        c.change(comparison);
        const HeldOutAcceptance verdict = evaluateHeldOutAcceptance(comparison, defaults);
        EXPECT_EQ(verdict.reason, c.reason);
        EXPECT_EQ(verdict.accepted, c.reason.empty());
    }
    HeldOutAcceptanceThresholds broken = defaults;
    broken.minimum_valid_tracks_ratio = 1.5;
    EXPECT_NE(failedCondition([&] { evaluateHeldOutAcceptance(good, broken); }), "");
    broken = defaults;
    broken.maximum_p95_reprojection_ratio = 0.0;
    EXPECT_NE(failedCondition([&] { evaluateHeldOutAcceptance(good, broken); }), "");
}

TEST(HeldOutAcceptanceTest, ScopeStatisticsTakeSortedElementsWithoutInterpolation) {
    // Ten errors: the median is the 5th smallest (index 4), the 95th
    // percentile the 9th (index 8), the maximum the 10th.
    const std::vector<double> baseline{10, 1, 9, 2, 8, 3, 7, 4, 6, 5};
    const std::vector<double> candidate{5, 0.5, 4.5, 1, 4, 1.5, 3.5, 2, 3, 2.5};
    const HeldOutScopeStatistics s = heldOutScopeStatistics(baseline, candidate);
    EXPECT_DOUBLE_EQ(s.baseline_median_px, 5.0);
    EXPECT_DOUBLE_EQ(s.baseline_p95_px, 9.0);
    EXPECT_DOUBLE_EQ(s.baseline_max_px, 10.0);
    EXPECT_DOUBLE_EQ(s.candidate_median_px, 2.5);
    EXPECT_DOUBLE_EQ(s.median_ratio, 0.5);
    EXPECT_DOUBLE_EQ(s.p95_ratio, 0.5);

    const HeldOutScopeStatistics none = heldOutScopeStatistics({}, {});
    EXPECT_DOUBLE_EQ(none.baseline_median_px, -1.0);
    EXPECT_DOUBLE_EQ(none.candidate_max_px, -1.0);
    EXPECT_DOUBLE_EQ(none.median_ratio, -1.0);
    EXPECT_DOUBLE_EQ(none.p95_ratio, -1.0);
    // A zero baseline has no ratio.
    EXPECT_DOUBLE_EQ(heldOutScopeStatistics({0.0}, {1.0}).median_ratio, -1.0);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
