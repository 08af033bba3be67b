#include "algorithms/sfm/camera_insertion_selection.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "algorithms/sfm/camera_insertion_pose.h"
#include "algorithms/sfm/staged_ba.h"
#include "insertion_round.h"
#include "rassert_capture.h"
#include "support/synthetic_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

namespace ts = test_support;
using testing::failedCondition;

CameraInsertionSelectionConfig selectionConfig() {
    CameraInsertionSelectionConfig config;
    config.total_thread_budget = 4;
    config.ba_total_thread_budget = 4;
    config.maximum_ba_solver_threads = 2;
    config.maximum_initializer_candidates = 2;
    config.maximum_shortlisted_candidates = 2;
    config.primary_initializer_candidate_count = 1;
    config.maximum_shortlisted_candidate_cost_ratio = 1.5;
    config.minimum_primary_baseline_expansion_ratio = 2.0;
    CameraInsertionBundleConfig& bundle = config.bundle;
    bundle.backend = 0;
    bundle.max_iterations = 50;
    bundle.solver_num_threads = 1;
    bundle.maximum_proposal_workers = 1;
    bundle.huber_delta_px = 4.0;
    bundle.function_tolerance = 1e-12;
    bundle.minimum_valid_observation_ratio = 0.5;
    bundle.maximum_behind_observation_ratio = 0.5;
    bundle.maximum_numerical_failure_ratio = 0.5;
    bundle.accepted_network_inlier_threshold_px = 4.0;
    bundle.maximum_residual_median_px = 4.0;
    return config;
}

using testing::InsertionRound;

InsertionRound insertionRound() { return testing::insertionRound(4); }

TEST(CameraInsertionSelectionTest, ChoosesARefinedNeighbourAtItsTruePose) {
    const InsertionRound round = insertionRound();
    const CameraInsertionSelectionConfig config = selectionConfig();
    // Repeated ids in any order give one record per image, ascending.
    const CameraInsertionSelectionResult result =
        selectAndRefineCameraInsertion({6, 4, 7, 5, 4}, round.registered, round.points, round.tracks, round.keypoints,
                                       round.calibrations, config, nullptr, CameraInsertionTrackExclusion());
    ASSERT_TRUE(result.success) << result.reason;
    EXPECT_EQ(result.reason, "NON_DOMINATED_DIVERSITY_RANK_WITH_CONFIRMED_COST_OVERRIDE");
    ASSERT_EQ(result.candidates.size(), 4U);
    for (std::size_t i = 0; i < 4U; ++i) {
        EXPECT_EQ(result.candidates[i].image_id, static_cast<std::int32_t>(4U + i));
    }
    // The funnel: 2 x 2 evidence candidates, 2 initializer candidates, a
    // shortlist of at most 2, each bundle on 4 / workers threads at most 2.
    EXPECT_EQ(result.evidence_screened_candidates, 4);
    EXPECT_EQ(result.initializer_candidates, 2);
    EXPECT_GE(result.bundle_candidates, 1);
    EXPECT_LE(result.bundle_candidates, 2);
    EXPECT_EQ(result.bundle_worker_count, static_cast<std::size_t>(result.bundle_candidates));
    EXPECT_EQ(result.bundle_solver_threads_per_job, 2);
    // The camera next to the registered ones sees most existing points.
    EXPECT_EQ(result.selected_image_id, 4);
    const CameraInsertionCandidate& chosen = result.candidates[0];
    EXPECT_TRUE(chosen.initializer_screened);
    EXPECT_EQ(chosen.initializer_screen_rank, 0);
    EXPECT_TRUE(chosen.bundle_shortlisted);
    EXPECT_GT(chosen.future_tracks, 0);

    const RegisteredCamera truth = testing::sceneRegisteredCamera(round.scene, 4);
    const std::array<double, 7> refined = baPoseToRegisteredCamera(result.pose, 4);
    const std::array<double, 7> expected = registeredCameraToBaPose(truth, 4).values;
    EXPECT_LT(rotationDifferenceDegrees(quaternionToRotation({refined[0], refined[1], refined[2], refined[3]}),
                                        quaternionToRotation({expected[0], expected[1], expected[2], expected[3]})),
              0.2);
    EXPECT_LT(std::hypot(refined[4] - expected[4], refined[5] - expected[5], refined[6] - expected[6]), 0.02);
    EXPECT_FALSE(result.committable_points.empty());

    // The same choice whatever the thread budgets.
    CameraInsertionSelectionConfig serial = config;
    serial.total_thread_budget = 1;
    serial.ba_total_thread_budget = 1;
    const CameraInsertionSelectionResult again =
        selectAndRefineCameraInsertion({4, 5, 6, 7}, round.registered, round.points, round.tracks, round.keypoints,
                                       round.calibrations, serial, nullptr, CameraInsertionTrackExclusion());
    EXPECT_EQ(again.selected_image_id, result.selected_image_id);
    EXPECT_EQ(again.pose, result.pose);
    EXPECT_EQ(again.bundle_worker_count, 1U);
    EXPECT_EQ(again.bundle_solver_threads_per_job, 1);
}

