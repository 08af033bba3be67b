#include "algorithms/sfm/calibration_group_scout_pair_matches.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

#include "algorithms/sfm/rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::failedCondition;

FeatureTrack trackOf(std::uint64_t id, std::vector<std::pair<std::uint64_t, std::uint64_t>> image_keypoint) {
    FeatureTrack track;
    track.track_id = id;
    for (const auto& [image, keypoint] : image_keypoint) {
        track.observations.push_back({image, keypoint});
    }
    return track;
}

using Match = std::tuple<std::size_t, std::size_t, std::uint64_t, std::uint64_t>;

std::vector<Match> flatten(const std::vector<PairwiseMatches>& pairs) {
    std::vector<Match> out;
    for (const PairwiseMatches& pair : pairs) {
        for (const KeypointMatch& m : pair.matches) {
            out.emplace_back(pair.image_index_a, pair.image_index_b, m.keypoint_index_a, m.keypoint_index_b);
        }
    }
    return out;
}

TEST(CalibrationScoutPairMatches, TracksBecomeOwnerPairMatches) {
    struct Case {
        const char* name;
        std::vector<FeatureTrack> tracks;
        std::vector<std::int32_t> owners;
        std::vector<Match> expected;
    };
    const std::vector<Case> cases = {
        {"observations out of image order", {trackOf(0, {{5, 50}, {2, 20}, {9, 90}})}, {2, 5, 9},
         {{2, 5, 20, 50}, {2, 9, 20, 90}, {5, 9, 50, 90}}},
        {"non-owner images are ignored", {trackOf(0, {{1, 10}, {2, 20}, {3, 30}, {5, 50}})}, {2, 5, 9},
         {{2, 5, 20, 50}}},
        {"one owner observation gives nothing", {trackOf(0, {{2, 20}, {3, 30}})}, {2, 5, 9}, {}},
        {"tracks through one pair keep track order",
         {trackOf(0, {{5, 7}, {9, 8}}), trackOf(1, {{2, 1}, {5, 2}}), trackOf(2, {{5, 3}, {9, 4}})},
         {2, 5, 9},
         {{2, 5, 1, 2}, {5, 9, 7, 8}, {5, 9, 3, 4}}},
        {"no tracks", {}, {2, 5, 9}, {}},
    };
    for (const Case& c : cases) {
        const std::vector<PairwiseMatches> pairs = buildCalibrationScoutPairMatchesFromCleanTracks(c.tracks, c.owners);
        EXPECT_EQ(flatten(pairs), c.expected) << c.name;
        for (const PairwiseMatches& pair : pairs) {
            EXPECT_LT(pair.image_index_a, pair.image_index_b) << c.name;
            EXPECT_TRUE(pair.accepted) << c.name;
            EXPECT_EQ(pair.selection_score, static_cast<std::int32_t>(pair.matches.size())) << c.name;
            EXPECT_EQ(pair.effective_support, 0U) << c.name;
            EXPECT_EQ(pair.fiducial_correspondence_count, 0U) << c.name;
            for (const KeypointMatch& m : pair.matches) {
                EXPECT_EQ(m.evidence, CorrespondenceEvidence{}) << c.name;
                EXPECT_EQ(m.evidence.weight, 1.0) << c.name;
            }
        }
    }
}

TEST(CalibrationScoutPairMatches, BrokenInputsFailTheirChecks) {
    const char* owner_check =
        "owner_image_ids.size() >= 3U && std::is_sorted(owner_image_ids.cbegin(), owner_image_ids.cend()) && "
        "std::adjacent_find(owner_image_ids.cbegin(), owner_image_ids.cend()) == owner_image_ids.cend()";
    for (const std::vector<std::int32_t>& owners :
         {std::vector<std::int32_t>{2, 5}, std::vector<std::int32_t>{5, 2, 9}, std::vector<std::int32_t>{2, 5, 5}}) {
        EXPECT_EQ(failedCondition([&] { buildCalibrationScoutPairMatchesFromCleanTracks({}, owners); }), owner_check);
    }
    const std::vector<FeatureTrack> unclean = {trackOf(0, {{2, 1}, {5, 2}, {5, 3}})};
    EXPECT_EQ(failedCondition([&] { buildCalibrationScoutPairMatchesFromCleanTracks(unclean, {2, 5, 9}); }),
              "first->image_index < second->image_index");
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
