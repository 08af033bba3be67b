#include "algorithms/sfm/fisheye_native_seed_selector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "algorithms/sfm/fisheye_scout_scene.h"
#include "algorithms/sfm/rassert_capture.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::FisheyeScoutScene;

const FisheyeScoutScene& sharedScene() {
    static const FisheyeScoutScene scene = testing::makeFisheyeScoutScene(testing::fisheyeSceneOptions(6, 11));
    return scene;
}

std::unordered_map<std::int32_t, MetashapeFrameCalibration> sceneCalibrations() {
    return testing::fisheyeCalibrationByImage(sharedScene().scene.options, 1.0);
}

void expectSameMetrics(const FisheyeNativeSeedCandidate& a, const FisheyeNativeSeedCandidate& b) {
    EXPECT_EQ(a.reason, b.reason);
    EXPECT_EQ(a.match_count, b.match_count);
    EXPECT_EQ(a.valid_bearing_count, b.valid_bearing_count);
    EXPECT_EQ(a.native_inliers, b.native_inliers);
    EXPECT_EQ(a.inlier_ratio, b.inlier_ratio);
    EXPECT_EQ(a.axis_separation_deg, b.axis_separation_deg);
    EXPECT_EQ(a.even_axis_separation_deg, b.even_axis_separation_deg);
    EXPECT_EQ(a.odd_axis_separation_deg, b.odd_axis_separation_deg);
    EXPECT_EQ(a.radial_leverage, b.radial_leverage);
    EXPECT_EQ(a.full_score, b.full_score);
    EXPECT_EQ(a.even_score, b.even_score);
    EXPECT_EQ(a.odd_score, b.odd_score);
    EXPECT_EQ(a.score, b.score);
}

// Selection on a generated fisheye scene: a winner with real support whose
// axis separation is the scene's; the same winner and the same verdicts at 1
// and 8 threads and with the input pairs reversed.
TEST(FisheyeNativeSeedSelector, SelectsTheSameWinnerWhateverThreadsAndInputOrder) {
    const FisheyeScoutScene& scene = sharedScene();
    const auto calibrations = sceneCalibrations();
    const FisheyeNativeSeedSelection one =
        selectFisheyeNativeSeedPair(scene.image_ids, scene.pairs, scene.keypoints, calibrations, 1);
    ASSERT_TRUE(one.success) << one.reason;
    EXPECT_EQ(one.reason, "NATIVE_OPPOSITION_RADIAL_WINNER_SELECTED");
    ASSERT_EQ(one.candidates.size(), scene.pairs.size());
    const FisheyeNativeSeedCandidate& winner = one.candidates[one.selected_candidate_index];
    EXPECT_EQ(winner.reason, "ELIGIBLE");
    EXPECT_GE(winner.native_inliers, 24);
    EXPECT_EQ(one.selected_pair, std::make_pair(winner.image_index_a, winner.image_index_b));
    // The estimated axis angle is the generated cameras' angle.
    const auto& cam_a = scene.scene.cameras[static_cast<std::size_t>(winner.image_index_a)];
    const auto& cam_b = scene.scene.cameras[static_cast<std::size_t>(winner.image_index_b)];
    const double axis_cos = cam_a.camera_to_world[2] * cam_b.camera_to_world[2] +
                            cam_a.camera_to_world[5] * cam_b.camera_to_world[5] +
                            cam_a.camera_to_world[8] * cam_b.camera_to_world[8];
    EXPECT_NEAR(winner.axis_separation_deg, std::acos(axis_cos) * 180.0 / 3.141592653589793, 0.5);
    // The winner ranks ahead of every other eligible pair by score.
    for (const FisheyeNativeSeedCandidate& candidate : one.candidates) {
        if (candidate.reason == "ELIGIBLE") {
            EXPECT_LE(candidate.score, winner.score);
        }
    }

    const FisheyeNativeSeedSelection eight =
        selectFisheyeNativeSeedPair(scene.image_ids, scene.pairs, scene.keypoints, calibrations, 8);
    EXPECT_EQ(eight.selected_pair, one.selected_pair);
    EXPECT_GT(eight.workers, 1);
    ASSERT_EQ(eight.candidates.size(), one.candidates.size());
    for (std::size_t i = 0; i < one.candidates.size(); ++i) {
        expectSameMetrics(eight.candidates[i], one.candidates[i]);
    }

    std::vector<PairwiseMatches> reversed(scene.pairs.rbegin(), scene.pairs.rend());
    const FisheyeNativeSeedSelection backwards =
        selectFisheyeNativeSeedPair(scene.image_ids, reversed, scene.keypoints, calibrations, 3);
    EXPECT_EQ(backwards.selected_pair, one.selected_pair);
    EXPECT_EQ(backwards.candidates.size() - 1U - backwards.selected_candidate_index, one.selected_candidate_index);
}

