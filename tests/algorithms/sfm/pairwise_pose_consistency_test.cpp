#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "algorithms/sfm/hierarchical_sfm_seed.h"
#include "algorithms/sfm/pairwise_pose_consistency_check.h"
#include "algorithms/sfm/pose_algebra.h"
#include "growth_scene.h"

namespace kestrivan::algorithms::sfm {
namespace {

using testing::GrowthScene;
using testing::makeGrowthScene;
using testing::registeredCameras;

RotationMatrix3 rotationAboutZ(double degrees) {
    const double a = degrees * 3.141592653589793 / 180.0;
    return {std::cos(a), -std::sin(a), 0.0, std::sin(a), std::cos(a), 0.0, 0.0, 0.0, 1.0};
}

// A strong edge whose estimate disagrees with the predicted relative rotation
// by `disagreement` degrees and whose candidate hypothesis is a turn by
// `hypothesis` degrees.
PairwisePoseEdgeEvidence edge(std::int32_t neighbor, double disagreement, double hypothesis = 0.0) {
    PairwisePoseEdgeEvidence e;
    e.neighbor_image = neighbor;
    e.matches = 200;
    e.inliers = 150;
    e.inlier_ratio = 0.75;
    e.predicted_relative_rotation = kIdentityRotation3;
    e.estimated_relative_rotation = rotationAboutZ(disagreement);
    e.has_rotation_hypothesis = true;
    e.rotation_hypothesis = rotationAboutZ(hypothesis);
    return e;
}

TEST(PairwisePoseConsistencyVerdict, RotationAngleOfIdentityHalfTurnAndEitherOrder) {
    EXPECT_EQ(rotationAngleDegrees(kIdentityRotation3, kIdentityRotation3), 0.0);
    EXPECT_NEAR(rotationAngleDegrees(kIdentityRotation3, rotationAboutZ(180.0)), 180.0, 1e-6);
    EXPECT_NEAR(rotationAngleDegrees(rotationAboutZ(10.0), rotationAboutZ(47.0)), 37.0, 1e-9);
    EXPECT_NEAR(rotationAngleDegrees(rotationAboutZ(47.0), rotationAboutZ(10.0)), 37.0, 1e-9);
}

TEST(PairwisePoseConsistencyVerdict, EdgesAreGradedByTheFirstFailingTest) {
    struct Case {
        const char* name;
        std::int32_t matches;
        std::int32_t inliers;
        double ratio;
        double disagreement;
        const char* status;
        bool strong;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"both minima missed", 10, 5, 0.5, 0.0, "WEAK_LOW_MATCHES", false},
        {"few inliers", 100, 29, 0.5, 0.0, "WEAK_LOW_INLIERS", false},
        {"low ratio", 100, 40, 0.1, 0.0, "WEAK_LOW_INLIER_RATIO", false},
        {"NaN ratio passes", 100, 40, nan, 0.0, "STRONG", true},
        {"at the thresholds", 80, 30, 0.15, 30.0, "STRONG", true},
        {"beyond the disagreement", 80, 30, 0.15, 31.0, "CONTRADICTS_PAIRWISE_GEOMETRY", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PairwisePoseEdgeEvidence e = edge(4, c.disagreement);
        e.matches = c.matches;
        e.inliers = c.inliers;
        e.inlier_ratio = c.ratio;
        const PairwisePoseConsistencyReport report = evaluatePairwisePoseConsistency(9, {e}, {});
        ASSERT_EQ(report.edges.size(), 1U);
        EXPECT_EQ(report.edges[0].neighbor_image, 4);
        EXPECT_EQ(report.edges[0].status, c.status);
        EXPECT_EQ(report.edges[0].strong, c.strong);
        EXPECT_EQ(report.strong_edges, c.strong ? 1 : 0);
        if (c.strong) {
            EXPECT_NEAR(report.edges[0].rot_disagree_deg, c.disagreement, 1e-6);
        } else {
            EXPECT_EQ(report.edges[0].rot_disagree_deg, -1.0);
        }
    }
}

TEST(PairwisePoseConsistencyVerdict, VerdictRules) {
    PairwisePoseConsistencyConfig require;
    require.require_min_strong_edges = true;
    PairwisePoseConsistencyConfig no_dispersion;
    no_dispersion.check_rotation_dispersion = false;
    PairwisePoseConsistencyConfig no_majority;
    no_majority.reject_contradiction_majority = false;
    struct Case {
        const char* name;
        std::vector<PairwisePoseEdgeEvidence> edges;
        PairwisePoseConsistencyConfig config;
        bool accepted;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"no evidence", {}, {}, true, ""},
        {"no evidence, support required", {}, require, false, "INSUFFICIENT_PAIRWISE_CONSISTENCY_SUPPORT"},
        {"one strong edge, support required", {edge(1, 2.0)}, require, false,
         "INSUFFICIENT_PAIRWISE_CONSISTENCY_SUPPORT"},
        {"one contradicting edge below the support minimum", {edge(1, 50.0)}, {}, true, ""},
        {"one of two contradicts", {edge(1, 2.0), edge(2, 50.0)}, {}, false,
         "PAIRWISE_RELATIVE_POSE_CONTRADICTION_MAJORITY"},
        {"one of two contradicts, majority rule off", {edge(1, 2.0), edge(2, 50.0)}, no_majority, true, ""},
        {"one of three contradicts", {edge(1, 2.0), edge(2, 50.0), edge(3, 1.0)}, {}, true, ""},
        {"hypotheses spread 40 degrees", {edge(1, 2.0, 0.0), edge(2, 1.0, 40.0)}, {}, false,
         "GLOBAL_ROTATION_HYPOTHESIS_DISPERSION"},
        {"hypotheses spread, check off", {edge(1, 2.0, 0.0), edge(2, 1.0, 40.0)}, no_dispersion, true, ""},
        {"hypotheses spread 25 degrees", {edge(1, 2.0, 0.0), edge(2, 1.0, 25.0)}, {}, true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PairwisePoseConsistencyReport report = evaluatePairwisePoseConsistency(9, c.edges, c.config);
        EXPECT_EQ(report.candidate_image, 9);
        EXPECT_EQ(report.accepted, c.accepted);
        EXPECT_EQ(report.reason, c.reason);
    }
}

TEST(PairwisePoseConsistencyVerdict, SummaryOfDisagreementsAndHypotheses) {
    PairwisePoseConsistencyConfig config;
    config.max_rot_disagree_deg = 90.0;
    const PairwisePoseConsistencyReport four = evaluatePairwisePoseConsistency(
        0, {edge(1, 10.0), edge(2, 40.0), edge(3, 20.0), edge(4, 30.0)}, config);
    EXPECT_NEAR(four.median_disagree_deg, 25.0, 1e-9);
    EXPECT_NEAR(four.max_disagree_deg, 40.0, 1e-9);
    EXPECT_EQ(four.contradictions, 0);
    EXPECT_EQ(four.dispersion_deg, 0.0);  // four identical hypotheses

    const PairwisePoseConsistencyReport empty = evaluatePairwisePoseConsistency(0, {}, config);
    EXPECT_TRUE(empty.edges.empty());
    EXPECT_EQ(empty.median_disagree_deg, -1.0);
    EXPECT_EQ(empty.max_disagree_deg, -1.0);
    EXPECT_EQ(empty.dispersion_deg, -1.0);

    // Strong edges without a hypothesis leave the spread unmeasured, and a
    // contradicting edge brings none.
    PairwisePoseEdgeEvidence without = edge(1, 5.0, 0.0);
    without.has_rotation_hypothesis = false;
    const PairwisePoseConsistencyReport unmeasured =
        evaluatePairwisePoseConsistency(0, {without, edge(2, 3.0, 70.0), edge(3, 60.0, 10.0), edge(4, 1.0, 71.0)}, {});
    EXPECT_EQ(unmeasured.contradictions, 1);
    EXPECT_NEAR(unmeasured.dispersion_deg, 1.0, 1e-6);
    EXPECT_TRUE(unmeasured.accepted);
}

// ---- The check over a generated scene -------------------------------------

struct CheckScene {
    GrowthScene g;
    PinholeIntrinsics intrinsics;
};

CheckScene makeCheckScene() {
    test_support::SceneOptions options;
    options.seed = 41;
    options.cameras = 6;
    options.points_per_face = 160;
    options.orbit_arc_degrees = 100.0;
    options.outlier_fraction = 0.0;
    options.pixel_noise_sigma = 0.2;
    CheckScene s{makeGrowthScene(options), {}};
    const test_support::SceneCamera& camera = s.g.scene.cameras[0];
    s.intrinsics = {camera.focal_px, camera.cx, camera.cy, 0.0, 0.0};
    return s;
}

std::array<double, 7> turned(const RegisteredCamera& camera, double degrees) {
    const double half = degrees * 3.141592653589793 / 360.0;
    const std::array<double, 4> turn{std::cos(half), std::sin(half) * 0.6, std::sin(half) * 0.8, 0.0};
    const std::array<double, 4> q =
        multiplyQuaternions({camera.pose[0], camera.pose[1], camera.pose[2], camera.pose[3]}, turn);
    return {q[0], q[1], q[2], q[3], camera.pose[4], camera.pose[5], camera.pose[6]};
}

TEST(PairwisePoseConsistencyCheck, TruePosesAgreeWithEveryNeighbourAndATurnedPoseIsRejected) {
    const CheckScene s = makeCheckScene();
    const std::vector<RegisteredCamera> cameras = registeredCameras(s.g, {0, 1, 2, 3, 4, 5});
    const RegisteredCamera& candidate = cameras[2];

    const PairwisePoseConsistencyReport truth = checkPairwisePoseConsistency(
        candidate.image_id, candidate.pose, cameras, s.g.tracks, s.g.keypoints, s.intrinsics, {});
    ASSERT_EQ(truth.edges.size(), 5U);  // the candidate's own entry yields none
    for (const PairwisePoseEdgeVerdict& verdict : truth.edges) {
        EXPECT_NE(verdict.neighbor_image, candidate.image_id);
    }
    EXPECT_GE(truth.strong_edges, 3);
    EXPECT_EQ(truth.contradictions, 0);
    // The minimal-sample estimate is a few degrees off at this noise; a
    // wrong convention would put it at twice the angle between the cameras.
    EXPECT_LT(truth.max_disagree_deg, 5.0);
    EXPECT_GE(truth.dispersion_deg, 0.0);
    EXPECT_LT(truth.dispersion_deg, 8.0);
    EXPECT_TRUE(truth.accepted) << truth.reason;

    const PairwisePoseConsistencyReport wrong = checkPairwisePoseConsistency(
        candidate.image_id, turned(candidate, 40.0), cameras, s.g.tracks, s.g.keypoints, s.intrinsics, {});
    EXPECT_EQ(wrong.contradictions, wrong.strong_edges);
    EXPECT_FALSE(wrong.accepted);
    EXPECT_EQ(wrong.reason, "PAIRWISE_RELATIVE_POSE_CONTRADICTION_MAJORITY");
    for (const PairwisePoseEdgeVerdict& verdict : wrong.edges) {
        if (verdict.strong) {
            EXPECT_NEAR(verdict.rot_disagree_deg, 40.0, 5.0);
        }
    }
}

TEST(PairwisePoseConsistencyCheck, CorrespondencesComeFromUsableSharedTracks) {
    CheckScene s = makeCheckScene();
    const std::vector<RegisteredCamera> cameras = registeredCameras(s.g, {0, 1});
    const auto count = [&s, &cameras](const std::vector<FeatureTrack>& tracks) {
        const PairwisePoseConsistencyReport r = checkPairwisePoseConsistency(
            1, cameras[1].pose, {cameras[0]}, tracks, s.g.keypoints, s.intrinsics, {});
        EXPECT_EQ(r.edges.size(), 1U);
        return r.edges.empty() ? -1 : r.edges[0].matches;
    };
    std::vector<FeatureTrack> shared;
    for (const FeatureTrack& track : s.g.tracks) {
        bool a = false;
        bool b = false;
        for (const auto& o : track.observations) {
            a = a || o.image_index == 0U;
            b = b || o.image_index == 1U;
        }
        if (a && b) {
            shared.push_back(track);
        }
    }
    ASSERT_GE(shared.size(), 20U);
    const int all = count(shared);
    EXPECT_EQ(all, static_cast<int>(shared.size()));

    // A missing keypoint drops the track; a repeated image counts with its
    // last observation.
    std::vector<FeatureTrack> edited = shared;
    edited[0].observations.push_back({1U, 999999U});
    FeatureTrack& repeated = edited[1];
    for (std::size_t i = 0; i < repeated.observations.size(); ++i) {
        if (repeated.observations[i].image_index == 1U) {
            const FeatureTrackObservation good = repeated.observations[i];
            repeated.observations.insert(repeated.observations.begin() + static_cast<std::ptrdiff_t>(i),
                                         FeatureTrackObservation{1U, 999999U});
            repeated.observations.push_back(good);
            break;
        }
    }
    EXPECT_EQ(count(edited), all - 1);

    // Fewer than 8 usable tracks: the edge keeps its count and no estimate.
    const std::vector<FeatureTrack> few(shared.begin(), shared.begin() + 7);
    const PairwisePoseConsistencyReport r =
        checkPairwisePoseConsistency(1, cameras[1].pose, cameras, few, s.g.keypoints, s.intrinsics, {});
    ASSERT_EQ(r.edges.size(), 1U);
    EXPECT_EQ(r.edges[0].matches, 7);
    EXPECT_EQ(r.edges[0].inliers, 0);
    EXPECT_EQ(r.edges[0].status, "WEAK_LOW_MATCHES");
    EXPECT_TRUE(r.accepted);

    const PairwisePoseConsistencyReport alone =
        checkPairwisePoseConsistency(1, cameras[1].pose, {cameras[1]}, shared, s.g.keypoints, s.intrinsics, {});
    EXPECT_TRUE(alone.edges.empty());
    EXPECT_TRUE(alone.accepted);
}

}  // namespace
}  // namespace kestrivan::algorithms::sfm