TEST(CameraInsertionSelectionTest, RoundsWithoutUsableCandidatesFail) {
    const InsertionRound round = insertionRound();
    const CameraInsertionSelectionConfig config = selectionConfig();
    struct Case {
        const char* name;
        std::vector<std::int32_t> candidates;
        std::size_t records;
    };
    // Image 40 has no calibration owner, so its evidence is invalid.
    const std::vector<Case> cases = {{"no candidates", {}, 0U}, {"only invalid evidence", {40}, 1U}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CameraInsertionSelectionResult result =
            selectAndRefineCameraInsertion(c.candidates, round.registered, round.points, round.tracks,
                                           round.keypoints, round.calibrations, config, nullptr,
                                           CameraInsertionTrackExclusion());
        EXPECT_FALSE(result.success);
        EXPECT_EQ(result.reason, "NO_ADMISSIBLE_SHORTLISTED_CAMERA_INSERTION");
        EXPECT_EQ(result.selected_image_id, -1);
        EXPECT_EQ(result.pose, (std::array<double, 7>{1.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0}));
        EXPECT_EQ(result.candidates.size(), c.records);
        EXPECT_EQ(result.initializer_candidates, 0);
        EXPECT_EQ(result.bundle_candidates, 0);
        EXPECT_EQ(result.bundle_worker_count, 0U);
    }

    CameraInsertionSelectionConfig broken = config;
    broken.maximum_shortlisted_candidates = 3;  // above the initializer candidates
    EXPECT_NE(failedCondition([&] {
                  selectAndRefineCameraInsertion({4}, round.registered, round.points, round.tracks, round.keypoints,
                                                 round.calibrations, broken, nullptr, CameraInsertionTrackExclusion());
              }).find("config.maximum_shortlisted_candidates <= config.maximum_initializer_candidates"),
              std::string::npos);
    std::vector<TriangulatedPoint> repeated = round.points;
    repeated.push_back(round.points.front());
    EXPECT_EQ(failedCondition([&] {
                  selectAndRefineCameraInsertion({4}, round.registered, repeated, round.tracks, round.keypoints,
                                                 round.calibrations, config, nullptr, CameraInsertionTrackExclusion());
              }),
              "inserted.second");
}

// A refined candidate with one selected proposal.
struct Refined {
    std::int32_t rank;
    double cost;
    double network_cost;
    std::int32_t inliers;
    std::int32_t future_tracks;
    double baseline;
};