// A pair given as (b, a), with its matches shuffled, scores exactly as (a, b).
TEST(FisheyeNativeSeedSelector, PairOrientationAndMatchOrderDoNotChangeTheVerdict) {
    const FisheyeScoutScene& scene = sharedScene();
    const auto calibrations = sceneCalibrations();
    const PairwiseMatches& forward = scene.pairs.front();
    PairwiseMatches backward;
    backward.image_index_a = forward.image_index_b;
    backward.image_index_b = forward.image_index_a;
    for (const KeypointMatch& match : forward.matches) {
        KeypointMatch swapped = match;
        std::swap(swapped.keypoint_index_a, swapped.keypoint_index_b);
        backward.matches.push_back(swapped);
    }
    std::reverse(backward.matches.begin(), backward.matches.end());
    std::rotate(backward.matches.begin(), backward.matches.begin() + 7, backward.matches.end());
    const FisheyeNativeSeedSelection selection = selectFisheyeNativeSeedPair(
        scene.image_ids, {forward, backward}, scene.keypoints, calibrations, 2);
    ASSERT_EQ(selection.candidates.size(), 2U);
    EXPECT_EQ(selection.candidates[0].reason, "ELIGIBLE");
    expectSameMetrics(selection.candidates[0], selection.candidates[1]);
    EXPECT_EQ(selection.candidates[1].image_index_a, forward.image_index_b);
    EXPECT_EQ(selection.candidates[1].image_index_b, forward.image_index_a);
}

PairwiseMatches firstMatchesOf(const PairwiseMatches& pair, std::size_t count) {
    PairwiseMatches cut = pair;
    cut.matches.resize(count);
    return cut;
}

