#include "algorithms/sfm/first_owner_focal_insertion_policy.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "support/runtime_check_condition.h"

namespace kestrivan::algorithms::sfm {
namespace {

using test_support::failedCondition;

TEST(FirstOwnerFocalInsertionPolicy, SweepExponentsByProjection) {
    const auto frame = focalSweepExponentsForProjection(0);
    EXPECT_EQ(std::vector<std::int32_t>(frame.begin(), frame.end()),
              (std::vector<std::int32_t>{-8, -7, -6, -5, -4, -3, -2, -1, 0, 1, 2, 3, 4}));
    for (const std::int32_t fisheye : {1, 2}) {
        const auto exponents = focalSweepExponentsForProjection(fisheye);
        EXPECT_EQ(std::vector<std::int32_t>(exponents.begin(), exponents.end()),
                  (std::vector<std::int32_t>{-5, -4, -3, -2, -1, 0, 1, 2, 3, 4}));
    }
    for (const std::int32_t unsupported : {3, -1}) {
        EXPECT_EQ(failedCondition([&] { focalSweepExponentsForProjection(unsupported); }),
                  "fisheyeCalibrationScoutSupportsProjection(projection)")
            << unsupported;
    }
}

FeatureTrack track(std::uint64_t id, std::vector<std::uint64_t> images) {
    FeatureTrack result;
    result.track_id = id;
    for (const std::uint64_t image : images) {
        result.observations.push_back({image, 0});
    }
    return result;
}

std::vector<TriangulatedPoint> pointsOf(std::vector<std::int32_t> track_ids) {
    std::vector<TriangulatedPoint> points;
    for (const std::int32_t id : track_ids) {
        points.push_back({id, {0.0, 0.0, 0.0}});
    }
    return points;
}

std::vector<std::pair<std::int32_t, std::int32_t>> pairs(const std::vector<CameraCandidateSupport>& ranked) {
    std::vector<std::pair<std::int32_t, std::int32_t>> out;
    for (const CameraCandidateSupport& c : ranked) {
        out.emplace_back(c.image_id, c.established_point_support);
    }
    return out;
}

TEST(FirstOwnerFocalInsertionPolicy, RankingCountsEstablishedTracksPerImage) {
    // Tracks 0..3; points on tracks 0, 1 and 3. Track 1 sees image 5 twice.
    const std::vector<FeatureTrack> tracks = {track(0, {1, 2}), track(1, {2, 5, 5}), track(2, {5, 9}),
                                              track(3, {1, 5})};
    const std::vector<TriangulatedPoint> points = pointsOf({0, 1, 3});
    using Ranked = std::vector<std::pair<std::int32_t, std::int32_t>>;
    const struct {
        const char* name;
        std::vector<std::int32_t> candidates;
        std::int32_t maximum;
        Ranked expected;
    } cases[] = {
        {"support then id", {9, 5, 1, 2}, 4, Ranked{{1, 2}, {2, 2}, {5, 2}, {9, 0}}},
        {"truncated", {9, 5, 1, 2}, 2, Ranked{{1, 2}, {2, 2}}},
        {"unobserved and negative ids count 0", {-3, 77, 1}, 3, Ranked{{1, 2}, {-3, 0}, {77, 0}}},
        {"duplicates kept", {2, 2}, 5, Ranked{{2, 2}, {2, 2}}},
        {"empty", {}, 1, Ranked{}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pairs(rankCameraCandidatesByEstablishedPointSupport(c.candidates, points, tracks, nullptr, c.maximum)),
                  c.expected)
            << c.name;
    }

    // The index's lists decide, repeats included.
    TrackObservationIndex index;
    index.track_indices_by_image = {{}, {0, 3}, {0, 1}, {}, {}, {1, 1, 2, 3}};
    EXPECT_EQ(pairs(rankCameraCandidatesByEstablishedPointSupport({1, 5, 4}, points, tracks, &index, 3)),
              (Ranked{{5, 3}, {1, 2}, {4, 0}}));

    EXPECT_EQ(failedCondition([&] { rankCameraCandidatesByEstablishedPointSupport({}, points, tracks, nullptr, 0); }),
              "maximum_candidates >= 1");
    EXPECT_EQ(failedCondition([&] { rankCameraCandidatesByEstablishedPointSupport({6}, points, tracks, &index, 1); }),
              "image_id >= 0 && static_cast<std::size_t>(image_id) < "
              "track_observation_index->track_indices_by_image.size()");
    index.track_indices_by_image[4] = {4};
    EXPECT_EQ(failedCondition([&] { rankCameraCandidatesByEstablishedPointSupport({4}, points, tracks, &index, 1); }),
              "track_index < tracks.size()");
    std::vector<FeatureTrack> wide = tracks;
    wide[2].track_id = static_cast<std::uint64_t>(std::numeric_limits<int>::max()) + 1U;
    EXPECT_EQ(failedCondition([&] { rankCameraCandidatesByEstablishedPointSupport({1}, points, wide, nullptr, 1); }),
              "track.track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max())");
    EXPECT_EQ(failedCondition([&] { rankCameraCandidatesByEstablishedPointSupport({5}, points, wide, &index, 1); }),
              "tracks[track_index].track_id <= static_cast<std::size_t>( std::numeric_limits<int>::max())");
}

struct ProposalValues {
    std::int32_t inliers = 100;
    double ratio = 0.8;
    double cost = 1.0;
    double median = 0.5;
    double p95 = 2.0;
    double robust = 0.7;
};

// A job whose result inserted `image` with the given proposal, or inserted
// nothing when `proposal` is empty.
FocalInsertionSweepJob job(std::int32_t image, std::int32_t exponent, std::optional<ProposalValues> proposal) {
    FocalInsertionSweepJob result;
    result.image_id = image;
    result.exponent = exponent;
    result.scale = std::pow(1.1, exponent);
    if (proposal) {
        result.result.success = true;
        result.result.selected_image_id = image;
        CameraInsertionCandidate candidate;
        candidate.image_id = image;
        CameraInsertionBundleProposal chosen;
        chosen.accepted_network_inliers = proposal->inliers;
        chosen.accepted_network_inlier_ratio = proposal->ratio;
        chosen.accepted_network_truncated_cost = proposal->cost;
        chosen.accepted_network_median_px = proposal->median;
        chosen.accepted_network_p95_px = proposal->p95;
        chosen.robust_cost_per_valid = proposal->robust;
        candidate.bundle.proposals = {CameraInsertionBundleProposal{}, chosen};
        candidate.bundle.selected_proposal_index = 1;
        result.result.candidates = {candidate};
    }
    return result;
}

TEST(FirstOwnerFocalInsertionPolicy, SelectedProposal) {
    FocalInsertionSweepJob inserted = job(4, 0, ProposalValues{});
    ASSERT_NE(selectedInsertionProposal(inserted.result), nullptr);
    EXPECT_EQ(selectedInsertionProposal(inserted.result), &inserted.result.candidates[0].bundle.proposals[1]);

    FocalInsertionSweepJob edited = inserted;
    edited.result.success = false;
    EXPECT_EQ(selectedInsertionProposal(edited.result), nullptr);
    edited = inserted;
    edited.result.selected_image_id = 5;  // no candidate record for it
    EXPECT_EQ(selectedInsertionProposal(edited.result), nullptr);
    edited = inserted;
    edited.result.candidates[0].bundle.selected_proposal_index = -1;
    EXPECT_EQ(selectedInsertionProposal(edited.result), nullptr);
    edited = inserted;
    edited.result.candidates[0].bundle.selected_proposal_index = 2;
    EXPECT_EQ(failedCondition([&] { selectedInsertionProposal(edited.result); }),
              "proposal_index < candidate->bundle.proposals.size()");
}

TEST(FirstOwnerFocalInsertionPolicy, SweepJobOrder) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const auto with = [](auto edit) {
        ProposalValues values;
        edit(values);
        return std::optional<ProposalValues>(values);
    };
    const std::optional<ProposalValues> base = ProposalValues{};
    const std::optional<ProposalValues> none;
    // Each case: lhs, rhs and whether lhs ranks first; the reverse must then
    // hold unless the two are equal (both false).
    const struct {
        const char* name;
        FocalInsertionSweepJob lhs;
        FocalInsertionSweepJob rhs;
        bool lhsFirst;
        bool rhsFirst;
    } cases[] = {
        {"proposal beats none even at a large exponent", job(1, 4, base), job(1, 0, none), true, false},
        {"more inliers", job(1, 3, with([](ProposalValues& v) { v.inliers = 101; })), job(1, 0, base), true, false},
        {"higher ratio", job(1, 3, with([](ProposalValues& v) { v.ratio = 0.9; })), job(1, 0, base), true, false},
        {"NaN ratio loses", job(1, 0, with([&](ProposalValues& v) { v.ratio = nan; })),
         job(1, 3, with([](ProposalValues& v) { v.ratio = -5.0; })), false, true},
        {"two non-finite ratios tie, cost decides", job(1, 3, with([&](ProposalValues& v) {
             v.ratio = inf;
             v.cost = 0.5;
         })),
         job(1, 0, with([&](ProposalValues& v) { v.ratio = nan; })), true, false},
        {"smaller cost", job(1, 3, with([](ProposalValues& v) { v.cost = 0.9; })), job(1, 0, base), true, false},
        {"NaN cost loses to finite", job(1, 0, with([&](ProposalValues& v) { v.cost = nan; })), job(1, 3, base), false,
         true},
        {"NaN and negative costs tie, median decides", job(1, 3, with([&](ProposalValues& v) {
             v.cost = nan;
             v.median = 0.4;
         })),
         job(1, 0, with([](ProposalValues& v) { v.cost = -1.0; })), true, false},
        {"p95", job(1, 3, with([](ProposalValues& v) { v.p95 = 1.0; })), job(1, 0, base), true, false},
        {"robust cost", job(1, 3, with([](ProposalValues& v) { v.robust = 0.1; })), job(1, 0, base), true, false},
        {"no proposals: -1 before 1", job(3, -1, none), job(3, 1, none), true, false},
        {"no proposals: 0 before -1", job(3, 0, none), job(3, -1, none), true, false},
        {"equal proposals: smaller magnitude", job(9, 1, base), job(2, -2, base), true, false},
        {"equal magnitude: smaller image", job(2, 1, base), job(9, -1, base), true, false},
        {"same image: smaller exponent", job(2, -1, base), job(2, 1, base), true, false},
        {"identical jobs", job(2, 1, base), job(2, 1, base), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isBetterFocalSweepJob(c.lhs, c.rhs), c.lhsFirst) << c.name;
        EXPECT_EQ(isBetterFocalSweepJob(c.rhs, c.lhs), c.rhsFirst) << c.name;
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