TEST(CameraInsertionSelectionTest, ChoiceRanksRefinedCandidates) {
    // Gross cost limit 2 x 4 x 4 = 32; network support needs 6 inliers; the
    // connectivity override 8 future tracks; cost slack 1.5; baseline 2x.
    struct Case {
        const char* name;
        std::vector<Refined> candidates;  // image ids 10, 11, ...
        std::int32_t minimum_inliers;
        std::int32_t selected;
        std::vector<bool> rejected;
    };
    const std::vector<Case> cases = {
        {"the reference dominates a costlier first rank",
         {{0, 2.0, 1.0, 20, 3, 1.0}, {1, 1.0, 0.5, 20, 3, 1.0}}, 6, 11, {false, false}},
        {"cost within the slack keeps the first rank",
         {{0, 1.4, 1.0, 20, 3, 1.0}, {1, 1.0, 0.5, 20, 3, 1.0}}, 6, 10, {false, false}},
        {"a better network cost keeps the first rank",
         {{0, 2.0, 0.4, 20, 3, 1.0}, {1, 1.0, 0.5, 20, 3, 1.0}}, 6, 10, {false, false}},
        {"future connectivity the reference lacks overrides",
         {{0, 2.0, 1.0, 20, 8, 1.0}, {1, 1.0, 0.5, 20, 7, 1.0}}, 6, 10, {false, false}},
        {"a wider baseline overrides",
         {{0, 2.0, 1.0, 20, 3, 2.5}, {1, 1.0, 0.5, 20, 3, 1.0}}, 6, 10, {false, false}},
        {"a negative reference network cost dominates nothing",
         {{0, 2.0, 1.0, 20, 3, 1.0}, {1, 1.0, -1.0, 20, 3, 1.0}}, 6, 10, {false, false}},
        {"gross cost without network support is rejected",
         {{0, 40.0, 0.1, 5, 3, 1.0}, {1, 1.0, 0.5, 20, 3, 1.0}}, 6, 11, {true, false}},
        {"gross cost with network support stays",
         {{0, 40.0, 0.1, 6, 3, 1.0}, {1, 1.0, 0.5, 20, 3, 1.0}}, 6, 10, {false, false}},
        {"no inliers and no future tracks is rejected whatever the minimum",
         {{0, 40.0, 0.1, 0, 0, 1.0}, {1, 50.0, 0.5, 0, 1, 1.0}}, 0, 11, {true, false}},
        {"rank decides, not the order of records",
         {{1, 1.0, 0.5, 20, 3, 1.0}, {0, 1.2, 0.6, 20, 3, 1.0}}, 6, 11, {false, false}},
        {"nothing admissible", {{0, 40.0, 0.1, 0, 0, 1.0}}, 6, -1, {true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CameraInsertionSelectionConfig config = selectionConfig();
        config.initializer.minimum_pnp_evidence_weight = c.minimum_inliers;
        CameraInsertionSelectionResult result;
        for (std::size_t i = 0; i < c.candidates.size(); ++i) {
            const Refined& r = c.candidates[i];
            CameraInsertionCandidate& candidate = result.candidates.emplace_back();
            candidate.image_id = static_cast<std::int32_t>(10U + i);
            candidate.bundle_shortlisted = true;
            candidate.bundle_shortlist_rank = r.rank;
            candidate.future_tracks = r.future_tracks;
            CameraInsertionBundleProposal& p = candidate.bundle.proposals.emplace_back();
            p.solved = true;
            p.pose = {1.0, 0.0, 0.0, 0.0, static_cast<double>(i), 0.0, 0.0};
            p.robust_cost_per_valid = r.cost;
            p.accepted_network_truncated_cost = r.network_cost;
            p.accepted_network_inliers = r.inliers;
            p.candidate_baseline_median = r.baseline;
            p.committable_points.emplace_back().track_id = static_cast<std::int32_t>(i);
            candidate.bundle.selected_proposal_index = 0;
        }
        // A candidate that never reached the bundles takes no part.
        result.candidates.emplace_back().image_id = 99;

        chooseCameraInsertionCandidate(result, config);
        EXPECT_EQ(result.selected_image_id, c.selected);
        EXPECT_EQ(result.success, c.selected >= 0);
        for (std::size_t i = 0; i < c.rejected.size(); ++i) {
            EXPECT_EQ(result.candidates[i].gross_unsupported_rejected, c.rejected[i]) << i;
        }
        if (c.selected >= 0) {
            const std::size_t index = static_cast<std::size_t>(c.selected - 10);
            EXPECT_EQ(result.pose[4], static_cast<double>(index));
            ASSERT_EQ(result.committable_points.size(), 1U);
            EXPECT_EQ(result.committable_points[0].track_id, static_cast<std::int32_t>(index));
            EXPECT_EQ(result.reason, "NON_DOMINATED_DIVERSITY_RANK_WITH_CONFIRMED_COST_OVERRIDE");
        } else {
            EXPECT_EQ(result.reason, "NO_ADMISSIBLE_SHORTLISTED_CAMERA_INSERTION");
            EXPECT_TRUE(result.committable_points.empty());
        }
    }
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