// The statuses a pair can end with before any ranking.
TEST(FisheyeNativeSeedSelector, PairStatusesFollowEligibilityBearingsAndFolds) {
    const FisheyeScoutScene& scene = sharedScene();
    const auto calibrations = sceneCalibrations();
    KeypointMap keypoints = scene.keypoints;
    const PairwiseMatches& base = scene.pairs.front();
    // A keypoint more than pi * f from the principal point has no bearing.
    keypoints.map[base.image_index_a][base.matches[0].keypoint_index_a] = {320.0 + 700.0, 240.0};

    PairwiseMatches unverified = base;
    unverified.accepted = false;
    PairwiseMatches outside = base;
    outside.image_index_b = 5;
    struct Case {
        const char* name;
        PairwiseMatches pair;
        std::vector<std::int32_t> group;
        const char* reason;
        std::int32_t valid_bearings;
    };
    const std::vector<Case> cases = {
        {"not verified", unverified, {0, 1, 2, 3, 4, 5}, "PAIR_NOT_ELIGIBLE", 0},
        {"image outside the group", outside, {0, 1, 2, 3, 4}, "PAIR_NOT_ELIGIBLE", 0},
        {"seven matches", firstMatchesOf(base, 7), {0, 1, 2, 3, 4, 5}, "PAIR_NOT_ELIGIBLE", 0},
        {"eight matches, one without bearing", firstMatchesOf(base, 8), {0, 1, 2, 3, 4, 5},
         "INSUFFICIENT_VALID_BEARINGS", 7},
        {"fifteen valid bearings", firstMatchesOf(base, 16), {0, 1, 2, 3, 4, 5},
         "NATIVE_SPLIT_RELATIVE_POSE_FAILED", 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const FisheyeNativeSeedSelection selection =
            selectFisheyeNativeSeedPair(c.group, {c.pair}, keypoints, calibrations, 1);
        ASSERT_EQ(selection.candidates.size(), 1U);
        const FisheyeNativeSeedCandidate& candidate = selection.candidates[0];
        EXPECT_FALSE(selection.success);
        EXPECT_EQ(selection.reason, "NO_ELIGIBLE_NATIVE_FISHEYE_PAIR");
        EXPECT_EQ(candidate.reason, c.reason);
        EXPECT_EQ(candidate.image_index_a, static_cast<std::int32_t>(c.pair.image_index_a));
        EXPECT_EQ(candidate.match_count, static_cast<std::int32_t>(c.pair.matches.size()));
        EXPECT_EQ(candidate.valid_bearing_count, c.valid_bearings);
        EXPECT_EQ(candidate.axis_separation_deg, -1.0);
        EXPECT_EQ(candidate.score, 0.0);
    }
}

TEST(FisheyeNativeSeedSelector, EmptyAndAmbiguousInputsEndWithoutWinner) {
    const FisheyeScoutScene& scene = sharedScene();
    const auto calibrations = sceneCalibrations();
    const FisheyeNativeSeedSelection empty =
        selectFisheyeNativeSeedPair(scene.image_ids, {}, scene.keypoints, calibrations, 4);
    EXPECT_EQ(empty.reason, "NO_ELIGIBLE_NATIVE_FISHEYE_PAIR");
    EXPECT_EQ(empty.workers, 1);
    EXPECT_TRUE(empty.candidates.empty());
    EXPECT_EQ(empty.selected_pair, std::make_pair(-1, -1));

    // Image 5 repeats image 4's keypoints (outside every pair); image 6 has
    // none and never counts.
    KeypointMap keypoints = scene.keypoints;
    keypoints.map[5] = keypoints.map[4];
    const FisheyeNativeSeedSelection ambiguous = selectFisheyeNativeSeedPair(
        {0, 1, 2, 3, 4, 5, 6}, {scene.pairs.front()}, keypoints, calibrations, 2);
    EXPECT_FALSE(ambiguous.success);
    EXPECT_EQ(ambiguous.reason, "AMBIGUOUS_GEOMETRY_CONTENT_IDENTITY");
    EXPECT_TRUE(ambiguous.candidates.empty());

    const FisheyeNativeSeedSelection with_empty_image = selectFisheyeNativeSeedPair(
        {0, 1, 2, 3, 4, 5, 6}, {scene.pairs.front()}, scene.keypoints, calibrations, 2);
    EXPECT_TRUE(with_empty_image.success) << with_empty_image.reason;
}

TEST(FisheyeNativeSeedSelector, BrokenInputsAreRuntimeCheckFailures) {
    const FisheyeScoutScene& scene = sharedScene();
    auto calibrations = sceneCalibrations();
    EXPECT_EQ(testing::failedCondition([&] {
                  selectFisheyeNativeSeedPair({}, scene.pairs, scene.keypoints, calibrations, 1);
              }),
              "!image_ids.empty() && total_thread_budget >= 1");
    EXPECT_EQ(testing::failedCondition([&] {
                  selectFisheyeNativeSeedPair({0, 1}, scene.pairs, scene.keypoints, calibrations, 0);
              }),
              "!image_ids.empty() && total_thread_budget >= 1");
    EXPECT_EQ(testing::failedCondition([&] {
                  selectFisheyeNativeSeedPair({0, 1, 1}, scene.pairs, scene.keypoints, calibrations, 1);
              }),
              "context.eligible_images.size() == image_ids.size()");
    // A frame calibration inside an eligible pair stops the whole selection.
    calibrations[static_cast<std::int32_t>(scene.pairs.back().image_index_b)].projection =
        CentralCameraProjection::Frame;
    EXPECT_NE(testing::failedCondition([&] {
                  selectFisheyeNativeSeedPair(scene.image_ids, scene.pairs, scene.keypoints, calibrations, 3);
              }).find("isFisheyeProjection"),
              std::string::npos);
}

// A fold's score: opposite axes weigh 1, parallel ones 0, and each inlier
// adds the square of its smaller radius.
TEST(FisheyeNativeSeedSelector, FoldScoreWeighsAxisOppositionAndTheSmallerRadius) {
    // Two cameras 90 degrees apart looking at points around them.
    std::vector<BearingCorrespondence> bearings;
    std::vector<CorrespondenceEvidence> evidence;
    for (int i = 0; i < 40; ++i) {
        const double x = std::cos(0.37 * i) * (2.0 + 0.05 * i);
        const double y = std::sin(0.91 * i) * 1.5;
        const double z = 3.0 + std::sin(0.53 * i);
        // Camera b: rotated 90 degrees about y and moved along x.
        const double bx = -(z - 0.0);
        const double by = y;
        const double bz = x - 1.0;
        const double na = std::sqrt(x * x + y * y + z * z);
        const double nb = std::sqrt(bx * bx + by * by + bz * bz);
        bearings.push_back({{x / na, y / na, z / na}, {bx / nb, by / nb, bz / nb}});
        evidence.push_back({});
    }
    const RelativePoseConfig config = fisheyeNativeSeedRelativePoseConfig();
    const std::vector<std::array<double, 2>> centred(bearings.size(), {0.0, 0.7});
    const NativeFoldScore at_centre = scoreNativeFold(bearings, evidence, centred, config, 5);
    EXPECT_EQ(at_centre.radial_leverage, 0.0);
    EXPECT_FALSE(at_centre.valid);
    EXPECT_NEAR(at_centre.axis_separation_deg, 90.0, 1e-6);

    const std::vector<std::array<double, 2>> radii(bearings.size(), {0.5, 0.2});
    const NativeFoldScore fold = scoreNativeFold(bearings, evidence, radii, config, 5);
    ASSERT_TRUE(fold.valid);
    EXPECT_EQ(fold.inliers, 40);
    EXPECT_NEAR(fold.radial_leverage, 40 * 0.04, 1e-12);
    EXPECT_NEAR(fold.score, 0.5 * 40 * 0.04, 1e-6);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
